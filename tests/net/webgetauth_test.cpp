// HTTP authentication: the RFC 2617 example, Digest responses against
// hashlib, scheme choice, credentials (domain split, the "tried already"
// rule), the NTLM exchange, parameter reading and header-breaking input.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "net/ntlm.h"
#include "net/webget-codes.h"
#include "net/webgetauth.h"
#include "support/core_fixture.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Fixed "random" bytes: 00 11 22 ... in a row.
int CountingBytes(void *buffer, int32_t length) {
    for (int32_t i = 0; i < length; i++) ((uint8_t *)buffer)[i] = (uint8_t)(0x11 * (i % 16));
    return 1;
}

// Plays the user who holds the credentials. The fixture hands its address to the WebGetAuth as
// callback context, so a test changes what the next lookup returns simply by assigning to these
// fields.
struct Owner {
    std::string User = "alice";
    std::string Password = "secret";
    bool Stored = true;
    int Lookups = 0;
    int Asked = 0;
    std::string Realm;
    // Neither 0 nor 1 until a lookup has stored the flag it was called with.
    int Proxy = -1;
};

// Records realm and proxy flag even when nothing is stored, so a test can check them either way.
// With Stored false it returns 0 and leaves user and password unwritten.
int OwnerLookup(void *context, int proxy, const char *host, const char *realm, char *user,
                char *password) {
    Owner *owner = (Owner *)context;
    (void)host;
    owner->Lookups++;
    owner->Realm = realm;
    owner->Proxy = proxy;
    if (!owner->Stored)
        return 0;
    strcpy(user, owner->User.c_str());
    strcpy(password, owner->Password.c_str());
    return 1;
}

// Only counts the question and supplies no credentials. A test plays the owner's reply by changing
// Password before the next challenge.
int OwnerAsk(void *context, WebGetAuth *auth) {
    (void)auth;
    ((Owner *)context)->Asked++;
    return 1;
}

// A field of a Digest value: quoted or not, "" when absent.
std::string Field(const std::string &value, const std::string &name) {
    char out[1024];
    // The first space ends the scheme name, and the parameters are read from there on. A value
    // without a space, the empty one included, yields "", as does a field too long for the buffer.
    size_t at = value.find(' ');
    if (at == std::string::npos ||
        !WebGetAuth_GetParam(value.c_str() + at, name.c_str(), out, sizeof(out)))
        return "";
    return out;
}

Bytes DecodeMessage(const std::string &value, const std::string &scheme) {
    EXPECT_EQ(0u, value.find(scheme + " ")) << value;
    std::string token = value.substr(scheme.size() + 1);
    // Base64 turns four characters into at most three bytes, so the token's own length is always
    // enough room. The vector is cut to the real length afterwards.
    Bytes out(token.size());
    int32_t length = 0;
    EXPECT_EQ(1, Base64_Decode(token.c_str(), out.data(), (int32_t)out.size(), &length));
    out.resize((size_t)length);
    return out;
}

std::string EncodeMessage(const Bytes &bytes) {
    int32_t size = 0;
    Base64_GetEncodedSize((int32_t)bytes.size(), &size);
    std::string out((size_t)size, 0);
    int32_t written = 0;
    Base64_Encode(bytes.data(), (int32_t)bytes.size(), out.data(), size, &written);
    // The final character counted in written is dropped, because the token is pasted into the
    // middle of a header line and must end with its base64 text.
    out.resize((size_t)written - 1);
    return out;
}

// Reads little-endian numbers byte by byte, so a field may sit at any alignment. The bytes 05 12
// give 0x1205, and Get32 makes 0x02001205 of 05 12 00 02.
uint32_t Get16(const uint8_t *p) {
    return p[0] | (uint32_t)p[1] << 8;
}
uint32_t Get32(const uint8_t *p) {
    return Get16(p) | Get16(p + 2) << 16;
}

