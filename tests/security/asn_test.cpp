// The DER reader: a table of small encodings, hostile lengths and nesting,
// every prefix of a real certificate, the getters, and the element layout
// of certificates and PKCS #12 files against `openssl asn1parse`.
#include <gtest/gtest.h>

#include <math.h>

#include <sstream>
#include <string>
#include <vector>

#include "security/asn.h"
#include "security/certfiles.h"
#include "security/testvectors.h"

using testvectors::Hex;
using ASNTest = SecurityTest;

namespace {

// The decoded form of a hex text, deleted with the object.
struct Decoded {
    ASN *Root = NULL;
    int Result;
    explicit Decoded(const std::vector<uint8_t> &data) : Bytes(data) {
        ASN_Create(&Root);
        Result = ASN_Decode(Root, Bytes.empty() ? (const uint8_t *)"" : Bytes.data(),
                            (int32_t)Bytes.size());
    }
    explicit Decoded(const char *hex) : Decoded(Hex(hex)) {}
    ~Decoded() { ASN_Delete(&Root); }
    ASN *First() { return ASN_GetChild(Root, 0); }
    std::vector<uint8_t> Bytes;
};

// The tree as text: tag, length and children in brackets.
std::string Shape(ASN *node) {
    std::ostringstream out;
    int32_t count = 0;
    ASN_GetChildCount(node, &count);
    for (int32_t i = 0; i < count; i++) {
        ASN *child = ASN_GetChild(node, i);
        char tag[8];
        snprintf(tag, sizeof(tag), "%02x", child->Tag);
        out << (i ? " " : "") << tag << ":" << ASN_GetLength(child);
        int32_t grand = 0;
        ASN_GetChildCount(child, &grand);
        if (grand > 0)
            out << "[" << Shape(child) << "]";
    }
    return out.str();
}

// tag, DER length, contents (built from its size, which keeps g++ 12's
// -O2 overflow warning quiet).
std::vector<uint8_t> Wrap(uint8_t tag, const std::vector<uint8_t> &contents) {
    size_t n = contents.size();
    size_t header = n < 0x80 ? 2 : 4;
    std::vector<uint8_t> out(header + n);
    out[0] = tag;
    if (n < 0x80) {
        out[1] = (uint8_t)n;
    } else {
        out[1] = 0x82;
        out[2] = (uint8_t)(n >> 8);
        out[3] = (uint8_t)n;
    }
    for (size_t i = 0; i < n; i++) out[header + i] = contents[i];
    return out;
}

int Depth(ASN *node) {
    int deepest = 0;
    for (int32_t i = 0; i < node->ChildCount; i++) {
        int d = 1 + Depth(node->Children[i]);
        deepest = d > deepest ? d : deepest;
    }
    return deepest;
}

struct DecodeCase {
    const char *Hex;
    int Result;
    const char *Shape;  // of the root after the decode
};

}  // namespace

TEST_F(ASNTest, DecodesTheEdgeTable) {
    const DecodeCase cases[] = {
        {"3003020105", 1, "30:3[02:1]"},
        {"300430000500", 1, "30:4[30:0 05:0]"},
        {"30800201010000", 1, "30:5[02:1]"},  // indefinite: Length counts the 00 00
        {"30ff020105", 0, ""},                // length byte 0xFF
        {"0d00", 0, ""},                      // tag number 13
        {"3003020205", 0, ""},                // INTEGER longer than its SEQUENCE
        {"30030201", 0, ""},                  // cut contents
        {"3004020105", 0, ""},                // SEQUENCE past the end
        {"300502010500", 0, ""},              // a byte left inside the SEQUENCE
        {"30030201050000", 1, "30:3[02:1]"},  // zero padding at top level only
        {"3005020105ff", 0, ""},              // other bytes after it: no
        {"3006300302010500", 0, ""},          // zero byte inside a SEQUENCE
        {"1f2200", 0, ""},                    // high-number tag form
        {"04850000000001", 0, ""},            // five length bytes
        {"0484000000010a", 1, "04:1"},        // four length bytes
        {"0480", 0, ""},                      // indefinite primitive
        {"308002010100", 0, ""},              // indefinite without its end
        {"0000", 0, ""},                      // end of contents outside indefinite
        {"", 0, ""},                          // nothing
        {"0403020100", 1, "04:3[02:1]"},      // OCTET STRING holding DER
        {"0303000500", 1, "03:3[05:0]"},      // BIT STRING: after the bit count
        {"03020702", 1, "03:2"},              // bits to ignore: no trial
        {"0403ffffff", 1, "04:3"},            // not DER: still decodes
        {"a0030201ff", 1, "a0:3[02:1]"},      // context constructed
        {"3003020105"
         "3000",
         1, "30:3[02:1] 30:0"},  // two top-level elements
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.Hex);
        Decoded d(c.Hex);
        EXPECT_EQ(c.Result, d.Result);
        if (c.Result) {
            EXPECT_EQ(c.Shape, Shape(d.Root));
        }
    }
    ASN *root = NULL;
    ASN_Create(&root);
    EXPECT_EQ(0, ASN_Decode(root, NULL, 5));
    ASN_Delete(&root);
}

