// Proxy settings from the environment (against python's urllib), from
// GNOME's settings (written with gsettings) and KDE's kioslaverc, proxy
// scripts (against pacparser, and hostile ones), DHCP's WPAD URL from a stub
// nmcli, name servers from a
// fixture tree, and TCP connection owners (against ss).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/datetime.h"
#include "core/text.h"
#include "platform/netinfo.h"
#include "platform/platform-os.h"
#include "platform/registry-os.h"
#include "platform/registry.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

// Returns what the command printed, without its trailing newlines, so that it compares directly
// with a plain string such as "1". A command that prints nothing gives "", which the callers take
// as "no answer".
std::string NetInfoTest_Run(const std::string &command) {
    std::string out = ChildProcess_Run(command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Both spellings of each name are listed because either can supply a proxy. One left over from the
// machine's environment would change our answer, and python's too.
const char *const ProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "ftp_proxy",  "FTP_PROXY",  "all_proxy",   "ALL_PROXY",
                                      "no_proxy",   "NO_PROXY"};
// Where the desktop's settings are read: the test's own folder and GIO's
// memory backend, never the machine's.
const char *const DesktopVariables[] = {"XDG_CONFIG_HOME", "GSETTINGS_BACKEND",
                                        "XDG_CURRENT_DESKTOP"};

// Gives each test an environment without proxy variables and with private desktop settings, and
// puts the machine's values back afterwards. Variables and hooks are process-wide, so whatever a
// test changes through them has to be undone in TearDown, or the next test inherits it.
class NetInfoTest : public CoreTest {
   protected:
    NetInfoTest() : CoreTest(0, "platform") {}
    void SetUp() override {
        CoreTest::SetUp();
        for (const char *name : ProxyVariables) SaveAndUnset(name);
        // Has to run before the setenv calls below. The other way round, the test's own folder
        // would be saved as the user's value, and then removed again before the test reads it.
        for (const char *name : DesktopVariables) SaveAndUnset(name);
        setenv("XDG_CONFIG_HOME", CoreTest_TempDir("config").c_str(), 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // The machine's own NetworkManager is not asked.
        Platform_SetNetworkManagerProgram((CoreTest_TempDir("nm") + "/no-nmcli").c_str());
    }
    // Unsets everything first and then restores what was saved. Restoring alone would leave behind
    // a variable that the test set but that did not exist before it. The NULL calls take back the
    // system root, resolver and nmcli path a test may have installed, since those point at its own
    // fixtures.
    void TearDown() override {
        for (const char *name : ProxyVariables) unsetenv(name);
        for (const char *name : DesktopVariables) unsetenv(name);
        for (const auto &saved : Saved) setenv(saved.first.c_str(), saved.second.c_str(), 1);
        PlatformOS_SetSystemRoot(NULL);
        Platform_ProxySetResolver(NULL);
        Platform_SetNetworkManagerProgram(NULL);
        CoreTest::TearDown();
    }
    // Keeps the old value for TearDown, then removes the variable. A variable set to "" is saved
    // as "", while an unset one gets no entry and so stays unset after the test.
    void SaveAndUnset(const char *name) {
        const char *value = getenv(name);
        // The value is copied into a std::string before unsetenv, as the pointer from getenv need
        // not stay valid once the environment changes.
        if (value != NULL)
            Saved[name] = value;
        unsetenv(name);
    }
    // Old values by variable name. A missing name means the variable was not set when the test
    // began.
    std::map<std::string, std::string> Saved;
};

// Debian's python, which has the Debian modules (pacparser).
#define NETINFO_PYTHON "/usr/bin/python3"

// python's view of the proxy for http, https and ftp, joined by '|': the
// protocol's own entry, else "all", without the scheme and a final '/'.
std::string NetInfoTest_PythonProxies(void) {
    return NetInfoTest_Run(NETINFO_PYTHON
                           " -c 'import urllib.request as r\n"
                           "p = r.getproxies_environment()\n"
                           "r = []\n"
                           "for k in (\"http\", \"https\", \"ftp\"):\n"
                           "    v = p.get(k) or p.get(\"all\") or \"\"\n"
                           "    v = v.split(\"://\", 1)[-1].strip()\n"
                           "    r.append(v[:-1] if v.endswith(\"/\") else v)\n"
                           "print(\"|\".join(r))'");
}

TEST_F(NetInfoTest, EnvironmentProxiesAgreeWithPython) {
    struct {
        std::vector<std::pair<const char *, const char *>> variables;
        const char *server;  // the list in the system's form
    } cases[] = {
        {{{"http_proxy", "http://proxy.example:3128/"}}, "http=proxy.example:3128"},
        {{{"http_proxy", "http://a:1"}, {"https_proxy", "https://b:2/"}}, "http=a:1;https=b:2"},
        {{{"all_proxy", "http://c:3/"}}, "c:3"},
        {{{"all_proxy", "c:3"}, {"ftp_proxy", "ftp://f:21"}}, "ftp=f:21;http=c:3;https=c:3"},
        {{{"HTTP_PROXY", "http://upper:1"}}, "http=upper:1"},
        {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}}, "http=lower:2"},
        {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", ""}}, ""},
        {{{"https_proxy", "10.0.0.1:8080"}}, "https=10.0.0.1:8080"},
        {{}, ""},
    };
    for (const auto &c : cases) {
        // Clears what the previous case set, as a case names only the variables it needs.
        for (const char *name : ProxyVariables) unsetenv(name);
        for (const auto &v : c.variables) setenv(v.first, v.second, 1);
        PlatformProxySettings settings;
        ASSERT_EQ(1, Platform_ReadProxySettings(&settings));
        EXPECT_STREQ(c.server, settings.Server);
        // The proxy flag has to be set exactly when the list is not empty.
        EXPECT_EQ(c.server[0] != 0, (settings.Flags & PLATFORM_PROXY_TYPE_PROXY) != 0);
        std::string ours;
        const char *protocols[] = {"http", "https", "ftp"};
        for (int i = 0; i < 3; i++) {
            // Starts as "x" so that a lookup which finds nothing is seen to have emptied the
            // buffer, and not just left it alone.
            char out[2048] = "x";
            int ok = Platform_ProxyGetByProtocol(protocols[i], out, sizeof(out));
            EXPECT_EQ(out[0] != 0, ok == 1) << protocols[i];
            // Joined in the order http, https, ftp with '|' between them, the same shape the
            // python helper prints, so one string comparison covers all three protocols.
            ours += std::string(i == 0 ? "" : "|") + out;
        }
        EXPECT_EQ(NetInfoTest_PythonProxies(), ours) << c.server;
    }
}

TEST_F(NetInfoTest, BypassListAgreesWithPython) {
    // A proxy has to be set first, because without one no bypass list is given, as the end of this
    // test checks.
    setenv("http_proxy", "http://p:1", 1);
    // The blank after the first comma and the empty entry between two commas are deliberate: the
    // expected list has neither. A plain name N becomes "N;*.N", so that its sub-domains match
    // too, and ".corp.example" becomes only "*.corp.example". Addresses are treated like names,
    // hence "*.10.1.2.3".
    setenv("no_proxy", "localhost, .corp.example,intranet.example,,10.1.2.3", 1);
    char bypass[2048];
    ASSERT_EQ(1, Platform_ProxyGetBypass(bypass, sizeof(bypass)));
    EXPECT_STREQ(
        "localhost;*.localhost;*.corp.example;intranet.example;*.intranet.example;10.1.2.3;*.10.1."
        "2.3",
        bypass);
    // A leading '.' names sub-domains only (python also takes the bare
    // domain, so "corp.example" is not in the table).
    const char *hosts[] = {"localhost",        "a.corp.example",       "x.y.corp.example",
                           "intranet.example", "www.intranet.example", "10.1.2.3",
                           "example.com",      "notcorp.example",      "intranet.example.com"};
    std::string arguments, ours;
    // Adds one digit per host, in the order python receives them as arguments. The first six hosts
    // match and the last three do not, which gives "111111000". "notcorp.example" checks that a
    // suffix only counts after a '.'.
    for (const char *host : hosts) {
        arguments += std::string(" ") + host;
        ours += String_MatchPatternListNoCase(host, bypass) ? '1' : '0';
    }
    EXPECT_EQ(NetInfoTest_Run(NETINFO_PYTHON
                              " -c 'import urllib.request as r, sys; "
                              "print(\"\".join(\"1\" if r.proxy_bypass_environment(h) else \"0\" "
                              "for h in sys.argv[1:]))'" +
                              arguments),
              ours);
    // Without a proxy there is no bypass list to hand out.
    unsetenv("http_proxy");
    EXPECT_EQ(0, Platform_ProxyGetBypass(bypass, sizeof(bypass)));
}

TEST_F(NetInfoTest, ProxyListCases) {
    char out[512];
    setenv("http_proxy", "http://h1:80", 1);
    setenv("https_proxy", "http://h2:443", 1);
    ASSERT_EQ(1, Platform_ProxyGetByProtocol("https", out, sizeof(out)));
    EXPECT_STREQ("h2:443", out);
    // Protocol names are matched without regard to case.
    ASSERT_EQ(1, Platform_ProxyGetByProtocol("HTTP", out, sizeof(out)));
    EXPECT_STREQ("h1:80", out);
    // The list names only http and https, so ftp has no proxy. The buffer still holds "h1:80" from
    // the call before, so the empty string shows that a failed lookup clears it.
    EXPECT_EQ(0, Platform_ProxyGetByProtocol("ftp", out, sizeof(out)));
    EXPECT_STREQ("", out);
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    setenv("all_proxy", "one:8080", 1);
    // A bare entry without "protocol=" answers for every protocol asked here, even gopher, which
    // has no variable of its own.
    for (const char *protocol : {"http", "https", "ftp", "gopher"}) {
        ASSERT_EQ(1, Platform_ProxyGetByProtocol(protocol, out, sizeof(out)));
        EXPECT_STREQ("one:8080", out);
    }
    // Cut to the caller's room.
    ASSERT_EQ(1, Platform_ProxyGetByProtocol("http", out, 4));
    // Room for 4 bytes holds three characters and the terminator, so "one:8080" becomes "one". The
    // call still reports success.
    EXPECT_STREQ("one", out);
    // Starts at 1 so that the 0 below proves the call wrote it. The environment can name a proxy,
    // but here it yields neither detection nor a script URL.
    uint32_t flag = 1;
    EXPECT_EQ(0, Platform_ProxyIsAutoDetect(&flag));
    EXPECT_EQ(0u, flag);
    EXPECT_EQ(0, Platform_ProxyGetAutoConfigURL(out));
    char dhcp[PLATFORM_PROXY_DHCP_URL_SIZE] = "x";
    EXPECT_EQ(0, Platform_ProxyGetAutoConfigURLFromDHCP("eth0", dhcp));
    EXPECT_STREQ("", dhcp);
}

// DHCP's WPAD URL from NetworkManager: a stub nmcli records its argument
// vector and answers with a fixture.
TEST_F(NetInfoTest, DhcpWpadUrlFromNetworkManager) {
    std::string dir = CoreTest_TempDir("nmcli");
    std::string nmcli = dir + "/nmcli";
    // The stub empties its .args file and then writes each argument followed by a NUL, so an
    // argument with blanks or an empty one stays distinct. It prints the .out file and exits with
    // the number in the .exit file, both found beside the stub through $0.
    CoreTest_WriteFile(nmcli,
                       "#!/bin/sh\n"
                       ": > \"$0.args\"\n"
                       "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$0.args\"; done\n"
                       "cat \"$0.out\"\n"
                       "exit $(cat \"$0.exit\")\n");
    // The stub is started as a program, so it needs its execute bits.
    chmod(nmcli.c_str(), 0755);
    const std::string lease =
        "DHCP4.OPTION[1]:broadcast_address = 192.168.1.255\n"
        "DHCP4.OPTION[2]:domain_name_servers = 192.168.1.1\n"
        "DHCP4.OPTION[3]:wpad_extra = http://not.this/\n";
    // Nine characters longer than the whole result buffer. Such a URL has to be reported as none,
    // since a cut one would point somewhere else.
    const std::string longUrl = "http://a/" + std::string(PLATFORM_PROXY_DHCP_URL_SIZE, 'x');
    // An answer counts only when nmcli exits with 0: the "stale" case prints a usable URL but
    // exits with 10, and yields nothing. An option that is present but empty also counts as none.
    struct {
        const char *adapter;
        std::string answer;
        const char *exit;
        const char *url;  // NULL: none
    } cases[] = {
        // nmcli's terse form may escape the URL's ':'.
        {"eth0", lease + "DHCP4.OPTION[4]:wpad = http\\://wpad.corp.example/wpad.dat\n", "0",
         "http://wpad.corp.example/wpad.dat"},
        {"eth0", lease + "DHCP4.OPTION[4]:wpad = http://10.0.0.1:8080/p.pac\n", "0",
         "http://10.0.0.1:8080/p.pac"},
        {"eth0", lease, "0", NULL},
        {"eth0", "DHCP4.OPTION[1]:wpad = \n", "0", NULL},
        {"eth0", "DHCP4.OPTION[1]:wpad = " + longUrl + "\n", "0", NULL},
        {"eth0", "Error: NetworkManager is not running.\n", "8", NULL},
        {"eth0", "DHCP4.OPTION[1]:wpad = http://stale/\n", "10", NULL},  // no such device
        // Every device: the first lease that has one.
        {NULL, lease + "\n" + lease + "DHCP4.OPTION[9]:wpad = http://second/w.dat\n", "0",
         "http://second/w.dat"},
    };
    Platform_SetNetworkManagerProgram(nmcli.c_str());
    for (const auto &c : cases) {
        // The stub reads both files when it runs, so rewriting them is enough to change its answer
        // for the next case.
        CoreTest_WriteFile(nmcli + ".out", c.answer);
        CoreTest_WriteFile(nmcli + ".exit", c.exit);
        char out[PLATFORM_PROXY_DHCP_URL_SIZE] = "x";
        int found = Platform_ProxyGetAutoConfigURLFromDHCP(c.adapter, out);
        EXPECT_EQ(c.url != NULL, found == 1) << c.answer;
        EXPECT_STREQ(c.url != NULL ? c.url : "", out) << c.answer;
        // The whole argument vector is compared, so an extra, missing or reordered argument fails
        // the test. The adapter comes last, and with NULL it is left out, which makes nmcli show
        // every device.
        std::vector<std::string> expected = {"-t", "-f", "DHCP4", "device", "show"};
        if (c.adapter != NULL)
            expected.push_back(c.adapter);
        EXPECT_EQ(expected, CoreTest_ReadNulList(nmcli + ".args"));
    }
    // Without nmcli, nothing, as before.
    Platform_SetNetworkManagerProgram((dir + "/missing").c_str());
    char out[PLATFORM_PROXY_DHCP_URL_SIZE] = "x";
    EXPECT_EQ(0, Platform_ProxyGetAutoConfigURLFromDHCP("eth0", out));
    EXPECT_STREQ("", out);
}

// A resolver that answers with the string passed as its context, which shows that the context
// pointer arrives. It returns 7 because a lookup with no resolver returns 1, so the test can tell
// that the result came from here and was passed on unchanged.
int NetInfoTest_Lookup(const char *, char *out, int32_t capacity, void *context, uint32_t *done) {
    String_Copy(out, (const char *)context, capacity);
    *done = 1;
    return 7;
}

// Stores the number 1 under the name, which is how the tests switch on ProxyEnable and AutoDetect.
// The size is given explicitly here, while the string values in these tests are stored with size
// 0. The result is returned for the caller to assert.
int NetInfoTest_SetFlag(PlatformRegistryKey *key, const char *name) {
    uint32_t one = 1;
    return Platform_RegistrySetValue(key, REGISTRY_TYPE_DWORD, name, &one, sizeof(one));
}

// The user's stored settings, and the environment laid over them.
TEST_F(NetInfoTest, StoredSettingsUnderTheEnvironment) {
    std::string hives = CoreTest_TempDir("hives");
    // Has to come before the key is created, so that the settings are written under the test's
    // folder and not into the user's own store.
    RegistryOS_SetHiveRoots((hives + "/machine").c_str(), (hives + "/user").c_str());
    PlatformRegistryKey *key = NULL;
    ASSERT_EQ(1, Platform_RegistryCreateKey(&key, PLATFORM_REGISTRYVIEW_DEFAULT,
                                            PLATFORM_REGISTRYCLASS_USER, "Software\\ORB\\Proxy"));
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "ProxyServer",
                                           "http=s1:80;https=s2:443", 0));
    ASSERT_EQ(
        1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "ProxyOverride", "*.local;<local>", 0));
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "AutoConfigURL",
                                           "http://wpad.example/proxy.pac", 0));
    char out[PLATFORM_PROXY_LIST_SIZE];
    uint32_t flag = 0;
    // Not enabled: the list is not used, the other settings are.
    EXPECT_EQ(0, Platform_ProxyGetByProtocol("http", out, sizeof(out)));
    // AutoDetect has not been stored yet, so the answer is 0. The same call gives 1 after the flag
    // is set below.
    EXPECT_EQ(0, Platform_ProxyIsAutoDetect(&flag));
    ASSERT_EQ(1, Platform_ProxyGetAutoConfigURL(out));
    EXPECT_STREQ("http://wpad.example/proxy.pac", out);
    ASSERT_EQ(1, NetInfoTest_SetFlag(key, "ProxyEnable"));
    ASSERT_EQ(1, NetInfoTest_SetFlag(key, "AutoDetect"));
    EXPECT_EQ(1, Platform_ProxyIsAutoDetect(&flag));
    EXPECT_EQ(1u, flag);
    // From the stored "http=s1:80;https=s2:443" only the part for the protocol asked is returned,
    // without its "https=" prefix.
    ASSERT_EQ(1, Platform_ProxyGetByProtocol("https", out, sizeof(out)));
    EXPECT_STREQ("s2:443", out);
    ASSERT_EQ(1, Platform_ProxyGetBypass(out, sizeof(out)));
    // The stored bypass list comes back as it was written, "<local>" included. Unlike no_proxy, it
    // is already in the system's form.
    EXPECT_STREQ("*.local;<local>", out);
    // The environment's proxy wins, with its own bypass list.
    setenv("https_proxy", "http://env:8443/", 1);
    ASSERT_EQ(1, Platform_ProxyGetByProtocol("https", out, sizeof(out)));
    EXPECT_STREQ("env:8443", out);
    // The environment's list replaces the stored one as a whole. Only https_proxy is set, so http
    // has no proxy, although the store still names s1:80 for it.
    EXPECT_EQ(0, Platform_ProxyGetByProtocol("http", out, sizeof(out)));
    // no_proxy is not set, and the stored "*.local;<local>" is not borrowed for a proxy that came
    // from the environment.
    EXPECT_EQ(0, Platform_ProxyGetBypass(out, sizeof(out)));
    Platform_RegistryCloseKey(&key);
    // The fixture's TearDown does not reset the hive roots, so a test that moves them has to put
    // them back itself.
    RegistryOS_SetHiveRoots(NULL, NULL);
}

