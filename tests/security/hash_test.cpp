// Digests against the published vector files, python's hashlib and the
// RFC strings; the Hash object, lookups and hex text.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "security/crc.h"
#include "security/hash.h"
#include "security/hmac.h"
#include "security/md5.h"
#include "security/sha1.h"
#include "security/sha2.h"
#include "security/testvectors.h"
#include "support/security_fixture.h"

using HashTest = SecurityTest;

using testvectors::Hex;
using testvectors::ToHex;

namespace {

// Digest through a Hash object, fed in pieces of the given sizes (cycled);
// piece 0 means all at once.
std::string Digest(const HashInterface *hi, const std::vector<uint8_t> &msg,
                   std::vector<size_t> pieces = {0}) {
    Hash *hash = NULL;
    Hash_Create(&hash);
    EXPECT_EQ(1, Hash_SetInterface(hash, hi));
    size_t at = 0, k = 0;
    while (at < msg.size()) {
        // The sizes are used in turn, and 0 or a size beyond the end means the rest. With {1, 63,
        // 65}, 200 bytes go in as 1, 63, 65, 1, 63 and 7. An empty message never enters the loop,
        // so the digest is generated without any Hash_Process call.
        size_t n = pieces[k++ % pieces.size()];
        if (n == 0 || n > msg.size() - at)
            n = msg.size() - at;
        int32_t done = 0;
        EXPECT_EQ(1, Hash_Process(hash, msg.data() + at, (int32_t)n, &done));
        EXPECT_EQ((int32_t)n, done);
        at += n;
    }
    EXPECT_EQ(1, Hash_Generate(hash));
    // Two hex digits for each byte of the longest digest, and the NUL.
    char text[2 * HASH_MAXDIGESTSIZE + 1];
    EXPECT_EQ(1, Hash_GetDigestString(hash, text, sizeof(text)));
    Hash_Delete(&hash);
    EXPECT_EQ(nullptr, hash);
    return text;
}

// The MAC through an HMAC object.
std::string Mac(const HashInterface *hi, const std::vector<uint8_t> &key,
                const std::vector<uint8_t> &msg) {
    HMAC *hmac = NULL;
    HMAC_Create(&hmac);
    EXPECT_EQ(1, HMAC_SetInterface(hmac, hi));
    // The key goes in after the digest is chosen and before the message.
    EXPECT_EQ(1, HMAC_AddKey(hmac, key.data(), (int32_t)key.size()));
    EXPECT_EQ(1, HMAC_Process(hmac, msg.data(), (int32_t)msg.size()));
    EXPECT_EQ(1, HMAC_Generate(hmac));
    uint8_t mac[HASH_MAXDIGESTSIZE];
    EXPECT_EQ(1, HMAC_GetDigest(hmac, mac, sizeof(mac)));
    HMAC_Delete(&hmac);
    // The buffer has room for the longest digest; only the part that this algorithm fills is
    // turned into text.
    return ToHex(mac, hi->DigestSize);
}

// The same digest in a single call without a Hash object, so that tests can hold it against
// Digest.
std::string OneShot(const HashInterface *hi, const std::vector<uint8_t> &msg) {
    char text[2 * HASH_MAXDIGESTSIZE + 1];
    EXPECT_EQ(1, Hash_ComputeBufferHex(hi, msg.data(), (int32_t)msg.size(), text, sizeof(text)));
    return text;
}

// Every compression path of SHA-1 and SHA-256 the CPU has.
std::vector<int> Paths() {
    std::vector<int> paths;
    for (int path = 0; path < SECURITY_SHAPATHS; path++)
        if (Security_CpuHasShaPath(path))
            paths.push_back(path);
    return paths;
}

// Selects the path for both algorithms. Pass only numbers that Paths() returned, since a path the
// CPU lacks would fail the expectations here.
void SetPath(int path) {
    EXPECT_EQ(1, SHA1_SetPath(path));
    EXPECT_EQ(1, SHA256_SetPath(path));
}

// Indexed by path number, so the order must follow the numbers that SHA1_SetPath and
// SHA256_SetPath take.
const char *const kPathNames[SECURITY_SHAPATHS] = {"portable", "AVX2", "SHA extensions"};

// The chosen path belongs to no hash object and outlives the test. A test that calls SetPath ends
// with this, so that the next ones do not run on whichever path came last.
void SetBestPath() {
    SHA1_SetAcceleration(1);
    SHA256_SetAcceleration(1);
}

// The algorithm is a name for Hash_GetInterfaceByName, and the file is a path as testvectors::Load
// takes it.
struct VectorFile {
    const char *Algorithm;
    const char *File;
};

const VectorFile kFiles[] = {
    {"MD5", "hashes/MD5/rfc-1321.txt"},          {"SHA1", "hashes/SHA1/SHA1ShortMsg.rsp"},
    {"SHA1", "hashes/SHA1/SHA1LongMsg.rsp"},     {"SHA224", "hashes/SHA2/SHA224ShortMsg.rsp"},
    {"SHA224", "hashes/SHA2/SHA224LongMsg.rsp"}, {"SHA256", "hashes/SHA2/SHA256ShortMsg.rsp"},
    {"SHA256", "hashes/SHA2/SHA256LongMsg.rsp"}, {"SHA384", "hashes/SHA2/SHA384ShortMsg.rsp"},
    {"SHA384", "hashes/SHA2/SHA384LongMsg.rsp"}, {"SHA512", "hashes/SHA2/SHA512ShortMsg.rsp"},
    {"SHA512", "hashes/SHA2/SHA512LongMsg.rsp"},
};

}  // namespace