// A 48-byte-header challenge with target name "CORP" and the given
// amount of target information.
Bytes Challenge(uint32_t flags, size_t infoSize) {
    Bytes b(48, 0);
    // Eight bytes are copied from a seven-letter literal: the signature includes its terminating
    // zero.
    memcpy(b.data(), "NTLMSSP", 8);
    b[8] = 2;
    const uint8_t name[] = {'C', 0, 'O', 0, 'R', 0, 'P', 0};
    b[12] = b[14] = 8;
    b[16] = 48;
    memcpy(&b[20], &flags, 4);
    for (int i = 0; i < 8; i++) b[24 + (size_t)i] = (uint8_t)(0xa0 + i);
    b.insert(b.end(), name, name + 8);
    // The length is split into low and high byte. For 1500, which is 0x05dc, bytes 40 and 42 get
    // dc while 41 and 43 get 05.
    b[40] = b[42] = (uint8_t)infoSize;
    b[41] = b[43] = (uint8_t)(infoSize >> 8);
    b[44] = 56;
    b.insert(b.end(), infoSize, 0x33);
    return b;
}

// Gives each test a fresh WebGetAuth with a fixed host, method, URI and random source, so the
// values built are predictable. Person is a member and therefore outlives Auth, which keeps
// calling back into it until TearDown.
class WebGetAuthTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, WebGetAuth_Create(&Auth));
        WebGetAuth_SetOwner(Auth, OwnerLookup, OwnerAsk, &Person);
        WebGetAuth_SetRandomSource(Auth, CountingBytes);
        WebGetAuth_SetHost(Auth, "www.b.test");
        WebGetAuth_SetMethod(Auth, WEBGET_METHOD_GET);
        WebGetAuth_SetURI(Auth, "/dir/index.html");
    }
    void TearDown() override {
        WebGetAuth_Delete(&Auth);
        CoreTest::TearDown();
    }

    // Runs one challenge; answers the value built ("" when none).
    std::string Answer(const std::string &headers, int expectResult = 1, uint32_t expectError = 0) {
        // The odd starting value proves that Process writes the error itself, even when it has to
        // report 0.
        uint32_t error = 12345, aux = 0;
        int result = WebGetAuth_Process(Auth, headers.c_str(), &error, &aux);
        EXPECT_EQ(expectResult, result) << headers;
        EXPECT_EQ(expectError, error) << headers;
        char value[WEBGETAUTH_VALUESIZE];
        WebGetAuth_GetHeaderValue(Auth, value);
        // Without an answer the value must be an empty string, so nothing from an earlier
        // challenge can be sent again.
        if (!result) {
            EXPECT_STREQ("", value);
        }
        return value;
    }

    WebGetAuth *Auth = NULL;
    Owner Person;
};

TEST_F(WebGetAuthTest, Rfc2617Example) {
    // Filled by position, so the order of the structure's fields matters. The client nonce and
    // count are given here, and neither the random source nor the owner takes part.
    WebGetAuthDigest d = {"Mufasa",
                          "testrealm@host.com",
                          "Circle Of Life",
                          "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                          "0a4f113b",
                          "00000001",
                          "auth",
                          "",
                          "5ccc069c403ebaf9f0171e9517f40e41",
                          "GET",
                          "/dir/index.html",
                          NULL,
                          0};
    char value[WEBGETAUTH_VALUESIZE];
    ASSERT_EQ(1, WebGetAuth_BuildDigest(&d, value, sizeof(value)));
    EXPECT_STREQ(
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
        "qop=\"auth\", nc=00000001, cnonce=\"0a4f113b\", "
        "response=\"6629fae49393a05397450978507c4ef1\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
        value);
    // Without qop and opaque, with an algorithm: no nc, no cnonce.
    d.Qop = "";
    d.Opaque = NULL;
    // A named algorithm goes out unquoted. Without qop the hash covers only the two inner hashes
    // and the nonce, hence a different response for the same user and password.
    d.Algorithm = "MD5";
    ASSERT_EQ(1, WebGetAuth_BuildDigest(&d, value, sizeof(value)));
    EXPECT_STREQ(
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
        "algorithm=MD5, response=\"670fd8c2df070c60b045671b8b24ff02\"",
        value);
    // The value is longer than 100 characters. It must be refused and emptied rather than cut, and
    // the buffer still holds the previous text, so an untouched buffer would show.
    EXPECT_EQ(0, WebGetAuth_BuildDigest(&d, value, 100));
    EXPECT_STREQ("", value);
}

