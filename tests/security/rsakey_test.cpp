// DER key import: openssl's PKCS #1 keys sign and verify both ways (our
// blinded signature equals openssl's byte for byte), and keys outside the
// limits or malformed are refused and leave the key clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/certfiles.h"
#include "security/hash.h"
#include "security/rsa.h"
#include "security/testvectors.h"

using testvectors::Hex;
using RSAKeyTest = SecurityTest;

namespace {

// Hex() turns this into 19 bytes; with the 32 digest bytes behind them they make the 51-byte
// DigestInfo that is signed.
const char kSha256Prefix[] = "3031300d060960864801650304020105000420";

}  // namespace

// Imports the private and the public file of one key pair. The private one is compared with
// openssl by signing the same bytes, the public one by verifying what openssl signed.
TEST_F(RSAKeyTest, OpensslKeysSignAndVerifyBothWays) {
    std::string dir = CoreTest_TempDir("keys");
    std::vector<uint8_t> privateDer = CertFiles_Read("leaf.key.der");
    std::vector<uint8_t> publicDer = CertFiles_Read("leaf.pub.der");
    RSA *rsa = NULL;
    RSA_Create(&rsa);
    ASSERT_EQ(1, RSA_ImportPrivateKey(rsa, privateDer.data(), (int32_t)privateDer.size()));
    EXPECT_EQ(1, RSA_IsPrivate(rsa));
    EXPECT_EQ(2048, BigInt_NumBits(rsa->Modulus));

    // We sign a DigestInfo; openssl's signature of it is the same bytes.
    std::vector<uint8_t> message = {'h', 'e', 'l', 'l', 'o'};
    uint8_t digest[32];
    ASSERT_EQ(1, Hash_ComputeBuffer(&SHA256Interface, message.data(), 5, digest, 32));
    std::vector<uint8_t> info = Hex(kSha256Prefix);
    info.insert(info.end(), digest, digest + 32);
    testvectors::WriteFile(dir + "/info", info.data(), info.size());
    // RSA_Sign wants a capacity of one byte more than the 256 it writes. The spare byte is cut off
    // before the comparison, which would fail on the length otherwise.
    std::vector<uint8_t> ours(257);
    int32_t written = 0;
    ASSERT_EQ(1, RSA_Sign(rsa, info.data(), (int32_t)info.size(), ours.data(), 257, &written));
    ASSERT_EQ(256, written);
    ours.resize(256);
    bool ok = false;
    std::string theirs =
        testvectors::Run("openssl pkeyutl -sign -pkeyopt rsa_padding_mode:pkcs1 -inkey '" +
                             CertFiles_Dir() + "leaf.key.pem' -in '" + dir + "/info'",
                         &ok);
    ASSERT_TRUE(ok);
    // PKCS #1 v1.5 signing has no random part, so two correct signers agree on every byte. A
    // blinding factor that was not fully removed would show up here.
    EXPECT_EQ(std::string(ours.begin(), ours.end()), theirs);

    // openssl signs; the imported public key verifies.
    testvectors::WriteFile(dir + "/msg", message.data(), message.size());
    // openssl hashes the message file itself here, so its result has to match the digest computed
    // above. No success flag is taken: if the command fails, the verification below fails.
    std::string signature = testvectors::Run("openssl dgst -sha256 -sign '" + CertFiles_Dir() +
                                             "leaf.key.pem' '" + dir + "/msg'");
    RSA *pub = NULL;
    RSA_Create(&pub);
    ASSERT_EQ(1, RSA_ImportPublicKey(pub, publicDer.data(), (int32_t)publicDer.size()));
    EXPECT_EQ(0, RSA_IsPrivate(pub));
    // Both files must give the same modulus; otherwise the public key would not belong to the
    // signing key.
    EXPECT_EQ(1, BigInt_Equals(pub->Modulus, rsa->Modulus));
    EXPECT_EQ(1, RSA_VerifyDigest(pub, digest, 32, (const uint8_t *)signature.data(),
                                  (int32_t)signature.size()));
    // One flipped bit must turn the answer to 0, which shows that the success before it depended
    // on the signature.
    signature[100] ^= 1;
    EXPECT_EQ(0, RSA_VerifyDigest(pub, digest, 32, (const uint8_t *)signature.data(),
                                  (int32_t)signature.size()));
    RSA_Delete(&pub);
    RSA_Delete(&rsa);
}

TEST_F(RSAKeyTest, RefusesMalformedKeysAndKeysOutsideTheLimits) {
    // INTEGERs in DER: modulus 0xc5 (small, but the limits are on size).
    struct Case {
        const char *Name;
        // Spaces may be put in for reading; the loop below takes them out before Hex sees the
        // text.
        const char *Hex;
        // Chooses the import function: 0 for RSA_ImportPublicKey, anything else for
        // RSA_ImportPrivateKey.
        int Private;
    } cases[] = {
        {"one integer", "300402020bb7", 0},
        {"even exponent", "30080202c5c3020201 00", 0},
        {"exponent 1", "30070202c5c3020101", 0},
        {"exponent 65 bits", "30110202c5c302090100000000000000 01", 0},
        {"not a sequence", "3107020203c5020103", 0},
        {"trailing element", "300a020203c5020103 0500", 0},
        {"zero modulus", "3006020100020103", 0},
        {"private version 1", "301202010102020cb5020103020107020107020107", 1},
        {"private primes wrong", "301202010002020cb5020103020107020107020107", 1},
        {"private d zero", "301202010002020cb50201030201000201", 1},
    };
    RSA *rsa = NULL;
    RSA_Create(&rsa);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string hex = c.Hex;
        std::string clean;
        for (char ch : hex)
            if (ch != ' ')
                clean += ch;
        std::vector<uint8_t> der = Hex(clean);
        // Gives the key a modulus beforehand, so that the zero size checked after the call proves
        // that the refused import cleared it and did not just leave it alone.
        BigInt_SetWord(rsa->Modulus, 77);
        int result = c.Private ? RSA_ImportPrivateKey(rsa, der.data(), (int32_t)der.size())
                               : RSA_ImportPublicKey(rsa, der.data(), (int32_t)der.size());
        EXPECT_EQ(0, result);
        EXPECT_EQ(0, BigInt_NumBits(rsa->Modulus));
        EXPECT_EQ(0, RSA_IsPrivate(rsa));
    }
    // A good public key of 16 bits with exponent 3 imports.
    std::vector<uint8_t> der = Hex("3007020203c5020103");
    // The object that went through all the refusals is used again, so a refused import must leave
    // it fit for a good one.
    EXPECT_EQ(1, RSA_ImportPublicKey(rsa, der.data(), (int32_t)der.size()));
    // A missing buffer with a length and a good buffer with length 0 are both refused.
    EXPECT_EQ(0, RSA_ImportPublicKey(rsa, NULL, 5));
    EXPECT_EQ(0, RSA_ImportPublicKey(rsa, der.data(), 0));
    RSA_Delete(&rsa);
}