TEST_F(HashTest, VectorFilesOnEveryPathAndSplit) {
    for (int path : Paths()) {
        SetPath(path);
        printf("compression path: %s\n", kPathNames[path]);
        for (const VectorFile &f : kFiles) {
            const HashInterface *hi = NULL;
            ASSERT_EQ(1, Hash_GetInterfaceByName(f.Algorithm, &hi));
            auto records = testvectors::Load(f.File);
            // Keeps a file that loads with next to nothing in it from passing unchecked.
            ASSERT_GT(records.size(), 3u) << f.File;
            for (const auto &r : records) {
                size_t bits = std::stoul(r.Get("Len"));
                std::vector<uint8_t> msg = Hex(r.Get("Msg"));
                // Len counts bits, so 24 means 3 bytes. The NIST files write a message of length 0
                // as Msg = 00, and cutting to Len removes that byte.
                msg.resize(bits / 8);
                std::string want = r.Get("MD");
                SCOPED_TRACE(testing::Message() << f.File << " Len=" << bits << " path " << path);
                // Each message is digested at once, in one shot and in uneven pieces. The pieces
                // make the hash keep part of a block between calls.
                EXPECT_EQ(want, Digest(hi, msg));
                EXPECT_EQ(want, OneShot(hi, msg));
                EXPECT_EQ(want, Digest(hi, msg, {1, 63, 65}));
            }
        }
    }
    SetBestPath();
}

