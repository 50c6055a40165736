// Base64 against RFC 4648's vectors and Python's strict decoder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "support/core_fixture.h"

namespace {

// Checks the encoder and both decoders against fixed tables, tight buffers and a second
// implementation. Encode and Decode wrap the library calls: each puts eight guard bytes behind the
// size it passes on, so a write beyond that size fails the test that made the call. The URL
// decoder is called directly. The last test writes random texts to a file, lets a Python script
// judge them, then decodes the same texts in the same order and compares line by line.
class Base64Test : public CoreTest {};

std::string Encode(const std::string &data, int32_t outSize, int *result, int32_t *outLength) {
    // '#' is outside the Base64 alphabet and is not NUL, so no encoder output can pass for an
    // untouched guard byte.
    std::vector<char> out((size_t)outSize + 8, '#');
    *result = Base64_Encode(data.data(), (int32_t)data.size(), out.data(), outSize, outLength);
    for (size_t i = (size_t)outSize; i < out.size(); i++)
        EXPECT_EQ(out[i], '#') << "written past outSize";
    // Reads up to the first NUL, so the comparisons also show that a refused call still leaves
    // terminated text.
    return std::string(out.data());
}

// Decodes into exactly the advised area; checks the guard bytes behind it.
int Decode(const std::string &text, std::string *bytes, int32_t outSize = -1) {
    // A negative size asks the library how much room to give; tests pass a real size to make the
    // buffer too tight.
    if (outSize < 0)
        Base64_GetDecodedSize((int32_t)text.size(), &outSize);
    std::vector<uint8_t> out((size_t)outSize + 8, 0xA5);
    int32_t length = -1;
    // No text length is passed, so the decoder has to find the end by the NUL.
    const int result = Base64_Decode(text.c_str(), out.data(), outSize, &length);
    for (size_t i = (size_t)outSize; i < out.size(); i++)
        EXPECT_EQ(out[i], 0xA5) << "written past outSize for " << text;
    // After a failure the caller's string stays as it was, and length is not used.
    if (result)
        bytes->assign((const char *)out.data(), (size_t)length);
    return result;
}

TEST_F(Base64Test, Rfc4648Vectors) {
    const char *vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (auto &v : vectors) {
        int32_t size = 0;
        ASSERT_EQ(Base64_GetEncodedSize((int32_t)strlen(v[0]), &size), 1);
        int result = 0;
        int32_t outLength = 0;
        EXPECT_EQ(Encode(v[0], size, &result, &outLength), v[1]);  // exactly the advised size
        EXPECT_EQ(result, 1);
        // The length counts the NUL: "foobar" gives 8 characters and reports 9.
        EXPECT_EQ(outLength, (int32_t)strlen(v[1]) + 1);
        std::string bytes;
        EXPECT_EQ(Decode(v[1], &bytes), 1) << v[1];
        EXPECT_EQ(bytes, v[0]);
    }
}

TEST_F(Base64Test, EncodeEdges) {
    int result = 0;
    int32_t outLength = 0;
    // M is 0x4D, so its last two bits padded with zeros give 010000, 'Q'. With the top bits of X
    // (0x58) mixed in, it would be 010101, 'V'.
    const char man[] = "MX";  // the byte after M must not leak into the text
    std::vector<char> out(16);
    EXPECT_EQ(Base64_Encode(man, 1, out.data(), 16, &outLength), 1);
    EXPECT_STREQ(out.data(), "TQ==");
    EXPECT_EQ(Encode("Man", 5, &result, &outLength), "TWFu");
    EXPECT_EQ(outLength, 5);
    EXPECT_EQ(Encode("", 1, &result, &outLength), "");
    EXPECT_EQ(outLength, 1);
    EXPECT_EQ(result, 1);
    // The whole text needs 9 bytes. With 8, one group and its NUL fit, so the call fails but
    // leaves 5 valid bytes.
    EXPECT_EQ(Encode("foobar", 8, &result, &outLength), "Zm9v");  // filled first
    EXPECT_EQ(result, 0);
    EXPECT_EQ(outLength, 5);
    // One group and its NUL need 5 bytes, so here not even the first group is written.
    EXPECT_EQ(Encode("f", 4, &result, &outLength), "");
    EXPECT_EQ(result, 0);

    // Four characters for each started group of three bytes, plus the NUL: 4 bytes make two
    // groups, 2 * 4 + 1 = 9.
    const int32_t sizes[][2] = {{0, 1}, {1, 5}, {3, 5}, {4, 9}};
    for (auto &s : sizes) {
        int32_t size = 0;
        Base64_GetEncodedSize(s[0], &size);
        EXPECT_EQ(size, s[1]);
    }
    int32_t size = 0;
    Base64_GetDecodedSize(8, &size);
    // The advice is generous: 8 characters carry at most 6 bytes.
    EXPECT_EQ(size, 16);
    // The true size would be 715827883 * 4 + 1 = 2863311533, more than an int32_t holds.
    EXPECT_EQ(Base64_GetEncodedSize(0x7FFFFFFF, &size), 0);  // no wrap
}

TEST_F(Base64Test, DecodeValidity) {
    struct Case {
        const char *text;
        int result;
        const char *bytes;
        int32_t length;
    };
    // One or two '=' are accepted after complete groups, three are not. In "TR==" the R is 010001;
    // its low four bits belong to no byte and are dropped, so the result is still "M".
    const Case cases[] = {
        {"TWFu", 1, "Man", 3},   {"TQ==", 1, "M", 1},    {"TWE=", 1, "Ma", 2},
        {"", 1, "", 0},          {"TWF", 0, "", 0},      {"TW*u", 0, "", 0},
        {"====", 0, "", 0},      {"T===", 0, "", 0},     {"TQ=A", 0, "", 0},
        {"TQ==TWFu", 0, "", 0},  {"TW=u", 0, "", 0},     {"==", 0, "", 0},
        {"TWFu TWFu", 0, "", 0}, {"TWFu=", 1, "Man", 3}, {"TWFu==", 1, "Man", 3},
        {"TWFu===", 0, "", 0},   {"=", 0, "", 0},        {"TWFu=A", 0, "", 0},
        {"TWFu\n", 0, "", 0},    {"TR==", 1, "M", 1},
    };
    for (const Case &c : cases) {
        std::string bytes;
        EXPECT_EQ(Decode(c.text, &bytes), c.result) << c.text;
        if (c.result) {
            EXPECT_EQ(bytes, std::string(c.bytes, (size_t)c.length)) << c.text;
        }
    }
    // The padded group writes its zero bytes but counts only the real one.
    uint8_t out[16];
    // Filled with a non-zero value, so the zeros found below must have been written by the
    // decoder.
    memset(out, 0xA5, sizeof(out));
    int32_t length = -1;
    ASSERT_EQ(Base64_Decode("QQ==", out, sizeof(out), &length), 1);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);