TEST_F(ASNTest, NestingIsBounded) {
    // 10,000 open indefinite SEQUENCEs fail at once, as do 65 closed ones.
    std::vector<uint8_t> open;
    for (int i = 0; i < 10000; i++) {
        open.push_back(0x30);
        open.push_back(0x80);
    }
    ASN *root = NULL;
    ASN_Create(&root);
    EXPECT_EQ(0, ASN_Decode(root, open.data(), (int32_t)open.size()));
    int32_t count = -1;
    ASN_GetChildCount(root, &count);
    EXPECT_EQ(0, count);
    for (int depth : {64, 65}) {
        SCOPED_TRACE(depth);
        std::vector<uint8_t> nested(2 * depth, 0);
        for (int i = 0; i < depth; i++) {
            nested[2 * i] = 0x30;
            nested[2 * i + 1] = (uint8_t)(2 * (depth - 1 - i));
        }
        ASN_Clear(root);
        EXPECT_EQ(depth == 64 ? 1 : 0, ASN_Decode(root, nested.data(), (int32_t)nested.size()));
    }
    // OCTET STRINGs nested beyond the bound still decode; their trial
    // children stop at it.
    std::vector<uint8_t> strings = {0x05, 0x00};
    for (int i = 0; i < 100; i++) strings = Wrap(0x04, strings);
    ASN_Clear(root);
    EXPECT_EQ(1, ASN_Decode(root, strings.data(), (int32_t)strings.size()));
    EXPECT_EQ(ASN_MAXDEPTH + 1, Depth(root));
    ASN_Delete(&root);
}

TEST_F(ASNTest, EveryPrefixOfACertificateFailsOrIsAStrictPrefix) {
    std::vector<uint8_t> der = CertFiles_Read("leaf.der");
    ASSERT_GT(der.size(), 500u);
    ASN *root = NULL;
    ASN_Create(&root);
    for (size_t n = 1; n < der.size(); n++) {
        ASN_Clear(root);
        std::vector<uint8_t> prefix(der.begin(),
                                    der.begin() + n);  // its own block: ASan sees overreads
        if (ASN_Decode(root, prefix.data(), (int32_t)n)) {
            EXPECT_LT(ASN_GetEncodedLength(ASN_GetChild(root, 0)), (int32_t)n) << n;
        } else {
            EXPECT_EQ(0, root->ChildCount) << n;
        }
    }
    ASN_Clear(root);
    EXPECT_EQ(1, ASN_Decode(root, der.data(), (int32_t)der.size()));
    EXPECT_EQ((int32_t)der.size(), ASN_GetEncodedLength(ASN_GetChild(root, 0)));
    ASN_Delete(&root);
}

