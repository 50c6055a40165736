// The blocking UDP socket and the host lookups: time-outs and cancels of
// its waits, a DNS-port exchange with a server of our own inside a network
// namespace (which also has no resolver), lookups against getent, a URL's
// host and port, and the byte-order helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "core/stream.h"
#include "core/text.h"
#include "net/childreport.h"
#include "net/socket.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

class BlockingSocketTest : public CoreTest {
   protected:
    BlockingSocketTest() : CoreTest(0, "meters") {}
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A UDP socket "connected" to port 53 of the loopback address, where
// nothing answers.
Socket *SilentDnsSocket() {
    Socket *s = nullptr;
    Socket_Create(&s);
    EXPECT_EQ(1, Socket_Open(s));
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(1, Socket_ConnectDns(s, &loopback));
    return s;
}

TEST_F(BlockingSocketTest, ShortReadTimeOutFailsAfterHalfASecondWith1460) {
    Socket *s = SilentDnsSocket();
    Socket_SetShortTimeouts(s);
    char buffer[64];
    int32_t got = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Socket_Read(s, buffer, sizeof(buffer), &got));
    double seconds = SecondsSince(start);
    EXPECT_EQ(0, got);
    EXPECT_EQ(SOCKET_ERROR_TIMEOUT, Socket_GetLastError(s));
    // Stated window: 0.5 s +- 0.1 s, widened upwards for a loaded machine.
    EXPECT_GE(seconds, 0.45);
    EXPECT_LE(seconds, 1.0);
    Socket_Delete(&s);
}

TEST_F(BlockingSocketTest, CancelEndsALongWaitWithinASecond) {
    Socket *s = SilentDnsSocket();  // 300 s read time-out
    std::chrono::steady_clock::time_point cancelled;
    std::thread canceller([&] {
        usleep(300000);
        cancelled = std::chrono::steady_clock::now();
        Socket_Cancel(s);
    });
    char buffer[64];
    int32_t got = -1;
    EXPECT_EQ(0, Socket_Read(s, buffer, sizeof(buffer), &got));
    double seconds = SecondsSince(cancelled);
    canceller.join();
    EXPECT_NE(SOCKET_ERROR_TIMEOUT, Socket_GetLastError(s));
    // Stated window: within a second (one poll slice), widened for a loaded
    // machine.
    EXPECT_LE(seconds, 2.0);
    // The flag was cleared: the next wait runs its whole time.
    Socket_SetTimeouts(s, 200, 200);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Socket_Read(s, buffer, sizeof(buffer), &got));
    EXPECT_GE(SecondsSince(start), 0.15);
    EXPECT_EQ(SOCKET_ERROR_TIMEOUT, Socket_GetLastError(s));
    Socket_Delete(&s);
}

TEST_F(BlockingSocketTest, OpenTwiceFailsAndLeavesItOpenCloseTwiceSucceeds) {
    Socket *s = nullptr;
    Socket_Create(&s);
    EXPECT_EQ(0, Socket_IsOpen(s));
    EXPECT_EQ(1, Socket_Open(s));
    EXPECT_EQ(0, Socket_Open(s));
    EXPECT_EQ(1, Socket_IsOpen(s));
    EXPECT_EQ(1, Socket_Close(s));
    EXPECT_EQ(1, Socket_Close(s));
    EXPECT_EQ(0, Socket_IsOpen(s));
    int32_t got = 0;
    char byte;
    EXPECT_EQ(0, Socket_Read(s, &byte, 1, &got));  // closed: an error, no wait
    EXPECT_NE(0, Socket_GetLastError(s));
    Socket_Delete(&s);
}

TEST_F(BlockingSocketTest, SelectWithoutSetsAndSetsThatHoldASocketOnce) {
    int32_t count = -1;
    EXPECT_EQ(1, Socket_Select("Read", nullptr, nullptr, nullptr, nullptr, 300000, &count));
    EXPECT_EQ(0, count);
    Socket *s = nullptr;
    Socket_Create(&s);
    SocketSet set;
    SocketSet_Clear(&set);
    EXPECT_EQ(0, SocketSet_Add(&set, s));  // closed: nothing to watch
    Socket_Open(s);
    EXPECT_EQ(1, SocketSet_Add(&set, s));
    EXPECT_EQ(1, SocketSet_Add(&set, s));
    EXPECT_EQ(1u, set.Count);
    EXPECT_EQ(1, SocketSet_Contains(&set, s));
    // A UDP socket can always be written: ready at once.
    EXPECT_EQ(1, Socket_Select("Connect", nullptr, &set, nullptr, nullptr, 300000, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(1, SocketSet_Contains(&set, s));
    Socket_Delete(&s);
}

// In a network namespace of its own (no resolver, port 53 free): a DNS
// server of ours answers one query; the socket writes it through its
// Stream, peeks at part of the answer and reads it whole.
void ExchangeInANamespace(int fd) {
    if (unshare(CLONE_NEWNET) != 0) {
        dprintf(fd, "skip=unshare: %s\n", strerror(errno));
        return;
    }
    if (system("ip link set lo up") != 0) {
        dprintf(fd, "skip=no loopback\n");
        return;
    }
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server, (struct sockaddr *)&at, sizeof(at)) != 0) {
        dprintf(fd, "skip=bind 53: %s\n", strerror(errno));
        return;
    }
    SocketHost host;
    int found = Socket_GetHostAddress(&host, "192.0.2.7");
    dprintf(fd, "dotted=%d %s\n", found, host.Name);
    dprintf(fd, "named=%d\n", Socket_GetHostAddress(&host, "no-such-host.invalid"));
    Socket *s = SilentDnsSocket();
    // Bytes the peek buffered are the read's whole answer: no wait that
    // could time out and lose them.
    Socket_SetShortTimeouts(s);
    Stream *stream = nullptr;
    Socket_GetStream(s, &stream);
    int32_t put = 0;
    int wrote = Stream_Write(stream, "query", 5, &put);
    dprintf(fd, "write=%d %d\n", wrote, put);
    char query[64];
    struct sockaddr_in from;
    socklen_t length = sizeof(from);
    ssize_t n = recvfrom(server, query, sizeof(query), 0, (struct sockaddr *)&from, &length);
    dprintf(fd, "query=%.*s\n", (int)n, query);
    sendto(server, "answer-bytes", 12, 0, (struct sockaddr *)&from, length);
    char buffer[64] = "";
    int32_t got = 0;
    int ok = Stream_Peek(stream, buffer, 6, &got);
    dprintf(fd, "peek=%d %.*s\n", ok, (int)got, buffer);
    ok = Stream_Read(stream, buffer, sizeof(buffer), &got);
    dprintf(fd, "read=%d %.*s\n", ok, (int)got, buffer);
    uint32_t peer = 0;
    uint16_t port = 0;
    Socket_GetPeer(s, &peer, &port);
    dprintf(fd, "peer=%u\n", (unsigned)port);
    Socket_Delete(&s);
    close(server);
}

