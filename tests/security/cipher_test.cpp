// Ciphers against the NIST AES files, RFC 6229 for RC4 and the openssl
// command line; the cipher object and the key and length refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/aes.h"
#include "security/cryptsymmetric.h"
#include "security/des.h"
#include "security/rc4.h"
#include "security/testvectors.h"
#include "support/security_fixture.h"

using AESTest = SecurityTest;
using CryptSymmetricTest = SecurityTest;
using DESTest = SecurityTest;
using RC4Test = SecurityTest;

using testvectors::Hex;
using testvectors::ToHex;

namespace {

// Lists the values worth passing to AES_SetAcceleration: 0 is always there, and 1 joins it only
// when the call accepts it. The probe itself leaves acceleration on where it succeeds, so callers
// must set the path again for each value they loop over.
std::vector<int> AesPaths() {
    std::vector<int> paths = {0};
    if (AES_SetAcceleration(1))
        paths.push_back(1);
    return paths;
}

// openssl enc over data; answers the hex of its output.
std::string OpensslEnc(const std::string &args, const std::vector<uint8_t> &data) {
    // The two file names are fixed, so another call with the same directory overwrites them. The
    // result must be read back before the next call.
    std::string dir = CoreTest_TempDir("peers");
    std::string in = dir + "/enc.in", out = dir + "/enc.out";
    EXPECT_TRUE(testvectors::WriteFile(in, data.data(), data.size()));
    bool ok = false;
    // The cipher text goes through the -out file, not the pipe, so that openssl's messages, folded
    // in by 2>&1, cannot mix with it.
    testvectors::Run("openssl enc " + args + " -in '" + in + "' -out '" + out + "' 2>&1", &ok);
    EXPECT_TRUE(ok) << args;
    // The bytes are taken by size, not as a C string, because cipher text may hold zero bytes.
    std::string bytes = testvectors::Run("cat '" + out + "'");
    return ToHex((const uint8_t *)bytes.data(), bytes.size());
}

// The mode goes into the path twice, as directory and as prefix: GFSbox128 under ECB is read from
// ciphers/AES/ECB/ECBGFSbox128.rsp.
const char *kAesFiles[] = {"GFSbox128",  "GFSbox192", "GFSbox256", "KeySbox128", "KeySbox192",
                           "KeySbox256", "MMT128",    "MMT192",    "MMT256",     "VarKey128",
                           "VarKey192",  "VarKey256", "VarTxt128", "VarTxt192",  "VarTxt256"};

}  // namespace

