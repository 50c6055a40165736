// Command line: the documented edge cases, the token scanner, the argument
// vector, joining argv and reading every argument back (10k random argv).
#include "core/cmdline.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Returns the token with its outer quotes removed. An index past the end gives an empty string, so
// an empty result alone does not tell whether the token exists.
std::string Token(const char *line, int32_t index) {
    char out[CMDLINE_MAXLENGTH];
    CmdLine_GetToken(line, index, out, sizeof(out));
    return out;
}

// The text is empty both for "--name=" and for a missing option; only found tells the two apart.
std::string Value(const char *line, const char *name, int *found = NULL) {
    char out[CMDLINE_MAXLENGTH];
    int result = CmdLine_GetOptionValue(line, name, out, sizeof(out));
    if (found)
        *found = result;
    return out;
}

TEST(CmdLine, DocumentedEdgeCases) {
    const char *line = "host.exe --debugfileid=elevated --wfendpoint=\"http://a b/\" --wfworker";
    EXPECT_EQ(1, CmdLine_HasOption(line, "wfworker"));
    // HasOption reports bare options only. One that carries a value, even an empty one, counts as
    // absent here and is read through its value.
    EXPECT_EQ(0, CmdLine_HasOption(line, "debugfileid"));
    EXPECT_EQ(0, CmdLine_HasOption(line, "wfendpoint"));
    EXPECT_EQ("http://a b/", Value(line, "wfendpoint"));
    EXPECT_EQ("elevated", Value(line, "DebugFileId"));

    // Inside a quoted value, two quotes in a row stand for one.
    EXPECT_EQ("say \"hi\" now", Value("x --title=\"say \"\"hi\"\" now\" --y", "title"));
    EXPECT_EQ(1, CmdLine_HasOption("x --DEBUG", "debug"));
    EXPECT_EQ(1, CmdLine_HasOption("x --debug", "DeBuG"));

    int found = 0;
    EXPECT_EQ(0, CmdLine_HasOption("x --debug=", "debug"));
    EXPECT_EQ("", Value("x --debug=", "debug", &found));
    EXPECT_EQ(1, found);
    // The name has to match in full, so "debugfile" does not count as "debug".
    EXPECT_EQ(0, CmdLine_HasOption("x --debugfile", "debug"));
    EXPECT_EQ(0, CmdLine_HasOption("x --debug=1", "debug"));
    EXPECT_EQ("", Value("x --debugfile=a", "debug", &found));
    EXPECT_EQ(0, found);

    const char *quotedProgram = "\"C:\\Program Files\\host.exe\" --a=1 b";
    int32_t count = 0;
    EXPECT_EQ(1, CmdLine_GetTokenCount(quotedProgram, &count));
    EXPECT_EQ(3, count);
    EXPECT_EQ("C:\\Program Files\\host.exe", Token(quotedProgram, 0));
    const char *arguments = NULL;
    EXPECT_EQ(1, CmdLine_GetArguments(quotedProgram, &arguments));
    // The result points into the line just behind the first token and the blanks after it.
    EXPECT_STREQ("--a=1 b", arguments);
    const char *quotedArgument = "host \"a b\" c";
    EXPECT_EQ(1, CmdLine_GetArguments(quotedArgument, &arguments));
    // The rest of the line is left as written, with its quotes, unlike a token.
    EXPECT_STREQ("\"a b\" c", arguments);
    // Blanks behind the program name are no arguments, so the call reports 0.
    EXPECT_EQ(0, CmdLine_GetArguments("host   ", &arguments));
}

