// Eight HTTP connections pumped by one thread against nginx, half of them
// over TLS: keep-alive, pipelining, chunked answers that end a connection
// and redirects, with every socket and TLS completion on the I/O workers
// while the owner moves bytes up and down.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/webgetconnection.h"
#include "net/webgetpeers.h"
#include "platform/thread.h"
#include "support/core_fixture.h"

namespace {

class WebGetConnectionConcurrencyTest : public CoreTest {
   protected:
    WebGetConnectionConcurrencyTest() : CoreTest(0, "webget") {}
    void TearDown() override {
        for (WebGetRequest *r : Requests) WebGetRequest_Delete(&r);
        for (WebGetConnection *c : Connections) WebGetConnection_Delete(&c);
        Peers.Finish();
        CoreTest::TearDown();
    }
    bool AnyBusy() {
        for (WebGetConnection *c : Connections)
            if (WebGetConnection_IsBusy(c))
                return true;
        return false;
    }
    // Every connection stepped from this one thread until none is busy.
    bool PumpUntilIdle() {
        for (int i = 0; i < 2000000 && AnyBusy(); i++) {
            for (WebGetConnection *c : Connections) WebGetConnection_Process(c);
            Thread_WaitForWake();
        }
        return !AnyBusy();
    }
    WebGetPeers Peers;
    std::vector<WebGetConnection *> Connections;
    std::vector<WebGetRequest *> Requests;
};

TEST_F(WebGetConnectionConcurrencyTest, EightConnectionsOnOneThread) {
    ASSERT_TRUE(Peers.Start(CoreTest_TempDir("peers"), 1 << 20)) << Peers.Nginx.ErrorLog();
    struct Fetch {
        const char *Path;
        const std::string &Expected;
        bool Gzip;
    } fetches[] = {
        {"/small.bin", Peers.Small, false}, {"/slow/text.txt", Peers.Text, false},
        {"/big.bin", Peers.Big, false},     {"/small.bin", Peers.Small, false},
        {"/old", Peers.Small, false},       {"/gz/text.txt", Peers.Text, true},
        {"/big.bin", Peers.Big, false},
    };
    const int count = 8;
    std::vector<std::pair<WebGetRequest *, const std::string *>> expected;
    for (int i = 0; i < count; i++) {
        WebGetConnection *c = nullptr;
        ASSERT_EQ(1, WebGetConnection_Create(&c));
        Connections.push_back(c);
        bool https = i % 2 == 1;
        for (const Fetch &f : fetches) {
            WebGetRequest *r = nullptr;
            WebGetRequest_Create(&r);
            WebGetRequest_SetUrl(r, Peers.Nginx.Url(f.Path, https).c_str());
            WebGetRequest_SetDataToMemory(r);
            WebGetRequest_SetAcceptGzip(r, f.Gzip);
            Requests.push_back(r);
            expected.push_back({r, &f.Expected});
            WebGetConnection_AddRequest(c, r);
        }
    }
    ASSERT_TRUE(PumpUntilIdle());
    for (auto &e : expected) {
        uint32_t code = 0, extension = 0;
        WebGetRequest_GetError(e.first, &code, &extension);
        char url[WEBGETREQUEST_URLSIZE] = "";
        WebGetRequest_GetUrl(e.first, url);
        ASSERT_TRUE(WebGetRequest_IsSuccessful(e.first)) << url << " " << code << " " << extension;
        const uint8_t *data = nullptr;
        int64_t size = 0;
        WebGetRequest_GetBody(e.first, &data, &size);
        EXPECT_TRUE(std::string((const char *)data, (size_t)size) == *e.second);
    }
    for (WebGetConnection *c : Connections) EXPECT_EQ(1, WebGetConnection_IsErrorFree(c));
    // Each connection carries everything up to the chunked answer (the
    // redirect's second request included) on one TCP connection, and the
    // request after it on a new one.
    std::map<long, long> perConnection;
    size_t lines = (size_t)count * (std::size(fetches) + 1);
    std::vector<NginxLogLine> log = Peers.Nginx.WaitLog(lines);
    EXPECT_EQ(lines, log.size());
    for (const NginxLogLine &line : log)
        perConnection[line.Connection] = std::max(perConnection[line.Connection], line.Requests);
    std::map<long, int> sizes;  // requests on a connection: how many connections
    for (auto &entry : perConnection) sizes[entry.second]++;
    EXPECT_EQ((std::map<long, int>{{1, count}, {(long)std::size(fetches), count}}), sizes);
}

// Deep pipelines (four requests on the wire) on four connections, half over
// TLS: the requests written ahead wait among the sent ones while the
// workers feed the answers in front; every body arrives whole, in order,
// all of a connection's requests on one TCP connection.
TEST_F(WebGetConnectionConcurrencyTest, DeepPipelinesOnOneThread) {
    ASSERT_TRUE(Peers.Start(CoreTest_TempDir("peers"), 1 << 20)) << Peers.Nginx.ErrorLog();
    const std::vector<std::pair<const char *, const std::string *>> fetches = {
        {"/small.bin", &Peers.Small}, {"/slow/text.txt", &Peers.Text}, {"/big.bin", &Peers.Big},
        {"/small.bin", &Peers.Small}, {"/text.txt", &Peers.Text},      {"/big.bin", &Peers.Big},
        {"/small.bin", &Peers.Small}, {"/small.bin", &Peers.Small},
    };
    const int count = 4;
    std::vector<std::pair<WebGetRequest *, const std::string *>> expected;
    for (int i = 0; i < count; i++) {
        WebGetConnection *c = nullptr;
        ASSERT_EQ(1, WebGetConnection_Create(&c));
        WebGetConnection_SetPipelineDepth(c, 4);
        Connections.push_back(c);
        for (const auto &f : fetches) {
            WebGetRequest *r = nullptr;
            WebGetRequest_Create(&r);
            WebGetRequest_SetUrl(r, Peers.Nginx.Url(f.first, i % 2 == 1).c_str());
            WebGetRequest_SetDataToMemory(r);
            Requests.push_back(r);
            expected.push_back({r, f.second});
            WebGetConnection_AddRequest(c, r);
        }
    }
    ASSERT_TRUE(PumpUntilIdle());
    for (auto &e : expected) {
        ASSERT_TRUE(WebGetRequest_IsSuccessful(e.first));
        const uint8_t *data = nullptr;
        int64_t size = 0;
        WebGetRequest_GetBody(e.first, &data, &size);
        EXPECT_TRUE(std::string((const char *)data, (size_t)size) == *e.second);
    }
    std::map<long, long> perConnection;
    size_t lines = (size_t)count * fetches.size();
    std::vector<NginxLogLine> log = Peers.Nginx.WaitLog(lines);
    EXPECT_EQ(lines, log.size());
    for (const NginxLogLine &line : log)
        perConnection[line.Connection] = std::max(perConnection[line.Connection], line.Requests);
    std::map<long, int> sizes;
    for (auto &entry : perConnection) sizes[entry.second]++;
    EXPECT_EQ((std::map<long, int>{{(long)fetches.size(), count}}), sizes);
}

}  // namespace
