// URL toolkit: tables of finders, ports, edits and builders, the authority
// rule, refused cuts, and fixtures generated from Python's urllib.parse.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/url.h"
#include "support/core_fixture.h"

namespace {

using Url = CoreTest;
using UrlFixtures = CoreTest;

struct PartCase {
    const char *url;
    const char *host;      // Url_GetHost
    const char *hostPort;  // Url_GetHostPort
    // Expected result of both Url_GetPath and Url_FindPath.
    int hasPath;
    const char *path;   // Url_GetPath
    // With its "?" but without a fragment; an empty text means the URL has no query.
    const char *query;  // Url_FindQuery
    const char *fragment;
    const char *fileName;  // Url_GetFileName
};

// The host part ends at the first slash, backslash, "?" or "#", and what follows cannot change it.
// Colons inside the brackets of "[::1]" belong to the host, so its port starts after the closing
// bracket. A path that ends in a slash has no file name.
const PartCase kParts[] = {
    {"http://h/d/f.txt?a=1#top", "h", "h", 1, "/d/f.txt", "?a=1", "#top", "f.txt"},
    {"http://u@h/p", "h", "h", 1, "/p", "", "", "p"},
    {"http://u:pw@h:81/p", "h", "h:81", 1, "/p", "", "", "p"},
    // A "@" or "/" in the query never names a user, host or path.
    {"http://good.com?x=@evil.com", "good.com", "good.com", 0, "", "?x=@evil.com", "", ""},
    {"http://good.com#@evil.com/x", "good.com", "good.com", 0, "", "", "#@evil.com/x", ""},
    {"http://h?x=/y", "h", "h", 0, "", "?x=/y", "", ""},
    {"/p/q", "", "", 1, "/p/q", "", "", "q"},
    {"h\\dir\\file", "h", "h", 1, "\\dir\\file", "", "", "file"},
    {"http://h/d/", "h", "h", 1, "/d/", "", "", ""},
    {"http://[::1]:8080/x", "[::1]", "[::1]:8080", 1, "/x", "", "", "x"},
    {"h/x?u=http://a/b", "h", "h", 1, "/x", "?u=http://a/b", "", "x"},
    {"", "", "", 0, "", "", "", ""},
};

TEST_F(Url, FindsParts) {
    for (const PartCase &c : kParts) {
        SCOPED_TRACE(c.url);
        char out[URL_COMPLETE_SIZE];
        // An absent host is no failure: "/p/q" gives an empty text and still succeeds. A failure
        // here means that the area is too small.
        EXPECT_TRUE(Url_GetHost(c.url, out, sizeof(out)));
        EXPECT_STREQ(c.host, out);
        EXPECT_TRUE(Url_GetHostPort(c.url, out, sizeof(out)));
        EXPECT_STREQ(c.hostPort, out);
        char path[URL_PATH_SIZE];
        EXPECT_EQ(c.hasPath, Url_GetPath(c.url, path));
        EXPECT_STREQ(c.path, path);
        const char *p = NULL;
        EXPECT_EQ(c.hasPath, Url_FindPath(c.url, &p));
        // The two path calls differ when there is no path: Url_GetPath copies an empty text, while
        // Url_FindPath points at "/", which can go straight into a request.
        if (!c.hasPath) {
            EXPECT_STREQ("/", p);
        }
        const char *q = NULL;
        EXPECT_EQ(c.query[0] != 0, Url_FindQuery(c.url, &q));
        // Compares just the length of the expected query, since the pointer leads into the URL and
        // the text runs on into the fragment. For an empty query this proves nothing, which is why
        // the pointer itself is checked below.
        EXPECT_EQ(0, strncmp(c.query, q, strlen(c.query)));
        const char *f = NULL;
        EXPECT_EQ(c.fragment[0] != 0, Url_FindFragment(c.url, &f));
        EXPECT_STREQ(c.fragment, f);
        EXPECT_EQ(c.fileName[0] != 0, Url_GetFileName(c.url, out, sizeof(out)));
        EXPECT_STREQ(c.fileName, out);
        // Absent parts point into the text, at its terminator.
        if (!c.query[0]) {
            EXPECT_EQ(c.url + strlen(c.url), q);
        }
    }
}

TEST_F(Url, FindHostSkipsUserAndScheme) {
    const char *host = NULL;
    EXPECT_TRUE(Url_FindHost("http://u@h/x", &host));
    // The result points into the URL, so the text does not stop at the end of the host.
    EXPECT_STREQ("h/x", host);
    EXPECT_FALSE(Url_FindHost("/p", &host));
    EXPECT_STREQ("", host);
    // A false result does not have to mean an empty host: here the pointer still stands at "h:80".
    EXPECT_FALSE(Url_FindHost("h:80", &host));
    EXPECT_STREQ("h:80", host);
    EXPECT_TRUE(Url_HasScheme("HTTP://h", "http"));
    // The full "://" is required after the name, and the name itself is compared without regard to
    // case.
    EXPECT_FALSE(Url_HasScheme("http:/h", "http"));
    EXPECT_FALSE(Url_HasScheme("ht", "http"));
}

struct PortCase {
    const char *url;
    int ok;
    int32_t port;
};

// A port written in the URL wins over that of the scheme, leading zeros included: "00443" is 443.
// With nothing after the colon the scheme decides. Anything but digits, or a number above 65535,
// is refused with port 0 instead of being cut to 16 bits. A colon in the query is no port.
const PortCase kPorts[] = {
    {"http://h", 1, 80},
    {"https://h", 1, 443},
    {"ftp://h", 1, 21},
    {"telnet://h", 1, 23},
    {"gopher://h/x", 1, 70},
    {"h:8080/x", 1, 8080},
    {"https://h:0/x", 1, 443},
    {"http://h:/x", 1, 80},
    {"h/x", 0, 0},
    {"h:65535", 1, 65535},
    {"h:65536", 0, 0},
    {"h:99999", 0, 0},
    {"h:8o", 0, 0},
    {"h:-1", 0, 0},
    {"http://h?p=:99", 1, 80},
    {"HTTPS://H:00443", 1, 443},
    {"unknown://h", 0, 0},
    {"telnet://h:0", 0, 0},
};

TEST_F(Url, Ports) {
    for (const PortCase &c : kPorts) {
        SCOPED_TRACE(c.url);
        // -7 is no possible answer, so the 0 expected for refused URLs must have been stored.
        int32_t port = -7;
        EXPECT_EQ(c.ok, Url_GetPort(c.url, &port));
        EXPECT_EQ(c.port, port);
    }
    EXPECT_STREQ("https", Url_GetSchemeFromPort(443));
    EXPECT_STREQ("", Url_GetSchemeFromPort(8080));
    EXPECT_EQ(8000, Url_GetPortFromScheme("SHOUT"));
    // The whole name has to match; "gopher" at the start is not enough.
    EXPECT_EQ(0, Url_GetPortFromScheme("gopherx"));
}

TEST_F(Url, HostComparisons) {
    EXPECT_TRUE(Url_IsLocalhost("http://LOCALHOST:8080/"));
    EXPECT_TRUE(Url_IsLocalhost("http://127.0.0.1/"));
    // Hosts are compared in full, so a name that merely begins with "localhost" does not count as
    // local.
    EXPECT_FALSE(Url_IsLocalhost("http://localhost.evil.com/"));
    EXPECT_FALSE(Url_IsLocalhost("http://evil.com?x=@localhost"));
    // Case, scheme and port play no part in this comparison. Url_IsSameHostPort adds the port, so
    // 1 against 2 differs, while the scheme still does not matter.
    EXPECT_TRUE(Url_IsSameHost("http://H:1/a", "https://h:2/b"));
    EXPECT_FALSE(Url_IsSameHostPort("http://H:1/a", "https://h:2/b"));
    EXPECT_TRUE(Url_IsSameHostPort("http://H:1/a", "https://h:1/b"));
    // A host that does not fit the comparison area never compares equal.
    std::string longHost = "http://" + std::string(URL_HOST_SIZE, 'a') + "/";
    EXPECT_FALSE(Url_IsSameHost(longHost.c_str(), longHost.c_str()));
    EXPECT_FALSE(Url_IsSameHostPort(longHost.c_str(), longHost.c_str()));
    // One character less fits together with its terminator, which pins the limit from both sides.
    std::string fits = "http://" + std::string(URL_HOST_SIZE - 1, 'a') + "/";
    EXPECT_TRUE(Url_IsSameHost(fits.c_str(), fits.c_str()));
}

// Edits the URL in place and gets no size, so the caller's area must hold URL_COMPLETE_SIZE bytes;
// Url_AddPort makes the text longer.
typedef int (*EditFunction)(char *url);
struct EditCase {
    const char *name;
    EditFunction edit;
    const char *in;
    const char *out;
};

// Supplies the size that Url_RemoveDotSegments takes, so that it fits EditFunction and can stand
// in the table with the others.
int DotSegments(char *url) {
    return Url_RemoveDotSegments(url, URL_COMPLETE_SIZE);
}

// Removing the fragment cuts at the last "#", not the first. ".." at the root has nothing to
// remove and just disappears. Dots in the query or the fragment stay as they are. A URL without a
// scheme gets port 80, placed before the query, and a port already there is kept.
const EditCase kEdits[] = {
    {"file", Url_RemoveFileName, "http://h/d/f?q=1#x", "http://h/d/?q=1#x"},
    {"file", Url_RemoveFileName, "http://h", "http://h"},
    {"query", Url_RemoveQuery, "http://h/p?q=1#x", "http://h/p#x"},
    {"fragment", Url_RemoveFragment, "http://h/p#a#b", "http://h/p#a"},
    {"dots", DotSegments, "/a/b/../c", "/a/c"},
    {"dots", DotSegments, "/a/./b", "/a/b"},
    {"dots", DotSegments, "/../x", "/x"},
    {"dots", DotSegments, "/a;p=1/b?q", "/a?q"},
    {"dots", DotSegments, "http://h/a/b/..", "http://h/a/b/.."},
    {"dots", DotSegments, "http://h/a/../b/./c?x=/../y#/./z", "http://h/b/c?x=/../y#/./z"},
    // The examples of RFC 3986 section 5.2.4 without ";".
    {"dots", DotSegments, "/a/b/c/./../../g", "/a/g"},
    {"dots", DotSegments, "mid/content=5/../6", "mid/6"},
    {"port", Url_AddPort, "http://h/x", "http://h:80/x"},
    {"port", Url_AddPort, "https://h", "https://h:443"},
    {"port", Url_AddPort, "http://h:81/x", "http://h:81/x"},
    {"port", Url_AddPort, "h?x=:5", "h:80?x=:5"},
};

TEST_F(Url, EditsInPlace) {
    for (const EditCase &c : kEdits) {
        SCOPED_TRACE(std::string(c.name) + " " + c.in);
        char buffer[URL_COMPLETE_SIZE];
        strcpy(buffer, c.in);
        EXPECT_TRUE(c.edit(buffer));
        EXPECT_STREQ(c.out, buffer);
    }
}

TEST_F(Url, AddPortRefusesGrowthPastArea) {
    char buffer[URL_COMPLETE_SIZE];
    std::string url = "http://h/" + std::string(URL_COMPLETE_SIZE - 12, 'x');  // 2045 chars
    strcpy(buffer, url.c_str());
    EXPECT_FALSE(Url_AddPort(buffer));
    // A refused edit leaves the URL as it was, not half changed.
    EXPECT_EQ(url, buffer);
    url.pop_back();  // ":80" now fits with its terminator
    strcpy(buffer, url.c_str());
    EXPECT_TRUE(Url_AddPort(buffer));
}

struct BuildCase {
    const char *a;
    const char *b;  // NULL: Url_Complete(a)
    // When this is 0 the output is not compared, so the table says nothing about what a refused
    // call leaves there.
    int ok;
    const char *out;
};

// Completing trims blanks and line ends, encodes spaces and picks https for port 443, otherwise
// http. Combining keeps the query of the base and merges the new one into it, so "?a=1" and "?b=2"
// give "?a=1&b=2"; the base fragment stays unless the new part brings its own. An absolute second
// URL replaces everything. Backslashes become slashes in the path but not in the query.
const BuildCase kBuilds[] = {
    {"h/a b", NULL, 1, "http://h/a%20b"},
    {"h:443", NULL, 1, "https://h:443"},
    {"h:8080/x", NULL, 1, "http://h:8080/x"},
    {"javascript:x", NULL, 0, ""},
    {"MAILTO:a@b", NULL, 0, ""},
    {"", NULL, 0, ""},
    {" \r\n", NULL, 0, ""},
    {"  http://h/x \r\n", NULL, 1, "http://h/x"},
    {"http://h\\a\\..\\b?c\\d", NULL, 1, "http://h/b?c\\d"},
    {"http://h/d/f?a=1", "g?b=2", 1, "http://h/d/g?a=1&b=2"},
    {"http://h/d/f?a=1", "/x", 1, "http://h/x?a=1"},
    {"http://h/d/f?a=1", "../y", 1, "http://h/y?a=1"},
    {"http://h/d/f?a=1", "https://o:9/z", 1, "https://o:9/z"},
    {"http://h/d/f", "ftp://o/a/../b c", 1, "ftp://o/b%20c"},
    {"http://h/d/f?a=1&b=2", "g?a=3", 1, "http://h/d/g?a=3&b=2"},
    {"http://h/d/f#bf", "g#rf", 1, "http://h/d/g#rf"},
    {"http://h/d/f?a=1#bf", "g", 1, "http://h/d/g?a=1#bf"},
    {"http://h", "g", 1, "http://h/g"},
    {"http://h/d/f", "a/../b", 1, "http://h/d/b"},
    {"http://h/d/f", "", 1, "http://h/d/f"},
};

TEST_F(Url, CompletesAndCombines) {
    for (const BuildCase &c : kBuilds) {
        SCOPED_TRACE(std::string(c.a) + " + " + (c.b ? c.b : "(complete)"));
        char out[URL_COMPLETE_SIZE] = "";
        int ok = c.b ? Url_Combine(c.a, c.b, out) : Url_Complete(c.a, out);
        EXPECT_EQ(c.ok, ok);
        if (c.ok) {
            EXPECT_STREQ(c.out, out);
        }
    }
}

struct QueryCase {
    const char *q1;
    const char *q2;
    const char *out;
};

// The second query wins, but the name and place of the first stay: "B=3" changes the value of "b".
// A later name without a value removes the earlier value, so "a=1" and "a" give "?a". Empty pairs
// are skipped, and blanks before a name or value are dropped while those after it stay.
const QueryCase kQueries[] = {
    {"?a=1&b=2", "B=3", "?a=1&b=3"},
    {"", "", ""},
    {"?&& a = 1", "c", "?a =1&c"},
    {"a&b=1", "", "?a&b=1"},
    {"x==%20y&x", "", "?x"},
    {"=v&a=1", "", ""},
    {"a=1", "a", "?a"},
};

TEST_F(Url, MergesQueries) {
    for (const QueryCase &c : kQueries) {
        SCOPED_TRACE(std::string(c.q1) + " | " + c.q2);
        char out[URL_COMPLETE_SIZE];
        EXPECT_TRUE(Url_MergeQuery(c.q1, c.q2, out, sizeof(out)));
        EXPECT_STREQ(c.out, out);
    }
    char small[8];
    EXPECT_FALSE(Url_MergeQuery("?a=1&b=2", "", small, sizeof(small)));  // needs 8 + 1
    // The cut result fills the area with seven characters and a terminator, so it can still be
    // read as text.
    EXPECT_EQ(7u, strlen(small));
    char exact[9];
    EXPECT_TRUE(Url_MergeQuery("?a=1&b=2", "", exact, sizeof(exact)));
}

TEST_F(Url, SetQueryParamKeepsPosition) {
    UrlQuery list;
    // The list has to be initialised before parsing adds to it, and Url_FreeQuery at the end
    // releases what it gathered.
    Url_InitQuery(&list);
    EXPECT_TRUE(Url_ParseQuery("?one=1&two=2&three=3", &list));
    EXPECT_TRUE(Url_SetQueryParam(&list, "TWO", "x"));
    EXPECT_TRUE(Url_SetQueryParam(&list, "four", NULL));
    // Stops the test here if the count is wrong, because the lines below follow the links without
    // checking them.
    ASSERT_EQ(4, list.Count);
    // Setting "TWO" found the entry regardless of case and changed its value in place; the name
    // keeps its first spelling.
    EXPECT_STREQ("two", list.First->Next->Name);
    EXPECT_STREQ("x", list.First->Next->Value);
    // The size counts the terminator: "x" takes two bytes.
    EXPECT_EQ(2, list.First->Next->ValueSize);
    EXPECT_EQ(NULL, list.Last->Value);
    // Walks back from "four" over "three" to "two", which checks the backward links against the
    // forward ones.
    EXPECT_EQ(list.First->Next, list.Last->Previous->Previous);
    Url_FreeQuery(&list);
    EXPECT_EQ(0, list.Count);
}

TEST_F(Url, AppendQueryKeepsFragmentOutside) {
    char url[URL_COMPLETE_SIZE] = "http://h/p?a=1#frag";
    // The new pairs go in before "#". "A=3" replaces the value of "a" where it stands, and "b=2"
    // is added behind it.
    EXPECT_TRUE(Url_AppendQuery(url, "b=2&A=3"));
    EXPECT_STREQ("http://h/p?a=3&b=2#frag", url);
    char big[URL_COMPLETE_SIZE];
    // 9 + 2034 characters make 2043; "?abcdef=1" would add nine more, past the 2047 that fit. The
    // refused call must leave the URL unchanged.
    std::string u = "http://h/" + std::string(URL_COMPLETE_SIZE - 14, 'x');
    strcpy(big, u.c_str());
    EXPECT_FALSE(Url_AppendQuery(big, "abcdef=1"));
    EXPECT_EQ(u, big);
}

TEST_F(Url, EncodeDecodeTable) {
    char out[URL_ENCODE_SIZE];
    EXPECT_TRUE(Url_Encode("a b&c", out));
    EXPECT_STREQ("a%20b%26c", out);
    // Slash, colon, backslash, "@" and "*" pass unchanged, whereas "~" is encoded.
    EXPECT_TRUE(Url_Encode("A-z_0.9/:\\@*~", out));
    EXPECT_STREQ("A-z_0.9/:\\@*%7E", out);
    char dec[URL_DECODE_SIZE];
    // "+" becomes a space and hex digits may be in either case. A "%" without two hex digits
    // behind it is copied as it stands and is no error.
    EXPECT_TRUE(Url_Decode("a%20b+c%2f%2F%zz%4", dec));
    EXPECT_STREQ("a b+c//%zz%4", dec);
    // A decoded NUL would end the text early: refused, the prefix terminated.
    EXPECT_FALSE(Url_Decode("ab%00cd", dec));
    EXPECT_STREQ("ab", dec);
    EXPECT_TRUE(Url_DecodeLength("%41%42", 5, dec));  // "%4" is cut by the length
    EXPECT_STREQ("A%4", dec);
}

TEST_F(Url, CodingRefusesOutputOneByteTooLong) {
    char enc[URL_ENCODE_SIZE];
    std::string fits(URL_ENCODE_SIZE - 1, 'a');
    EXPECT_TRUE(Url_Encode(fits.c_str(), enc));
    EXPECT_EQ(fits, enc);
    EXPECT_FALSE(Url_Encode((fits + "a").c_str(), enc));
    // The refused call still leaves the longest part that fits, with its terminator.
    EXPECT_EQ(fits, enc);
    std::string spaces(URL_ENCODE_SIZE / 3, ' ');  // 682 * 3 = 2046 fits
    EXPECT_TRUE(Url_Encode(spaces.c_str(), enc));
    EXPECT_FALSE(Url_Encode((spaces + " ").c_str(), enc));  // 2049 does not
    // An escape is written whole or not at all: 682 of them take 2046 bytes, and the one byte
    // still free is not filled with a lone "%".
    EXPECT_EQ(URL_ENCODE_SIZE - 2, (int)strlen(enc));

    char dec[URL_DECODE_SIZE];
    std::string d(URL_DECODE_SIZE - 1, 'b');
    EXPECT_TRUE(Url_Decode(d.c_str(), dec));
    EXPECT_FALSE(Url_Decode((d + "%41").c_str(), dec));
    EXPECT_EQ(d, dec);

    char path[URL_PATH_SIZE];
    // The path is the slash and URL_PATH_SIZE - 2 letters, which with the terminator fills the
    // area exactly.
    std::string p = "http://h/" + std::string(URL_PATH_SIZE - 2, 'p');
    EXPECT_TRUE(Url_GetPath(p.c_str(), path));
    EXPECT_FALSE(Url_GetPath((p + "p").c_str(), path));
    EXPECT_EQ(URL_PATH_SIZE - 1, (int)strlen(path));

    char host[4];
    EXPECT_TRUE(Url_GetHost("http://abc/", host, sizeof(host)));
    EXPECT_FALSE(Url_GetHost("http://abcd/", host, sizeof(host)));
    EXPECT_STREQ("abc", host);

    char norm[8];
    EXPECT_TRUE(Url_Normalize("abcdefg", norm, sizeof(norm)));
    EXPECT_FALSE(Url_Normalize("abcdefgh", norm, sizeof(norm)));
    // Seven characters would fit, but the space grows to "%20" and makes nine.
    EXPECT_FALSE(Url_Normalize("abcde f", norm, sizeof(norm)));
    // With a size of 0 there is no room even for the terminator, so the call has to refuse.
    EXPECT_FALSE(Url_Normalize("x", norm, 0));

    char complete[URL_COMPLETE_SIZE];
    std::string c = "http://h/" + std::string(URL_COMPLETE_SIZE - 10, 'c');
    EXPECT_TRUE(Url_Complete(c.c_str(), complete));
    EXPECT_FALSE(Url_Complete((c + "c").c_str(), complete));
}

// Splits a tab-separated fixture into rows of fields. A file that cannot be opened fails the check
// and gives no rows, which the callers' row counts report as well.
std::vector<std::vector<std::string>> ReadTable(const char *name) {
    std::string path = std::string(HOST_SOURCE_DIR) + "/tests/core/data/" + name;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t')) fields.push_back(field);
        // getline yields no last field when the line ends in a tab, so the empty one is added
        // here. Without it a row whose expected result is empty would come out a field short.
        if (line.size() && line.back() == '\t')
            fields.push_back("");
        rows.push_back(fields);
    }
    return rows;
}