// Digest answers of several challenge forms, checked with hashlib; an
// auth-int POST hashes the body it sends.
TEST_F(WebGetAuthTest, DigestAgainstHashlib) {
    const std::string body = "name=value&x=\x01\x02";
    // Qop and Algorithm are the texts expected back, "" meaning the field is absent. An offered
    // AUTH-INT is answered in lower case, while md5-sess keeps the server's spelling. One auth-int
    // row has no body and so hashes an empty one.
    const struct {
        const char *Params;
        uint32_t Method;
        const char *Qop;
        const char *Algorithm;
        bool Body;
    } cases[] = {
        {"realm=\"r1\", nonce=\"n1\", qop=\"auth\"", WEBGET_METHOD_GET, "auth", "", false},
        {"realm=\"r1\", nonce=\"n1\", qop=\"auth,auth-int\"", WEBGET_METHOD_GET, "auth", "", false},
        {"realm=\"r1\", nonce=\"n1\", qop=\"auth-int,auth\"", WEBGET_METHOD_POST, "auth-int", "",
         true},
        {"realm=\"r1\", nonce=\"n1\", qop=\"auth-int\"", WEBGET_METHOD_POST, "auth-int", "", false},
        {"realm=r2,nonce=n2,algorithm=MD5-sess,qop=auth", WEBGET_METHOD_PUT, "auth", "MD5-sess",
         false},
        {"realm=\"r3\", nonce=\"n3\", algorithm=md5-sess, qop=\"AUTH-INT\"", WEBGET_METHOD_POST,
         "auth-int", "md5-sess", true},
        {"realm=\"r4\", nonce=\"n4\"", WEBGET_METHOD_GET, "", "", false},
        {"nonce=\"n5\", realm=\"r5\", algorithm=MD5, opaque=\"op\"", WEBGET_METHOD_DELETE, "",
         "MD5", false},
    };
    std::string input;
    std::vector<std::string> responses;
    for (const auto &c : cases) {
        WebGetAuth_SetMethod(Auth, c.Method);
        // Passing NULL and 0 removes the body left by the previous row.
        WebGetAuth_SetBody(Auth, c.Body ? body.data() : NULL, c.Body ? (int32_t)body.size() : 0);
        std::string value = Answer(std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: "
                                               "Digest ") +
                                   c.Params + "\r\n\r\n");
        Person.Password += "x";  // a new stored password each time: no owner question
        EXPECT_EQ(c.Qop, Field(value, "qop")) << value;
        // The count stays 00000001 even though the first four rows share the nonce n1. Without qop
        // neither nc nor cnonce may appear.
        EXPECT_EQ(c.Qop[0] ? "00000001" : "", Field(value, "nc")) << value;
        EXPECT_EQ(c.Qop[0] ? "0011223344556677" : "", Field(value, "cnonce")) << value;
        EXPECT_EQ(c.Algorithm, Field(value, "algorithm")) << value;
        EXPECT_EQ("alice", Field(value, "username"));
        responses.push_back(Field(value, "response"));
        std::string hexBody = c.Body ? CoreTest_Hex(body.data(), body.size()) : "-";
        // One tab-separated row per case, with "-" for an empty column and the body in hex because
        // it contains control bytes. The password already has its extra x for the next case, so
        // the last character is taken off: the first row was answered with "secret" while Password
        // is now "secretx".
        input += "alice\t" + Field(value, "realm") + "\t" +
                 Person.Password.substr(0, Person.Password.size() - 1) + "\t" +
                 Field(value, "nonce") + "\t0011223344556677\t00000001\t" +
                 (c.Qop[0] ? c.Qop : "-") + "\t" + (c.Algorithm[0] ? c.Algorithm : "-") + "\t" +
                 WebGet_GetMethodName(c.Method) + "\t/dir/index.html\t" + hexBody + "\n";
    }
    int status = -1;
    std::istringstream out(CoreTest_RunPeer("digest_peer.py", "", input, &status));
    ASSERT_EQ(0, status);
    for (size_t i = 0; i < responses.size(); i++) {
        std::string expected;
        // The peer's answers are read in the order of the rows. Running out of them ends the test
        // instead of comparing against an empty string.
        ASSERT_TRUE(out >> expected);
        EXPECT_EQ(expected, responses[i]) << i;
    }
}

// Every value built draws its own client nonce from the system.
TEST_F(WebGetAuthTest, FreshClientNonce) {
    WebGetAuth_SetRandomSource(Auth, NULL);
    std::set<std::string> nonces;
    for (int i = 0; i < 20; i++) {
        // A changed password keeps the "tried already" rule from stopping the second and later
        // rounds.
        Person.Password += "x";
        std::string value = Answer("WWW-Authenticate: Digest realm=r, nonce=n, qop=auth\r\n");
        std::string cnonce = Field(value, "cnonce");
        // Eight random bytes written as lower-case hex make 16 digits.
        EXPECT_EQ(16u, cnonce.size());
        EXPECT_EQ(std::string::npos, cnonce.find_first_not_of("0123456789abcdef")) << cnonce;
        nonces.insert(cnonce);
    }
    EXPECT_EQ(20u, nonces.size());
}

