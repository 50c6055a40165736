// webgetpeers.h - what the HTTP client's peer tests share: nginx over http
// and https serving a root of known files, its certificate issued by a test
// root that the client trusts through the system bundle, and the proxy
// lookup answering what the test says.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "net/webget.h"
#include "platform/netinfo.h"
#include "security/systemtrust.h"
#include "security/tls1.h"
#include "support/peerservers.h"
#include "support/testfiles.h"

// What the proxy lookup answers ("" for direct), as the resolver would.
inline std::string WebGetPeers_ProxyAnswer;

inline int WebGetPeers_AnswerProxy(const char *, char *out, int32_t capacity, void *,
                                   uint32_t *done) {
    snprintf(out, (size_t)capacity, "%s", WebGetPeers_ProxyAnswer.c_str());
    *done = 1;
    return 1;
}

// Bytes of a fixed pseudo-random pattern.
inline std::string WebGetPeers_Pattern(size_t size, uint32_t seed) {
    return CoreTest_PatternBytes(size, seed);
}

// The test root and its leaves, made once per program: "leaf" for
// localhost and 127.0.0.1, "other" for other.test only.
inline const PeerCa *WebGetPeers_Ca() {
    static PeerCa ca;
    static bool ready = [] {
        const char *base = getenv("HOST_TEST_TMP");
        std::string dir = std::string(base != nullptr && base[0] ? base : "/tmp/host-test") + "/" +
                          program_invocation_short_name + "/peer-ca";
        CoreTest_RemoveAll(dir);
        std::filesystem::create_directories(dir);
        return ca.Create(dir) && ca.Leaf("leaf") &&
               ca.Leaf("other", "other.test", "DNS:other.test");
    }();
    return ready ? &ca : nullptr;
}

struct WebGetPeers {
    const PeerCa *Ca = nullptr;
    std::string Dir, Root;
    std::string Small, Big, Text;  // small.bin, big.bin, text.txt in Root
    NginxServer Nginx;

    // Files, nginx with "/old" redirected to "/small.bin", the test root
    // trusted, TLS settings at their defaults, "localhost" allowed and the
    // proxy lookup installed (direct). Runs after the services started.
    bool Start(const std::string &dir, size_t bigSize = 3 << 20) {
        Ca = WebGetPeers_Ca();
        if (Ca == nullptr)
            return false;
        Platform_ReleaseSystemTrust();
        Platform_SetSystemTrustBundle(Ca->Cert().c_str());
        TLS1_ResetSettings();
        TLS1_ApplyOptions(NULL);
        WebGetPeers_ProxyAnswer.clear();
        Platform_ProxySetResolver(WebGetPeers_AnswerProxy);
        WebGet_AuthorizeAdd("localhost");
        Dir = dir;
        Root = Dir + "/root";
        mkdir(Root.c_str(), 0755);
        mkdir((Dir + "/nginx").c_str(), 0755);
        Small = WebGetPeers_Pattern(3000, 1);
        Big = WebGetPeers_Pattern(bigSize, 2);
        for (int i = 0; Text.size() < 200000; i++) Text += "line " + std::to_string(i) + "\n";
        CoreTest_WriteFile(Root + "/small.bin", Small);
        CoreTest_WriteFile(Root + "/big.bin", Big);
        CoreTest_WriteFile(Root + "/text.txt", Text);
        NginxConfig config;
        config.Root = Root;
        config.CertFile = Ca->LeafCert("leaf");
        config.KeyFile = Ca->LeafKey("leaf");
        config.Redirects = {{"/old", "/small.bin"}};
        config.SlowRate = "128k";
        return Nginx.Start(Dir + "/nginx", config);
    }
    // Before the services stop.
    void Finish() {
        Platform_ProxySetResolver(NULL);
        Platform_SetSystemTrustBundle(NULL);
    }
};