namespace {

struct Element {
    long Offset, Depth, HeaderLength, Length;
    bool operator==(const Element &o) const {
        return Offset == o.Offset && Depth == o.Depth && HeaderLength == o.HeaderLength &&
               Length == o.Length;
    }
};

// Pre-order, without the trial children of strings: what asn1parse lists.
void Flatten(ASN *node, const uint8_t *base, long depth, std::vector<Element> &out) {
    for (int32_t i = 0; i < node->ChildCount; i++) {
        ASN *c = node->Children[i];
        out.push_back(
            {(long)(c->Encoded - base), depth, (long)(c->Contents - c->Encoded), (long)c->Length});
        if (c->Tag & ASN_CONSTRUCTED)
            Flatten(c, base, depth + 1, out);
    }
}

}  // namespace

TEST_F(ASNTest, LayoutEqualsOpensslAsn1parse) {
    const std::string files[] = {CertFiles_Dir() + "leaf.der", CertFiles_Dir() + "root.der",
                                 CertFiles_Dir() + "v1.der", CertFiles_Dir() + "client-legacy.p12",
                                 testvectors::VectorDir() + "pkcs7/amazon-roots.der"};
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        std::string bytes = CoreTest_ReadFile(path);
        std::vector<uint8_t> der(bytes.begin(), bytes.end());
        ASN *root = NULL;
        ASN_Create(&root);
        ASSERT_EQ(1, ASN_Decode(root, der.data(), (int32_t)der.size()));
        std::vector<Element> ours, theirs;
        Flatten(root, der.data(), 0, ours);
        ASN_Delete(&root);
        std::istringstream lines(
            testvectors::Run("openssl asn1parse -inform DER -in '" + path + "'"));
        std::string line;
        while (std::getline(lines, line)) {
            Element e;
            if (sscanf(line.c_str(), " %ld:d=%ld hl=%ld l=%ld", &e.Offset, &e.Depth,
                       &e.HeaderLength, &e.Length) == 4)
                theirs.push_back(e);
        }
        ASSERT_GT(theirs.size(), 10u);
        EXPECT_TRUE(ours == theirs);
    }
}

TEST_F(ASNTest, IntegerGetters) {
    struct Case {
        const char *Hex;
        int Result;
        uint32_t Value;
    } cases[] = {
        {"020105", 1, 5},         {"0200", 1, 0},   {"0204ffffffff", 1, 0xffffffffu},
        {"020500ffffffff", 0, 0}, {"820102", 1, 2},  // [2] primitive reads as INTEGER
        {"0a0105", 0, 0},                            // ENUMERATED
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Hex);
        Decoded d(c.Hex);
        ASSERT_EQ(1, d.Result);
        uint32_t value = 99;
        EXPECT_EQ(c.Result, ASN_GetUInt32(d.First(), &value));
        EXPECT_EQ(c.Value, value);
    }
    uint32_t value = 1;
    EXPECT_EQ(0, ASN_GetUInt32(NULL, &value));
    EXPECT_EQ(0u, value);
    EXPECT_EQ(NULL, ASN_GetChild(NULL, 0));
}

TEST_F(ASNTest, OidGetter) {
    struct Case {
        const char *Hex;
        const char *Text;  // NULL: fails
    } cases[] = {
        {"06092a864886f70d01010b", "1.2.840.113549.1.1.11"},
        {"0603550403", "2.5.4.3"},
        {"06012a", "1.2"},
        {"0603883703", "2.999.3"},               // first arc above 2.39
        {"06062a8fffffff7f", "1.2.4294967295"},  // 32 bits
        {"06062a908080800000", NULL},            // 2^32: above 32 bits
        {"06022a86", NULL},                      // cut inside an arc
        {"06032a8001", NULL},                    // padded arc
        {"0600", NULL},
        {"0403020105", NULL},  // not an OID
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Hex);
        Decoded d(c.Hex);
        ASSERT_EQ(1, d.Result);
        char text[ASN_TEXTSIZE] = "x";
        EXPECT_EQ(c.Text ? 1 : 0, ASN_GetOID(d.First(), text));
        EXPECT_STREQ(c.Text ? c.Text : "", text);
    }
    // Arcs long enough to overflow the text fail instead of being cut.
    std::vector<uint8_t> big = {0x06, 0x81, 1 + 35 * 5, 0x2a};
    for (int i = 0; i < 35; i++) big.insert(big.end(), {0x8f, 0xff, 0xff, 0xff, 0x7f});
    Decoded d(big);
    ASSERT_EQ(1, d.Result);
    char text[ASN_TEXTSIZE];
    EXPECT_EQ(0, ASN_GetOID(d.First(), text));
}