// Block-boundary lengths against python's hashlib, on both paths.
TEST_F(HashTest, BoundaryLengthsEqualPython) {
    const char *algorithms[] = {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"};
    // The lengths sit around the points where padding needs another block. With 64-byte blocks, 55
    // bytes plus the marker byte and 8 length bytes fill one block exactly, and 56 spill over; 119
    // and 120 do the same one block later. SHA-384 and SHA-512 have 128-byte blocks and 16 length
    // bytes, so their limit lies between 111 and 112.
    const int lengths[] = {0,   1,   55,  56,  57,  63,  64,  65,  111,
                           112, 113, 119, 120, 127, 128, 129, 1000};
    // One script prints all digests in a single python run, algorithm by algorithm and length by
    // length. The comparison below walks the same two loops in the same order, so a change to one
    // needs the same change in the other.
    std::string script = "import hashlib\n";
    for (const char *a : algorithms)
        for (int n : lengths)
            script += "print(hashlib.new('" + std::string(a) +
                      "', bytes((i * 7 + 3) % 251 for i in range(" + std::to_string(n) +
                      "))).hexdigest())\n";
    std::string path = CoreTest_TempDir("peers") + "/hash_boundary.py";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs(script.c_str(), f);
    fclose(f);
    FILE *p = popen(("python3 " + path).c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::vector<std::string> expected;
    char line[256];
    while (fgets(line, sizeof(line), p)) expected.push_back(testvectors::Trim(line));
    // Python's exit status arrives only here; a script that failed must not leave a partial list
    // to compare with.
    ASSERT_EQ(0, pclose(p));
    // Six algorithms times 17 lengths, so 102 lines.
    ASSERT_EQ(sizeof(algorithms) / sizeof(*algorithms) * sizeof(lengths) / sizeof(*lengths),
              expected.size());
    for (int path : Paths()) {
        SetPath(path);
        // The digests do not depend on the path, so each path starts again at the first expected
        // line.
        size_t k = 0;
        for (const char *a : algorithms) {
            const HashInterface *hi = NULL;
            ASSERT_EQ(1, Hash_GetInterfaceByName(a, &hi));
            for (int n : lengths) {
                std::vector<uint8_t> msg(n);
                // The same bytes as in the script: 3, 10, 17 and so on, with byte 36 wrapping from
                // 255 to 4.
                for (int i = 0; i < n; i++) msg[i] = (uint8_t)((i * 7 + 3) % 251);
                SCOPED_TRACE(testing::Message() << a << " length " << n << " path " << path);
                EXPECT_EQ(expected[k], Digest(hi, msg));
                EXPECT_EQ(expected[k], Digest(hi, msg, {1, 63, 65}));
                k++;
            }
        }
    }
    SetBestPath();
}

TEST_F(HashTest, RfcStringsOfMd2Md4AndCrc) {
    struct Case {
        const char *Algorithm, *Input, *Hex;
    };
    const Case cases[] = {
        {"MD2", "", "8350e5a3e24c153df2275c9f80692773"},
        {"MD2", "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"MD2", "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {"MD2", "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {"MD2", "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {"MD2", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "da33def2a42df13975352846c30338cd"},
        {"MD2", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "d5976f79d83d3a0dc9806c3c66f3efd8"},
        {"MD4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"MD4", "a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"MD4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"MD4", "message digest", "d9130a8164549fe818874806e1c7014b"},
        {"MD4", "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"MD4", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"MD4", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
        {"CRC", "", "00000000"},
        {"CRC", "123456789", "cbf43926"},
        {"CRC", "The quick brown fox jumps over the lazy dog", "414fa339"},
    };
    for (const Case &c : cases) {
        const HashInterface *hi = NULL;
        ASSERT_EQ(1, Hash_GetInterfaceByName(c.Algorithm, &hi));
        // The length comes from strlen, so the NUL is not part of the message.
        std::vector<uint8_t> msg(c.Input, c.Input + strlen(c.Input));
        SCOPED_TRACE(testing::Message() << c.Algorithm << " \"" << c.Input << "\"");
        EXPECT_EQ(c.Hex, Digest(hi, msg));
        EXPECT_EQ(c.Hex, Digest(hi, msg, {1, 63, 65}));
        EXPECT_EQ(c.Hex, OneShot(hi, msg));
    }
}

TEST_F(HashTest, LookupsByNameAndOid) {
    struct Case {
        const char *Text;
        bool ByOid;
        const HashInterface *Want;  // NULL: refused
    };
    // Names match in any letter case but otherwise exactly: a hyphen, an inner space or a trailing
    // space is refused. An OID must match as a whole, so one more ".0" is refused as well. SHA-256
    // is found here by the OID of its RSA signature algorithm, 1.2.840.113549.1.1.11.
    const Case cases[] = {
        {"md5", false, &MD5Interface},
        {"Sha1", false, &SHA1Interface},
        {"SHA512", false, &SHA512Interface},
        {"sha224", false, &SHA224Interface},
        {"crc", false, &CRCInterface},
        {"SHA-1", false, NULL},
        {"sha 256", false, NULL},
        {"SHA256 ", false, NULL},
        {"", false, NULL},
        {"1.3.14.3.2.26", true, &SHA1Interface},
        {"1.2.840.113549.1.1.11", true, &SHA256Interface},
        {"2.16.840.1.101.3.4.2.3", true, &SHA512Interface},
        {"1.2.840.113549.2.5", true, &MD5Interface},
        {"2.16.840.1.101.3.4.2.4", true, NULL},  // SHA-224: by name only
        {"1.3.14.3.2.26.0", true, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Text);
        const HashInterface *sentinel = &CRCInterface;
        const HashInterface *hi = sentinel;
        int ok =
            c.ByOid ? Hash_GetInterfaceByOid(c.Text, &hi) : Hash_GetInterfaceByName(c.Text, &hi);
        if (c.Want == NULL) {
            // A refused lookup is made a second time with stderr captured, so hi is checked after
            // two refusals in a row.
            testing::internal::CaptureStderr();
            ok = c.ByOid ? Hash_GetInterfaceByOid(c.Text, &hi)
                         : Hash_GetInterfaceByName(c.Text, &hi);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(0, ok);
            EXPECT_EQ(sentinel, hi);  // output untouched
        } else {
            EXPECT_EQ(1, ok);
            EXPECT_EQ(c.Want, hi);
        }
    }
}

TEST_F(HashTest, BytesToHexRoomAndGrouping) {
    const uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    char text[32];
    // The fill shows whether a refused call wrote anything.
    memset(text, 'x', sizeof(text));
    // Grouping puts a space after every four bytes, the last group included. Eight bytes need 16
    // digits, 2 spaces and the NUL, so 19 characters are enough and 18 are not.
    EXPECT_EQ(0, Hash_BytesToHex(bytes, 8, 1, text, 18));
    EXPECT_EQ('x', text[0]);
    EXPECT_EQ(1, Hash_BytesToHex(bytes, 8, 1, text, 19));
    EXPECT_STREQ("01234567 89abcdef ", text);
    EXPECT_EQ(0, Hash_BytesToHex(bytes, 8, 0, text, 16));
    // Without grouping there are just the 16 digits and the NUL.
    EXPECT_EQ(1, Hash_BytesToHex(bytes, 8, 0, text, 17));
    EXPECT_STREQ("0123456789abcdef", text);
    // No bytes still need room for the NUL.
    EXPECT_EQ(1, Hash_BytesToHex(bytes, 0, 1, text, 1));
    EXPECT_STREQ("", text);
}

TEST_F(HashTest, ObjectBindingResetAndErrors) {
    Hash *hash = NULL;
    ASSERT_EQ(1, Hash_Create(&hash));
    uint8_t digest[64];
    char text[200];
    // Unbound: everything answers 0.
    EXPECT_EQ(0, Hash_GetDigestSize(hash));
    EXPECT_EQ(0, Hash_Process(hash, "x", 1, NULL));
    EXPECT_EQ(0, Hash_Generate(hash));
    // A known text in the buffer proves that the refused call left it alone.
    strcpy(text, "keep");
    EXPECT_EQ(0, Hash_GetDigestString(hash, text, sizeof(text)));
    EXPECT_STREQ("keep", text);

    ASSERT_EQ(1, Hash_SetInterface(hash, &SHA256Interface));
    // Kept to show that binding the same record again reuses the instance and does not build a new
    // one.
    void *context = hash->Context;
    EXPECT_EQ(1, Hash_Process(hash, "half fed", 8, NULL));
    ASSERT_EQ(1, Hash_SetInterface(hash, &SHA256Interface));  // same record: reset
    EXPECT_EQ(context, hash->Context);
    testing::internal::CaptureStderr();
    // The reset also takes back any generated state, so a digest cannot be read before the next
    // Hash_Generate.
    EXPECT_EQ(0, Hash_GetDigest(hash, digest, sizeof(digest)));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("SHA256 must be generated first!"));
    EXPECT_EQ(1, Hash_Process(hash, "abc", 3, NULL));
    EXPECT_EQ(1, Hash_Generate(hash));
    EXPECT_EQ(0, Hash_GetDigest(hash, digest, 31));  // too small
    EXPECT_EQ(1, Hash_GetDigestString(hash, text, sizeof(text)));
    // This is the digest of "abc" alone, which proves that the reset dropped "half fed".
    EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", text);
    // 64 digits fill the buffer completely; with the NUL it takes 65.
    EXPECT_EQ(0, Hash_GetDigestString(hash, text, 64));  // no room for the NUL

    // Binding NULL takes the object back to the unbound state it was created in, from which
    // another record can be bound.
    ASSERT_EQ(1, Hash_SetInterface(hash, NULL));
    EXPECT_EQ(nullptr, hash->Context);
    EXPECT_EQ(0, Hash_GetDigestSize(hash));
    ASSERT_EQ(1, Hash_SetInterface(hash, &MD5Interface));
    EXPECT_EQ(16, Hash_GetDigestSize(hash));
    Hash_Delete(&hash);
    EXPECT_EQ(nullptr, hash);
}

// An instance can be built by Create, which allocates it, or by Construct in memory the caller
// provides. Both ways must set the shortened digest length, so each check runs on one instance of
// either kind.
TEST_F(HashTest, Sha224AndSha384DigestLengthsEitherWayBuilt) {
    struct Case {
        const HashInterface *Hi;
        int32_t Size;
        const char *Label;
    };
    // The label is the name the error message uses: SHA-224 reports as SHA256 and SHA-384 as
    // SHA512.
    const Case cases[] = {{&SHA224Interface, 28, "SHA256"}, {&SHA384Interface, 48, "SHA512"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Hi->Name);
        alignas(16) uint8_t memory[512];
        // Construct gets no size, so the test must make sure beforehand that the instance fits the
        // buffer.
        ASSERT_LE(c.Hi->GetInstanceSize(), (int32_t)sizeof(memory));
        void *created = NULL;
        ASSERT_EQ(1, c.Hi->Create(&created));
        ASSERT_EQ(1, c.Hi->Construct(memory));
        for (void *inst : {created, (void *)memory}) {
            uint8_t digest[64];
            testing::internal::CaptureStderr();
            EXPECT_EQ(0, c.Hi->GetDigest(inst, digest, sizeof(digest)));
            EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                             std::string(c.Label) + " must be generated first!"));
            c.Hi->Process(inst, "abc", 3);
            c.Hi->Generate(inst);
            // One byte less than the digest is refused, and the exact size is enough: 27 and 28
            // for SHA-224, 47 and 48 for SHA-384.
            EXPECT_EQ(0, c.Hi->GetDigest(inst, digest, c.Size - 1));
            EXPECT_EQ(1, c.Hi->GetDigest(inst, digest, c.Size));
            char text[200];
            EXPECT_EQ(1, c.Hi->GetDigestString(inst, 0, text, sizeof(text)));
            EXPECT_EQ((size_t)(2 * c.Size), strlen(text));
        }
        // Each instance ends the way it began: Delete for the one from Create, Destruct for the
        // one in the local buffer, which must not be freed.
        c.Hi->Delete(&created);
        EXPECT_EQ(nullptr, created);
        c.Hi->Destruct(memory);
    }
}

TEST_F(HashTest, CopyStateFinishesACopyWhileTheOriginalGoesOn) {
    struct Case {
        const HashInterface *Hi;
        int (*Copy)(const void *, void *);
    };
    const Case cases[] = {{&MD5Interface, MD5_CopyState},
                          {&SHA1Interface, SHA1_CopyState},
                          {&SHA256Interface, SHA256_CopyState}};
    const std::string first =
        "The handshake so far, seventy bytes or so of running transcript data";
    const std::string second = " and then some more.";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Hi->Name);
        void *running = NULL, *copy = NULL;
        c.Hi->Create(&running);
        c.Hi->Create(&copy);
        // The text has 68 bytes, so with 64-byte blocks one block is already compressed and 4
        // bytes are waiting. The copy has to take over both parts.
        c.Hi->Process(running, first.data(), (int32_t)first.size());
        // The source comes first and the destination second.
        ASSERT_EQ(1, c.Copy(running, copy));
        // The copy is finished before the original goes on, so any state the two shared would
        // spoil the original's digest below.
        c.Hi->Generate(copy);
        char a[200], b[200];
        c.Hi->GetDigestString(copy, 0, a, sizeof(a));
        EXPECT_EQ(OneShot(c.Hi, std::vector<uint8_t>(first.begin(), first.end())), a);
        c.Hi->Process(running, second.data(), (int32_t)second.size());
        c.Hi->Generate(running);
        c.Hi->GetDigestString(running, 0, b, sizeof(b));
        std::string all = first + second;
        EXPECT_EQ(OneShot(c.Hi, std::vector<uint8_t>(all.begin(), all.end())), b);
        c.Hi->Delete(&running);
        c.Hi->Delete(&copy);
    }
    // A SHA-224 source gives the SHA-256 destination a 28-byte digest.
    void *from = NULL, *to = NULL;
    SHA224Interface.Create(&from);
    SHA256Interface.Create(&to);
    // SHA-256's operations work on a SHA-224 instance, as the two differ only in their starting
    // values and digest length.
    SHA256Interface.Process(from, "abc", 3);
    SHA256_CopyState(from, to);
    SHA256Interface.Generate(to);
    uint8_t digest[32];
    // The length travels with the state: although created as SHA-256, the destination now needs 28
    // bytes and not 32. It refuses 27 and accepts 28, and the digest is the one SHA-224 gives for
    // "abc".
    EXPECT_EQ(0, SHA256Interface.GetDigest(to, digest, 27));
    EXPECT_EQ(1, SHA256Interface.GetDigest(to, digest, 28));
    EXPECT_EQ("23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7", ToHex(digest, 28));
    SHA224Interface.Delete(&from);
    SHA256Interface.Delete(&to);
}

TEST_F(HashTest, OneShotEdges) {
    uint8_t digest[64];
    // Too small a digest buffer: computed, then refused.
    EXPECT_EQ(0, Hash_ComputeBuffer(&SHA1Interface, "abc", 3, digest, 19));
    EXPECT_EQ(1, Hash_ComputeBuffer(&SHA1Interface, "abc", 3, digest, 20));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", ToHex(digest, 20));

    // UTF-16: each unit on its own, so "é" equals its UTF-8 bytes and each
    // half of a surrogate pair becomes a three-byte sequence of its own
    // (the replacement character, as the UTF-16 library encodes a lone half).
    const uint16_t text[] = {'a', 0xE9, 0xD83D, 0xDE00};
    const uint8_t utf8[] = {'a', 0xC3, 0xA9, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD};
    uint8_t want[64];
    // The reference is the digest of 9 bytes: one for the letter a, two for the accented one and
    // three for each half of the pair.
    Hash_ComputeBuffer(&MD5Interface, utf8, sizeof(utf8), want, sizeof(want));
    EXPECT_EQ(1, Hash_ComputeStringUtf16(&MD5Interface, text, 4, digest));
    EXPECT_EQ(ToHex(want, 16), ToHex(digest, 16));
}

TEST_F(HashTest, StringCrcCaseFolding) {
    struct Case {
        const char *Text;
        int CaseSensitive;
        const char *Same;  // text whose case-sensitive CRC must match
    };
    // Folding goes to upper case: "abc" folded must give the CRC of "ABC" taken as it is. Only
    // ASCII letters change.
    const Case cases[] = {
        {"abc", 0, "ABC"},
        {"ABC", 1, "ABC"},
        {"ABC", 0, "ABC"},
        {"caf\xc3\xa9", 0, "CAF\xc3\xa9"},  // the accented letter's bytes pass unchanged
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Text);
        uint8_t got[4], want[4];
        ASSERT_EQ(1, Hash_ComputeStringCRC(c.Text, (int32_t)strlen(c.Text), c.CaseSensitive, got));
        ASSERT_EQ(1, Hash_ComputeStringCRC(c.Same, (int32_t)strlen(c.Same), 1, want));
        EXPECT_EQ(ToHex(want, 4), ToHex(got, 4));
    }
    // A text longer than one 1024-byte chunk folds the same.
    std::string lower(3000, 'q'), upper(3000, 'Q');
    uint8_t a[4], b[4];
    Hash_ComputeStringCRC(lower.c_str(), 3000, 0, a);
    Hash_ComputeStringCRC(upper.c_str(), 3000, 1, b);
    EXPECT_EQ(ToHex(b, 4), ToHex(a, 4));
    // Empty text: refused when folding, the CRC of nothing otherwise.
    uint8_t crc[4] = {9, 9, 9, 9};
    EXPECT_EQ(0, Hash_ComputeStringCRC("", 0, 0, crc));
    // The nines are still there, so the refused call wrote nothing.
    EXPECT_EQ("09090909", ToHex(crc, 4));
    EXPECT_EQ(1, Hash_ComputeStringCRC("", 0, 1, crc));
    EXPECT_EQ("00000000", ToHex(crc, 4));
}

