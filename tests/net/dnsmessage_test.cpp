// DNS messages: queries and random replies against dnspython, hostile
// replies (pointer loops, bounds, slop), name compression on write, reply
// matching and the text forms of record data.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net/dnsmessage.h"
#include "support/core_fixture.h"

namespace {

// Exercises DNS message reading and writing from three sides: text exchanged with a Python peer,
// hand-built replies that must be refused or tolerated, and messages whose exact bytes are known.
// The fixture creates one Message before a test and deletes it afterwards, and the tests encode
// and decode through it. Encode turns a message into bytes and watches the space behind the
// buffer; Decode goes the other way and hands back what was logged to stderr. Reply, Concat and
// kQuestion assemble wire bytes, and offsets count from the start of the 12-byte header.
typedef std::vector<uint8_t> Bytes;

std::string Hex(const uint8_t *data, size_t length) {
    return CoreTest_Hex(data, length);
}

class DnsMessageTest : public CoreTest {
   protected:
    DnsMessageTest() : CoreTest(DEBUG_CONSOLE) {}
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, DnsMessage_Create(&Message));
    }
    void TearDown() override {
        DnsMessage_Delete(&Message);
        CoreTest::TearDown();
    }

    // Returns the wire form, or an empty vector when encoding fails. Sixteen extra bytes of 0xA5
    // lie behind the capacity the encoder is told of, so a write past its limit shows up as a
    // changed byte, whether or not the encoding succeeded.
    Bytes Encode(DnsMessage *message, int32_t capacity = 4096) {
        Bytes out((size_t)capacity + 16, 0xA5);
        int32_t length = -1;
        int ok = DnsMessage_Encode(message, out.data(), capacity, &length);
        for (size_t i = (size_t)capacity; i < out.size(); i++)
            EXPECT_EQ(0xA5, out[i]) << "written past the capacity";
        out.resize(ok ? (size_t)length : 0);
        return out;
    }

    // Decodes and answers the log it wrote.
    std::string Decode(const Bytes &bytes, int *ok) {
        // gtest allows one stderr capture at a time, so nothing may return between this call and
        // the one that ends the capture.
        testing::internal::CaptureStderr();
        *ok = DnsMessage_Decode(Message, bytes.data(), (int32_t)bytes.size());
        return testing::internal::GetCapturedStderr();
    }

    DnsMessage *Message = NULL;
};

// What a decoded record holds, in the form the peer prints.
std::string Canonical(DnsRecord *r) {
    const char *text = (const char *)r->Data;
    char buffer[DNS_FORMATSIZE];
    std::ostringstream out;
    out << r->Name << " " << r->Type << " " << r->Class << " " << r->TTL << " ";
    switch (r->Type) {
        case DNS_TYPE_A:
            DnsRecord_FormatData(r, buffer);
            out << buffer;
            break;
        case DNS_TYPE_NS:
        case DNS_TYPE_CNAME:
        case DNS_TYPE_PTR:
            out << text;
            break;
        case DNS_TYPE_MX: {
            // The data holds the preference in host byte order, then the name as text from byte 2.
            // The memcpy avoids reading a 16-bit value through a pointer that may not be aligned.
            uint16_t preference;
            memcpy(&preference, r->Data, 2);
            out << preference << " " << text + 2;
            break;
        }
        case DNS_TYPE_SOA: {
            // Two NUL-terminated names stand back to back, followed by five 32-bit numbers in host
            // order. With "ns.b.test" and "host.b.test" the second name starts at 10 and the
            // numbers at 10 + 12 = 22, which is not a multiple of four, hence the memcpy.
            const char *rname = text + strlen(text) + 1;
            uint32_t numbers[5];
            memcpy(numbers, rname + strlen(rname) + 1, sizeof(numbers));
            out << text << " " << rname;
            for (uint32_t n : numbers) out << " " << n;
            break;
        }
        default:
            out << Hex(r->Data, (size_t)r->DataLength);
    }
    return out.str();
}

