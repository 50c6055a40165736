// RSA against the NIST SigVer15 files and the openssl command line (it signs
// for us to verify, checks our signatures and opens our pre-master blocks);
// forged encodings and the size limits.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "security/hash.h"
#include "security/rsa.h"
#include "security/testvectors.h"
#include "support/security_fixture.h"

using testvectors::Hex;
using testvectors::ToHex;
using RSATest = SecurityTest;

namespace {

// One test key, with its size in bits and its numbers as hex text without a prefix. The numbers
// are turned into BigInts only by LoadKey, so one entry can fill several RSA objects.
struct Key {
    int Bits;
    std::string N, E, D;
};

// Reads four fields per key, separated by white space, in the order size, N, E, D. A size that
// occurs twice keeps its last entry. A file that cannot be opened gives an empty map, which
// ForgedEncodingsFail checks for before it indexes.
std::map<int, Key> LoadKeys() {
    std::map<int, Key> keys;
    std::ifstream in(HOST_SOURCE_DIR "/tests/security/data/rsa_keys.txt");
    Key k;
    while (in >> k.Bits >> k.N >> k.E >> k.D) keys[k.Bits] = k;
    return keys;
}

// The PEM form of a key for the openssl commands, such as rsa512.pem for 512. It must hold the
// same key as the line of that size in rsa_keys.txt, or neither side can verify or open what the
// other made.
std::string KeyPath(int bits) {
    return std::string(HOST_SOURCE_DIR "/tests/security/data/rsa") + std::to_string(bits) + ".pem";
}

// Hex text may have an odd number of digits, while Hex works on whole bytes: "10001" becomes
// "010001" and then the bytes 01 00 01.
void SetHex(BigInt *bi, std::string hex) {
    if (hex.size() % 2)
        hex = "0" + hex;
    auto bytes = Hex(hex);
    BigInt_FromBytes(bi, bytes.data(), (int32_t)bytes.size());
}

// Clears the object first, so that a private exponent from an earlier key does not stay behind
// when only the public half is loaded.
void LoadKey(RSA *rsa, const Key &k, bool withPrivate = true) {
    RSA_Clear(rsa);
    SetHex(rsa->Modulus, k.N);
    SetHex(rsa->PublicExponent, k.E);
    if (withPrivate) {
        SetHex(rsa->PrivateExponent, k.D);
        // The fields are written directly instead of through an import function, so the private
        // flag has to be set by hand.
        rsa->IsPrivate = 1;
    }
}

// The checks are EXPECT and not ASSERT because the ASSERT macros return without a value, which
// does not compile in a function that returns a vector.
std::vector<uint8_t> Digest(const char *name, const std::vector<uint8_t> &msg) {
    const HashInterface *hi = NULL;
    EXPECT_EQ(1, Hash_GetInterfaceByName(name, &hi));
    std::vector<uint8_t> d(hi->DigestSize);
    EXPECT_EQ(1, Hash_ComputeBuffer(hi, msg.data(), (int32_t)msg.size(), d.data(), hi->DigestSize));
    return d;
}

// Raw private operation over a chosen block: how forged encodings are made.
std::vector<uint8_t> RawPrivate(RSA *rsa, const std::vector<uint8_t> &em) {
    BigInt *x = NULL, *y = NULL;
    BigInt_Create(&x);
    BigInt_Create(&y);
    BigInt_FromBytes(x, em.data(), (int32_t)em.size());
    // Verification raises the result to the public exponent and gets the block back exactly,
    // provided the block's value is below the modulus. The blocks used here start with a zero byte
    // for that reason.
    BigInt_ModExp(y, x, rsa->PrivateExponent, rsa->Modulus);
    std::vector<uint8_t> out(em.size());
    // BigInt_NumBytes leaves out leading zeros, so the number is written against the right end.
    // With 255 bytes for a block of 256 it starts at index 1, and out[0] keeps the zero it was
    // created with.
    int32_t n = BigInt_NumBytes(y), written = 0;
    BigInt_ToBytes(y, out.data() + (out.size() - n), n, &written);
    BigInt_Delete(&x);
    BigInt_Delete(&y);
    return out;
}

const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Builds a signature block of k bytes: 00 01, FF fill, 00, prefix, digest. For k = 256, t is 19 +
// 32 = 51, so the fill covers 2 to 203, the zero is at 204, the prefix starts at 205 and the
// digest at 224. The caller must pass a k that leaves room for the fill; nothing here checks it.
std::vector<uint8_t> EncodeSha256(const std::vector<uint8_t> &digest, size_t k) {
    std::vector<uint8_t> em(k, 0xFF);
    em[0] = 0;
    em[1] = 1;
    size_t t = sizeof(kSha256Prefix) + digest.size();
    em[k - t - 1] = 0;
    memcpy(em.data() + k - t, kSha256Prefix, sizeof(kSha256Prefix));
    memcpy(em.data() + k - digest.size(), digest.data(), digest.size());
    return em;
}

}  // namespace

