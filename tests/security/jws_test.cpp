// Signed documents from python3-jwt and from `openssl dgst -sign`, over the
// code-signing test certificates openssl makes at test time: which verify,
// which fail and with which error, and what the reader holds afterwards.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "security/jws.h"
#include "support/codesign.h"

namespace {

// Filled once in SetUpTestSuite and shared by the tests, because making the tokens starts openssl
// and python. The keys are the tokens' names.
std::map<std::string, std::string> Tokens;

class JWSTest : public CodeSignTest {
   protected:
    static void SetUpTestSuite() {
        CodeSignTest::SetUpTestSuite();
        const std::string dir = CodeSign_Files().Dir;
        // Without certificates there is nothing to sign with, and tokens already made are kept if
        // the suite is set up again.
        if (!CodeSign_Files().Error.empty() || !Tokens.empty())
            return;
        int status = -1;
        CoreTest_RunCommand(
            HOST_SOURCE_DIR "/tools/fixtures/jws_openssl_tokens.sh '" + dir + "' 2>&1", &status);
        ASSERT_EQ(0, status) << "openssl could not sign the tokens";
        std::istringstream lines(CoreTest_RunCommand(
            "/usr/bin/python3 " HOST_SOURCE_DIR "/tools/peers/jws_peer.py '" + dir + "'", &status));
        ASSERT_EQ(0, status) << "python3-jwt could not make the tokens";
        std::string name, token;
        while (lines >> name >> token) Tokens[name] = token;
        for (const char *ossl : {"ossl-rs256-lower", "ossl-rs512-chain", "ossl-rs384-sha256",
                                 "ossl-server", "ossl-rogue"})
            Tokens[ossl] = CoreTest_ReadFile(dir + "/" + ossl + ".jws");
    }
    void SetUp() override {
        CodeSignTest::SetUp();
        Json_Create(&Reader);
        Dictionary_Create(&Root);
        // Parsed payloads land in Root, which is why Decode looks there. TearDown deletes the
        // reader first, then the dictionary it was given.
        Json_SetDictionary(Reader, Root);
    }
    void TearDown() override {
        Json_Delete(&Reader);
        Dictionary_Delete(&Root);
        CodeSignTest::TearDown();
    }
    // JWS_Decode's answer; error: the reader's code; doc: the payload's "doc".
    int32_t Decode(const std::string &text, int32_t verify, int32_t *error = nullptr,
                   std::string *doc = nullptr) {
        int32_t answer = JWS_Decode(Reader, text.data(), (int32_t)text.size(), verify);
        if (error != nullptr)
            Json_GetError(Reader, error);
        if (doc != nullptr) {
            Dictionary *top = NULL;
            // Zeroed, so that a Root without a "doc" comes back as an empty string.
            char buffer[128] = {0};
            Dictionary_Unwrap(Root, &top);
            Dictionary_GetString(top, "doc", buffer, sizeof(buffer));
            *doc = buffer;
        }
        return answer;
    }
    const std::string &Token(const char *name) {
        // The [] below would quietly add an empty token for a misspelt name; the count reports it
        // first.
        EXPECT_EQ(1u, Tokens.count(name)) << name;
        return Tokens[name];
    }
    JSON *Reader = NULL;
    Dictionary *Root = NULL;
};

TEST_F(JWSTest, PeerTokensVerifyOnlyWithRsaAndACodeSigningChain) {
    struct Case {
        const char *Name;
        // Error 10 stands for each way verification fails here, whether by algorithm, certificates
        // or signature, so the code does not say which.
        int32_t Error;  // 0: verifies
    } cases[] = {
        {"py-rs256", 0},
        {"py-rs384", 0},
        {"py-rs512", 0},
        {"ossl-rs256-lower", 0},    // the algorithm's name in lower case
        {"ossl-rs512-chain", 0},    // the root rides along in x5c
        {"ossl-rs384-sha256", 10},  // the header's digest is not the signature's
        {"py-hs256", 10},
        {"py-es256", 10},
        {"py-none", 10},
        {"py-no-x5c", 10},
        {"py-not-signer", 10},  // a trusted code-signing leaf, not the
                                // signer's
        {"py-server", 10},      // a leaf for TLS servers only
        {"ossl-server", 10},
        {"ossl-rogue", 10},  // a root nobody trusts
        {"py-bad-x5c", 10},
        {"py-x5c-text", 10},  // x5c must be a list
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        int32_t error = -1;
        std::string doc;
        EXPECT_EQ(c.Error == 0, Decode(Token(c.Name), 1, &error, &doc) == 1);
        EXPECT_EQ(c.Error, error);
        // The unverified decode at the end of the previous case left a "doc" in Root. An empty
        // string after a failure shows both that it was cleared and that the rejected payload was
        // not stored.
        EXPECT_EQ(c.Error == 0 ? c.Name : "", doc);
        // Without verification every one of them is a document.
        EXPECT_EQ(1, Decode(Token(c.Name), 0, &error, &doc));
        EXPECT_EQ(0, error);
        EXPECT_EQ(c.Name, doc);
    }
}

// Any change to the signed text, or a text cut before its end, fails.
TEST_F(JWSTest, ChangedOrCutTokensFailVerification) {
    const std::string good = Token("py-rs256");
    size_t first = good.find('.'), second = good.find('.', first + 1);
    // The payload {"doc":"py-rs257"} in place of the signed one.
    std::string forged =
        good.substr(0, first + 1) + "eyJkb2MiOiJweS1yczI1NyJ9" + good.substr(second);
    std::string flipped = good;
    // The changed character lies inside the signature and is not its last, since the last base64
    // character can carry unused bits. Choosing A or B by the old value makes sure that it
    // changes.
    flipped[second + 10] = flipped[second + 10] == 'A' ? 'B' : 'A';
    struct Case {
        const char *Name;
        std::string Text;
        // Length is kept apart from Text, so the cut cases show that the decoder stops there
        // although the rest follows in memory. Cutting 4 characters takes away three bytes' worth
        // and leaves text that still decodes, so it reaches the signature check and gives 10, not
        // 9.
        int32_t Length;
    } cases[] = {
        {"other payload", forged, (int32_t)forged.size()},
        {"signature byte", flipped, (int32_t)flipped.size()},
        {"signature cut", good, (int32_t)good.size() - 4},
        {"no signature", good, (int32_t)second + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        int32_t error = 0;
        EXPECT_EQ(0, JWS_Decode(Reader, c.Text.data(), c.Length, 1));
        Json_GetError(Reader, &error);
        EXPECT_EQ(10, error);
    }
    std::string doc;
    // The forged text is well formed and readable, so its failure above came from verification
    // alone.
    EXPECT_EQ(1, Decode(forged, 0, nullptr, &doc));
    EXPECT_EQ("py-rs257", doc);
}

TEST_F(JWSTest, TextsThatDoNotSplitOrDecodeGiveNine) {
    const std::string good = Token("py-rs256");
    size_t first = good.find('.');
    struct Case {
        const char *Name;
        std::string Text;
        int32_t Verify;
        // 9 means that the text did not split into three parts, a part did not decode, or a header
        // needed for verification was not JSON. A header that is JSON but a number or a list gives
        // 10, and payload faults keep the JSON reader's own codes.
        int32_t Error;
    } cases[] = {
        {"one dot", "eyJhIjoxfQ.eyJkb2MiOjF9", 0, 9},
        {"one dot verified", good.substr(0, good.rfind('.')), 1, 9},
        {"no dot", "eyJhIjoxfQ", 0, 9},
        {"empty", "", 0, 9},
        {"bad header characters", "ey*J.eyJkb2MiOjF9.", 0, 9},
        {"bad signature characters", "eyJhIjoxfQ.eyJkb2MiOjF9.a!b", 0, 9},
        {"a third dot", "eyJhIjoxfQ.eyJkb2MiOjF9.abcd.efgh", 0, 9},
        {"header not JSON", "bm90IGpzb24.eyJkb2MiOjF9.", 1, 9},
        {"header a number", "MTI." + good.substr(first + 1), 1, 10},
        {"header a list", "WyJhbGciXQ." + good.substr(first + 1), 1, 10},
        {"payload not JSON", "eyJhIjoxfQ.bm90IGpzb24.", 0, JSON_ERROR_LITERAL},
        {"empty payload", "eyJhIjoxfQ..", 0, JSON_ERROR_EMPTY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        int32_t error = -1;
        EXPECT_EQ(0, Decode(c.Text, c.Verify, &error));
        EXPECT_EQ(c.Error, error);
    }
    // Unsigned documents still parse when nobody asks for a signature.
    std::string doc;
    // The signature may be empty, but its dot is required: a text with one dot gives 9 in the
    // cases above.
    EXPECT_EQ(1, Decode("e30.eyJkb2MiOiJ1bnNpZ25lZCJ9.", 0, nullptr, &doc));
    EXPECT_EQ("unsigned", doc);
    // A null text must be refused even when the length claims 5 bytes.
    EXPECT_EQ(0, JWS_Decode(Reader, NULL, 5, 0));
}

TEST_F(JWSTest, AlgorithmNamesIgnoreCaseOnly) {
    struct Case {
        const char *Name;
        // HS256 is known by name here, although the py-hs256 token fails verification: recognising
        // an algorithm does not mean accepting it.
        int32_t Algorithm;
    } cases[] = {
        {"RS256", JWS_ALG_RS256},   {"rs384", JWS_ALG_RS384},  {"Rs512", JWS_ALG_RS512},
        {"HS256", JWS_ALG_HS256},   {"hs512", JWS_ALG_HS512},  {"ES256", JWS_ALG_UNKNOWN},
        {"PS256", JWS_ALG_UNKNOWN}, {"none", JWS_ALG_UNKNOWN}, {"RS2560", JWS_ALG_UNKNOWN},
        {"RS25", JWS_ALG_UNKNOWN},  {"", JWS_ALG_UNKNOWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Algorithm, JWS_GetAlgorithmByName(c.Name, (int32_t)strlen(c.Name))) << c.Name;
    // The first three characters are "RS2", which is no algorithm; reading on to the terminator
    // would find RS256 instead.
    EXPECT_EQ(JWS_ALG_UNKNOWN, JWS_GetAlgorithmByName("RS256", 3));
}

}  // namespace