TEST_F(DnsMessageTest, QueriesParseInDnspython) {
    std::string input;
    std::vector<uint16_t> ids;
    for (int i = 0; i < 1000; i++) {
        DnsMessage_Clear(Message);
        DnsQuestion *question = NULL;
        ASSERT_EQ(1, DnsMessage_AddQuestion(Message, &question));
        // The type is not set here, so the 255 (ANY) expected below is what a question carries
        // when its caller sets none.
        DnsQuestion_SetName(question, "wpad.b.test");
        DnsQuestion_SetClass(question, DNS_CLASS_IN);
        Bytes wire = Encode(Message);
        ASSERT_FALSE(wire.empty());
        ids.push_back(Message->Id);
        input += Hex(wire.data(), wire.size()) + "\n";
    }
    int status = -1;
    // The peer gets all queries in one run and answers in the same order with six fields for each,
    // so ids are matched by position.
    std::istringstream out(CoreTest_RunPeer("dns_peer.py", "queries", input, &status));
    ASSERT_EQ(0, status);
    std::set<uint32_t> distinct;
    for (uint16_t id : ids) {
        uint32_t peerId = 0, flags = 1, type = 0, klass = 0, count = 0;
        std::string name;
        ASSERT_TRUE(out >> peerId >> flags >> name >> type >> klass >> count);
        EXPECT_EQ(id, peerId);
        EXPECT_EQ(0u, flags);  // a standard query, no recursion desired
        EXPECT_EQ("wpad.b.test", name);
        EXPECT_EQ(255u, type);
        EXPECT_EQ(1u, klass);
        EXPECT_EQ(1u, count);
        distinct.insert(peerId);
    }
    // Independent random 16-bit ids would almost surely repeat among 1000 (about 7.6 equal pairs
    // are to be expected), so this asks for ids that are handed out without early repetition.
    EXPECT_EQ(1000u, distinct.size());
}

TEST_F(DnsMessageTest, RandomRepliesDecodeAlikeAndReencode) {
    int status = -1;
    std::istringstream peer(CoreTest_RunPeer("dns_peer.py", "replies 200 24", "", &status));
    ASSERT_EQ(0, status);
    std::string line, pairs;
    int replies = 0, reencoded = 0;
    std::vector<std::string> expected;
    Bytes wire;
    while (std::getline(peer, line)) {
        // The peer sends one reply as a "W" line with the message in hex, an "R" line for each
        // record and a closing "E". The checks run at "E", when both the bytes and the expected
        // records are complete.
        if (line.rfind("W ", 0) == 0) {
            wire = CoreTest_FromHex(line.substr(2));
            expected.clear();
        } else if (line.rfind("R ", 0) == 0) {
            expected.push_back(line.substr(2));
        } else if (line == "E") {
            replies++;
            ASSERT_EQ(1, DnsMessage_Decode(Message, wire.data(), (int32_t)wire.size())) << replies;
            std::vector<std::string> ours;
            // The section number leads each text, so a record decoded into the wrong section fails
            // the comparison, as does one in the wrong order.
            for (int32_t section = 0; section < 3; section++) {
                DnsRecord *r = NULL;
                for (DnsMessage_GetFirstRecord(Message, section, &r); r != NULL;
                     DnsRecord_GetNext(r, &r))
                    ours.push_back(std::to_string(section) + " " + Canonical(r));
            }
            EXPECT_EQ(expected, ours) << "reply " << replies;
            Bytes again = Encode(Message);
            // Names cannot start at offset 1024 or beyond (see EncodingBounds), so a long reply
            // may decode and yet not encode again. Below 900 bytes encoding has to work.
            if (wire.size() < 900) {
                EXPECT_FALSE(again.empty()) << replies;
                if (!again.empty()) {
                    reencoded++;
                    pairs += Hex(wire.data(), wire.size()) + " " + Hex(again.data(), again.size()) +
                             "\n";
                }
            }
        }
    }
    EXPECT_EQ(200, replies);
    // Guards against a run that proves little because nearly all replies were too long to encode
    // again.
    ASSERT_GT(reencoded, 150);
    std::string same = CoreTest_RunPeer("dns_peer.py", "same", pairs, &status);
    ASSERT_EQ(0, status);
    // The peer prints a 1 for each pair it finds equal. Line breaks are squeezed out, so the text
    // must be exactly as many ones as there were pairs; a single other character or a missing
    // answer fails.
    EXPECT_EQ(std::string((size_t)reencoded, '1'),
              std::string(same.begin(), std::remove(same.begin(), same.end(), '\n')));
}