// Takes the verdict of each record as the expected answer of RSA_VerifyDigest, with one RSA object
// that is cleared and refilled for every record.
TEST_F(RSATest, NistSigVer15Files) {
    RSA *rsa = NULL;
    RSA_Create(&rsa);
    int verified = 0, refused = 0, shortened = 0;
    for (const char *file :
         {"asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp", "asymmetric/RSA/SigVer15EMTest.txt"}) {
        auto records = testvectors::Load(file);
        ASSERT_GT(records.size(), 20u) << file;
        std::string n;
        for (const auto &r : records) {
            // The modulus is carried over: a record that has one sets it for itself and for the
            // records that follow until another appears.
            if (r.Has("n"))
                n = r.Get("n");
            if (!r.Has("Result"))
                continue;
            std::string alg = r.Get("SHAAlg");
            // A SHA224 record is expected to be refused even when its Result starts with P, and it
            // is counted under refused.
            bool pass = r.Get("Result")[0] == 'P' && alg != "SHA224";  // no SHA-224 encoding
            SCOPED_TRACE(testing::Message() << file << " " << alg << " " << r.Get("Result"));
            RSA_Clear(rsa);
            SetHex(rsa->Modulus, n);
            SetHex(rsa->PublicExponent, r.Get("e"));
            auto digest = Digest(alg.c_str(), Hex(r.Get("Msg")));
            auto sig = Hex(r.Get("S"));
            EXPECT_EQ(pass ? 1 : 0, RSA_VerifyDigest(rsa, digest.data(), (int32_t)digest.size(),
                                                     sig.data(), (int32_t)sig.size()));
            (pass ? verified : refused)++;
            // Dropping a leading zero does not change the number, so the shorter signature must
            // verify too.
            if (pass && sig[0] == 0) {  // k - 1 bytes still verify
                EXPECT_EQ(1, RSA_VerifyDigest(rsa, digest.data(), (int32_t)digest.size(),
                                              sig.data() + 1, (int32_t)sig.size() - 1));
                shortened++;
            }
        }
    }
    // Without these floors the test would also pass if the records were loaded but hardly any of
    // them had a Result to compare.
    EXPECT_GT(verified, 20);
    EXPECT_GT(refused, 20);
    (void)shortened;  // the k - 1 form is also covered by the search below
    RSA_Delete(&rsa);
}