// Text inside the quoted value of another option is outside text: it must
// never switch an option on.
TEST(CmdLine, OptionInsideAValueIsNotPresent) {
    const char *line = "host --title=\"x --disablesecurity\" --message=\"--debug\"";
    EXPECT_EQ(0, CmdLine_HasOption(line, "disablesecurity"));
    EXPECT_EQ(0, CmdLine_HasOption(line, "debug"));
    EXPECT_EQ("x --disablesecurity", Value(line, "title"));
    const char *argv[] = {"host", "--title=x --disablesecurity", "--debug"};
    char joined[CMDLINE_MAXLENGTH];
    // The join writes host --title="x --disablesecurity" --debug. The quotes it adds keep the
    // blank inside the title, and so keep the second option from becoming a token of its own.
    ASSERT_EQ(1, CmdLine_JoinArguments(3, argv, joined, sizeof(joined)));
    EXPECT_EQ(0, CmdLine_HasOption(joined, "disablesecurity"));
    EXPECT_EQ(1, CmdLine_HasOption(joined, "debug"));
    // A quoted bare option still counts: it is the argument itself.
    EXPECT_EQ(1, CmdLine_HasOption("host \"--debug\"", "debug"));
}

TEST(CmdLine, Tokens) {
    const struct {
        const char *line;
        int32_t count;
        std::vector<std::string> tokens;
    } cases[] = {
        {"", 0, {}},
        {"   ", 0, {}},
        {"a b  ", 2, {"a", "b"}},  // trailing blanks make no token
        {"\ta\r\nb", 2, {"a", "b"}},
        {"\"a b\"c d", 3, {"a b", "c", "d"}},  // a closing quote ends a token
        {"--a=\"x y\"z", 2, {"--a=x y", "z"}},
        {"--a=\"\"x\"\" y", 2, {"--a=", "y"}},  // a value opening with "" ends at x
        {"\"\" x", 2, {"", "x"}},
        {"a\"b c", 2, {"a\"b", "c"}},  // a plain token keeps its inner quote
        {"\"unterminated x", 1, {"unterminated x"}},
        {"--v=\"open value", 1, {"--v=open value"}},
        {"a=b=\"c d\"", 1, {"a=b=\"c d\""}},
        {"--e= next", 2, {"--e=", "next"}},
    };
    for (const auto &c : cases) {
        int32_t count = -1;
        // The call returns 1 only if there is at least one token, but it writes the count in both
        // cases: the -1 must turn into 0 for an empty line.
        EXPECT_EQ(c.count != 0, CmdLine_GetTokenCount(c.line, &count)) << c.line;
        EXPECT_EQ(c.count, count) << c.line;
        for (int32_t i = 0; i < c.count; i++)
            EXPECT_EQ(c.tokens[(size_t)i], Token(c.line, i)) << c.line;
        // The count doubles as the first index past the end, where the token is empty and the
        // search below fails.
        EXPECT_EQ("", Token(c.line, c.count)) << c.line;
        const char *start = NULL, *end = NULL;
        EXPECT_EQ(0, CmdLine_FindToken(c.line, c.count, NULL, &start, &end)) << c.line;
    }
    const char *line = "one \"two x\" three";
    const char *start, *end;
    int32_t count = 0;
    ASSERT_EQ(1, CmdLine_FindToken(line, 1, &count, &start, &end));
    // The count covers the whole line, not just the tokens up to the index asked for.
    EXPECT_EQ(3, count);
    // The two pointers enclose the text between the quotes, without the quotes.
    EXPECT_EQ("two x", std::string(start, end));
    char small[4];
    CmdLine_GetToken(line, 1, small, sizeof(small));
    // The size includes the terminator, so four bytes hold the first three characters.
    EXPECT_STREQ("two", small);
    char out[16];
    // The opening quote is dropped, the doubled quote becomes one, and the next single quote ends
    // the value. This gives a"b, and " rest" is ignored.
    const char *value = "\"a\"\"b\" rest";
    CmdLine_UnquoteValue(value, value + strlen(value), out, sizeof(out));
    EXPECT_STREQ("a\"b", out);
    // With three bytes there is room for two characters, so the text ends after the unescaped
    // quote.
    CmdLine_UnquoteValue(value, value + strlen(value), out, 3);
    EXPECT_STREQ("a\"", out);
}

