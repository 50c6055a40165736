// The file sink's writes finish on the I/O workers while the owner goes on:
// a body ended while its writes are still outstanding keeps every byte, gets
// the server's time only after the last write, and frees the request only
// when the last write let go of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "net/webgetrequest.h"
#include "platform/asyncfile.h"
#include "platform/ioworker.h"
#include "support/core_fixture.h"

namespace {

class WebGetFileConcurrencyTest : public CoreTest {
   protected:
    WebGetFileConcurrencyTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
    }
    void TearDown() override {
        for (int i = 0; i < 20000 && AsyncFile_GetLiveCount() != 0; i++) usleep(1000);
        EXPECT_EQ(0, AsyncFile_GetLiveCount());
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
};

TEST_F(WebGetFileConcurrencyTest, TheBodyEndsWhileWritesAreInFlight) {
    std::string dir = CoreTest_TempDir("race");
    std::string body;
    for (int i = 0; body.size() < 3 * 1048576; i++) body += std::to_string(i * 2654435761u) + ",";
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        std::string path = dir + "/body" + std::to_string(round) + ".bin";
        WebGetRequest *request = nullptr;
        ASSERT_EQ(1, WebGetRequest_Create(&request));
        WebGetRequest_SetUrl(request, "http://files.example/body.bin");
        WebGetRequest_SetDataToFile(request);
        WebGetRequest_SetOutputFile(request, path.c_str());
        std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
        uint32_t code = 0, extension = 0, used = 0;
        ASSERT_EQ(1, WebGetRequest_ParseResponseHeader(request, (const uint8_t *)header.data(),
                                                       (int32_t)header.size(), &code, &extension));
        ASSERT_EQ(1, WebGetRequest_HeaderDone(request, 0, &code, &extension));
        ASSERT_EQ(1, WebGetRequest_ReceiveBody(request, (const uint8_t *)body.data(),
                                               (uint32_t)body.size(), &used, &code, &extension));
        EXPECT_EQ(body.size(), used);
        // Ended at once, writes still queued; the owner lets go as well on
        // odd rounds, so the last write frees the request.
        ASSERT_EQ(1, WebGetRequest_FinishBody(request, 0, &code, &extension));
        if (round % 2 == 1) {
            WebGetRequest_Delete(&request);
            for (int i = 0; i < 20000 && AsyncFile_GetLiveCount() != 0; i++) usleep(1000);
        } else {
            for (int i = 0; i < 20000 && WebGetRequest_HasPendingWrites(request); i++) usleep(1000);
            EXPECT_EQ(0, WebGetRequest_GetError(request, &code, &extension)) << code;
            WebGetRequest_Delete(&request);
        }
        EXPECT_TRUE(CoreTest_ReadFile(path) == body);
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(784111777, st.st_mtime);
    }
}

}  // namespace
