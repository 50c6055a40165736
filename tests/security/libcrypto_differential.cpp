// Differential test against OpenSSL's libcrypto: random data, keys, IVs and
// splits through the digests, HMAC, AES-CBC and modular exponentiation.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "security/aes.h"
#include "security/bigint.h"
#include "security/hash.h"
#include "security/hmac.h"
#include "security/montgomery.h"
#include "support/security_fixture.h"
#include "security/sha1.h"
#include "security/sha2.h"
#include "security/testvectors.h"

using testvectors::ToHex;
using DifferentialTest = SecurityTest;
using SlowTest = SecurityTest;

namespace {

// Each test computes an answer with libcrypto and with the code under test, then compares the two
// as hex or as a failure text. Generators start from fixed seeds, so a reported case number can be
// reproduced. The symmetric tests reuse one object per algorithm and flip the acceleration
// switches by the parity of the case number. Modular exponentiation goes through a shared oracle
// that runs both paths on the same operands. Switches are process-wide state, so they are put back
// to 1 after use.
const int kCases = 10000;

// Ours is also compared by address to pick out one digest, so entries must point at the shared
// interface objects.
struct Algorithm {
    const HashInterface *Ours;
    const char *Theirs;
};

const Algorithm kDigests[] = {
    {&MD4Interface, "MD4"},       {&MD5Interface, "MD5"},       {&SHA1Interface, "SHA1"},
    {&SHA224Interface, "SHA224"}, {&SHA256Interface, "SHA256"}, {&SHA384Interface, "SHA384"},
    {&SHA512Interface, "SHA512"},
};

// Moves the three switches together: 0 asks for the portable code, 1 for the accelerated code. MD4
// and MD5 have no switch here, so for them both parities simply add cases.
void SetPaths(int accelerated) {
    SHA1_SetAcceleration(accelerated);
    SHA256_SetAcceleration(accelerated);
    AES_SetAcceleration(accelerated);
}

// Random pieces covering length bytes.
std::vector<size_t> Pieces(testvectors::Rng &rng, size_t length) {
    // An empty input gives no pieces, so callers then make no update call at all.
    std::vector<size_t> pieces;
    while (length > 0) {
        // About a quarter of the draws are 1 to 3 bytes, which leaves partly filled blocks behind;
        // the others may take everything that remains.
        size_t n = rng.Below(4) == 0 ? 1 + rng.Below(3) : 1 + rng.Below((uint32_t)length);
        // The small draw ignores what is left: with 2 bytes remaining and a draw of 3, this cuts
        // the piece to 2, so length cannot wrap below zero.
        n = std::min(n, length);
        pieces.push_back(n);
        length -= n;
    }
    return pieces;
}

}  // namespace

TEST_F(DifferentialTest, DigestsEqualLibcrypto) {
    // MD4 lives in the legacy provider; loading one provider stops the
    // automatic default, so both stay loaded for the whole process.
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(NULL, "legacy");
    static OSSL_PROVIDER *base = OSSL_PROVIDER_load(NULL, "default");
    ASSERT_NE(nullptr, legacy);
    ASSERT_NE(nullptr, base);
    testvectors::Rng rng(101);
    for (const Algorithm &a : kDigests) {
        EVP_MD *md = EVP_MD_fetch(NULL, a.Theirs, NULL);
        // A missing digest is reported but does not stop the others from being tested.
        if (md == NULL) {
            ADD_FAILURE() << "libcrypto lacks " << a.Theirs;
            continue;
        }
        Hash *hash = NULL;
        Hash_Create(&hash);
        Hash_SetInterface(hash, a.Ours);
        for (int i = 0; i < kCases; i++) {
            SetPaths(i & 1);
            // Mostly 0 to 299 bytes, a few blocks at most; one case in eight may reach 1999.
            size_t length = rng.Below(8) == 0 ? rng.Below(2000) : rng.Below(300);
            auto data = rng.Bytes(length);
            unsigned char want[EVP_MAX_MD_SIZE];
            unsigned int wantLength = 0;
            ASSERT_EQ(1, EVP_Digest(data.data(), length, want, &wantLength, md, NULL));
            // The object still holds the previous case's finished state, which must be cleared
            // before new data goes in.
            Hash_Reset(hash);
            size_t at = 0;
            for (size_t n : Pieces(rng, length)) {
                Hash_Process(hash, data.data() + at, (int32_t)n, NULL);
                at += n;
            }
            Hash_Generate(hash);
            uint8_t got[64];
            ASSERT_EQ(1, Hash_GetDigest(hash, got, sizeof(got)));
            // Each side uses its own idea of the digest length, so a wrong DigestSize shows up as
            // hex strings of different lengths.
            ASSERT_EQ(ToHex(want, wantLength), ToHex(got, (size_t)a.Ours->DigestSize))
                << a.Theirs << " case " << i << " length " << length;
        }
        Hash_Delete(&hash);
        EVP_MD_free(md);
    }
    // Keeps the final state independent of kCases; with an even count the last case has already
    // selected 1.
    SetPaths(1);
}