TEST_F(ASNTest, StringGetter) {
    struct Case {
        const char *Hex;
        const char *Text;  // NULL: fails
    } cases[] = {
        {"0c0568656c6c6f", "hello"},
        {"130141", "A"},
        {"1603612e62", "a.b"},
        {"1e0400e4002e", "\xc3\xa4."},  // BMPString
        {"1e0300e400", NULL},           // odd length
        {"1e0400000041", NULL},         // NUL unit
        {"1614676f6f642e7465737400"
         "2e6576696c2e74657374",
         NULL},            // NUL inside
        {"120131", NULL},  // NumericString
        {"1a0131", NULL},  // VisibleString
        {"0c00", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Hex);
        Decoded d(c.Hex);
        ASSERT_EQ(1, d.Result);
        char text[ASN_TEXTSIZE] = "x";
        EXPECT_EQ(c.Text ? 1 : 0, ASN_GetString(d.First(), text));
        EXPECT_STREQ(c.Text ? c.Text : "", text);
    }
    // 319 bytes fit with the terminator; 320 do not.
    for (int n : {319, 320}) {
        std::vector<uint8_t> data = {0x0c, 0x82, (uint8_t)(n >> 8), (uint8_t)n};
        data.insert(data.end(), (size_t)n, 'a');
        Decoded d(data);
        ASSERT_EQ(1, d.Result);
        char text[ASN_TEXTSIZE];
        EXPECT_EQ(n == 319 ? 1 : 0, ASN_GetString(d.First(), text)) << n;
    }
}

TEST_F(ASNTest, TimeGetter) {
    struct Case {
        const char *Text;
        int Generalized;
        double Time;  // NAN: fails
    } cases[] = {
        {"991231235959Z", 0, 946684799},  // 1999, not 2099
        {"491231235959Z", 0, 2524607999},
        {"500101000000Z", 0, -631152000},
        {"700101000000Z", 0, 0},
        {"2001010000Z", 0, 1577836800},  // without seconds
        {"200101010000+0100", 0, 1577836800},
        {"20500101000000Z", 1, 2524608000},
        {"19991231235959.5Z", 1, 946684799},
        {"20000229120000Z", 1, 951825600},
        {"20010229120000Z", 1, NAN},  // no 29 February
        {"201301000000Z", 0, NAN},    // month 13
        {"2001012400Z", 0, NAN},      // hour 24
        {"200101Z", 0, NAN},          // no hour
        {"200101000000Q", 0, NAN},
        {"2001010000000Z", 0, NAN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Text);
        std::vector<uint8_t> data = {(uint8_t)(c.Generalized ? 0x18 : 0x17),
                                     (uint8_t)strlen(c.Text)};
        data.insert(data.end(), c.Text, c.Text + strlen(c.Text));
        Decoded d(data);
        ASSERT_EQ(1, d.Result);
        double time = 5;
        EXPECT_EQ(isnan(c.Time) ? 0 : 1, ASN_GetTime(d.First(), &time));
        EXPECT_EQ(isnan(c.Time) ? 0 : c.Time, time);
    }
}

TEST_F(ASNTest, FindAfterOid) {
    // SEQUENCE { SET { SEQUENCE { OID 2.5.4.3, UTF8 "a" } }, SEQUENCE { OID 2.5.4.10 } }
    Decoded d("3013310a300806035504030c01613005060355040a");
    ASSERT_EQ(1, d.Result);
    ASN *root = d.Root, *found = NULL;
    ASSERT_EQ(1, ASN_FindAfterOid(root, "2.5.4.3", &found));
    char text[ASN_TEXTSIZE];
    EXPECT_EQ(1, ASN_GetString(found, text));
    EXPECT_STREQ("a", text);
    EXPECT_EQ(0, ASN_FindAfterOid(root, "2.5.4.10", &found));  // no successor
    EXPECT_EQ(NULL, found);
    EXPECT_EQ(0, ASN_FindAfterOid(root, "2.5.4", &found));
}