// The settings as a new process reads them (GIO reads its settings once per
// process): "flags|server|bypass|script URL".
std::string NetInfoTest_ReadInChild(const std::string &config, const char *desktop,
                                    const std::string &hives) {
    // The keyfile backend replaces the "memory" one from SetUp, because settings held in memory by
    // the gsettings process would never reach this child. The paths stand in single quotes and the
    // desktop's name stands bare, so neither may contain characters that would end that quoting.
    return NetInfoTest_Run("XDG_CONFIG_HOME='" + config +
                           "' GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=" + desktop +
                           " " PLATFORM_HELPER " proxy '" + hives + "'");
}

// The desktop's settings: GNOME's written with gsettings into a keyfile
// under a private XDG_CONFIG_HOME, KDE's as a kioslaverc fixture there; the
// environment over them, and they over the host's own store.
TEST_F(NetInfoTest, DesktopSettingsBetweenTheEnvironmentAndTheStore) {
    // Checks for the schema as well as the tool: only a list with exactly one "port" key counts. A
    // missing program or schema prints 0, and the test is skipped.
    if (NetInfoTest_Run("gsettings list-keys org.gnome.system.proxy.http 2>/dev/null | "
                        "grep -c '^port$'") != "1")
        GTEST_SKIP() << "gsettings or gsettings-desktop-schemas is not installed";
    // The loop below splits this at every ';', so no value may contain one. Blanks within a value
    // are fine, as in the ignore-hosts list.
    const std::string gnomeManual =
        "org.gnome.system.proxy mode manual;"
        "org.gnome.system.proxy.http host gp;org.gnome.system.proxy.http port 3128;"
        "org.gnome.system.proxy.https host gs.example;org.gnome.system.proxy.https port 8443;"
        "org.gnome.system.proxy.ftp host gf;org.gnome.system.proxy.ftp port 21;"
        "org.gnome.system.proxy.socks host gk;org.gnome.system.proxy.socks port 1080;"
        "org.gnome.system.proxy ignore-hosts ['localhost', '.corp.example', '*.x.example']";
    // Covers two ways of writing a proxy: host and port separated by a blank, and a URL under a
    // key with a "[$e]" suffix. They have to come out as "kp:8080" and "ks:8443". The text ends
    // with a newline so that a case can append another key to it.
    const std::string kdeManual =
        "[Proxy Settings]\nProxyType=1\nhttpProxy=http://kp 8080\n"
        "httpsProxy[$e]=http://ks:8443/\nNoProxyFor=.kde.example,localhost\n";
    struct {
        const char *Name;
        std::string Gnome;  // "schema key value" settings separated by ';'
        std::string Kde;    // kioslaverc, "" for none
        const char *Desktop;
        bool Stored;  // a stored, enabled proxy "stored:1"
        // Value for http_proxy in the child's environment, or NULL to leave it unset.
        const char *HttpProxy;
        // The child's "flags|server|bypass|script URL". In these cases the flags are 2 with a
        // proxy list, 4 with a script URL, 8 for detection and 0 when nothing applies, so "0|||"
        // means no settings at all.
        const char *Expected;
    } cases[] = {
        {"nothing anywhere", "", "", "GNOME", false, NULL, "0|||"},
        {"GNOME manual", gnomeManual, "", "GNOME", false, NULL,
         "2|http=gp:3128;https=gs.example:8443;ftp=gf:21;socks=gk:1080|"
         "localhost;*.localhost;*.corp.example;*.x.example|"},
        {"GNOME manual without hosts", "org.gnome.system.proxy mode manual", "", "GNOME", false,
         NULL, "0|||"},
        {"GNOME host without a port",
         "org.gnome.system.proxy mode manual;org.gnome.system.proxy.http host gp;"
         "org.gnome.system.proxy.http port 0",
         "", "GNOME", false, NULL, "0|||"},
        {"GNOME script",
         "org.gnome.system.proxy mode auto;"
         "org.gnome.system.proxy autoconfig-url http://wpad.corp/p.pac",
         "", "GNOME", false, NULL, "4|||http://wpad.corp/p.pac"},
        {"GNOME detect", "org.gnome.system.proxy mode auto", "", "GNOME", false, NULL, "8|||"},
        {"GNOME none keeps its hosts to itself",
         "org.gnome.system.proxy.http host gp;org.gnome.system.proxy.http port 3128", "", "GNOME",
         false, NULL, "0|||"},
        {"KDE manual", "", kdeManual, "KDE", false, NULL,
         "2|http=kp:8080;https=ks:8443|*.kde.example;localhost;*.localhost|"},
        {"KDE reversed list is no bypass", "", kdeManual + "ReversedException=true\n", "KDE", false,
         NULL, "2|http=kp:8080;https=ks:8443||"},
        {"KDE script", "", "[Proxy Settings]\nProxy Config Script=http://k/p.pac\nProxyType=2\n",
         "KDE", false, NULL, "4|||http://k/p.pac"},
        {"KDE detect", "", "[Proxy Settings]\nProxyType=3\n", "KDE", false, NULL, "8|||"},
        {"KDE none", "", "[Proxy Settings]\nProxyType=0\nhttpProxy=http://kp 8080\n", "KDE", false,
         NULL, "0|||"},
        {"KDE from the environment", "", "[Proxy Settings]\nProxyType=4\nhttpProxy=HTTP_PROXY\n",
         "KDE", false, NULL, "0|||"},
        {"KDE keys of another group", "", "[Other]\nProxyType=1\nhttpProxy=http://kp 8080\n", "KDE",
         false, NULL, "0|||"},
        // Both desktops: the session's own first, the other when it names
        // nothing.
        {"KDE session", gnomeManual, kdeManual, "KDE", false, NULL,
         "2|http=kp:8080;https=ks:8443|*.kde.example;localhost;*.localhost|"},
        {"GNOME session", "org.gnome.system.proxy mode auto", kdeManual, "GNOME", false, NULL,
         "8|||"},
        {"GNOME session, GNOME says nothing", "", kdeManual, "GNOME", false, NULL,
         "2|http=kp:8080;https=ks:8443|*.kde.example;localhost;*.localhost|"},
        // The order: environment, desktop, store.
        {"store alone", "", "", "GNOME", true, NULL, "2|stored:1||"},
        {"desktop over store", "org.gnome.system.proxy mode auto", "", "GNOME", true, NULL, "8|||"},
        {"environment over desktop", gnomeManual, "", "GNOME", true, "http://env:1/",
         "2|http=env:1||"},
    };
    for (const auto &c : cases) {
        // Each case needs empty folders, as a keyfile or kioslaverc from an earlier case would
        // otherwise answer for it.
        std::string config = CoreTest_TempDir("desktop");
        std::string hives = CoreTest_TempDir("deskhives");
        // Runs one gsettings command per ';'-separated setting, and none for an empty string. For
        // the last setting, end is the string's size, so start moves past it and the loop stops.
        for (size_t start = 0; start < c.Gnome.size();) {
            size_t end = c.Gnome.find(';', start);
            if (end == std::string::npos)
                end = c.Gnome.size();
            std::string setting = c.Gnome.substr(start, end - start);
            // Only the first two blanks separate schema, key and value.
            // "org.gnome.system.proxy.http port 3128" is cut into "org.gnome.system.proxy.http
            // port" and "3128". The value goes to the shell in double quotes, which keeps the
            // single quotes of a list intact.
            size_t key = setting.find(' '), value = setting.find(' ', key + 1);
            int status = 0;
            ChildProcess_Run(
                "XDG_CONFIG_HOME='" + config + "' GSETTINGS_BACKEND=keyfile gsettings set " +
                    setting.substr(0, value) + " \"" + setting.substr(value + 1) + "\"",
                &status);
            // A setting that was not stored would leave the default in place, and a case that
            // expects "0|||" could then pass without testing anything.
            ASSERT_EQ(0, status) << setting;
            start = end + 1;
        }
        if (!c.Kde.empty())
            CoreTest_WriteFile(config + "/kioslaverc", c.Kde);
        if (c.Stored) {
            // This process writes the store and the child reads it: the hive folder is handed to
            // the child as an argument. The key is closed and the roots are reset before the child
            // starts.
            RegistryOS_SetHiveRoots((hives + "/machine").c_str(), (hives + "/user").c_str());
            PlatformRegistryKey *key = NULL;
            ASSERT_EQ(
                1, Platform_RegistryCreateKey(&key, PLATFORM_REGISTRYVIEW_DEFAULT,
                                              PLATFORM_REGISTRYCLASS_USER, "Software\\ORB\\Proxy"));
            ASSERT_EQ(
                1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "ProxyServer", "stored:1", 0));
            ASSERT_EQ(1, NetInfoTest_SetFlag(key, "ProxyEnable"));
            Platform_RegistryCloseKey(&key);
            RegistryOS_SetHiveRoots(NULL, NULL);
        }
        if (c.HttpProxy != NULL)
            setenv("http_proxy", c.HttpProxy, 1);
        EXPECT_EQ(c.Expected, NetInfoTest_ReadInChild(config, c.Desktop, hives)) << c.Name;
        // Removed again so that the next case, which may expect desktop or stored settings, is not
        // overruled by the environment.
        unsetenv("http_proxy");
    }
}

