// HMAC against RFC 2202 and RFC 4231 (every digest size) and python's hmac.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/hmac.h"
#include "security/testvectors.h"
#include "support/security_fixture.h"

using HMACTest = SecurityTest;

using testvectors::Hex;
using testvectors::ToHex;

namespace {

// MAC with the key fed in pieces (cycled; 0 = all at once).
std::string Mac(const HashInterface *hi, const std::vector<uint8_t> &key,
                const std::vector<uint8_t> &msg, std::vector<size_t> keyPieces = {0}) {
    HMAC *hmac = NULL;
    HMAC_Create(&hmac);
    EXPECT_EQ(1, HMAC_SetInterface(hmac, hi));
    // Pieces are cycled and the last is cut to what is left: a 100 byte key with {1, 63, 65} goes
    // in as 1, 63 and 36. The first two fill a 64 byte block exactly. An empty key makes no
    // HMAC_AddKey call at all.
    size_t at = 0, k = 0;
    while (at < key.size()) {
        size_t n = keyPieces[k++ % keyPieces.size()];
        if (n == 0 || n > key.size() - at)
            n = key.size() - at;
        EXPECT_EQ(1, HMAC_AddKey(hmac, key.data() + at, (int32_t)n));
        at += n;
    }
    // Empty data is left out, so HMAC_Generate is also tested straight after the key phase.
    if (!msg.empty()) {
        EXPECT_EQ(1, HMAC_Process(hmac, msg.data(), (int32_t)msg.size()));
    }
    EXPECT_EQ(1, HMAC_Generate(hmac));
    static char text[HMAC_TEXTCAPACITY];
    EXPECT_EQ(1, HMAC_GetDigestString(hmac, text));
    HMAC_Delete(&hmac);
    EXPECT_EQ(nullptr, hmac);
    return text;
}

struct RfcFile {
    const char *Algorithm;
    const char *File;
};
const RfcFile kFiles[] = {
    {"MD5", "HMAC/rfc-2202-md5.txt"},       {"SHA1", "HMAC/rfc-2202-sha1.txt"},
    {"SHA224", "HMAC/rfc-4231-sha224.txt"}, {"SHA256", "HMAC/rfc-4231-sha256.txt"},
    {"SHA384", "HMAC/rfc-4231-sha384.txt"}, {"SHA512", "HMAC/rfc-4231-sha512.txt"},
};

}  // namespace

// Each record is checked three ways: with the key at once, with the key in pieces, and through the
// single call HMAC_Compute. All must give the record's MAC.
TEST_F(HMACTest, RfcVectorsWithKeysInPieces) {
    for (const RfcFile &f : kFiles) {
        const HashInterface *hi = NULL;
        ASSERT_EQ(1, Hash_GetInterfaceByName(f.Algorithm, &hi));
        auto records = testvectors::Load(f.File);
        // A file that loads as empty would otherwise pass, since the loop below would check
        // nothing.
        ASSERT_GE(records.size(), 5u) << f.File;
        for (const auto &r : records) {
            auto key = Hex(r.Get("Key"));
            auto msg = Hex(r.Get("Msg"));
            SCOPED_TRACE(testing::Message() << f.File << " key " << key.size() << " bytes");
            EXPECT_EQ(r.Get("MD"), Mac(hi, key, msg));
            EXPECT_EQ(r.Get("MD"), Mac(hi, key, msg, {1, 63, 65}));
            // 64 bytes hold the largest digest used here, SHA512's; only the first DigestSize
            // bytes are compared.
            uint8_t digest[64];
            ASSERT_EQ(1, HMAC_Compute(hi, msg.data(), (int32_t)msg.size(), key.data(),
                                      (int32_t)key.size(), digest, sizeof(digest)));
            EXPECT_EQ(r.Get("MD"), ToHex(digest, hi->DigestSize));
        }
    }
}