TEST(CmdLine, ArgumentVector) {
    const struct {
        const char *line;
        std::vector<std::string> arguments;
    } cases[] = {
        {"--a=\"b c\"d", {"--a=b c", "d"}},
        {"host  x\ty\n", {"host", "x", "y"}},
        {"a \"\" b", {"a", "", "b"}},
        {"a\\\"b c", {"a\\\"b", "c"}},  // a backslash makes the quote literal and stays
        {"\"x y\"", {"x y"}},
        {"", {}},
    };
    for (const auto &c : cases) {
        // Each line needs its own pair of init and deinit, since a second init without a deinit is
        // fatal.
        CmdLine_InitUtf8(c.line);
        ASSERT_NE(nullptr, GlobalArgV);
        ASSERT_EQ((int32_t)c.arguments.size(), GlobalArgV->Count) << c.line;
        for (size_t i = 0; i < c.arguments.size(); i++)
            EXPECT_EQ(c.arguments[i], GlobalArgV->Values[i]) << c.line;
        char kept[CMDLINE_MAXLENGTH];
        CmdLine_Get(kept, sizeof(kept));
        // The text kept is the original line, although the vector holds the arguments without
        // quotes.
        EXPECT_STREQ(c.line, kept);
        CmdLine_Deinit();
        EXPECT_EQ(nullptr, GlobalArgV);
    }
}

TEST(CmdLine, KeepsAtMost4095Bytes) {
    // The line has 5 + 5000 = 5005 bytes, so the last 910 are cut.
    std::string line = "host " + std::string(5000, 'x');
    CmdLine_InitUtf8(line.c_str());
    char kept[8192];
    CmdLine_Get(kept, sizeof(kept));
    EXPECT_EQ(4095u, strlen(kept));
    char small[8];
    CmdLine_Get(small, sizeof(small));
    EXPECT_STREQ("host xx", small);
    CmdLine_Deinit();

    // UTF-16 input is kept as UTF-8. The unit 0xE9 becomes two bytes, and the pair 0xD83D 0xDE00
    // is one character, U+1F600, which becomes four.
    const uint16_t wide[] = {'h', 0xE9, ' ', '-', '-', 'a', '=', 0xD83D, 0xDE00, 0};
    CmdLine_Init(wide);
    CmdLine_Get(kept, sizeof(kept));
    EXPECT_STREQ("h\xC3\xA9 --a=\xF0\x9F\x98\x80", kept);
    EXPECT_EQ("\xF0\x9F\x98\x80", Value(kept, "a"));
    CmdLine_Deinit();
}

TEST(CmdLineDeathTest, LifecycleChecks) {
    // The statement runs in a child process, so the command line initialized there does not exist
    // in this one. The next check relies on that, as it needs GlobalArgV to be null.
    EXPECT_EXIT(
        {
            CmdLine_InitUtf8("a");
            CmdLine_InitUtf8("b");
        },
        testing::ExitedWithCode(1),
        "Assertion failed \\(GlobalArgV == NULL\\)\nCommand line already initialized");
    EXPECT_EXIT(CmdLine_Deinit(), testing::ExitedWithCode(1),
                "Assertion failed \\(GlobalArgV != NULL\\)\nCommand line not initialized");
    EXPECT_EXIT(CmdLine_HasOption(NULL, "x"), testing::ExitedWithCode(1), "Pointer is NULL");
}

// The join's own rule, restated: "--name=value" with a name free of blanks
// and quotes has only its value written; a written text that starts with a
// quote cannot hold a blank or end in "=".
bool Representable(const std::string &argument) {
    std::string text = argument;
    if (argument.compare(0, 2, "--") == 0) {
        size_t equals = argument.find('=', 2);
        // Finds the first character that may not stand in a name. If it comes before the equals
        // sign, the argument is judged as a whole and not by its value.
        size_t bad = argument.find_first_of(std::string(" \t\"\x01", 4), 2);
        if (equals != std::string::npos && (bad == std::string::npos || bad > equals))
            text = argument.substr(equals + 1);
    }
    if (text.empty() || text[0] != '"')
        return true;
    // The type must be unsigned: where char is signed, the bytes of a UTF-8 letter would be
    // negative and pass for blanks.
    for (unsigned char c : text)
        if (c <= 0x20)
            return false;
    return text.back() != '=';
}