TEST_F(NetInfoTest, ProxyLookupHook) {
    char out[512] = "untouched";
    uint32_t done = 0;
    // With no resolver set, the lookup returns 1, reports done and leaves the caller's buffer
    // alone. A caller must therefore not read the buffer as an answer just because the call
    // succeeded.
    EXPECT_EQ(1, Platform_ProxyGetForURL("http://a/", out, NULL, &done));
    EXPECT_EQ(1u, done);
    EXPECT_STREQ("untouched", out);
    ASSERT_EQ(1, Platform_ProxySetResolver(NetInfoTest_Lookup));
    EXPECT_EQ(7, Platform_ProxyGetForURL("http://a/", out, (void *)"http://p:1/", &done));
    EXPECT_STREQ("http://p:1/", out);
}

TEST_F(NetInfoTest, ScriptHostFunctions) {
    struct {
        const char *address, *destination, *mask;
        int inNet;
    } cases[] = {
        {"10.1.2.3", "10.1.0.0", "255.255.0.0", 1},
        {"10.2.2.3", "10.1.0.0", "255.255.0.0", 0},
        {"10.1.2.3", "10.1.2.3", "255.255.255.255", 1},
        {"10.1.2.3", "not.an.address", "255.0.0.0", 0},
        {"bogus", "10.0.0.0", "255.0.0.0", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.inNet, Platform_ProxyScriptIsInNet(c.address, c.destination, c.mask))
            << c.address << " " << c.destination;
    char out[64];
    uint32_t size = sizeof(out);
    // A missing size pointer is refused with 87, even though the buffer itself is valid.
    EXPECT_EQ(87u, Platform_ProxyScriptResolveHostName("1.2.3.4", out, NULL));
    EXPECT_EQ(0u, Platform_ProxyScriptResolveHostName("1.2.3.4", out, &size));
    EXPECT_STREQ("1.2.3.4", out);
    size = 4;
    EXPECT_EQ(122u, Platform_ProxyScriptResolveHostName("1.2.3.4", out, &size));
    EXPECT_EQ(8u, size);
    size = sizeof(out);
    EXPECT_EQ(0u, Platform_ProxyScriptResolveHostName("localhost", out, &size));
    EXPECT_STREQ("127.0.0.1", out);
    EXPECT_EQ(1, Platform_ProxyScriptIsResolvable("127.0.0.1"));
    // The .invalid domain is reserved and has no hosts, so the name cannot resolve on any properly
    // set up network.
    EXPECT_EQ(0, Platform_ProxyScriptIsResolvable("no-such-host.invalid"));
}

// pacparser's answers for a script, joined by '|', one per (url, host), each
// turned into ours: the first PROXY entry as "http://%s/", nothing for
// DIRECT.
std::string NetInfoTest_PacparserAnswers(const std::string &scriptPath,
                                         const std::string &arguments) {
    return NetInfoTest_Run(NETINFO_PYTHON
                           " -c 'import pacparser, sys\n"
                           "pacparser.init()\n"
                           "pacparser.parse_pac_file(sys.argv[1])\n"
                           "a = sys.argv[2:]\n"
                           "r = []\n"
                           "for i in range(0, len(a), 2):\n"
                           "    p = pacparser.find_proxy(a[i], a[i + 1]).split(\";\")[0].strip()\n"
                           "    r.append(\"http://\" + p[5:].strip() + \"/\" "
                           "if p.upper().startswith(\"PROXY\") else \"\")\n"
                           "print(\"|\".join(r))' " +
                           scriptPath + arguments + " 2>/dev/null");
}

TEST_F(NetInfoTest, ScriptsAgreeWithPacparser) {
    if (NetInfoTest_Run(NETINFO_PYTHON " -c 'import pacparser; print(1)' 2>/dev/null") != "1")
        GTEST_SKIP() << "python3-pacparser is not installed";
    const char *script = R"JS(
function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  if (dnsDomainIs(host, ".direct.example")) return "DIRECT";
  if (localHostOrDomainIs(host, "www.local.example")) return "PROXY local:1";
  if (shExpMatch(url, "*://*.list.example/*")) return "PROXY  first:8080; PROXY second:8081";
  if (shExpMatch(host, "?.one.example")) return "PROXY one:1; DIRECT";
  if (isInNet(host, "10.0.0.0", "255.0.0.0")) return "PROXY ten:10";
  if (dnsDomainLevels(host) > 3) return "PROXY deep:4";
  if (host == "resolve.example") return isResolvable("127.0.0.1") ? "PROXY yes:1" : "DIRECT";
  if (host == "dns.example") return "PROXY " + dnsResolve("127.0.0.1") + ":2";
  return "PROXY default:3128";
})JS";
    std::string path = CoreTest_TempDir("pac") + "/proxy.pac";
    // pacparser needs the script as a file, while our function gets the text itself. The stream is
    // a temporary, so the file is written out and closed at the end of this statement, before
    // python opens it.
    std::ofstream(path) << script;
    struct {
        const char *url, *host;
    } cases[] = {
        {"http://intranet/", "intranet"},
        {"http://a.direct.example/x", "a.direct.example"},
        {"http://www/", "www"},
        {"http://www.local.example/", "www.local.example"},
        {"https://x.list.example/p", "x.list.example"},
        {"http://a.one.example/", "a.one.example"},
        {"http://ab.one.example/", "ab.one.example"},
        {"http://10.2.3.4/", "10.2.3.4"},
        {"http://11.2.3.4/", "11.2.3.4"},
        {"http://a.b.c.d.example/", "a.b.c.d.example"},
        {"http://resolve.example/", "resolve.example"},
        {"http://dns.example/", "dns.example"},
        {"http://other.example/", "other.example"},
    };
    std::string arguments, ours;
    for (const auto &c : cases) {
        // Our function gets only the URL and has to find the host itself, while pacparser is given
        // both. The host in each case must therefore be the one in its URL, or the two sides would
        // answer different questions.
        char out[320] = "x";
        int ok = Platform_ProxyGetForURLWithScript(script, (uint32_t)strlen(script), c.url, out,
                                                   sizeof(out));
        EXPECT_EQ(out[0] != 0, ok == 1) << c.url;
        arguments += std::string(" '") + c.url + "' '" + c.host + "'";
        // Comparing the element's address with the start of the array picks out the first case,
        // which gets no separator.
        ours += std::string(&c == cases ? "" : "|") + out;
    }
    EXPECT_EQ(NetInfoTest_PacparserAnswers(path, arguments), ours);
}