// A reply header (id 0x1234, QR, one question) followed by the rest.
Bytes Reply(const Bytes &rest, uint16_t answers = 0) {
    // The counts are big-endian pairs. The header takes 12 bytes, so the rest begins at offset 12
    // and a pointer 0xc0 0x0c refers to its first byte.
    Bytes b = {0x12, 0x34, 0x81, 0x80, 0, 1, (uint8_t)(answers >> 8), (uint8_t)answers, 0, 0, 0, 0};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// The name wpad.b.test with type 255 and class IN, 17 bytes. Behind a header its labels start at
// offsets 12, 17 and 19 (0x0c, 0x11, 0x13), the type at 25 and the class at 27.
const Bytes kQuestion = {4, 'w', 'p', 'a', 'd', 1, 'b', 4, 't', 'e', 's', 't', 0, 0, 0xff, 0, 1};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(DnsMessageTest, HostileReplies) {
    // Nine labels of 63 characters, the longest a label can be, since the two top bits of the
    // length byte mark a pointer. With eight dots the text has 9 * 63 + 8 = 575 characters.
    Bytes longName;
    for (int i = 0; i < 9; i++) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'a');
    }
    longName.push_back(0);
    // An answer up to its TTL of 60: the owner is a pointer to the question's name, then CNAME and
    // IN. The cases that use it append the data length and the data, the parts they vary.
    const Bytes answerHead = {0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0, 60};
    // In the loop case the pointer at 12 leads to 14 and the one there back to 12, so the depth
    // limit has to end it. Of bytes left over after the last record one is tolerated and logged,
    // two are refused: header and question end at 29, so 30 bytes pass and 31 fail.
    const struct {
        const char *What;
        Bytes Wire;
        int Ok;
        const char *Log;
    } cases[] = {
        {"pointer to itself", Reply({0xc0, 0x0c, 0, 1, 0, 1}), 0, "Depth too great (101 > 100)"},
        {"two pointers in a loop", Reply({0xc0, 0x0e, 0xc0, 0x0c, 0, 1, 0, 1}), 0,
         "Depth too great (101 > 100)"},
        {"label pattern 01", Reply({0x41, 'a', 0, 0, 1, 0, 1}), 0, "Unsupported pattern (0x41"},
        {"pointer past the end", Reply({0xc3, 0xff, 0, 1, 0, 1}), 0, "Invalid position 1023"},
        {"label past the end", Reply({9, 'a', 'b'}), 0, "Copy size too large"},
        {"name of 575 characters", Reply(Concat({longName, {0, 1, 0, 1}})), 0,
         "Length of string buffer too small"},
        {"short header", Bytes{0x12, 0x34, 0x81}, 0, "Failed (0 of 3 processed)"},
        {"question cut short", Reply({0, 0, 1}), 0, "Decoding Failed in QDList (0 / 1)"},
        {"data length 512", Reply(Concat({kQuestion, answerHead, {2, 0}, Bytes(512, 0)}), 1), 0,
         "In Resource length too big (512 > 512)"},
        {"data past the end", Reply(Concat({kQuestion, answerHead, {0, 8}, {1, 2}}), 1), 0,
         "Decoding Failed in ANList (0 / 1)"},
        {"name past its data", Reply(Concat({kQuestion, answerHead, {0, 1}, {0xc0, 0x0c}}), 1), 0,
         "name runs past its record data"},
        {"one byte of slop", Reply(Concat({kQuestion, {0x7f}})), 1,
         "One byte [0x7F] slop (29 of 30"},
        {"two bytes of slop", Reply(Concat({kQuestion, {0x7f, 0}})), 0,
         "Failed (29 of 31 processed)"},
        {"clean", Reply(kQuestion), 1, ""},
    };
    for (const auto &c : cases) {
        int ok = -1;
        // The same Message takes one reply after another, so a refused reply must leave it fit for
        // the next decode.
        std::string log = Decode(c.Wire, &ok);
        EXPECT_EQ(c.Ok, ok) << c.What << "\n" << log;
        EXPECT_NE(std::string::npos, log.find(c.Log)) << c.What << "\n" << log;
    }
}