// Each forged block is put through the real private operation, so the verifier recovers exactly
// that block. A refusal then comes from the check of the encoding and not from broken arithmetic.
TEST_F(RSATest, ForgedEncodingsFail) {
    auto keys = LoadKeys();
    ASSERT_EQ(1u, keys.count(2048));
    RSA *rsa = NULL;
    RSA_Create(&rsa);
    LoadKey(rsa, keys[2048]);
    const size_t k = 256;
    auto digest = Digest("SHA256", {'m', 's', 'g'});
    auto good = EncodeSha256(digest, k);
    auto sig = RawPrivate(rsa, good);
    // The unchanged block has to verify first; otherwise the refusals below could be due to the
    // key or the helpers.
    ASSERT_EQ(1, RSA_VerifyDigest(rsa, digest.data(), 32, sig.data(), (int32_t)k));

    struct Forgery {
        const char *Name;
        std::vector<uint8_t> Em;
    };
    std::vector<Forgery> forgeries;
    auto em = good;
    em[10] = 0xFE;
    forgeries.push_back({"a fill byte changed", em});
    // Garbage after the DigestInfo: fill shortened, bytes appended.
    em = std::vector<uint8_t>(k, 0xFF);
    em[0] = 0;
    em[1] = 1;
    size_t t = sizeof(kSha256Prefix) + 32;
    // Everything moves four bytes to the left: the zero to 200, the prefix to 201 and the digest
    // to 220, which leaves 252 to 255 for the garbage. A verifier that reads the DigestInfo from
    // its start and does not ask that it end the block would accept this.
    em[k - t - 5] = 0;
    memcpy(em.data() + k - t - 4, kSha256Prefix, sizeof(kSha256Prefix));
    memcpy(em.data() + k - 36, digest.data(), 32);
    memset(em.data() + k - 4, 0xAB, 4);
    forgeries.push_back({"bytes after the DigestInfo", em});
    em = good;  // SHA-1's OID in front of the 32-byte digest
    const uint8_t sha1Oid[] = {0x2b, 0x0e, 0x03, 0x02, 0x1a};
    // The OID shrinks from nine bytes to five, and its length byte with it. The four zeros written
    // after it fill the room that is left, so the digest stays where it was.
    em[k - t + 5] = 0x05;
    memmove(em.data() + k - t + 6, sha1Oid, 5);
    memset(em.data() + k - t + 11, 0x00, 4);
    forgeries.push_back({"SHA-1 OID", em});
    em = good;
    em[k - 1] ^= 1;
    forgeries.push_back({"digest's last byte", em});
    em = good;
    em[1] = 2;
    forgeries.push_back({"block type 2", em});
    em = good;
    // A decoder that stops at the first zero would take the remaining FF bytes for the DigestInfo.
    em[9] = 0;  // a zero after seven fill bytes
    forgeries.push_back({"early zero", em});
    for (const Forgery &f : forgeries) {
        SCOPED_TRACE(f.Name);
        auto forged = RawPrivate(rsa, f.Em);
        EXPECT_EQ(0, RSA_VerifyDigest(rsa, digest.data(), 32, forged.data(), (int32_t)k));
    }
    // The digest itself changed, a value not below n, too long, empty.
    auto other = digest;
    other[0] ^= 0x80;
    EXPECT_EQ(0, RSA_VerifyDigest(rsa, other.data(), 32, sig.data(), (int32_t)k));
    auto n = Hex(keys[2048].N);
    // The modulus used as a signature has the right length, so it is its value, equal to n, that
    // is out of range.
    EXPECT_EQ(0, RSA_VerifyDigest(rsa, digest.data(), 32, n.data(), (int32_t)n.size()));
    // The same number as the good signature with a zero in front, 257 bytes in all. A byte less
    // than k is accepted when it was a leading zero, but a byte more is not.
    std::vector<uint8_t> longer(k + 1, 0);
    memcpy(longer.data() + 1, sig.data(), k);
    EXPECT_EQ(0, RSA_VerifyDigest(rsa, digest.data(), 32, longer.data(), (int32_t)longer.size()));
    EXPECT_EQ(0, RSA_VerifyDigest(rsa, digest.data(), 32, sig.data(), 0));
    // RSA_VerifyDigest gets no hash name, so the digest's length has to tell it which encoding to
    // expect, and 28 bytes match none.
    EXPECT_EQ(0, RSA_VerifyDigest(rsa, digest.data(), 28, sig.data(), (int32_t)k));  // no size
    // Without the NULL parameter the encoding is accepted as well.
    std::vector<uint8_t> noNull(k, 0xFF);
    noNull[0] = 0;
    noNull[1] = 1;
    const uint8_t prefix[] = {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                              0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};
    // This prefix has 17 bytes, so t2 is 49: the zero sits at 206, the prefix at 207 and the
    // digest again at 224.
    size_t t2 = sizeof(prefix) + 32;
    noNull[k - t2 - 1] = 0;
    memcpy(noNull.data() + k - t2, prefix, sizeof(prefix));
    memcpy(noNull.data() + k - 32, digest.data(), 32);
    auto sigNoNull = RawPrivate(rsa, noNull);
    EXPECT_EQ(1, RSA_VerifyDigest(rsa, digest.data(), 32, sigNoNull.data(), (int32_t)k));
    RSA_Delete(&rsa);
}