TEST_F(NetInfoTest, HostileScriptsFailAndTheHostGoesOn) {
    const char *good = "function FindProxyForURL(u, h) { return 'PROXY good:1'; }";
    // Endless loops inside the function and at the top level, reading a file, unbounded memory
    // use, results that are not strings, exceptions, text that does not parse, a name that is no
    // function, and answers without a usable HTTP proxy. Each has to give 0 and an empty result.
    const char *scripts[] = {
        "function FindProxyForURL(u, h) { while (true) {} }",
        "while (true) {}",
        "function FindProxyForURL(u, h) { return require('fs').readFileSync('/etc/passwd'); }",
        "function FindProxyForURL(u, h) { var a = []; for (;;) a.push(new Array(1 << 20).join('x') "
        "+ a.length); }",
        "function FindProxyForURL(u, h) { return 42; }",
        "function FindProxyForURL(u, h) { throw new Error('x'); }",
        "syntax error (",
        "var FindProxyForURL = 1;",
        "function FindProxyForURL(u, h) { return 'PROXY'; }",
        "function FindProxyForURL(u, h) { return 'SOCKS s:1'; }",
    };
    for (const char *script : scripts) {
        char out[320] = "x";
        EXPECT_EQ(0, Platform_ProxyGetForURLWithScript(script, (uint32_t)strlen(script),
                                                       "http://a.example/", out, sizeof(out)))
            << script;
        EXPECT_STREQ("", out);
        char again[320];
        // A working script runs after every failing one, to show that the failure left nothing
        // behind that spoils the next evaluation.
        ASSERT_EQ(1, Platform_ProxyGetForURLWithScript(good, (uint32_t)strlen(good),
                                                       "http://a.example/", again, sizeof(again)));
        EXPECT_STREQ("http://good:1/", again);
    }
    // Longer than the cap: refused before it runs; and no script at all.
    std::string large = std::string(good) + std::string(PLATFORM_PROXY_SCRIPT_MAX, ' ');
    char out[320];
    // The working script padded with spaces is still valid JavaScript, so its length is the only
    // thing that can make this call fail.
    EXPECT_EQ(0, Platform_ProxyGetForURLWithScript(large.c_str(), (uint32_t)large.size(),
                                                   "http://a.example/", out, sizeof(out)));
    EXPECT_EQ(0, Platform_ProxyGetForURLWithScript(NULL, 0, "http://a.example/", out, sizeof(out)));
    // A length of 0 counts as no script, even when the pointer leads to a working one.
    EXPECT_EQ(0, Platform_ProxyGetForURLWithScript(good, 0, "http://a.example/", out, sizeof(out)));
    // The answer is cut to the caller's room.
    ASSERT_EQ(
        1, Platform_ProxyGetForURLWithScript(good, (uint32_t)strlen(good), "http://a/", out, 10));
    // Room for 10 bytes holds nine characters and the terminator. As with the proxy lists, a cut
    // answer is still reported as success.
    EXPECT_STREQ("http://go", out);
}

