// Answers from another thread: the owner thread pumps a connection that a
// server keeps challenging, while a second thread answers every question
// through the process-wide functions and finally cancels. The resume only
// leaves a note for the owner, so nothing of the connection is touched
// from the answering thread.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/dictionary.h"
#include "net/webget.h"
#include "net/webgetconnection.h"
#include "platform/credential.h"
#include "platform/thread.h"
#include "runtime/notification.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

// Raised by the observer while the answering thread reads it, hence atomic.
std::atomic<int> Questions{0};

int CountQuestion(void *, const char *, const char *, const char *, Dictionary *) {
    Questions++;
    return 1;
}

class CredentialConcurrencyTest : public CoreTest {
   protected:
    CredentialConcurrencyTest() : CoreTest(0, "webget") {}
};

TEST_F(CredentialConcurrencyTest, AnswersFromAnotherThread) {
    std::string dir = CoreTest_TempDir("credentialthreads");
    std::string log = dir + "/raw.log";
    CoreTest_WriteFile(log, "");
    ChildProcess server;
    ASSERT_TRUE(server.Start({"python3", HOST_SOURCE_DIR "/tools/peers/http_raw_server.py",
                              "challenge", log, "401|WWW-Authenticate: Basic realm=\"Threads\""}));
    int port = atoi(server.ReadLine().c_str());
    ASSERT_GT(port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // With no user and no password this drops whatever is stored for the host and realm, so that
    // the first challenge has to lead to a question.
    Platform_SetCredential(WEBGET_CREDENTIAL_SERVER, host.c_str(), "Threads", NULL, NULL);
    Questions = 0;
    NotificationCenter_AddObserver("WebGetConnection", "CredentialRequest", NULL, CountQuestion);

    WebGetConnection *connection = nullptr;
    ASSERT_EQ(1, WebGetConnection_Create(&connection));
    WebGetRequest *request = nullptr;
    WebGetRequest_Create(&request);
    WebGetRequest_SetUrl(request, ("http://" + host + "/x").c_str());
    WebGetRequest_SetDataToMemory(request);
    WebGetConnection_AddRequest(connection, request);

    // Twelve passwords the server turns down, then one cancel: thirteen answers, which is why the
    // test expects rounds + 1 questions at the end.
    const int rounds = 12;
    std::atomic<bool> stop{false};
    std::thread answering([&] {
        // The loop counts answers from 0 up to and including rounds, the last one being the
        // cancel. Checking stop as well lets the thread end when the pump has given up early.
        for (int answered = 0; answered <= rounds && !stop;) {
            // Each question waits until it is parked, then gets its answer.
            if (Questions.load() <= answered || WebGet_CredentialWaitCount() == 0) {
                // With answered at 3 the thread spins here until a fourth question is counted and
                // a request is waiting. The count alone is not enough, as an answer sent before
                // the request waits would find nobody to resume.
                std::this_thread::yield();
                continue;
            }
            std::string password = "p" + std::to_string(answered);
            // Both calls spell the realm differently from the server's "Threads", so the waiting
            // request is only found if realms are compared without regard to case.
            if (answered == rounds)
                WebGet_CredentialCancel(WEBGET_CREDENTIAL_SERVER, host.c_str(), "threads");
            else
                WebGet_CredentialProvide(WEBGET_CREDENTIAL_SERVER, host.c_str(), "THREADS", "user",
                                         password.c_str());
            answered++;
        }
    });
    for (int i = 0; i < 2000000 && !WebGetRequest_IsDone(request); i++) {
        WebGetConnection_Process(connection);
        NotificationCenter_Process();
        // Checked again after the pass, since a finished request may bring no further wake to wait
        // for.
        if (!WebGetRequest_IsDone(request))
            Thread_WaitForWake();
    }
    // Has to come before the join: if the pump ran out of passes, the thread would otherwise go on
    // spinning for a question that does not come.
    stop = true;
    answering.join();
    uint32_t code = 0, ex = 0;
    WebGetRequest_GetError(request, &code, &ex);
    EXPECT_TRUE(WebGetRequest_IsDone(request));
    EXPECT_EQ((uint32_t)WEBGET_ERROR_AUTHREQUESTCANCEL, code);
    EXPECT_EQ(rounds + 1, Questions.load());
    EXPECT_EQ(0, WebGet_CredentialWaitCount());
    NotificationCenter_RemoveObserver("WebGetConnection", "CredentialRequest", NULL, CountQuestion);
    WebGetRequest_Delete(&request);
    WebGetConnection_Delete(&connection);
    Platform_SetCredential(WEBGET_CREDENTIAL_SERVER, host.c_str(), "Threads", NULL, NULL);
    // The answers were given under this spelling, so it is cleared along with the server's own.
    Platform_SetCredential(WEBGET_CREDENTIAL_SERVER, host.c_str(), "THREADS", NULL, NULL);
}

}  // namespace
