// The local HTTP server under hostile load: idle connections, clients
// sending random bytes, clients leaving in the middle of a response and
// connections left lingering, while a well-behaved client keeps asking.
// Every answer it gets must be whole and right; the slowest answer and the
// longest pass are printed, not judged (timing belongs to bench/).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/webservertestserver.h"
#include "support/core_fixture.h"

namespace {

// Returns a blocking socket connected to the loopback address, which the caller must close, or -1
// with nothing left open.
int Connect(int32_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Ten seconds bounds each blocking send and receive, so a server that stops answering shows up
    // as a failed call instead of hanging the test or keeping a thread from seeing done.
    timeval timeout = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A single send may take only part of the data, so the loop resumes at the first unsent byte.
// MSG_NOSIGNAL matters because the server may close first: without it, SIGPIPE would end the whole
// test process.
bool SendAll(int fd, const std::string &data) {
    for (size_t at = 0; at < data.size();) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += (size_t)n;
    }
    return true;
}

// Reads one answer with a Content-Length; empty when it did not come whole.
std::string ReadAnswer(int fd) {
    std::string data;
    char buffer[4096];
    // npos means the total size is not known yet, so reading goes on until the headers are
    // complete.
    size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return "";
        data.append(buffer, (size_t)n);
        size_t end = data.find("\r\n\r\n");
        size_t length = data.find("Content-Length: ");
        // The comparison also covers a missing header, since npos is larger than any real
        // position, and ignores a match inside the body. With the blank line at 60 and a
        // Content-Length of 25, need is 60 + 4 + 25 = 89 bytes.
        if (need == std::string::npos && end != std::string::npos && length < end)
            need = end + 4 + std::stoul(data.substr(length + 16));
    }
    return data;
}

class WebServerLoadTest : public CoreTest {
   protected:
    WebServerLoadTest() : CoreTest(0, "webget") {}
    void TearDown() override {
        TestServer_Finish(&Server);
        CoreTest::TearDown();
    }
    TestServer Server;
};

TEST_F(WebServerLoadTest, KeepsAnsweringAWellBehavedClientUnderHostileLoad) {
    // The well-behaved client sends all its requests over one connection, so the server has to
    // keep it open between answers.
    Server.Config.KeepAlive = 1;
    Server.Config.IdleTimeout = 0;
    ASSERT_TRUE(TestServer_Start(&Server));
    const int32_t port = Server.Port.load();
    std::atomic<bool> done{false};

    std::vector<int> idle;
    for (int i = 0; i < 200; i++) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }

    std::vector<std::thread> hostile;
    std::atomic<int> noise{0};
    for (int t = 0; t < 50; t++) {
        // t is captured by value because the loop goes on changing it. The rest are references to
        // locals of the test, so the threads must be joined before it returns.
        hostile.emplace_back([&, t] {
            // Seeding with the thread number gives each thread the same byte sequence on every
            // run.
            std::mt19937 random((uint32_t)t);
            while (!done.load()) {
                int fd = Connect(port);
                if (fd < 0)
                    continue;
                std::string bytes(1 + random() % 12000, '\0');
                for (char &c : bytes) c = (char)random();
                // Even-numbered threads put a valid request line and one header in front of the
                // noise. No blank line follows, so the random bytes arrive where more headers are
                // expected.
                if (t % 2 == 0)
                    bytes.replace(0, 0, "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n");
                SendAll(fd, bytes);
                // Closing only the sending side marks the end of the input, while the loop below
                // can still drain whatever the server replies.
                shutdown(fd, SHUT_WR);
                char buffer[4096];
                while (recv(fd, buffer, sizeof(buffer), 0) > 0) {
                }
                close(fd);
                noise++;
            }
        });
    }
    std::atomic<int> leavers{0};
    for (int t = 0; t < 20; t++) {
        hostile.emplace_back([&] {
            while (!done.load()) {
                int fd = Connect(port);
                if (fd < 0)
                    continue;
                SendAll(fd, "GET /stream/8388608 HTTP/1.1\r\n\r\n");
                char buffer[65536];
                // MSG_WAITALL normally waits for the full 64 KiB, a small part of the 8 MiB asked
                // for, so the response is well under way when the client leaves.
                recv(fd, buffer, sizeof(buffer), MSG_WAITALL);
                linger reset = {1, 0};  // leave with a reset, mid-body
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                close(fd);
                leavers++;
            }
        });
    }
    // Connections answered and then left open by their clients linger.
    std::vector<int> lingering;
    for (int i = 0; i < 100; i++) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "GET /echo/linger HTTP/1.1\r\n\r\n"));
        lingering.push_back(fd);
    }
    // Cleared once the load is in place, so that the printed maximum leaves out the setup.
    Server.LongestPassMicros = 0;

    int good = 0;
    int64_t slowest = 0;
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 200; i++) {
        // A different path for each request exposes an answer that belongs to an earlier one.
        std::string path = "/echo/good" + std::to_string(i);
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(SendAll(fd, "GET " + path + " HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"));
        std::string answer = ReadAnswer(fd);
        slowest = std::max<int64_t>(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
        ASSERT_NE(std::string::npos, answer.find("HTTP/1.1 200 OK\r\n")) << i << answer;
        // The newline after the path makes the match exact: /echo/good1 does not pass for
        // /echo/good10.
        ASSERT_NE(std::string::npos, answer.find("\r\n\r\nGET " + path + "\n")) << i << answer;
        good++;
    }
    close(fd);
    int64_t longestPass = Server.LongestPassMicros.load();
    done = true;
    for (std::thread &t : hostile) t.join();
    EXPECT_EQ(200, good);
    // Guards against an empty pass: both kinds of hostile client must have completed at least one
    // round.
    EXPECT_GT(noise.load(), 0);
    EXPECT_GT(leavers.load(), 0);
    printf("slowest answer %lld ms, longest pass %lld us, %d noisy and %d leaving clients\n",
           (long long)slowest, (long long)longestPass, noise.load(), leavers.load());
    // The idle ones are still served after all that.
    ASSERT_TRUE(SendAll(idle[0], "GET /echo/idle HTTP/1.1\r\n\r\n"));
    EXPECT_NE(std::string::npos, ReadAnswer(idle[0]).find("GET /echo/idle")) << "idle client";
    for (int f : idle) close(f);
    for (int f : lingering) close(f);
    // Every connection ends once its client is gone.
    for (int i = 0; i < 30000 && Server.Connections.load() > 0; i++) usleep(1000);
    // The wait gives up after 30000 sleeps of 1 ms, roughly 30 seconds, so a connection that never
    // ends fails here instead of hanging.
    EXPECT_EQ(0, Server.Connections.load());
}

}  // namespace
