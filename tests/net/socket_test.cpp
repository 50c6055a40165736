// The machine's own addresses: in a network namespace of its own, a veth
// pair with a known MAC address, address and gateway gives exactly those
// texts through the adapter list and the intranet address.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/text.h"
#include "net/childreport.h"
#include "net/socket.h"
#include "platform/netinfo.h"
#include "support/core_fixture.h"

namespace {

// Builds a small network with known addresses in a child process and checks, as text, what the
// adapter list and the address functions report about it. The test hands the reporting function to
// SocketTest_RunInChild, gets back what it wrote to fd as one string and searches that for the
// expected lines. A report that begins with "skip=" means the setup was refused, which skips the
// test instead of failing it.
class SocketTest : public CoreTest {
   protected:
    SocketTest() : CoreTest(0, "platform") {}
};

// Runs in a child inside the new namespaces; prints what the test checks,
// one "key=value" per line, to fd.
void SocketTest_ReportNamespace(int fd) {
    // The new network namespace starts with nothing but a loopback device that is down. The new
    // mount namespace, with its tree made private below, keeps the fresh sysfs mount from
    // spreading to the rest of the machine. Both need privileges, so a refusal is reported as a
    // skip.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        dprintf(fd, "skip=unshare: %s\n", strerror(errno));
        return;
    }
    // The adapters' folders of /sys belong to the namespace that mounted it.
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, NULL) != 0) {
        dprintf(fd, "skip=mount sysfs: %s\n", strerror(errno));
        return;
    }
    const char *setup =
        "ip link set lo up && ip link add veth0 type veth peer name veth1 && "
        "ip link set veth0 address 02:00:00:00:00:01 && ip addr add 10.9.8.7/24 dev veth0 && "
        "ip link set veth0 up && ip link set veth1 up && ip route add default via 10.9.8.1";
    if (system(setup) != 0) {
        dprintf(fd, "skip=no veth pair here\n");
        return;
    }
    PlatformNetworkAdapter adapter;
    for (int32_t index = 0; Platform_GetNetworkAdapter(index, &adapter); index++) {
        dprintf(fd, "%s.address=%s\n", adapter.Name, adapter.AddressText);
        dprintf(fd, "%s.gateway=%s\n", adapter.Name, adapter.GatewayText);
        dprintf(fd, "%s.mask=%s\n", adapter.Name, adapter.MaskText);
        char mask[32];
        String_PrintIPv4(&adapter.Mask, mask);
        dprintf(fd, "%s.maskvalue=%s\n", adapter.Name, mask);
        dprintf(fd, "%s.mac=%02x:%02x:%02x:%02x:%02x:%02x\n", adapter.Name, adapter.MacAddress[0],
                adapter.MacAddress[1], adapter.MacAddress[2], adapter.MacAddress[3],
                adapter.MacAddress[4], adapter.MacAddress[5]);
        dprintf(fd, "%s.flags=primary %u loopback %u ethernet %u connected %u\n", adapter.Name,
                adapter.Primary, adapter.Loopback, adapter.EthernetOrWireless, adapter.Connected);
        dprintf(fd, "%s.description=%s\n", adapter.Name, adapter.Description);
    }
    uint32_t address = 0;
    uint8_t mac[8];
    // The fill shows which bytes are written: the expected line ends in 00:00, so the two bytes
    // after the six of the address must be cleared, not left at ee.
    memset(mac, 0xee, sizeof(mac));
    int ok = Socket_GetIntranetAddress(&address);
    char text[32];
    String_PrintIPv4(&address, text);
    dprintf(fd, "intranet=%d %s\n", ok, text);
    ok = Socket_GetMacAddress(mac);
    dprintf(fd, "macaddress=%d %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x\n", ok, mac[0], mac[1],
            mac[2], mac[3], mac[4], mac[5], mac[6], mac[7]);
    // Without the veth pair only the loopback adapter is left: not primary.
    if (system("ip link del veth0") == 0) {
        ok = Socket_GetIntranetAddress(&address);
        String_PrintIPv4(&address, text);
        dprintf(fd, "loopbackonly=%d %s\n", ok, text);
    }
}

TEST_F(SocketTest, VethPairInANamespace) {
    std::string report = SocketTest_RunInChild(SocketTest_ReportNamespace);
    ASSERT_FALSE(report.empty()) << "the child failed";
    if (report.rfind("skip=", 0) == 0)
        GTEST_SKIP() << "network namespaces are not allowed here: " << report;
    for (const char *line : {
             "veth0.address=10.9.8.7\n",
             "veth0.gateway=10.9.8.1\n",
             "veth0.mask=255.255.255.0\n",
             "veth0.maskvalue=255.255.255.0\n",
             "veth0.mac=02:00:00:00:00:01\n",
             "veth0.flags=primary 1 loopback 0 ethernet 1 connected 1\n",
             "veth0.description=veth0\n",
             "lo.address=127.0.0.1\n",
             "lo.mask=255.0.0.0\n",
             "lo.flags=primary 0 loopback 1 ethernet 0 connected 1\n",
             "veth1.address=0.0.0.0\n",
             "intranet=1 10.9.8.7\n",
             "macaddress=1 02:00:00:00:00:01:00:00\n",
             "loopbackonly=0 127.0.0.1\n",
         })
        EXPECT_NE(std::string::npos, report.find(line)) << line << "in\n" << report;
    EXPECT_NE(std::string::npos, report.find("veth1.flags=primary 0 ")) << report;
}

}  // namespace
