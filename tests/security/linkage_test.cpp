// libcrypto and libssl serve the tests only: no product binary or library
// may name or call them.
#include <gtest/gtest.h>

#include <string>

#include "security/testvectors.h"

TEST(Linkage, ProductBinariesNameNoOpenssl) {
    const std::string dir = HOST_BINARY_DIR "/host";
    bool ok = false;
    std::string files = testvectors::Run(
        "find '" + dir + "' -maxdepth 1 -type f \\( -perm -u+x -o -name '*.so' \\)", &ok);
    ASSERT_TRUE(ok);
    int checked = 0;
    for (size_t at = 0, nl; (nl = files.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string file = files.substr(at, nl - at);
        std::string dynamic = testvectors::Run("readelf -d '" + file + "' 2>&1", &ok);
        ASSERT_TRUE(ok) << file;
        EXPECT_EQ(std::string::npos, dynamic.find("libcrypto")) << file;
        EXPECT_EQ(std::string::npos, dynamic.find("libssl")) << file;
        checked++;
    }
    EXPECT_GE(checked, 1) << "the host executable was not found in " << dir;
    // The static libraries call nothing of OpenSSL's either.
    std::string undefined = testvectors::Run("nm -u -A '" + dir +
                                             "'/libhost_*.a 2>/dev/null | "
                                             "grep -E ' U (EVP_|BN_|OPENSSL_|ERR_|SSL_)' || true");
    EXPECT_EQ("", undefined);
}