TEST_F(DnsMessageTest, CompressesNamesOnWrite) {
    DnsQuestion *question = NULL;
    DnsMessage_AddQuestion(Message, &question);
    DnsQuestion_SetName(question, "wpad.b.test");
    // Pointers aim at the question's labels, or at names written earlier. The last record finds
    // its name at 0x39 = 57: the first answer fills 29 to 44, the second has its owner at 45 and
    // ten fixed bytes from 47, so its data "x.b.test" starts at 57. Matching ignores case.
    const struct {
        const char *Name;
        uint16_t Type;
        const char *Data;
        Bytes Wire;  // the owner name, then the data as written
    } records[] = {
        {"wpad.b.test", DNS_TYPE_A, "\xc0\x00\x02\x01", {0xc0, 0x0c}},
        {"WPAD.B.Test", DNS_TYPE_CNAME, "x.b.test", {0xc0, 0x0c, 1, 'x', 0xc0, 0x11}},
        {"b.test", DNS_TYPE_NS, "test", {0xc0, 0x11, 0xc0, 0x13}},
        {"other.example",
         DNS_TYPE_PTR,
         "x.B.TEST",
         {5, 'o', 't', 'h', 'e', 'r', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0xc0, 0x39}},
    };
    for (const auto &r : records) {
        DnsRecord *record = NULL;
        DnsMessage_AddRecord(Message, DNS_SECTION_ANSWER, &record);
        DnsRecord_SetName(record, r.Name);
        // Address bytes contain a zero, so strlen would cut them short; names are passed with
        // their NUL.
        int32_t length = r.Type == DNS_TYPE_A ? 4 : (int32_t)strlen(r.Data) + 1;
        ASSERT_EQ(1, DnsRecord_SetData(record, r.Type, r.Data, length));
        record->TTL = 0x80000001u;  // all 32 bits on the wire
    }
    Bytes wire = Encode(Message);
    ASSERT_FALSE(wire.empty());
    size_t at = 12 + 17;
    for (const auto &r : records) {
        // A compressed owner is a two-byte pointer. The one written in full, other.example, takes
        // 6 + 8 + 1 = 15 bytes.
        size_t ownerLength = r.Wire[0] == 0xc0 ? 2 : 15;
        EXPECT_EQ(Hex(r.Wire.data(), ownerLength), Hex(&wire[at], ownerLength)) << r.Name;
        at += ownerLength;
        EXPECT_EQ("80000001", Hex(&wire[at + 4], 4));
        // Behind the owner come type and class (4 bytes), the TTL (4) and this big-endian data
        // length, ten bytes in all.
        size_t dataLength = (size_t)(wire[at + 8] << 8 | wire[at + 9]);
        at += 10;
        if (r.Type != DNS_TYPE_A) {
            Bytes data(r.Wire.begin() + (long)ownerLength, r.Wire.end());
            EXPECT_EQ(Hex(data.data(), data.size()), Hex(&wire[at], dataLength)) << r.Name;
        }
        at += dataLength;
    }
    EXPECT_EQ(wire.size(), at);
    // Decoding gives the names back (taking the case of where they point).
    ASSERT_EQ(1, DnsMessage_Decode(Message, wire.data(), (int32_t)wire.size()));
    DnsRecord *r = NULL;
    DnsMessage_GetFirstAnswer(Message, &r);
    // Moves on to the second answer, whose owner was set as WPAD.B.Test. On the wire it is a
    // pointer to the question's name, so it comes back in lower case.
    DnsRecord_GetNext(r, &r);
    EXPECT_STREQ("wpad.b.test", r->Name);
    EXPECT_STREQ("x.b.test", (const char *)r->Data);
}