// Log stamps convert times on every thread; a script's child is forked
// meanwhile and reads the time zone and converts dates itself. None of its
// evaluations may wait out the deadline on a half-done conversion.
TEST_F(NetInfoTest, ScriptsRunWhileOtherThreadsConvertTimes) {
    // Shared by reference with the threads below, so it has to outlive them. It is atomic because
    // this thread writes it while they read it.
    std::atomic<bool> stop{false};
    std::vector<std::thread> stampers;
    for (int i = 0; i < 2; i++)
        stampers.emplace_back([&] {
            while (!stop.load()) {
                Time_GetCurrentLocal();
                Time_GetCurrentUTC();
            }
        });
    // Reading the hours needs the time zone, and weekdayRange converts a date. Both conditions
    // hold on every day and at every hour, so the answer is "PROXY t:1" whenever the script runs
    // to its end.
    const char *script =
        "function FindProxyForURL(u, h) { var d = new Date(); "
        "return d.getHours() >= 0 && weekdayRange('SUN', 'SAT') ? 'PROXY t:1' : 'DIRECT'; }";
    int answered = 0;
    // Failures are counted and not asserted inside the loop. An ASSERT would return from the test
    // while the threads are still joinable, and destroying such a std::thread ends the program.
    for (int i = 0; i < 40; i++) {
        char out[320] = "";
        answered += Platform_ProxyGetForURLWithScript(script, (uint32_t)strlen(script),
                                                      "http://a.example/", out, sizeof(out)) &&
                    strcmp(out, "http://t:1/") == 0;
    }
    // Has to be set before the joins, as the threads loop until they see it.
    stop = true;
    for (auto &stamper : stampers) stamper.join();
    EXPECT_EQ(40, answered) << "a child hung until the deadline";
}