    EXPECT_EQ(Base64_Decode("TWFu", out, 4, &length), 0);  // too small to start
    const std::string pads(4000, '=');
    std::string ignored;
    EXPECT_EQ(Decode(pads, &ignored, 9), 0);
    // 400 characters would decode to 300 bytes, far more than the 9 on offer.
    EXPECT_EQ(Decode(std::string(400, 'A'), &ignored, 9), 0);  // stops, never overruns
}

TEST_F(Base64Test, UrlForm) {
    struct Case {
        const char *text;
        int result;
        const char *bytes;
    };
    // Padding may be missing, but a single character left over, as in "TWFuT", holds only six bits
    // and is refused. Both alphabets are taken: '-' and '+' are 62, '_' and '/' are 63, and 62,
    // 63, 62, 63 pack to fb ff bf.
    const Case cases[] = {
        {"TQ", 1, "M"},
        {"TWE", 1, "Ma"},
        {"TWFu", 1, "Man"},
        {"TWFuT", 0, ""},
        {"TQ==", 1, "M"},
        {"-_-_", 1, "\xfb\xff\xbf"},
        {"+/+/", 1, "\xfb\xff\xbf"},
        {"", 1, ""},
    };
    for (const Case &c : cases) {
        uint8_t out[32];
        int32_t length = -1;
        EXPECT_EQ(Base64_DecodeUrl(c.text, (int32_t)strlen(c.text), out, sizeof(out), &length),
                  c.result)
            << c.text;
        if (c.result) {
            EXPECT_EQ(std::string((char *)out, (size_t)length), c.bytes) << c.text;
        }
    }
    uint8_t out[32];
    int32_t length = 0;
    EXPECT_EQ(Base64_DecodeUrl("TWFuTWFu", 3, out, sizeof(out), &length), 1);  // only 3 read
    EXPECT_EQ(std::string((char *)out, (size_t)length), "Ma");
    EXPECT_EQ(Base64_DecodeUrl("TQ", 4, out, sizeof(out), &length), 0);  // shorter than said
}