TEST_F(DnsMessageTest, EncodingBounds) {
    // Names start only below offset 1024.
    for (int i = 0; i < 40; i++) {
        // Each name ends in its own "q" label, so nothing can be compressed. Ten questions of 30
        // bytes and thirty of 32 make 12 + 300 + 960 = 1272 bytes, past 1024 but well within the
        // capacity of 4096.
        DnsQuestion *question = NULL;
        DnsMessage_AddQuestion(Message, &question);
        DnsQuestion_SetName(question, (std::string(20, (char)('a' + i % 26)) + std::to_string(i) +
                                       ".q" + std::to_string(i))
                                          .c_str());
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Encode(Message).empty());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Invalid position")) << log;
    EXPECT_NE(std::string::npos, log.find("Encoding Failed in QDList (")) << log;
    // A small buffer fails without writing past it.
    DnsMessage_Clear(Message);
    DnsQuestion *question = NULL;
    DnsMessage_AddQuestion(Message, &question);
    DnsQuestion_SetName(question, "wpad.b.test");
    EXPECT_TRUE(Encode(Message, 20).empty());
    // Header and question need 12 + 17 = 29 bytes, so a buffer of exactly that size must do.
    EXPECT_EQ(29u, Encode(Message, 29).size());
    EXPECT_EQ(0, DnsQuestion_SetName(question, std::string(512, 'a').c_str()));
    // An empty label may be refused when the name is set or when the message is encoded; the test
    // accepts either, but not success in both.
    EXPECT_EQ(0, DnsQuestion_SetName(question, "a..b") == 1 && !Encode(Message).empty());
}

TEST_F(DnsMessageTest, MatchesRepliesToTheirQuery) {
    DnsQuestion *question = NULL;
    DnsMessage_AddQuestion(Message, &question);
    DnsQuestion_SetName(question, "wpad.b.test");
    DnsQuestion_SetClass(question, DNS_CLASS_IN);
    Bytes query = Encode(Message);
    // Each row changes one byte of the query: 1 is the low byte of the id, 2 holds the reply bit,
    // 13 is the "w" of wpad, 26 and 28 are the low bytes of type and class.
    const struct {
        const char *What;
        size_t At;  // byte to change in the query's wire form
        uint8_t Value;
        int Matches;
    } cases[] = {
        {"the answer", 2, 0x80, 1},
        {"query bit clear", 2, 0x00, 0},
        {"another id", 1, (uint8_t)(query[1] ^ 1), 0},
        {"name in other case", 13, 'W', 1},
        {"another name", 13, 'x', 0},
        {"another type", 26, 1, 0},
        {"another class", 28, 3, 0},
    };
    DnsMessage *reply = NULL;
    DnsMessage_Create(&reply);
    for (const auto &c : cases) {
        Bytes wire = query;
        // The reply bit is set first, so that the row's own byte can still override it, as "query
        // bit clear" does.
        wire[2] = 0x80;
        wire[c.At] = c.Value;
        ASSERT_EQ(1, DnsMessage_Decode(reply, wire.data(), (int32_t)wire.size())) << c.What;
        EXPECT_EQ(c.Matches, DnsMessage_IsReplyTo(Message, reply)) << c.What;
    }
    DnsMessage_Delete(&reply);
}