TEST_F(BlockingSocketTest, DnsExchangeAndDottedLookupWithoutAResolver) {
    std::string report = SocketTest_RunInChild(ExchangeInANamespace);
    ASSERT_FALSE(report.empty()) << "the child failed";
    if (report.rfind("skip=", 0) == 0)
        GTEST_SKIP() << "network namespaces are not allowed here: " << report;
    for (const char *line : {"dotted=1 192.0.2.7\n", "named=0\n", "write=1 5\n", "query=query\n",
                             "peek=1 answer\n", "read=1 answer-bytes\n", "peer=53\n"})
        EXPECT_NE(std::string::npos, report.find(line)) << line << "in\n" << report;
}

// The first IPv4 address getent gives for a name.
std::string GetentAddress(const std::string &name) {
    std::istringstream out(ChildProcess_Run("getent ahostsv4 '" + name + "'"));
    std::string address;
    out >> address;
    return address;
}

TEST_F(BlockingSocketTest, LookupsAgreeWithGetent) {
    char self[256] = "";
    gethostname(self, sizeof(self) - 1);
    for (const char *name : {(const char *)"localhost", (const char *)self, (const char *)""}) {
        SocketHost host;
        ASSERT_EQ(1, Socket_GetHostAddress(&host, name)) << name;
        char text[STRING_IPV4_SIZE];
        String_PrintIPv4(&host.Address, text);
        EXPECT_EQ(GetentAddress(name[0] ? name : self), text) << name;
        EXPECT_NE(0, host.Name[0]) << name;
    }
}

TEST_F(BlockingSocketTest, UrlHostAndPortTable) {
    const std::string longHost(120, 'a');
    const struct {
        std::string url;
        int ok;
        const char *address;
        uint16_t port;
    } cases[] = {
        {"http://127.0.0.1/x", 1, "127.0.0.1", 80},
        {"https://127.0.0.1:8443/x", 1, "127.0.0.1", 8443},
        {"ftp://10.1.2.3/", 1, "10.1.2.3", 21},
        {"http://localhost:81/", 1, "127.0.0.1", 81},
        {"https://user:pw@127.0.0.2/", 1, "127.0.0.2", 443},
        {"http://" + longHost + "/", 0, "0.0.0.0", 0},
        {"no host at all", 0, "0.0.0.0", 0},
    };
    for (const auto &c : cases) {
        SocketHost host;
        EXPECT_EQ(c.ok, Socket_GetUrlHostAddress(&host, c.url.c_str())) << c.url;
        char text[STRING_IPV4_SIZE];
        String_PrintIPv4(&host.Address, text);
        EXPECT_STREQ(c.address, text) << c.url;
        EXPECT_EQ(c.port, host.Port) << c.url;
    }
}

TEST_F(BlockingSocketTest, ByteOrderHelpers) {
    const uint8_t wire[4] = {192, 168, 1, 20};
    uint32_t in;
    memcpy(&in, wire, 4);
    uint32_t host32 = 0;
    EXPECT_EQ(1, Socket_NetworkToHostLong(&host32, &in));
    EXPECT_EQ(0xc0a80114u, host32);
    const uint8_t port[2] = {0x1f, 0x90};
    uint16_t in16;
    memcpy(&in16, port, 2);
    uint16_t host16 = 0;
    EXPECT_EQ(1, Socket_NetworkToHostShort(&host16, &in16));
    EXPECT_EQ(8080, host16);
    uint8_t reversed[4];
    EXPECT_EQ(1, Socket_ReverseAddress(wire, reversed));
    const uint8_t expected[4] = {20, 1, 168, 192};
    EXPECT_EQ(0, memcmp(expected, reversed, 4));
    uint8_t same[4] = {1, 2, 3, 4};
    Socket_ReverseAddress(same, same);  // in place
    const uint8_t flipped[4] = {4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(flipped, same, 4));
}

}  // namespace