// 100 000 texts near the edge of validity, judged by Python's
// base64.b64decode(validate=True): same validity, same bytes.
TEST_F(Base64Test, RandomTextsAgreeWithPython) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(4648);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Five of the eleven characters are '='. There is no newline, since each text must stay one
    // line of the peer's input.
    const char noise[] = "=====-_* .\t";
    std::vector<std::string> texts;
    for (int i = 0; i < 100000; i++) {
        std::string t;
        const int length = (int)(rng() % 17);
        for (int j = 0; j < length; j++) {
            const uint32_t pick = rng() % 100;
            t.push_back(pick < 90 ? alphabet[rng() % 64] : noise[rng() % (sizeof(noise) - 1)]);
        }
        if (rng() % 3 == 0)
            t += (rng() % 2) ? "=" : "==";  // padding at the end
        texts.push_back(t);
    }
    const std::string dir = std::string(HOST_BINARY_DIR) + "/testtmp";
    mkdir(dir.c_str(), 0700);
    const std::string inPath = dir + "/base64_peer_in.txt", outPath = dir + "/base64_peer_out.txt";
    {
        // The stream closes at the end of this block, which flushes the texts before the peer
        // reads them.
        std::ofstream in(inPath);
        for (const std::string &t : texts) in << t << "\n";
    }
    const std::string command = std::string("/usr/bin/python3 ") + HOST_SOURCE_DIR +
                                "/tools/peers/base64_peer.py < " + inPath + " > " + outPath;
    ASSERT_EQ(system(command.c_str()), 0);
    std::ifstream out(outPath);
    std::string line;
    size_t index = 0, valid = 0, padRuns = 0;
    while (std::getline(out, line)) {
        ASSERT_LT(index, texts.size());
        std::string bytes;
        const int result = Decode(texts[index], &bytes);
        const std::string &text = texts[index];
        // For a text that is empty or all '=', find_last_not_of gives npos, and adding 1 wraps to
        // 0: no data characters.
        const size_t data = text.find_last_not_of('=') + 1;
        // Must come before the other branches, or "TWFu===" (4 data characters, 3 pads) would be
        // expected to decode because Python accepts it.
        if (line != "bad" && data % 4 == 0 && text.size() - data > 2) {
            // Python ignores any run of '=' after complete groups; more than
            // two pad characters are refused here.
            ASSERT_EQ(result, 0) << "'" << text << "'";
            padRuns++;
        } else if (line == "bad") {
            ASSERT_EQ(result, 0) << "'" << texts[index] << "'";
        } else {
            ASSERT_EQ(result, 1) << "'" << texts[index] << "'";
            std::string hex;
            char piece[3];
            for (unsigned char c : bytes) {
                snprintf(piece, sizeof(piece), "%02x", c);
                hex += piece;
            }
            ASSERT_EQ("ok " + hex, line) << texts[index];
            valid++;
        }
        index++;
    }
    // Catches a peer that answered too few lines; ASSERT_LT in the loop catches too many.
    EXPECT_EQ(index, texts.size());
    EXPECT_GT(valid, 10000u);  // both sides of the line are exercised
    EXPECT_LT(padRuns, 1000u);
}

}  // namespace