TEST_F(NetInfoTest, NameServersFromResolvConf) {
    std::string root = CoreTest_TempDir("root");
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(root + "/run/systemd/resolve");
    ASSERT_EQ(1, PlatformOS_SetSystemRoot(root.c_str()));
    uint32_t first = 1, second = 1;
    // A missing file gives 0, whereas a file without any nameserver line gives 1 and two zero
    // addresses, as the last case below shows.
    EXPECT_EQ(0, Platform_GetDnsServers(&first, &second)) << "no resolv.conf";
    struct {
        const char *conf, *upstream, *first, *second;
    } cases[] = {
        {"# c\nnameserver 192.0.2.1\n", "", "192.0.2.1", "0.0.0.0"},
        {"nameserver fe80::1\nnameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n",
         "", "192.0.2.1", "192.0.2.2"},
        {"nameserver 127.0.0.53\noptions edns0\n",
         "nameserver 198.51.100.7\nnameserver 198.51.100.8\n", "198.51.100.7", "198.51.100.8"},
        {"nameserver 127.0.0.53\n", "", "127.0.0.53", "0.0.0.0"},
        {"search example\n", "", "0.0.0.0", "0.0.0.0"},
    };
    for (const auto &c : cases) {
        // Opening the stream truncates the file, so nothing of the previous case remains. The
        // upstream file is rewritten for every case too, even if only with "".
        std::ofstream(root + "/etc/resolv.conf") << c.conf;
        std::ofstream(root + "/run/systemd/resolve/resolv.conf") << c.upstream;
        ASSERT_EQ(1, Platform_GetDnsServers(&first, &second));
        char text[2][32];
        String_PrintIPv4(&first, text[0]);
        String_PrintIPv4(&second, text[1]);
        EXPECT_STREQ(c.first, text[0]) << c.conf;
        EXPECT_STREQ(c.second, text[1]) << c.conf;
    }
}