TEST(CmdLine, RandomArgvRoundTrips) {
    // The fixed seed gives the same arguments in every run, so a failure can be repeated.
    std::mt19937 random(4242);
    // Rich in blanks, quotes, equals signs and control characters, the cases in which quoting
    // decides the result. One piece is a two-byte letter.
    const char *alphabet[] = {"a", "b", " ", "\"", "=", "-", "\t", "\\", "\xC3\xA9", "x", "\x01"};
    const char *names[] = {"debug", "title", "skin", "verbose", "wfendpoint"};
    int exact = 0;
    for (int n = 0; n < 10000; n++) {
        std::vector<std::string> argv;
        int argc = 1 + (int)(random() % 6);
        for (int i = 0; i < argc; i++) {
            std::string text;
            int length = (int)(random() % 8);
            for (int k = 0; k < length; k++) text += alphabet[random() % 11];
            // A quarter of the arguments are options with a value, a quarter are bare options and
            // half are raw text.
            switch (random() % 4) {
                case 0:
                    argv.push_back("--" + std::string(names[random() % 5]) + "=" + text);
                    break;
                case 1:
                    argv.push_back("--" + std::string(names[random() % 5]));
                    break;
                default:
                    argv.push_back(text);
                    break;
            }
        }
        std::vector<const char *> pointers;
        bool representable = true;
        for (const std::string &a : argv) {
            // The pointers stay valid because argv is not changed any more after this loop.
            pointers.push_back(a.c_str());
            representable = representable && Representable(a);
        }
        char line[CMDLINE_MAXLENGTH];
        int result = CmdLine_JoinArguments(argc, pointers.data(), line, sizeof(line));
        // Checked in both directions: the join must succeed for all that can be written, and must
        // refuse the whole line as soon as one argument cannot.
        ASSERT_EQ(representable, result == 1) << line;
        if (!result)
            continue;
        exact++;
        int32_t count = 0;
        CmdLine_GetTokenCount(line, &count);
        ASSERT_EQ(argc, count) << line;
        for (int i = 0; i < argc; i++) ASSERT_EQ(argv[(size_t)i], Token(line, i)) << line;
        // Works out from argv what the two lookups should find, then compares. An option is
        // present if some argument equals it exactly.
        for (const char *name : names) {
            std::string bare = std::string("--") + name, prefix = bare + "=";
            bool present = false, hasValue = false;
            std::string value;
            for (const std::string &a : argv) {
                present = present || a == bare;
                // The first value wins: with --skin=a --skin=b the lookup has to return a.
                if (!hasValue && a.compare(0, prefix.size(), prefix) == 0) {
                    hasValue = true;
                    value = a.substr(prefix.size());
                }
            }
            ASSERT_EQ(present, CmdLine_HasOption(line, name) == 1) << line << " " << name;
            int found = 0;
            std::string got = Value(line, name, &found);
            ASSERT_EQ(hasValue, found == 1) << line << " " << name;
            ASSERT_EQ(value, got) << line << " " << name;
        }
    }
    // Refused lines skip the checks above, so this makes sure that enough of the 10000 lines went
    // through them.
    EXPECT_GT(exact, 7000);
}

TEST(CmdLine, JoinStopsAtTheCapacity) {
    const char *argv[] = {"host", "--title=a b", "x"};
    char line[12];
    EXPECT_EQ(0, CmdLine_JoinArguments(3, argv, line, sizeof(line)));
    // On overflow the join returns 0 but still leaves a terminated text that fills the buffer,
    // here 11 characters and the terminator.
    EXPECT_EQ(11u, strlen(line));
    char enough[32];
    EXPECT_EQ(1, CmdLine_JoinArguments(3, argv, enough, sizeof(enough)));
    // Only the value is put in quotes, behind the equals sign, so the option name stays readable
    // to the lookups.
    EXPECT_STREQ("host --title=\"a b\" x", enough);
}

}  // namespace