// Runs fifteen files in each of two modes on every path. One AES object serves a whole file and is
// keyed again for each record, so a key schedule that kept anything of the previous key would show
// up here.
TEST_F(AESTest, NistEcbAndCbcFilesOnEveryPath) {
    for (int path : AesPaths()) {
        AES_SetAcceleration(path);
        printf("AES path: %s\n", path ? "AES-NI" : "tables");
        for (const char *mode : {"ECB", "CBC"}) {
            for (const char *name : kAesFiles) {
                std::string file = std::string("ciphers/AES/") + mode + "/" + mode + name + ".rsp";
                auto records = testvectors::Load(file);
                // Without this floor a file that loads as empty would pass, since the loop below
                // would check nothing.
                ASSERT_GT(records.size(), 3u) << file;
                void *aes = NULL;
                AES_Create(&aes);
                for (const auto &r : records) {
                    auto key = Hex(r.Get("KEY"));
                    auto plain = Hex(r.Get("PLAINTEXT"));
                    auto cipher = Hex(r.Get("CIPHERTEXT"));
                    // The section gives the direction: an ENCRYPT record feeds PLAINTEXT and
                    // expects CIPHERTEXT, and a record of any other section runs the other way
                    // round.
                    bool encrypt = r.Section == "ENCRYPT";
                    SCOPED_TRACE(testing::Message() << file << " " << r.Section << " COUNT "
                                                    << r.Get("COUNT") << " path " << path);
                    ASSERT_EQ(1, AES_SetKey(aes, key.data(), (int32_t)key.size()));
                    std::vector<uint8_t> data = encrypt ? plain : cipher;
                    const std::vector<uint8_t> &want = encrypt ? cipher : plain;
                    int32_t n = (int32_t)data.size();
                    if (std::string(mode) == "ECB") {
                        std::vector<uint8_t> out(n);
                        ASSERT_EQ(1, encrypt ? AES_Encrypt(aes, data.data(), out.data(), n)
                                             : AES_Decrypt(aes, data.data(), out.data(), n));
                        EXPECT_EQ(ToHex(want), ToHex(out));
                    } else {
                        // In place, the chain carried in the IV buffer.
                        auto iv = Hex(r.Get("IV"));
                        ASSERT_EQ(1, encrypt ? AES_EncryptIV(aes, iv.data(), 16, data.data(),
                                                             data.data(), n)
                                             : AES_DecryptIV(aes, iv.data(), 16, data.data(),
                                                             data.data(), n));
                        EXPECT_EQ(ToHex(want), ToHex(data));
                        // Whichever way the data went, the IV buffer must end up holding the last
                        // cipher block, which the next call would chain from. Hex has two digits a
                        // byte, so for 48 bytes of cipher text the last block starts at digit 64
                        // of 96. The record's cipher text is used because decrypting in place has
                        // overwritten the one in data.
                        EXPECT_EQ(ToHex(cipher).substr(cipher.size() * 2 - 32), ToHex(iv));
                    }
                }
                AES_Delete(&aes);
            }
        }
    }
    // The setting belongs to no AES object and outlives the test, so it is turned on again for the
    // tests that follow.
    AES_SetAcceleration(1);
}

TEST_F(AESTest, CbcChainsAcrossCallsAndEqualsOpenssl) {
    testvectors::Rng rng(7);
    auto key = rng.Bytes(16), iv0 = rng.Bytes(16), plain = rng.Bytes(48);
    // 48 bytes are three whole blocks, so openssl can run with -nopad and its output is 48 bytes
    // too, or 96 hex digits.
    std::string want =
        OpensslEnc("-aes-128-cbc -nopad -K " + ToHex(key) + " -iv " + ToHex(iv0), plain);
    ASSERT_EQ(96u, want.size());
    for (int path : AesPaths()) {
        AES_SetAcceleration(path);
        SCOPED_TRACE(path);
        void *aes = NULL;
        AES_Create(&aes);
        ASSERT_EQ(1, AES_SetKey(aes, key.data(), 16));
        std::vector<uint8_t> one(48), two(48);
        // AES_EncryptIV changes the IV it is given, so each run starts from a copy and iv0 stays
        // as openssl saw it.
        auto iv = iv0;
        ASSERT_EQ(1, AES_EncryptIV(aes, iv.data(), 16, plain.data(), one.data(), 48));
        EXPECT_EQ(want, ToHex(one));
        iv = iv0;
        ASSERT_EQ(1, AES_EncryptIV(aes, iv.data(), 16, plain.data(), two.data(), 32));
        // The IV is deliberately not reset here: the third block must chain from what the first
        // call left in the buffer.
        ASSERT_EQ(1, AES_EncryptIV(aes, iv.data(), 16, plain.data() + 32, two.data() + 32, 16));
        EXPECT_EQ(want, ToHex(two));
        EXPECT_EQ(want.substr(64), ToHex(iv));  // the last cipher block
        // Decrypting in two calls restores the text.
        iv = iv0;
        // The split is 16 and 32 here, the reverse of the encrypting one, and the data is
        // decrypted in place. Each cipher block is needed to recover the block after it, so it
        // must be kept before the plain text overwrites it.
        AES_DecryptIV(aes, iv.data(), 16, two.data(), two.data(), 16);
        AES_DecryptIV(aes, iv.data(), 16, two.data() + 16, two.data() + 16, 32);
        EXPECT_EQ(ToHex(plain), ToHex(two));
        AES_Delete(&aes);
    }
    AES_SetAcceleration(1);
}