TEST_F(DifferentialTest, HmacEqualsLibcrypto) {
    testvectors::Rng rng(202);
    for (const Algorithm &a : kDigests) {
        // MD4 needs the legacy provider, which this test does not load itself.
        if (a.Ours == &MD4Interface)
            continue;
        HMAC *hmac = NULL;
        HMAC_Create(&hmac);
        for (int i = 0; i < kCases; i++) {
            SetPaths(i & 1);
            // Both ranges cross the HMAC block sizes of 64 and 128 bytes, so keys are padded in
            // some cases and hashed down first in others. Length 0 occurs too.
            auto key = rng.Bytes(rng.Below(4) == 0 ? rng.Below(300) : rng.Below(140));
            auto data = rng.Bytes(rng.Below(200));
            unsigned char want[EVP_MAX_MD_SIZE];
            size_t wantLength = 0;
            // libcrypto refuses a NULL key pointer even for an empty key.
            static const uint8_t none = 0;
            const uint8_t *keyBytes = key.empty() ? &none : key.data();
            const uint8_t *dataBytes = data.empty() ? &none : data.data();
            ASSERT_NE(nullptr, EVP_Q_mac(NULL, "HMAC", NULL, a.Theirs, NULL, keyBytes, key.size(),
                                         dataBytes, data.size(), want, sizeof(want), &wantLength));
            HMAC_SetInterface(hmac, a.Ours);  // same record: resets
            size_t at = 0;
            // The whole key goes in before the first data byte. An empty key means HMAC_AddKey is
            // never called for this case, and the digest must still match.
            for (size_t n : Pieces(rng, key.size())) {
                HMAC_AddKey(hmac, key.data() + at, (int32_t)n);
                at += n;
            }
            at = 0;
            for (size_t n : Pieces(rng, data.size())) {
                HMAC_Process(hmac, data.data() + at, (int32_t)n);
                at += n;
            }
            HMAC_Generate(hmac);
            uint8_t got[64];
            HMAC_GetDigest(hmac, got, sizeof(got));
            ASSERT_EQ(ToHex(want, wantLength), ToHex(got, (size_t)a.Ours->DigestSize))
                << a.Theirs << " case " << i << " key " << key.size();
        }
        HMAC_Delete(&hmac);
    }
    SetPaths(1);
}

TEST_F(DifferentialTest, AesCbcEqualsLibcrypto) {
    testvectors::Rng rng(303);
    void *aes = NULL;
    AES_Create(&aes);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (int i = 0; i < kCases; i++) {
        SetPaths(i & 1);
        // Gives 16, 24 or 32 bytes, the three AES key sizes.
        int keyLength = 16 + 8 * (int)rng.Below(3);
        auto key = rng.Bytes(keyLength), iv = rng.Bytes(16);
        // 0 to 39 whole blocks, as CBC without padding needs; zero blocks is a valid case.
        size_t length = 16 * rng.Below(40);
        auto plain = rng.Bytes(length);
        const EVP_CIPHER *cipher = keyLength == 16   ? EVP_aes_128_cbc()
                                   : keyLength == 24 ? EVP_aes_192_cbc()
                                                     : EVP_aes_256_cbc();
        // The spare block is room that EVP_EncryptUpdate may ask for beyond its input length; the
        // resize below trims to what was written.
        std::vector<uint8_t> want(length + 16);
        int n1 = 0, n2 = 0;
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, NULL, key.data(), iv.data()));
        // With padding on, libcrypto would append a full extra block to whole-block input and the
        // lengths would differ. It is set again after each init.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(1, EVP_EncryptUpdate(ctx, want.data(), &n1, plain.data(), (int)length));
        ASSERT_EQ(1, EVP_EncryptFinal_ex(ctx, want.data() + n1, &n2));
        want.resize((size_t)(n1 + n2));
        ASSERT_EQ(1, AES_SetKey(aes, key.data(), keyLength));
        // Whole blocks in random splits, the chain carried in our IV copy.
        std::vector<uint8_t> got = plain;
        auto chain = iv;
        size_t at = 0;
        while (at < length) {
            // Picks from the blocks still left: with length 64 and at 16, n is 16, 32 or 48, so
            // the loop ends exactly at length.
            size_t n = 16 * (1 + rng.Below((uint32_t)((length - at) / 16)));
            ASSERT_EQ(1, AES_EncryptIV(aes, chain.data(), 16, got.data() + at, got.data() + at,
                                       (int32_t)n));
            at += n;
        }
        ASSERT_EQ(ToHex(want), ToHex(got)) << "case " << i << " key " << keyLength;
        // Encryption has moved the chain on, while decryption starts at the first block and needs
        // the original IV. It runs in place in a single call, so its splits differ from those used
        // to encrypt.
        chain = iv;
        ASSERT_EQ(1, AES_DecryptIV(aes, chain.data(), 16, got.data(), got.data(), (int32_t)length));
        ASSERT_EQ(ToHex(plain), ToHex(got)) << "case " << i;
    }
    EVP_CIPHER_CTX_free(ctx);
    AES_Delete(&aes);
    SetPaths(1);
}