TEST_F(RSATest, OpensslSignsAndChecksOurs) {
    auto keys = LoadKeys();
    std::string dir = CoreTest_TempDir("peers");
    // With 512 bits k is 64, which leaves 53 bytes for data; the DigestInfo of 51 bytes still
    // fits.
    for (int bits : {512, 1024, 2048}) {
        SCOPED_TRACE(bits);
        RSA *rsa = NULL;
        RSA_Create(&rsa);
        LoadKey(rsa, keys[bits]);
        int32_t k = bits / 8;
        // openssl signs, we verify.
        std::string msg = "message number " + std::to_string(bits);
        std::string msgPath = dir + "/rsa.msg", sigPath = dir + "/rsa.sig";
        ASSERT_TRUE(testvectors::WriteFile(msgPath, msg.data(), msg.size()));
        for (const char *alg : {"sha1", "sha256", "md5"}) {
            bool ok = false;
            testvectors::Run(std::string("openssl dgst -") + alg + " -sign '" + KeyPath(bits) +
                                 "' -out '" + sigPath + "' '" + msgPath + "' 2>&1",
                             &ok);
            ASSERT_TRUE(ok) << alg;
            std::string sig = testvectors::Run("cat '" + sigPath + "'");
            ASSERT_EQ((size_t)k, sig.size());
            // The fourth character tells the two SHA names apart: '1' in sha1, '2' in sha256.
            const char *name = alg[0] == 'm' ? "MD5" : alg[3] == '1' ? "SHA1" : "SHA256";
            auto digest = Digest(name, std::vector<uint8_t>(msg.begin(), msg.end()));
            EXPECT_EQ(1, RSA_VerifyDigest(rsa, digest.data(), (int32_t)digest.size(),
                                          (const uint8_t *)sig.data(), k))
                << alg;
        }
        // We sign a DigestInfo, openssl recovers it.
        auto digest = Digest("SHA256", std::vector<uint8_t>(msg.begin(), msg.end()));
        // RSA_Sign pads the bytes it is given and adds no prefix, so the DigestInfo has to be
        // complete before the call.
        std::vector<uint8_t> info(kSha256Prefix, kSha256Prefix + sizeof(kSha256Prefix));
        info.insert(info.end(), digest.begin(), digest.end());
        std::vector<uint8_t> out(k + 1);
        int32_t written = 0;
        ASSERT_EQ(1, RSA_Sign(rsa, info.data(), (int32_t)info.size(), out.data(), k + 1, &written));
        ASSERT_EQ(k, written);
        ASSERT_TRUE(testvectors::WriteFile(sigPath, out.data(), (size_t)k));
        bool ok = false;
        // Standard error is not merged into this output, unlike in the signing command, because
        // the output is compared byte for byte.
        std::string recovered = testvectors::Run(
            "openssl pkeyutl -verifyrecover -inkey '" + KeyPath(bits) + "' -in '" + sigPath + "'",
            &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ToHex(info), ToHex((const uint8_t *)recovered.data(), recovered.size()));
        EXPECT_EQ(1, RSA_VerifyDigest(rsa, digest.data(), 32, out.data(), k));
        RSA_Delete(&rsa);
    }
}