TEST_F(AESTest, RefusesBadKeysAndLengths) {
    void *aes = NULL;
    AES_Create(&aes);
    uint8_t key[40] = {1, 2, 3};
    // AES keys have 16, 24 or 32 bytes. The list has near misses on both sides of these, and 40 is
    // the full size of the array, so no length points past its end.
    for (int32_t length : {0, 1, 15, 17, 23, 31, 33, 40}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(0, AES_SetKey(aes, key, length));
    }
    // A good key is set first, so that the refusal below can only come from the length.
    ASSERT_EQ(1, AES_SetKey(aes, key, 16));
    uint8_t data[32] = {0}, out[32];
    memset(out, 0xAA, sizeof(out));
    testing::internal::CaptureStderr();
    // 20 bytes hold one whole block and 4 bytes more. The call must refuse all of it instead of
    // encrypting the first block, and the 0xAA fill shows whether it wrote there.
    EXPECT_EQ(0, AES_Encrypt(aes, data, out, 20));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "Error: Length must be a multiple of AES_BLOCKSIZE"));
    EXPECT_EQ(0xAA, out[0]);  // nothing written
    uint8_t iv[16] = {0};
    // Zero is a multiple of the block size, so an empty input counts as success and not as a bad
    // length.
    EXPECT_EQ(1, AES_EncryptIV(aes, iv, 16, data, out, 0));
    AES_Delete(&aes);
}

TEST_F(RC4Test, Rfc6229FilesAndSplits) {
    for (const char *bits : {"40", "56", "64", "80", "128", "192", "256"}) {
        std::string file = std::string("ciphers/ARC4/rfc-6229-") + bits + ".txt";
        auto records = testvectors::Load(file);
        ASSERT_GT(records.size(), 10u) << file;
        for (const auto &r : records) {
            auto key = Hex(r.Get("KEY"));
            size_t offset = std::stoul(r.Get("OFFSET"));
            auto plain = Hex(r.Get("PLAINTEXT"));
            SCOPED_TRACE(testing::Message() << file << " offset " << offset);
            // RC4 has no way to jump ahead in its key stream. Zeros in front of the record's text
            // use up the first OFFSET bytes, so the text itself meets the key stream where the
            // record expects it.
            std::vector<uint8_t> stream(offset + plain.size(), 0);
            memcpy(stream.data() + offset, plain.data(), plain.size());
            void *rc4 = NULL;
            RC4_Create(&rc4);
            ASSERT_EQ(1, RC4_SetKey(rc4, key.data(), (int32_t)key.size()));
            // In pieces of 1, 63, 65 bytes, in place.
            size_t at = 0, k = 0;
            const size_t pieces[] = {1, 63, 65};
            while (at < stream.size()) {
                // The sizes repeat in turn and the last piece is cut to what is left: 256 bytes go
                // through as 1, 63, 65, 1, 63 and 63. The splits must not disturb the key stream.
                size_t n = std::min(pieces[k++ % 3], stream.size() - at);
                ASSERT_EQ(1, RC4_Encrypt(rc4, stream.data() + at, stream.data() + at, (int32_t)n));
                at += n;
            }
            // Only the record's own stretch is compared; what the leading zeros turned into is
            // ignored.
            EXPECT_EQ(r.Get("CIPHERTEXT"), ToHex(stream.data() + offset, plain.size()));
            RC4_Delete(&rc4);
        }
    }
}