// Keys around each digest's block size and empty data, against python.
TEST_F(HMACTest, KeyLengthsAroundTheBlockEqualPython) {
    const char *algorithms[] = {"md5", "sha1", "sha256", "sha384", "sha512"};
    // MD5, SHA1 and SHA256 work on 64 byte blocks, SHA384 and SHA512 on 128. HMAC pads a key up to
    // the block size and hashes a longer one first, so 64 and 65, or 128 and 129, take different
    // paths.
    const int keyLengths[] = {0, 1, 63, 64, 65, 100, 127, 128, 129, 300};
    const int dataLengths[] = {0, 3, 200};
    // The script prints one line for each combination, 5 * 10 * 3 = 150, with the data length
    // changing fastest. The loops further down must keep this order, since lines are matched by
    // position alone.
    std::string script = "import hmac\n";
    for (const char *a : algorithms)
        for (int k : keyLengths)
            for (int d : dataLengths)
                script += "print(hmac.new(bytes((i*13+1)%256 for i in range(" + std::to_string(k) +
                          ")), bytes((i*5+2)%256 for i in range(" + std::to_string(d) + ")), '" +
                          a + "').hexdigest())\n";
    std::string path = CoreTest_TempDir("peers") + "/hmac_keys.py";
    ASSERT_TRUE(testvectors::WriteFile(path, script.data(), script.size()));
    bool ok = false;
    std::string out = testvectors::Run("python3 " + path, &ok);
    ASSERT_TRUE(ok);
    std::vector<std::string> expected;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        expected.push_back(out.substr(at, nl - at));
    size_t n = 0;
    for (const char *a : algorithms) {
        const HashInterface *hi = NULL;
        ASSERT_EQ(1, Hash_GetInterfaceByName(a, &hi));
        for (int k : keyLengths)
            for (int d : dataLengths) {
                std::vector<uint8_t> key(k), msg(d);
                // These bytes must follow the script's formulas: key byte 20 is 20 * 13 + 1 = 261,
                // which becomes 5.
                for (int i = 0; i < k; i++) key[i] = (uint8_t)((i * 13 + 1) % 256);
                for (int i = 0; i < d; i++) msg[i] = (uint8_t)((i * 5 + 2) % 256);
                SCOPED_TRACE(testing::Message() << a << " key " << k << " data " << d);
                // This has to end the test, because expected[n] would be out of range if python
                // printed fewer lines.
                ASSERT_LT(n, expected.size());
                EXPECT_EQ(expected[n], Mac(hi, key, msg));
                EXPECT_EQ(expected[n], Mac(hi, key, msg, {1, 63, 65}));
                n++;
            }
    }
}

TEST_F(HMACTest, PhasesAndReuse) {
    HMAC *hmac = NULL;
    HMAC_Create(&hmac);
    ASSERT_EQ(1, HMAC_SetInterface(hmac, &SHA256Interface));
    EXPECT_EQ(1, HMAC_AddKey(hmac, "key", 3));
    EXPECT_EQ(1, HMAC_Process(hmac, "The quick brown fox jumps over the lazy dog", 43));
    // The refused key must leave the MAC alone: the digest checked below is that of "key" by
    // itself.
    EXPECT_EQ(0, HMAC_AddKey(hmac, "more", 4));  // data phase
    EXPECT_EQ(1, HMAC_Generate(hmac));
    EXPECT_EQ(0, HMAC_AddKey(hmac, "more", 4));  // finished
    char first[HMAC_TEXTCAPACITY];
    EXPECT_EQ(1, HMAC_GetDigestString(hmac, first));
    EXPECT_STREQ("f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8", first);

    // The same record again resets; a second MAC equals a fresh object's.
    ASSERT_EQ(1, HMAC_SetInterface(hmac, &SHA256Interface));
    EXPECT_EQ(1, HMAC_AddKey(hmac, "key", 3));
    EXPECT_EQ(1, HMAC_Process(hmac, "The quick brown fox jumps over the lazy dog", 43));
    EXPECT_EQ(1, HMAC_Generate(hmac));
    char second[HMAC_TEXTCAPACITY];
    HMAC_GetDigestString(hmac, second);
    EXPECT_STREQ(first, second);

    // Reset allows a key again; rebinding to another digest works too.
    EXPECT_EQ(1, HMAC_Reset(hmac));
    EXPECT_EQ(1, HMAC_AddKey(hmac, "key", 3));
    // Rebinding discards the key given just before. If it stayed, the next HMAC_AddKey would
    // extend it to "keykey" and the MD5 result would differ.
    ASSERT_EQ(1, HMAC_SetInterface(hmac, &MD5Interface));
    EXPECT_EQ(1, HMAC_AddKey(hmac, "key", 3));
    EXPECT_EQ(1, HMAC_Process(hmac, "The quick brown fox jumps over the lazy dog", 43));
    EXPECT_EQ(1, HMAC_Generate(hmac));
    // The buffer still holds 64 characters from SHA256 and MD5 writes 32, so a missing terminator
    // would show in the comparison.
    HMAC_GetDigestString(hmac, second);
    EXPECT_STREQ("80070713463e7749b90c2dc24911e275", second);
    HMAC_Delete(&hmac);

    char text[HMAC_TEXTCAPACITY];
    // Key and data may both be empty; the MAC is still defined and must come out in full.
    ASSERT_EQ(1, HMAC_ComputeString(&SHA1Interface, "", 0, "", 0, text));
    EXPECT_STREQ("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d", text);
}