// SHA-384 and MD4 against the openssl command line.
TEST_F(HashTest, Sha384AndMd4EqualOpensslDgst) {
    testvectors::Rng rng(384);
    std::string path = CoreTest_TempDir("peers") + "/dgst.in";
    // 111 and 112 lie on either side of the point where SHA-384's padding needs a second block,
    // 127 to 129 surround a full block, and 70000 runs through many blocks.
    for (size_t length : {0, 3, 111, 112, 127, 128, 129, 1000, 70000}) {
        auto msg = rng.Bytes(length);
        ASSERT_TRUE(testvectors::WriteFile(path, msg.data(), msg.size()));
        struct Case {
            const HashInterface *Hi;
            const char *Args;
        };
        for (const Case &c : {Case{&SHA384Interface, "-sha384"},
                              Case{&MD4Interface, "-md4 -provider legacy -provider default"}}) {
            bool ok = false;
            std::string out =
                testvectors::Run("openssl dgst " + std::string(c.Args) + " -r '" + path + "'", &ok);
            ASSERT_TRUE(ok) << c.Args;
            SCOPED_TRACE(testing::Message() << c.Hi->Name << " length " << length);
            // With -r openssl prints the digest first and the file name after it, so only the
            // leading digits count: 96 for SHA-384 and 32 for MD4.
            EXPECT_EQ(out.substr(0, 2 * (size_t)c.Hi->DigestSize), Digest(c.Hi, msg, {1, 63, 65}));
        }
    }
}