TEST_F(RSATest, PreMasterOpensByOpensslAndHasNonzeroFill) {
    auto keys = LoadKeys();
    std::string dir = CoreTest_TempDir("peers");
    // A fixed seed gives the same secrets on every run, so a failure can be repeated.
    testvectors::Rng rng(48);
    // 472 bits are the smallest case that works: k is 59, and taking off 48 secret bytes and 3
    // framing bytes leaves the minimum of eight fill bytes.
    for (int bits : {472, 1024, 2048}) {
        SCOPED_TRACE(bits);
        RSA *rsa = NULL;
        RSA_Create(&rsa);
        // Only the public half is loaded, which shows that encrypting needs no private exponent.
        LoadKey(rsa, keys[bits], false);
        int32_t k = (bits + 7) / 8;
        for (int round = 0; round < 3; round++) {
            auto secret = rng.Bytes(48);
            std::vector<uint8_t> out(k);
            int32_t written = 0;
            ASSERT_EQ(1, RSA_EncryptPreMasterSecret(rsa, secret.data(), out.data(), &written));
            ASSERT_EQ(k, written);
            std::string path = dir + "/premaster.bin";
            ASSERT_TRUE(testvectors::WriteFile(path, out.data(), out.size()));
            bool ok = false;
            std::string opened =
                testvectors::Run("openssl pkeyutl -decrypt -inkey '" + KeyPath(bits) +
                                     "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + path + "'",
                                 &ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(ToHex(secret), ToHex((const uint8_t *)opened.data(), opened.size()));
            // The block itself: 00 02, nonzero fill, 00, the secret.
            RSA *priv = NULL;
            // openssl returns just the secret, so the fill is checked by a raw private operation
            // with a second, complete key.
            RSA_Create(&priv);
            LoadKey(priv, keys[bits]);
            BigInt *x = NULL, *y = NULL;
            BigInt_Create(&x);
            BigInt_Create(&y);
            BigInt_FromBytes(x, out.data(), k);
            BigInt_ModExp(y, x, priv->PrivateExponent, priv->Modulus);
            std::vector<uint8_t> block(k);
            // The block starts with a zero byte, so n is k - 1 and the number lands at index 1.
            int32_t n = BigInt_NumBytes(y), w = 0;
            BigInt_ToBytes(y, block.data() + (k - n), n, &w);
            EXPECT_EQ(0, block[0]);
            EXPECT_EQ(2, block[1]);
            // A zero in the fill would end the padding early, and the receiver would read a secret
            // that is too long. For k = 59 the fill is 2 to 9, the zero is at 10 and the secret
            // runs from 11 to 58.
            for (int32_t i = 2; i < k - 49; i++) EXPECT_NE(0, block[i]) << i;
            EXPECT_EQ(0, block[k - 49]);
            BigInt_Delete(&x);
            BigInt_Delete(&y);
            RSA_Delete(&priv);
        }
        RSA_Delete(&rsa);
    }
}

TEST_F(RSATest, SizeLimitsAndLengthsAreRefused) {
    auto keys = LoadKeys();
    RSA *rsa = NULL;
    RSA_Create(&rsa);
    uint8_t digest[32] = {1}, sig[1100] = {0}, out[1100];
    // Any tail of this buffer is the number 2 in the length wanted, such as sig + 1100 - 256 for a
    // 2048-bit key.
    sig[1099] = 2;
    int32_t written = 0;
    const uint8_t secret[48] = {0};

    // Modulus of 8193 bits: refused before any arithmetic.
    std::string huge = "1" + std::string(2047, '0') + "1";  // 8193 bits
    RSA_Clear(rsa);
    SetHex(rsa->Modulus, huge);
    SetHex(rsa->PublicExponent, "10001");
    SetHex(rsa->PrivateExponent, huge.substr(1));
    EXPECT_EQ(8193, BigInt_NumBits(rsa->Modulus));
    EXPECT_EQ(0, RSA_VerifyDigest(rsa, digest, 32, sig, 1025));
    EXPECT_EQ(0, RSA_Sign(rsa, digest, 32, out, sizeof(out), &written));
    EXPECT_EQ(0, RSA_EncryptPreMasterSecret(rsa, secret, out, &written));

    // Exponents: even, below 3, above 64 bits.
    LoadKey(rsa, keys[2048], false);
    for (const char *e : {"10000", "1", "2", "0", "1ffffffffffffffff"}) {
        SCOPED_TRACE(e);
        SetHex(rsa->PublicExponent, e);
        EXPECT_EQ(0, RSA_VerifyDigest(rsa, digest, 32, sig + 1100 - 256, 256));
        EXPECT_EQ(0, RSA_EncryptPreMasterSecret(rsa, secret, out, &written));
    }
    SetHex(rsa->PublicExponent, "ffffffffffffffff");  // 64 bits, odd: allowed
    EXPECT_EQ(0, RSA_VerifyDigest(rsa, digest, 32, sig + 1100 - 256, 256));  // just not a signature
    // The same modulus and secret as in the loop succeed here, so the refusals of the pre-master
    // calls there come from the exponent alone.
    EXPECT_EQ(1, RSA_EncryptPreMasterSecret(rsa, secret, out, &written));

    // A zero modulus makes every operation answer 0.
    RSA_Clear(rsa);
    SetHex(rsa->PublicExponent, "10001");
    SetHex(rsa->PrivateExponent, "10001");
    EXPECT_EQ(0, RSA_VerifyDigest(rsa, digest, 32, sig, 1));
    EXPECT_EQ(0, RSA_Sign(rsa, digest, 1, out, sizeof(out), &written));
    EXPECT_EQ(0, RSA_EncryptPreMasterSecret(rsa, secret, out, &written));

    // Signing: at most k - 11 bytes, a capacity of k + 1; output always k.
    LoadKey(rsa, keys[512]);
    std::vector<uint8_t> data(64, 0x42);
    // With k = 64, 54 bytes are one too many and 53 fit: the block needs 3 framing bytes and at
    // least 8 of fill.
    EXPECT_EQ(0, RSA_Sign(rsa, data.data(), 64 - 10, out, 65, &written));
    EXPECT_EQ(1, RSA_Sign(rsa, data.data(), 64 - 11, out, 65, &written));
    EXPECT_EQ(64, written);
    // The output would fit exactly, but the call asks for one byte of spare capacity and refuses
    // 64.
    EXPECT_EQ(0, RSA_Sign(rsa, data.data(), 20, out, 64, &written));  // capacity exactly k
    // Pre-master: k of 58 bytes leaves under eight fill bytes.
    RSA_Clear(rsa);
    // 58 bytes less 48 for the secret and 3 for the framing leave 7 of fill, one short of the
    // minimum. The number need not be a product of known primes, since nothing is decrypted with
    // it.
    SetHex(rsa->Modulus, "f" + std::string(115, '1'));  // 464 bits, 58 bytes
    SetHex(rsa->PublicExponent, "10001");
    EXPECT_EQ(58, BigInt_NumBytes(rsa->Modulus));
    EXPECT_EQ(0, RSA_EncryptPreMasterSecret(rsa, secret, out, &written));
    RSA_Delete(&rsa);
}

TEST_F(RSATest, SignatureWithLeadingZeroIsKBytesAndVerifiesShortened) {
    auto keys = LoadKeys();
    RSA *rsa = NULL;
    RSA_Create(&rsa);
    LoadKey(rsa, keys[512]);
    // Look for a message whose signature starts with a zero byte.
    std::vector<uint8_t> out(65), digest;
    int32_t written = 0;
    bool found = false;
    // A signature starts with a zero byte about once in 256 tries or more often, so 5000 tries are
    // ample. The messages come from i alone and this padding has no random part, so every run
    // finds the same one.
    for (uint32_t i = 0; i < 5000 && !found; i++) {
        digest = Digest("SHA256", {(uint8_t)i, (uint8_t)(i >> 8)});
        std::vector<uint8_t> info(kSha256Prefix, kSha256Prefix + sizeof(kSha256Prefix));
        info.insert(info.end(), digest.begin(), digest.end());
        ASSERT_EQ(1, RSA_Sign(rsa, info.data(), (int32_t)info.size(), out.data(), 65, &written));
        ASSERT_EQ(64, written);
        // The loop ends on this value, and digest and out, declared outside it, still belong to
        // the message that was found.
        found = out[0] == 0;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(1, RSA_VerifyDigest(rsa, digest.data(), 32, out.data(), 64));
    // The 63 bytes after the zero are the same number, so this covers the shortened form whatever
    // the NIST files contain.
    EXPECT_EQ(1, RSA_VerifyDigest(rsa, digest.data(), 32, out.data() + 1, 63));
    RSA_Delete(&rsa);
}