namespace {

// BigInt_ModExp against BN_mod_exp on big-endian inputs, on the portable
// Montgomery row and on the mulx/adx row where the CPU has it. An empty
// answer means they agreed; else what differed.
struct ModExpOracle {
    BN_CTX *Context = BN_CTX_new();
    BIGNUM *B = BN_new(), *E = BN_new(), *M = BN_new(), *R = BN_new();
    // These start as NULL and are filled by the constructor; the oracle owns them and reuses them
    // across comparisons.
    BigInt *Base = NULL, *Exponent = NULL, *Modulus = NULL, *Result = NULL;
    ModExpOracle() {
        BigInt_Create(&Base);
        BigInt_Create(&Exponent);
        BigInt_Create(&Modulus);
        BigInt_Create(&Result);
    }
    // Frees raw handles, so a copied oracle would free them twice; keep one per test.
    ~ModExpOracle() {
        BigInt_Delete(&Base);
        BigInt_Delete(&Exponent);
        BigInt_Delete(&Modulus);
        BigInt_Delete(&Result);
        BN_free(B);
        BN_free(E);
        BN_free(M);
        BN_free(R);
        BN_CTX_free(Context);
    }
    // Computes the expected value once, then runs each available path and joins their complaints,
    // so one message can show both.
    std::string Compare(const std::vector<uint8_t> &b, const std::vector<uint8_t> &e,
                        const std::vector<uint8_t> &m) {
        BN_bin2bn(m.data(), (int)m.size(), M);
        BN_bin2bn(b.data(), (int)b.size(), B);
        BN_bin2bn(e.data(), (int)e.size(), E);
        // Modulus 0 has no answer and modulus 1 leaves only 0; both are skipped and count as
        // agreement.
        if (BN_is_one(M) || BN_is_zero(M))
            return "";
        if (BN_mod_exp(R, B, E, M, Context) != 1)
            return "BN_mod_exp failed";
        // Zero takes no bytes here, so for base 0 and a positive exponent BigInt_NumBytes must
        // also answer 0 to match.
        std::vector<uint8_t> want(BN_num_bytes(R));
        BN_bn2bin(R, want.data());
        if (BN_is_zero(E))
            want = {1};  // exponent 0 gives 1
        BigInt_FromBytes(Modulus, m.data(), (int32_t)m.size());
        BigInt_FromBytes(Base, b.data(), (int32_t)b.size());
        BigInt_FromBytes(Exponent, e.data(), (int32_t)e.size());
        std::string failure;
        for (int path = 0; path < 2; path++) {
            // The setter answers the path now in effect; a different answer means this CPU lacks
            // it, and the path is skipped without failing.
            if (Montgomery_SetAcceleration(path) != path)
                continue;
            // The operands were loaded once before the loop, so the second path relies on the
            // first leaving them unchanged.
            if (BigInt_ModExp(Result, Base, Exponent, Modulus) != 1) {
                failure += "path " + std::to_string(path) + " answered 0; ";
                continue;
            }
            std::vector<uint8_t> got(BigInt_NumBytes(Result));
            int32_t written = 0;
            BigInt_ToBytes(Result, got.data(), (int32_t)got.size(), &written);
            if (ToHex(got) != ToHex(want))
                failure += "path " + std::to_string(path) + ": " + ToHex(got) + " want " +
                           ToHex(want) + "; ";
        }
        Montgomery_SetAcceleration(1);
        return failure;
    }
};

std::vector<uint8_t> FromHexText(std::string hex) {
    // Hex digits are read in pairs: "10001" becomes "010001", keeping its value.
    if (hex.size() % 2)
        hex = "0" + hex;
    return testvectors::Hex(hex);
}

}  // namespace