// One-shot digests and MACs build everything on the stack: with the heap
// limit at what is in use, any allocation would end the process.
TEST_F(HashTest, OneShotsAllocateNothing) {
    const HashInterface *all[] = {&CRCInterface,    &MD2Interface,    &MD4Interface,
                                  &MD5Interface,    &SHA1Interface,   &SHA224Interface,
                                  &SHA256Interface, &SHA384Interface, &SHA512Interface};
    // The expected values are computed before the limit is set, because the Hash and HMAC objects
    // behind them need the heap. They are stored in the order of the list above, so index i means
    // the same algorithm in all three.
    std::vector<std::string> digests, macs;
    std::vector<uint8_t> msg(200);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = (uint8_t)(i * 13);
    std::vector<uint8_t> key(100, 0x0b);  // longer than the block: digested first
    for (const HashInterface *hi : all) {
        digests.push_back(Digest(hi, msg));
        macs.push_back(Mac(hi, key, msg));
    }
    // In this style the child process starts the test program again and runs this test from its
    // beginning, so it works out the expected values for itself before it reaches the limit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MemoryStatistics stats;
            Memory_GetStatistics(&stats);
            Memory_SetLimit(stats.BytesInUse);
            int wrong = 0;
            for (size_t i = 0; i < sizeof(all) / sizeof(*all); i++) {
                uint8_t digest[HASH_MAXDIGESTSIZE];
                char text[2 * HASH_MAXDIGESTSIZE + 1];
                // The one-shot calls get exactly the digest's size as room, the least they accept.
                int32_t size = all[i]->DigestSize;
                // A refused call counts as wrong without looking at its output, since the
                // comparison after || is then skipped. The child exits with 0 only if the count
                // stays 0.
                wrong += !Hash_ComputeBuffer(all[i], msg.data(), 200, digest, size) ||
                         ToHex(digest, size) != digests[i];
                wrong += !Hash_ComputeBufferHex(all[i], msg.data(), 200, text, sizeof(text)) ||
                         digests[i] != text;
                // The key has 100 bytes and must be digested first, so this covers the case where
                // the MAC needs one more hash, also without the heap.
                wrong += !HMAC_Compute(all[i], msg.data(), 200, key.data(), 100, digest, size) ||
                         ToHex(digest, size) != macs[i];
            }
            fprintf(stderr, "wrong %d\n", wrong);
            exit(wrong == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "wrong 0");
}