TEST_F(RC4Test, StreamContinuesAndKeysAreChecked) {
    // openssl's rc4 takes a 16-byte key.
    const uint8_t key[] = "Sixteen byte key";
    // Key and text are 16 characters each. The NUL that ends each array is not passed on.
    const uint8_t text[17] = "Plaintext, 16 by";
    void *a = NULL, *b = NULL;
    RC4_Create(&a);
    RC4_Create(&b);
    RC4_SetKey(a, key, 16);
    RC4_SetKey(b, key, 16);
    uint8_t once[16], split[16];
    RC4_Encrypt(a, text, once, 16);
    RC4_Encrypt(b, text, split, 10);
    // Object b must go on at key stream byte 10 here for the two parts to equal the single call.
    RC4_Encrypt(b, text + 10, split + 10, 6);
    EXPECT_EQ(ToHex(once, 16), ToHex(split, 16));
    EXPECT_EQ(OpensslEnc("-rc4 -provider legacy -provider default -K " + ToHex(key, 16),
                         std::vector<uint8_t>(text, text + 16)),
              ToHex(once, 16));
    // Setting the key again restarts the key stream. Without it, a would decrypt with bytes 16 to
    // 31, since it has already used the first 16.
    RC4_SetKey(a, key, 16);
    RC4_Decrypt(a, split, split, 16);
    EXPECT_EQ(0, memcmp(text, split, 16));
    // Empty key: refused without a crash; 255 bytes is the longest key.
    EXPECT_EQ(0, RC4_SetKey(a, key, 0));
    std::vector<uint8_t> longKey(255, 0x5a);
    EXPECT_EQ(1, RC4_SetKey(a, longKey.data(), 255));
    EXPECT_EQ(1, RC4_SetKey(b, longKey.data(), 255));
    // Both objects have just been keyed alike and have used nothing yet, so one can undo what the
    // other did.
    RC4_Encrypt(a, text, once, 16);
    RC4_Decrypt(b, once, split, 16);
    EXPECT_EQ(0, memcmp(text, split, 16));
    // A key stream of zeros would pass the round trip above too; this rules it out.
    EXPECT_NE(0, memcmp(text, once, 16));
    RC4_Delete(&a);
    RC4_Delete(&b);
}

TEST_F(DESTest, KnownAnswerOpensslAndZeroPadding) {
    DES *des = NULL;
    DES_Create(&des);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, DES_SetKey(des, "1234567", 7));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "Error: DES key size must be equal to DES_KEYSIZE [7]"));
    auto key = Hex("133457799bbcdff1");
    ASSERT_EQ(1, DES_SetKey(des, key.data(), 8));
    auto plain = Hex("0123456789abcdef");
    uint8_t out[16];
    ASSERT_EQ(1, DES_Encrypt(des, plain.data(), out, 8));
    EXPECT_EQ("85e813540f0ab405", ToHex(out, 8));

    testvectors::Rng rng(11);
    for (int i = 0; i < 8; i++) {
        auto k = rng.Bytes(8);
        // Nine bytes are one block and one byte more. DES_Encrypt fills the second block with
        // zeros itself, so the output needs room for 16 bytes although the length passed is 9.
        auto data = rng.Bytes(9);
        ASSERT_EQ(1, DES_SetKey(des, k.data(), 8));
        // The 0xEE fill makes any byte that DES_Encrypt leaves unwritten differ from openssl's
        // output.
        std::vector<uint8_t> got(16, 0xEE);
        ASSERT_EQ(1, DES_Encrypt(des, data.data(), got.data(), 9));  // writes 16
        auto padded = data;
        // With -nopad openssl takes whole blocks only, so the zeros that DES_Encrypt adds are
        // added by hand for it.
        padded.resize(16, 0);
        EXPECT_EQ(
            OpensslEnc("-des-ecb -nopad -provider legacy -provider default -K " + ToHex(k), padded),
            ToHex(got));
    }
    DES_Delete(&des);
}