TEST_F(WebGetAuthTest, SchemeChoice) {
    // Covers names matched without regard to case, a missing space after the colon, bare line
    // feeds, and Basicx, which must not pass for Basic. In the rows offering two schemes the first
    // one listed is answered. The 401 and 407 headers count only for their own proxy setting.
    const struct {
        int Proxy;
        const char *Headers;
        int Result;
        uint32_t Error;
        const char *Prefix;
    } cases[] = {
        {0, "HTTP/1.1 401 x\r\nContent-Length: 0\r\n\r\n", 0, WEBGET_ERROR_AUTHHEADERNOTFOUND, ""},
        {0, "HTTP/1.1 401 x\r\nWWW-Authenticate: Bearer realm=\"r\"\r\n", 0,
         WEBGET_ERROR_AUTHNOTSUPPORTED, ""},
        {0, "HTTP/1.1 401 x\r\nWWW-Authenticate: Basicx realm=r\r\n", 0,
         WEBGET_ERROR_AUTHNOTSUPPORTED, ""},
        {0, "HTTP/1.1 401 x\r\nwww-authenticate:basic realm=\"r\"\r\n", 1, 0, "Basic "},
        {0, "HTTP/1.1 401 x\nWWW-Authenticate: Negotiate, NTLM\n", 1, 0, "Negotiate TlRMTVNTUAAB"},
        {0, "HTTP/1.1 401 x\r\nWWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic realm=r\r\n", 1, 0,
         "NTLM TlRMTVNTUAAB"},
        {0,
         "HTTP/1.1 401 x\r\nWWW-Authenticate: Digest realm=r, nonce=n\r\nWWW-Authenticate: "
         "Basic realm=r\r\n",
         1, 0, "Digest username="},
        {0, "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=r\r\n", 0,
         WEBGET_ERROR_AUTHHEADERNOTFOUND, ""},
        {1, "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=r\r\n", 1, 0, "Basic "},
        {1, "HTTP/1.1 401 x\r\nWWW-Authenticate: Basic realm=r\r\n", 0,
         WEBGET_ERROR_AUTHHEADERNOTFOUND, ""},
    };
    for (const auto &c : cases) {
        WebGetAuth_SetProxy(Auth, c.Proxy);
        // Credentials and exchange state from the row before must not influence the scheme chosen
        // in this one.
        WebGetAuth_ClearCredentials(Auth);
        Person.Password += "x";
        std::string value = Answer(c.Headers, c.Result, c.Error);
        // An empty prefix matches any value, so for the failing rows the real check is the one in
        // Answer that the value is empty.
        EXPECT_EQ(0u, value.find(c.Prefix)) << c.Headers << " -> " << value;
        // Checked only on success, since a rejected challenge need not reach the lookup and Proxy
        // would then still hold an earlier row's flag.
        if (c.Result) {
            EXPECT_EQ(c.Proxy, Person.Proxy);
        }
    }
}

// A stored "CORP\alice" goes out as alice by Basic and names CORP in the
// NTLM negotiate message.
TEST_F(WebGetAuthTest, DomainSplit) {
    Person.User = "CORP\\alice";
    Person.Password = "pw";
    // Basic encodes user, colon and password, here alice:pw. The domain has no place in it.
    EXPECT_EQ("Basic YWxpY2U6cHc=", Answer("WWW-Authenticate: Basic realm=\"Zone\"\r\n"));
    EXPECT_EQ("Zone", Person.Realm);
    // The first password has just been sent for this host, so the second challenge needs another
    // one to be answered.
    Person.Password = "pw2";
    Bytes negotiate = DecodeMessage(Answer("WWW-Authenticate: NTLM\r\n"), "NTLM");
    // A 40-byte header plus the four letters of CORP, one byte each, unlike the two-byte
    // characters in Challenge.
    ASSERT_EQ(44u, negotiate.size());
    EXPECT_EQ(0x02001205u, Get32(&negotiate[12]));
    EXPECT_EQ("CORP", std::string(negotiate.begin() + 40, negotiate.end()));
    // The first backslash or slash splits the text, and later ones stay in the user name. Without
    // a separator the domain buffer is left as it was, which the "(kept)" filling shows; a leading
    // separator sets it to empty.
    const struct {
        const char *Text;
        const char *Domain;
        const char *User;
    } cases[] = {{"CORP\\alice", "CORP", "alice"},
                 {"corp/bob", "corp", "bob"},
                 {"a/b\\c", "a", "b\\c"},
                 {"carol", "(kept)", "carol"},
                 {"\\dave", "", "dave"}};
    for (const auto &c : cases) {
        char domain[WEBGETAUTH_TEXTSIZE] = "(kept)", user[WEBGETAUTH_TEXTSIZE];
        WebGetAuth_SplitUser(c.Text, domain, user);
        EXPECT_STREQ(c.Domain, domain) << c.Text;
        EXPECT_STREQ(c.User, user) << c.Text;
    }
}

