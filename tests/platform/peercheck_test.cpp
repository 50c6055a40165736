// The process and socket facts a local server checks its peers by: the
// parent chain, the running executable and the socket's user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/netinfo.h"
#include "platform/process.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

class PeerCheckTest : public CoreTest {
   protected:
    PeerCheckTest() : CoreTest(0, "platform") {}
};

TEST_F(PeerCheckTest, AncestryAndImage) {
    const uint32_t self = (uint32_t)getpid();
    const uint32_t parent = (uint32_t)getppid();
    ChildProcess child;
    ASSERT_TRUE(child.Start({"sleep", "600"}));
    const uint32_t kid = (uint32_t)child.Pid;
    struct Case {
        uint32_t Ancestor, Process;
        int Expected;
    } cases[] = {
        {self, self, 1}, {parent, self, 1}, {1, self, 1}, {self, kid, 1},
        {kid, self, 0},  {self, parent, 0}, {0, self, 0}, {self, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Expected, Platform_ProcessIsAncestor(c.Ancestor, c.Process))
            << c.Ancestor << " of " << c.Process;
    EXPECT_EQ(1, Platform_ProcessIsSameImage(self, self));
    EXPECT_EQ(0, Platform_ProcessIsSameImage(self, kid));
    EXPECT_EQ(0, Platform_ProcessIsSameImage(self, 0));
}

// A loopback listener on a free port.
static int Listen(int *port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, length) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, (struct sockaddr *)&address, &length) != 0) {
        if (listener >= 0)
            close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// A loopback connection to port from a socket bound to localPort (0: any),
// which may share that port with other connections (SO_REUSEADDR, as the
// kernel shares ephemeral ports between connections to different places).
static int ConnectSharing(int port, int localPort, uint16_t *boundPort) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)localPort);
    socklen_t length = sizeof(address);
    if (bind(client, (struct sockaddr *)&address, length) != 0 ||
        getsockname(client, (struct sockaddr *)&address, &length) != 0) {
        close(client);
        return -1;
    }
    *boundPort = ntohs(address.sin_port);
    address.sin_port = htons((uint16_t)port);
    if (connect(client, (struct sockaddr *)&address, sizeof(address)) != 0) {
        close(client);
        return -1;
    }
    return client;
}

// The local port of a loopback connection made by argv (a python client
// that prints its port and waits), bound to localPort when not 0 and
// sharing it as ConnectSharing does.
static uint16_t ConnectFrom(ChildProcess &child, const std::vector<std::string> &prefix, int port,
                            int localPort = 0) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/usr/bin/python3", "-c",
                             "import socket,sys,time\n"
                             "s=socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                             "s.bind(('127.0.0.1'," +
                                 std::to_string(localPort) +
                                 "))\n"
                                 "s.connect(('127.0.0.1'," +
                                 std::to_string(port) +
                                 "))\n"
                                 "print(s.getsockname()[1],flush=True)\n"
                                 "time.sleep(600)\n"});
    if (!child.Start(argv))
        return 0;
    return (uint16_t)atoi(child.ReadLine().c_str());
}

// Only both ends name a connection: the kernel lets connections to
// different places share a local port, and a lookup by the local end alone
// could answer for the wrong socket.
TEST_F(PeerCheckTest, ConnectionsSharingALocalPortAreToldApartByTheirRemoteEnd) {
    int portA = 0, portB = 0;
    const int listenerA = Listen(&portA), listenerB = Listen(&portB);
    ASSERT_GE(listenerA, 0);
    ASSERT_GE(listenerB, 0);
    const uint32_t loopback = htonl(INADDR_LOOPBACK), self = (uint32_t)getpid();
    uint16_t shared = 0, again = 0;
    const int first = ConnectSharing(portA, 0, &shared);
    ASSERT_GE(first, 0);
    uint32_t owner = 7;
    ASSERT_EQ(1, Platform_GetTcpOwnerProcessId(loopback, shared, &owner));
    EXPECT_EQ(self, owner);

    ChildProcess kid;
    ASSERT_EQ(shared, ConnectFrom(kid, {}, portB, shared));
    EXPECT_EQ(0, Platform_GetTcpOwnerProcessId(loopback, shared, &owner)) << "two sockets";
    EXPECT_EQ(0u, owner);
    struct Case {
        int RemotePort;
        uint32_t Owner;
    } cases[] = {{portA, self}, {portB, (uint32_t)kid.Pid}, {1, 0}};
    for (const Case &c : cases) {
        owner = 7;
        EXPECT_EQ(c.Owner != 0, Platform_GetTcpConnectionOwnerProcessId(
                                    loopback, shared, loopback, (uint16_t)c.RemotePort, &owner))
            << c.RemotePort;
        EXPECT_EQ(c.Owner, owner) << c.RemotePort;
        uint32_t uid = 7;
        EXPECT_EQ(c.Owner != 0, Platform_GetTcpOwnerUserId(loopback, shared, loopback,
                                                           (uint16_t)c.RemotePort, &uid));
        EXPECT_EQ(c.Owner != 0 ? (uint32_t)geteuid() : 0u, uid);
    }
    // The listener's own row: remote end 0:0.
    uint32_t uid = 7;
    EXPECT_EQ(1, Platform_GetTcpOwnerUserId(loopback, (uint16_t)portA, 0, 0, &uid));
    EXPECT_EQ((uint32_t)geteuid(), uid);

    // Our own connection from another port is still ours.
    const int second = ConnectSharing(portA, 0, &again);
    ASSERT_GE(second, 0);
    EXPECT_EQ(1, Platform_GetTcpConnectionOwnerProcessId(loopback, again, loopback, (uint16_t)portA,
                                                         &owner));
    EXPECT_EQ(self, owner);
    close(second);
    close(first);
    close(listenerA);
    close(listenerB);
}

TEST_F(PeerCheckTest, SocketUserIsRootOrOurs) {
    int port = 0, otherListenerPort = 0;
    const int listener = Listen(&port), otherListener = Listen(&otherListenerPort);
    ASSERT_GE(listener, 0);
    ASSERT_GE(otherListener, 0);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);

    ChildProcess own;
    const uint16_t ownPort = ConnectFrom(own, {}, port);
    ASSERT_NE(0, ownPort);
    EXPECT_EQ(1, Platform_IsTcpOwnerRootOrSelf(loopback, ownPort, loopback, (uint16_t)port));
    EXPECT_EQ(0, Platform_IsTcpOwnerRootOrSelf(loopback, 1, loopback, (uint16_t)port))
        << "no such socket";

    if (geteuid() != 0 || getpwnam("orbuser") == nullptr) {
        close(listener);
        close(otherListener);
        GTEST_SKIP() << "the other user's socket needs root and the user orbuser";
    }
    // The other user's connection shares its local port with one of ours
    // (root's) to another place; it must still be seen as the other user's.
    uint16_t shared = 0;
    const int ours = ConnectSharing(otherListenerPort, 0, &shared);
    ASSERT_GE(ours, 0);
    ChildProcess other;
    const uint16_t otherPort = ConnectFrom(
        other, {"setpriv", "--reuid=orbuser", "--regid=orbuser", "--init-groups"}, port, shared);
    ASSERT_EQ(shared, otherPort);
    EXPECT_EQ(0, Platform_IsTcpOwnerRootOrSelf(loopback, otherPort, loopback, (uint16_t)port));
    EXPECT_EQ(
        1, Platform_IsTcpOwnerRootOrSelf(loopback, shared, loopback, (uint16_t)otherListenerPort));
    close(ours);
    close(listener);
    close(otherListener);
}

}  // namespace