TEST_F(NetInfoTest, DnsDomainFromResolvConf) {
    std::string root = CoreTest_TempDir("root");
    std::filesystem::create_directories(root + "/etc");
    ASSERT_EQ(1, PlatformOS_SetSystemRoot(root.c_str()));
    char domain[256] = "x";
    EXPECT_EQ(0, Platform_GetDnsDomain(domain, sizeof(domain))) << "no resolv.conf";
    EXPECT_STREQ("", domain);
    // The name comes out in lower case and without its final '.'. A domain line wins over a search
    // line whichever comes first, and of a search line only the first name is used. Commented
    // lines do not count.
    struct {
        const char *conf, *domain;
    } cases[] = {
        {"nameserver 192.0.2.1\ndomain Corp.Example.\n", "corp.example"},
        {"search a.example b.example\n", "a.example"},
        {"search a.example\ndomain d.example\n", "d.example"},
        {"domain d.example\nsearch a.example\n", "d.example"},
        {"# domain commented.example\nnameserver 192.0.2.1\n", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::ofstream(root + "/etc/resolv.conf") << c.conf;
        // The call has to come before the comparison on the next line, as it fills the buffer. The
        // buffer still holds the previous case's domain, so the cases without one also check that
        // it is cleared.
        EXPECT_EQ(c.domain[0] != 0, Platform_GetDnsDomain(domain, sizeof(domain)) == 1) << c.conf;
        EXPECT_STREQ(c.domain, domain) << c.conf;
    }
}

// A script's DIRECT is an answer; a failing script is not.
TEST_F(NetInfoTest, ScriptEvaluationTellsDirectFromFailure) {
    struct {
        const char *script, *proxy;
        uint32_t answered;
    } cases[] = {
        {"function FindProxyForURL(u, h) { return 'DIRECT'; }", "", 1},
        {"function FindProxyForURL(u, h) { return 'PROXY a:1; DIRECT'; }", "http://a:1/", 1},
        {"function FindProxyForURL(u, h) { return 'SOCKS a:1'; }", "", 0},
        {"function FindProxyForURL(u, h) { return null; }", "", 0},
        {"not a script", "", 0},
    };
    for (const auto &c : cases) {
        char out[320] = "x";
        // Starts as 7, which is neither expected value, so the check fails if the function does
        // not write it.
        uint32_t answered = 7;
        int ok = Platform_ProxyEvaluateScript(c.script, (uint32_t)strlen(c.script),
                                              "http://h.example/", out, sizeof(out), &answered);
        // The return value says only whether there is a proxy to use. DIRECT and a broken script
        // both return 0 with an empty string, so a caller has to look at answered to tell them
        // apart: 1 for DIRECT, 0 for the failure.
        EXPECT_EQ(c.proxy[0] != 0, ok == 1) << c.script;
        EXPECT_STREQ(c.proxy, out) << c.script;
        EXPECT_EQ(c.answered, answered) << c.script;
    }
}

// ss's process for a local end, "" when it shows none.
std::string NetInfoTest_SsOwner(const std::string &local) {
    // With a state filter ss leaves out its state column, so field 3 is the local end and field 5
    // the process, from which sed takes the number after "pid=". ss shows processes only where the
    // user may see them, so an empty result does not mean that the connection is missing.
    return NetInfoTest_Run("ss -tnpH state established | awk '$3 == \"" + local +
                           "\" {print $5}' | sed -n 's/.*pid=\\([0-9]*\\).*/\\1/p' | head -1");
}

TEST_F(NetInfoTest, TcpOwnerOfLoopbackConnections) {
    // The second round uses an IPv6 socket with the IPv4 loopback address mapped into it. Such a
    // connection has to be found under the plain IPv4 address as well.
    for (int family : {AF_INET, AF_INET6}) {
        int server = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(server, 0);
        struct sockaddr_storage address;
        // The zeroed port makes the kernel choose a free one at bind. The getsockname call after
        // listen then reads it back, so that the client knows where to connect.
        memset(&address, 0, sizeof(address));
        socklen_t length;
        if (family == AF_INET) {
            struct sockaddr_in *in = (struct sockaddr_in *)&address;
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(*in);
        } else {
            struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&address;
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6->sin6_addr);
            length = sizeof(*in6);
        }
        ASSERT_EQ(0, bind(server, (struct sockaddr *)&address, length));
        ASSERT_EQ(0, listen(server, 1));
        ASSERT_EQ(0, getsockname(server, (struct sockaddr *)&address, &length));
        int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Client and server can share one thread because the kernel completes the connection from
        // the listen queue, before accept is called.
        ASSERT_EQ(0, connect(client, (struct sockaddr *)&address, length));
        int accepted = accept(server, NULL, NULL);
        ASSERT_GE(accepted, 0);
        struct sockaddr_storage local;
        socklen_t localLength = sizeof(local);
        // The lookup is by local end, so it needs the client's own port, which the kernel chose
        // during connect, and not the server's.
        ASSERT_EQ(0, getsockname(client, (struct sockaddr *)&local, &localLength));
        uint16_t port = family == AF_INET ? ntohs(((struct sockaddr_in *)&local)->sin_port)
                                          : ntohs(((struct sockaddr_in6 *)&local)->sin6_port);
        uint32_t loopback = htonl(INADDR_LOOPBACK), owner = 0;
        // The address is passed in network byte order but the port in host order, hence the ntohs
        // above and the htonl here.
        ASSERT_EQ(1, Platform_GetTcpOwnerProcessId(loopback, port, &owner)) << family;
        EXPECT_EQ((uint32_t)getpid(), owner);
        // ss prints the mapped address in brackets, so the text to look for depends on the family.
        std::string ss = NetInfoTest_SsOwner(
            (family == AF_INET ? "127.0.0.1:" : "[::ffff:127.0.0.1]:") + std::to_string(port));
        // ss is only a second opinion. When it is not installed or shows no process, the check
        // against getpid above still stands.
        if (!ss.empty()) {
            EXPECT_EQ(std::to_string(owner), ss);
        }
        close(client);
        close(accepted);
        close(server);
    }
    // Starts as 5 so that the 0 below shows the lookup cleared it. Port 1 on loopback is taken to
    // have no connection.
    uint32_t owner = 5;
    EXPECT_EQ(0, Platform_GetTcpOwnerProcessId(htonl(0x7f000001), 1, &owner));
    EXPECT_EQ(0u, owner);
}

}  // namespace