TEST_F(DnsMessageTest, FormatsRecordData) {
    uint8_t soa[64] = "ns.b.test\0host.b.test";
    const uint32_t numbers[5] = {2024, 3600, 90, 1209600 + 86400 + 61, 0};
    // The two names with their NULs take 10 + 12 = 22 bytes; with five numbers the record is 42
    // bytes long.
    memcpy(soa + 22, numbers, sizeof(numbers));
    uint8_t mx[16] = {10, 0};
    memcpy(mx + 2, "mail.b.test", 12);
    // RFC 1876's example: 52 22 23 N 4 53 32 E -2.00m 1m 10000m 10m.
    const uint8_t loc[16] = {0,    0x12, 0x16, 0x13, 0x8b, 0x3c, 0xf0, 0x18,
                             0x81, 0x0c, 0xbc, 0xe0, 0x00, 0x98, 0x95, 0xb8};
    // Text strings are joined without a separator, and a length that runs past the data is cut to
    // what is there. The SOA row of 20 bytes ends before the second name does, so it falls back to
    // the hex form used for unknown types.
    const struct {
        uint16_t Type;
        const void *Data;
        int32_t Length;
        const char *Text;
    } cases[] = {
        {DNS_TYPE_A, "\xc0\x00\x02\x01", 4, "192.0.2.1"},
        {DNS_TYPE_CNAME, "x.b.test", 9, "x.b.test"},
        {DNS_TYPE_MX, mx, 14, "[10] mail.b.test"},
        {DNS_TYPE_TXT, "\x0fservice: wpad:!\x05http:", 22, "service: wpad:!http:"},
        {DNS_TYPE_TXT,
         "\x03"
         "a\0b",
         4, "a.b"},                               // a NUL inside a string
        {DNS_TYPE_TXT, "\x09short", 6, "short"},  // a length past the data
        {DNS_TYPE_SOA, soa, 42,
         "MNAME=ns.b.test, RNAME=host.b.test, Serial=2024, Refresh=1h 0m 0s, Retry=1m 30s, "
         "Expire=2w 1d 0h 1m 1s, Minimum=N/A"},
        {DNS_TYPE_SOA, soa, 20, "6E 73 2E 62 2E 74 65 73 74 00 68 6F 73 74 2E 62 2E 74 65 73 "},
        {DNS_TYPE_LOC, loc, 16,
         "VERSION=0, SIZE=1.00, HORIZ PRE=10000.00, VERT PRE=10.00, LAT=52.3731, LONG=4.8922, "
         "ALT=-2.00m"},
        {99, "\x01\xab", 2, "01 AB "},
    };
    DnsRecord *record = NULL;
    DnsMessage_AddRecord(Message, DNS_SECTION_ANSWER, &record);
    for (const auto &c : cases) {
        ASSERT_EQ(1, DnsRecord_SetData(record, c.Type, c.Data, c.Length));
        char text[DNS_FORMATSIZE];
        ASSERT_EQ(1, DnsRecord_FormatData(record, text));
        EXPECT_STREQ(c.Text, text) << c.Type;
    }
    uint8_t many[300];
    memset(many, 0xee, sizeof(many));
    DnsRecord_SetData(record, 99, many, sizeof(many));
    char text[DNS_FORMATSIZE];
    DnsRecord_FormatData(record, text);
    EXPECT_EQ(318u, strlen(text));  // 106 bytes of "EE " within 319 characters
}

TEST_F(DnsMessageTest, Durations) {
    // Units above the first non-zero one are left out, and from there on all are printed, zeros
    // included: 86400 gives "1d 0h 0m 0s". The last row is the largest unsigned 32-bit value.
    const struct {
        int64_t Seconds;
        const char *Text;
    } cases[] = {{0, "N/A"},
                 {-5, "N/A"},
                 {59, "59s"},
                 {60, "1m 0s"},
                 {3661, "1h 1m 1s"},
                 {86400, "1d 0h 0m 0s"},
                 {604800, "1w 0d 0h 0m 0s"},
                 {4294967295LL, "7101w 3d 6h 28m 15s"}};
    for (const auto &c : cases) {
        char text[64];
        Dns_FormatDuration(c.Seconds, text, sizeof(text));
        EXPECT_STREQ(c.Text, text) << c.Seconds;
    }
}

}  // namespace
