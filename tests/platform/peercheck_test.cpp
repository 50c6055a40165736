// The process and socket facts a local server checks its peers by: the
// parent chain, the running executable and the socket's user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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

// The local port of a loopback connection made by argv (a python client
// that prints its port and waits).
static uint16_t ConnectFrom(ChildProcess &child, const std::vector<std::string> &prefix, int port) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/usr/bin/python3", "-c",
                             "import socket,sys,time\n"
                             "s=socket.create_connection(('127.0.0.1'," +
                                 std::to_string(port) +
                                 "))\n"
                                 "print(s.getsockname()[1],flush=True)\n"
                                 "time.sleep(600)\n"});
    if (!child.Start(argv))
        return 0;
    return (uint16_t)atoi(child.ReadLine().c_str());
}

TEST_F(PeerCheckTest, SocketUserIsRootOrOurs) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(listener, (struct sockaddr *)&address, length));
    ASSERT_EQ(0, listen(listener, 4));
    ASSERT_EQ(0, getsockname(listener, (struct sockaddr *)&address, &length));
    const int port = ntohs(address.sin_port);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);

    ChildProcess own;
    const uint16_t ownPort = ConnectFrom(own, {}, port);
    ASSERT_NE(0, ownPort);
    EXPECT_EQ(1, Platform_IsTcpOwnerRootOrSelf(loopback, ownPort));
    EXPECT_EQ(0, Platform_IsTcpOwnerRootOrSelf(loopback, 1));  // no such socket

    if (geteuid() != 0 || getpwnam("orbuser") == nullptr) {
        close(listener);
        GTEST_SKIP() << "the other user's socket needs root and the user orbuser";
    }
    ChildProcess other;
    const uint16_t otherPort = ConnectFrom(
        other, {"setpriv", "--reuid=orbuser", "--regid=orbuser", "--init-groups"}, port);
    ASSERT_NE(0, otherPort);
    EXPECT_EQ(0, Platform_IsTcpOwnerRootOrSelf(loopback, otherPort));
    close(listener);
}

}  // namespace