// Credentials already sent and refused go to the owner, not round again.
TEST_F(WebGetAuthTest, TriedCredentialsAskTheOwner) {
    const std::string challenge = "WWW-Authenticate: Basic realm=\"r\"\r\n";
    EXPECT_NE("", Answer(challenge));
    EXPECT_EQ(0, Person.Asked);
    // Getting the same challenge again means the server refused alice and secret. Result 0 with
    // error 0 says the question is now with the owner.
    EXPECT_EQ("", Answer(challenge, 0, 0));
    EXPECT_EQ(1, Person.Asked);
    Person.Password = "SECRET";  // the same, ignoring case
    EXPECT_EQ("", Answer(challenge, 0, 0));
    EXPECT_EQ(2, Person.Asked);
    Person.Password = "another";  // the owner's answer arrived
    EXPECT_NE("", Answer(challenge));
    EXPECT_EQ(2, Person.Asked);
    // From here the lookup finds nothing, so the owner is asked for lack of credentials and not
    // because they were tried.
    Person.Stored = false;
    WebGetAuth_SetHost(Auth, "other.b.test");  // a new host starts over
    EXPECT_EQ("", Answer(challenge, 0, 0));
    EXPECT_EQ(3, Person.Asked);
    EXPECT_EQ("", Answer("WWW-Authenticate: NTLM\r\n", 0, 0));
    EXPECT_EQ(4, Person.Asked);
}

TEST_F(WebGetAuthTest, NtlmExchange) {
    // A challenge before any negotiate message has no credentials to use.
    std::string token = EncodeMessage(Challenge(0x00008201u, 0));
    EXPECT_EQ("", Answer("WWW-Authenticate: NTLM " + token + "\r\n", 0, 0));
    // The two larger information sizes need both length bytes and make long header values, which
    // shows that the answer is not cut on its way through base64.
    const struct {
        const char *Scheme;
        uint32_t Flags;
        size_t InfoSize;
    } cases[] = {
        {"NTLM", 0x00008201u, 0}, {"Negotiate", 0x00888205u, 1500}, {"NTLM", 0x00888205u, 4000}};
    for (const auto &c : cases) {
        Person.Password += "x";
        std::string first = Answer(std::string("WWW-Authenticate: ") + c.Scheme + "\r\n");
        // The user has no domain here, so the negotiate message is the bare 40-byte header.
        EXPECT_EQ(40u, DecodeMessage(first, c.Scheme).size());
        token = EncodeMessage(Challenge(c.Flags, c.InfoSize));
        // Depends on the call before it: the same Auth must have sent its negotiate message, whose
        // credentials are used to answer this challenge.
        Bytes message = DecodeMessage(
            Answer(std::string("WWW-Authenticate: ") + c.Scheme + " " + token + "\r\n"), c.Scheme);
        // Fatal, because the checks below read header fields up to byte 63.
        ASSERT_GE(message.size(), 72u);
        EXPECT_EQ(3u, Get32(&message[8]));
        EXPECT_EQ(24u, Get16(&message[12]));                                   // LMv2
        // A 16-byte proof and 32 fixed bytes surround the echoed target information, so 1500 bytes
        // of it make a response of 1548.
        EXPECT_EQ(16u + 32u + c.InfoSize, Get16(&message[20]));                // NTLMv2
        // This response comes last, so its offset plus its length must land exactly on the end of
        // the message.
        EXPECT_EQ(message.size(), Get32(&message[24]) + Get16(&message[20]));  // complete
        // The server's flags come back without bit 0x4000. No row sets that bit, so here they
        // return unchanged.
        EXPECT_EQ(c.Flags & ~0x4000u, Get32(&message[60]));
    }
    // Tokens that are not challenges are not answered.
    for (const char *bad : {"!!!!", "TlRMTVNTUAAD", "YWJj"}) {
        EXPECT_EQ("", Answer(std::string("WWW-Authenticate: NTLM ") + bad + "\r\n", 0, 0)) << bad;
    }
}