// Takes two digits per byte; a single digit left at the end is ignored, and std::stoi throws if a
// pair does not start with a hex digit.
std::string FromHex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string ToHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned: a negative char shifted right would give an index before the
    // start of digits.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST_F(UrlFixtures, CombineEqualsUrljoin) {
    auto rows = ReadTable("url_join.tsv");
    // Guards against a shortened or missing table, with which the loop would pass without testing
    // enough.
    EXPECT_EQ(1000u, rows.size());
    for (const auto &r : rows) {
        // Must stop the test, since the fields are indexed right after it.
        ASSERT_EQ(3u, r.size());
        char out[URL_COMPLETE_SIZE];
        EXPECT_TRUE(Url_Combine(r[0].c_str(), r[1].c_str(), out)) << r[0] << " + " << r[1];
        EXPECT_EQ(r[2], out) << r[0] << " + " << r[1];
    }
}

TEST_F(UrlFixtures, EncodeEqualsQuote) {
    auto rows = ReadTable("url_quote.tsv");
    EXPECT_EQ(500u, rows.size());
    for (const auto &r : rows) {
        ASSERT_EQ(2u, r.size());
        // Inputs are stored as hex so that tabs, line ends and bytes outside ASCII cannot break up
        // the table.
        std::string in = FromHex(r[0]);
        char out[URL_ENCODE_SIZE];
        EXPECT_TRUE(Url_Encode(in.c_str(), out));
        EXPECT_EQ(r[1], out) << r[0];
    }
}

TEST_F(UrlFixtures, DecodeEqualsUnquoteToBytes) {
    auto rows = ReadTable("url_unquote.tsv");
    EXPECT_EQ(500u, rows.size());
    for (const auto &r : rows) {
        ASSERT_EQ(2u, r.size());
        std::string in = FromHex(r[0]);
        char out[URL_DECODE_SIZE];
        int ok = Url_Decode(in.c_str(), out);
        if (r[1] == "FAIL") {
            EXPECT_FALSE(ok) << r[0];
        } else {
            EXPECT_TRUE(ok) << r[0];
            // Decoded bytes are compared as lower-case hex, which keeps unprintable ones readable
            // in a failure message.
            EXPECT_EQ(r[1], ToHex(out)) << r[0];
        }
    }
}

}  // namespace