TEST_F(DifferentialTest, ModExpEqualsLibcrypto) {
    testvectors::Rng rng(404);
    ModExpOracle oracle;
    for (int i = 0; i < kCases; i++) {
        // Up to 2048 bits in every twentieth case, otherwise up to 1024, which limits the running
        // time.
        size_t mBytes = 1 + rng.Below(i % 20 == 0 ? 256 : 128);
        auto mb = rng.Bytes(mBytes);
        // Fixes the modulus at exactly mBytes long and at least 128, so the oracle never skips a
        // case here.
        mb[0] |= 0x80;
        if (rng.Below(5) != 0)
            mb.back() |= 1;  // mostly odd, as RSA moduli
        // The base may be empty or up to seven bytes longer than the modulus, so values above the
        // modulus must be reduced.
        auto bb = rng.Bytes(rng.Below((uint32_t)mBytes + 8));
        // Full-length exponents are costly, so only one case in a hundred has one. A short
        // exponent can come out as 0.
        size_t eBytes = i % 100 == 0 ? mBytes : 1 + rng.Below(8);
        auto eb = rng.Bytes(eBytes);
        ASSERT_EQ("", oracle.Compare(bb, eb, mb)) << "case " << i << " modulus bytes " << mBytes;
    }
}

// Values at the edges of the Montgomery reduction: moduli of all ones (the
// product's carries run through every limb), just above a power of two,
// with small top limbs, one limb long; bases 0, 1, M - 1 and M - 2.
TEST_F(DifferentialTest, ModExpEdgesEqualLibcrypto) {
    // All are odd, so each suits Montgomery_Init. With 64-bit limbs, 513 digits take 33 limbs,
    // leaving a top limb of 1, 8 or f.
    std::vector<std::string> moduli = {"3",
                                       "ffffffffffffffff",
                                       "10000000000000001",
                                       std::string(32, 'f'),
                                       std::string(128, 'f'),
                                       std::string(512, 'f'),
                                       "1" + std::string(511, '0') + "1",
                                       "8" + std::string(511, '0') + "1",
                                       "1" + std::string(510, '0') + "f",
                                       "1" + std::string(64, '0') + "1",
                                       std::string(513, 'f'),
                                       "c" + std::string(1023, '5')};
    std::vector<std::string> exponents = {
        "1", "2", "3", "10001", "ffffffffffffffff", std::string(100, 'f'), std::string(256, 'a')};
    ModExpOracle oracle;
    for (const std::string &m : moduli) {
        BIGNUM *bn = BN_new();
        BN_hex2bn(&bn, m.c_str());
        // Rebuilt for each modulus because the last two bases depend on it; for modulus 3 they are
        // 2 and 1, repeating earlier entries.
        std::vector<std::string> bases = {"0", "1", "2"};
        for (int step = 0; step < 2; step++) {
            BN_sub_word(bn, 1);  // M - 1, then M - 2
            char *hex = BN_bn2hex(bn);
            // The string is copied here, so libcrypto's buffer can be freed at once.
            bases.push_back(hex);
            OPENSSL_free(hex);
        }
        BN_free(bn);
        for (const std::string &b : bases)
            for (const std::string &e : exponents)
                ASSERT_EQ("", oracle.Compare(FromHexText(b), FromHexText(e), FromHexText(m)))
                    << "modulus " << m.size() * 4 << " bits, base " << b.substr(0, 16)
                    << ", exponent " << e.substr(0, 16);
    }
}

// Past 512 MiB the bit count carries into its high word.
TEST_F(SlowTest, Md5OfSixHundredMiBOfZerosEqualsMd5sum) {
    const char *slow = getenv("HOST_SLOW_TESTS");
    if (slow == NULL || strcmp(slow, "1") != 0)
        GTEST_SKIP() << "set HOST_SLOW_TESTS=1";
    bool ok = false;
    // 629145600 bytes are 5033164800 bits, more than the 4294967296 a 32-bit count can hold.
    std::string sum = testvectors::Run("head -c 629145600 /dev/zero | md5sum", &ok);
    ASSERT_TRUE(ok);
    for (const HashInterface *hi : {&MD5Interface, &MD4Interface}) {
        Hash *hash = NULL;
        Hash_Create(&hash);
        Hash_SetInterface(hash, hi);
        std::vector<uint8_t> zeros(65536, 0);
        // 9600 blocks of 65536 bytes make the same 629145600 bytes that the command hashes.
        for (int i = 0; i < 600 * 16; i++) Hash_Process(hash, zeros.data(), 65536, NULL);
        Hash_Generate(hash);
        char text[64];
        Hash_GetDigestString(hash, text, sizeof(text));
        if (hi == &MD5Interface) {
            // The tool prints 32 hex digits and then a file name, so only the digits are compared.
            // EXPECT lets the loop reach Hash_Delete and go on to MD4.
            EXPECT_EQ(sum.substr(0, 32), text);
        } else {
            std::string md4 = testvectors::Run(
                "head -c 629145600 /dev/zero | openssl dgst -md4 -provider legacy -provider "
                "default -r",
                &ok);
            EXPECT_EQ(md4.substr(0, 32), text);
        }
        Hash_Delete(&hash);
    }
}