TEST_F(WebGetAuthTest, Parameters) {
    // Names inside quoted text or at the tail of a longer name do not match, a colon works like an
    // equals sign, and backslash escapes are undone. Size includes the terminating zero: with 6,
    // "abcde" fits, while "abcdef" is reported as not found and leaves the cut "abcde" behind.
    const struct {
        const char *Challenge;
        const char *Name;
        int32_t Size;
        int Found;
        const char *Value;
    } cases[] = {
        {"realm=\"a, b\", nonce=\"x\"", "realm", 64, 1, "a, b"},
        {"nonce=\"realm=evil\", realm=\"good\"", "realm", 64, 1, "good"},
        {"xrealm=bad, Realm = \"good\"", "realm", 64, 1, "good"},
        {"realm:plain,nonce=n", "realm", 64, 1, "plain"},
        {"realm=\"q\\\"uote\\\\\"", "realm", 64, 1, "q\"uote\\"},
        {"realm=\"unterminated", "realm", 64, 1, "unterminated"},
        {"nonce=n", "realm", 64, 0, ""},
        {"realm=\"abcdef\"", "realm", 6, 0, "abcde"},
        {"realm=\"abcde\"", "realm", 6, 1, "abcde"},
        {"=, ,,\"", "realm", 6, 0, ""},
    };
    for (const auto &c : cases) {
        char value[64];
        EXPECT_EQ(c.Found, WebGetAuth_GetParam(c.Challenge, c.Name, value, c.Size)) << c.Challenge;
        EXPECT_STREQ(c.Value, value) << c.Challenge;
    }
    // Digest parameters beyond their sizes, or an algorithm other than MD5,
    // are not answered (a cut nonce only fails later as a wrong password).
    const std::string longNonce(600, 'n');
    // The plain literals are wrapped in std::string because the elements of a braced list in a
    // range-for must share one type.
    for (const std::string &params :
         {"realm=r, nonce=\"" + longNonce + "\"", std::string("realm=r"),
          std::string("realm=r, nonce=n, algorithm=SHA-256"),
          "realm=r, nonce=n, algorithm=" + std::string(40, 'a')}) {
        // A repeated password could end in the same result 0 and error 0, hiding whether the
        // parameters were what got refused.
        Person.Password += "x";
        EXPECT_EQ("", Answer("WWW-Authenticate: Digest " + params + "\r\n", 0, 0)) << params;
    }
    // An oversized Basic challenge is reported as an unsupported scheme, unlike the Digest rows
    // above, which end with error 0.
    std::string tooLong = "WWW-Authenticate: Basic realm=\"" + std::string(9000, 'r') + "\"\r\n";
    EXPECT_EQ("", Answer(tooLong, 0, WEBGET_ERROR_AUTHNOTSUPPORTED));
}

// Texts that would break the header line are refused; quotes are escaped.
TEST_F(WebGetAuthTest, HeaderBreakingInput) {
    // Copied as it stands, this name would end the header line and start a second header.
    Person.User = "eve\r\nX-Injected: 1";
    EXPECT_EQ("", Answer("WWW-Authenticate: Digest realm=r, nonce=n\r\n", 0, 0));
    Person.User = "o\"neil";
    // The realm is unescaped to r"x when read and escaped again when written, so it leaves in the
    // form in which it arrived.
    std::string value = Answer("WWW-Authenticate: Digest realm=\"r\\\"x\", nonce=n\r\n");
    EXPECT_NE(std::string::npos, value.find("username=\"o\\\"neil\"")) << value;
    EXPECT_NE(std::string::npos, value.find("realm=\"r\\\"x\"")) << value;
    // Reading the value back through WebGetAuth_GetParam removes the escape, which proves that
    // both directions agree.
    EXPECT_EQ("o\"neil", Field(value, "username"));
    EXPECT_EQ(std::string::npos, value.find('\n'));
}

}  // namespace