TEST_F(CryptSymmetricTest, ForwardsAndRebindingDropsTheKey) {
    CryptSymmetric *cs = NULL;
    CryptSymmetric_Create(&cs);
    ASSERT_EQ(1, CryptSymmetric_SetCipher(cs, &RC4Interface));
    EXPECT_EQ(0, RC4Interface.BlockSize);
    EXPECT_EQ(nullptr, RC4Interface.EncryptIV);
    const uint8_t zeros[8] = {0};
    uint8_t keyed[8], unkeyed[8], again[8];
    ASSERT_EQ(1, CryptSymmetric_SetKey(cs, "secret", 6));
    // Encrypting zeros gives the bare key stream, so comparing these buffers compares the state of
    // the ciphers.
    CryptSymmetric_Encrypt(cs, zeros, keyed, 8);
    ASSERT_EQ(1, CryptSymmetric_SetCipher(cs, &RC4Interface));  // fresh instance, no key
    CryptSymmetric_Encrypt(cs, zeros, again, 8);
    void *plain = NULL;
    // An RC4 object that was never keyed is the reference: the rebound cipher must behave just
    // like it, which shows that nothing of "secret" is left.
    RC4_Create(&plain);
    RC4_Encrypt(plain, zeros, unkeyed, 8);
    RC4_Delete(&plain);
    EXPECT_EQ(ToHex(unkeyed, 8), ToHex(again, 8));
    EXPECT_NE(ToHex(keyed, 8), ToHex(again, 8));

    ASSERT_EQ(1, CryptSymmetric_SetCipher(cs, &AESInterface));
    EXPECT_EQ(16, AESInterface.BlockSize);
    auto key = Hex("000102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(1, CryptSymmetric_SetKey(cs, key.data(), 16));
    auto block = Hex("00112233445566778899aabbccddeeff");
    uint8_t out[16];
    ASSERT_EQ(1, CryptSymmetric_Encrypt(cs, block.data(), out, 16));
    EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", ToHex(out, 16));  // FIPS-197 C.1
    ASSERT_EQ(1, CryptSymmetric_Decrypt(cs, out, out, 16));
    EXPECT_EQ(ToHex(block), ToHex(out, 16));
    // With an IV of zeros the first block is encrypted unchanged, so CBC must give the same answer
    // as the plain encryption above.
    uint8_t iv[16] = {0};
    ASSERT_EQ(1, CryptSymmetric_EncryptIV(cs, iv, 16, block.data(), out, 16));
    EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", ToHex(out, 16));
    CryptSymmetric_Delete(&cs);
    EXPECT_EQ(nullptr, cs);
}

// Programming errors end the process with their message.
static void KeyRc4With256Bytes() {
    void *rc4 = NULL;
    RC4_Create(&rc4);
    std::vector<uint8_t> key(256, 1);
    // One byte more than the longest accepted key. The call should not return, so the object is
    // not deleted.
    RC4_SetKey(rc4, key.data(), 256);
}

static void ChainAesWithShortIv() {
    void *aes = NULL;
    AES_Create(&aes);
    uint8_t iv[8] = {0}, block[16] = {0};
    // Half a block of IV. No key is set, as the size of the IV alone must stop the call.
    AES_EncryptIV(aes, iv, 8, block, block, 16);
}

static void ChainRc4() {
    CryptSymmetric *cs = NULL;
    CryptSymmetric_Create(&cs);
    CryptSymmetric_SetCipher(cs, &RC4Interface);
    uint8_t iv[16] = {0}, block[16] = {0};
    // RC4Interface has no EncryptIV, so CryptSymmetric has no function to forward this call to.
    CryptSymmetric_EncryptIV(cs, iv, 16, block, block, 16);
}

// EXPECT_DEATH runs each statement in a child process, so the test run itself goes on. The text is
// a regular expression matched against the child's stderr, hence the escaped parentheses.
TEST_F(CryptSymmetricTest, ProgrammingErrorsAreFatal) {
    EXPECT_DEATH(KeyRc4With256Bytes(), "Key length too long \\(256 > 256\\)");
    EXPECT_DEATH(ChainAesWithShortIv(), "Initialization vector too small for AES \\(16:8\\)");
    EXPECT_DEATH(ChainRc4(), "Pointer is NULL");
}