// A record the library does not know (here SHA-256's operations under a
// record of its own) is built with its own Construct and Create: the
// one-shot digest and MAC equal those of the library's record.
TEST_F(HashTest, OneShotsOfAForeignRecord) {
    // A copy has the same operations but an address and a name of its own, so neither matches the
    // library's record.
    HashInterface foreign = SHA256Interface;
    foreign.Name = "SHA256-copy";
    const char *msg = "The quick brown fox jumps over the lazy dog";
    uint8_t want[32], got[32];
    // 43 is the length of the text without its NUL.
    ASSERT_EQ(1, Hash_ComputeBuffer(&SHA256Interface, msg, 43, want, 32));
    ASSERT_EQ(1, Hash_ComputeBuffer(&foreign, msg, 43, got, 32));
    EXPECT_EQ(ToHex(want, 32), ToHex(got, 32));
    ASSERT_EQ(1, HMAC_Compute(&SHA256Interface, msg, 43, "key", 3, want, 32));
    ASSERT_EQ(1, HMAC_Compute(&foreign, msg, 43, "key", 3, got, 32));
    // A fixed answer for the library's own record, so that the comparison below cannot pass with
    // both results wrong in the same way.
    EXPECT_EQ("f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8", ToHex(want, 32));
    EXPECT_EQ(ToHex(want, 32), ToHex(got, 32));
}
