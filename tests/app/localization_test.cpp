// Localization over a folder skin's string tables: the user's locale from
// the environment, the fallback order, tables loaded once (a failed one
// never again), entities decoded into the caller's whole capacity, the
// overrides page script sets, and the message-box hook.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/localization.h"
#include "app/skinfile.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/dialog.h"
#include "support/services.h"
#include "support/testfiles.h"

namespace {

struct Box {
    std::string text, caption;
};
std::vector<Box> Boxes;

int RecordBox(const PlatformDialogRequest *request, int32_t *button, char *path, int32_t capacity) {
    (void)path;
    (void)capacity;
    Boxes.push_back({request->Text != NULL ? request->Text : "",
                     request->Caption != NULL ? request->Caption : ""});
    *button = 1;
    return 1;
}

struct LocalizationTest : ::testing::Test {
    std::string dir, skin, logPath;
    std::string savedLang;
    bool hadLang = false;

    void SetUp() override {
        const char *lang = getenv("LANG");
        hadLang = lang != nullptr;
        savedLang = lang != nullptr ? lang : "";
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "de_AT.UTF-8", 1);
        dir = CoreTest_TempDir("loc");
        skin = dir + "/skin";
        mkdir(skin.c_str(), 0700);
        mkdir((skin + "/locale").c_str(), 0700);
        logPath = dir + "/host.developer.log";
        ASSERT_EQ(1, Support_StartServices(0, nullptr));
        Debug_SetFlags(logPath.c_str(), DEBUG_FILE);
        SkinFile_Init();
        ASSERT_EQ(1, SkinFile_SetSkin(skin.c_str()));
        ASSERT_EQ(1, Localization_Init());
        Localization_SetSkinLoader();
        Boxes.clear();
    }

    void Table(const std::string &locale, const std::string &json) {
        CoreTest_WriteFile(skin + "/locale/" + locale + ".json", json);
    }

    // The translation, or the key unchanged (*found 0).
    std::string Lookup(const std::string &key, int *found = nullptr, int32_t capacity = 8192) {
        std::vector<char> text((size_t)capacity);
        String_Copy(text.data(), key.c_str(), capacity);
        int result = Localize(text.data(), capacity);
        if (found != nullptr)
            *found = result;
        return text.data();
    }

    std::string Log() { return CoreTest_ReadFile(logPath); }

    void TearDown() override {
        Platform_SetDialogScript(NULL);
        Platform_SetMessageBoxCallback(NULL);
        Localization_Deinit();
        SkinFile_Deinit();
        Debug_SetFlags(NULL, 0);
        Support_StopServices();
        if (hadLang)
            setenv("LANG", savedLang.c_str(), 1);
        else
            unsetenv("LANG");
    }
};

TEST_F(LocalizationTest, UserLocaleFromTheEnvironmentThenTheFallbacks) {
    char text[16];
    ASSERT_EQ(1, Localization_GetLanguage(text, sizeof(text)));
    EXPECT_STREQ("de", text);
    ASSERT_EQ(1, Localization_GetCountry(text, sizeof(text)));
    EXPECT_STREQ("AT", text);

    Table("de", R"({"Greeting": "Hallo", "Both": "Beide"})");
    Table("en", R"({"Greeting": "Hello", "Both": "Both", "Only": "English only"})");
    struct Case {
        const char *key;
        int found;
        const char *text;
    };
    const Case cases[] = {
        {"Greeting", 1, "Hallo"},
        {"Both", 1, "Beide"},
        {"Only", 1, "English only"},  // missing in German: from "en"
        {"Missing", 0, "Missing"},    // in no table: unchanged and logged
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        int found = -1;
        EXPECT_EQ(c.text, Lookup(c.key, &found));
        EXPECT_EQ(c.found, found);
    }
    EXPECT_NE(std::string::npos, Log().find("Failed to localize (Missing)\n"));
    EXPECT_EQ(std::string::npos, Log().find("Failed to localize (Only)\n"));
}

TEST_F(LocalizationTest, LanguageAndCountryTableComesFirstAndAFailedTableIsNotReadAgain) {
    Table("de", R"({"Key": "de"})");
    EXPECT_EQ("de", Lookup("Key"));
    // "de-at" failed once (missing): written now, it stays unread.
    Table("de-at", R"({"Key": "de-at"})");
    EXPECT_EQ("de", Lookup("Key"));
    // A table that did load is not read again either.
    Table("de", R"({"Key": "changed"})");
    EXPECT_EQ("de", Lookup("Key"));
}

TEST_F(LocalizationTest, OverridesFromScript) {
    struct Case {
        const char *language, *country;  // set in this order; nullptr: not set
        const char *wantLanguage, *wantCountry;
    };
    const Case cases[] = {
        {"pt-br", nullptr, "br", "AT"},  // the part after the dash
        {nullptr, "pt-br", "pt", "br"},  // language before the dash, country after it
        {"fr", "ca", "fr", "ca"},
        {"abcdef", nullptr, "abc", "ca"},  // at most three characters
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + "/" +
                     (c.country ? c.country : "-"));
        if (c.language != nullptr) {
            EXPECT_EQ(1, Localization_SetLanguage(c.language));
        }
        if (c.country != nullptr) {
            EXPECT_EQ(1, Localization_SetCountry(c.country));
        }
        char text[16];
        Localization_GetLanguage(text, sizeof(text));
        EXPECT_STREQ(c.wantLanguage, text);
        Localization_GetCountry(text, sizeof(text));
        EXPECT_STREQ(c.wantCountry, text);
    }
    // The override picks the table.
    Table("fr", R"({"Key": "Bonjour"})");
    Localization_SetLanguage("fr");
    EXPECT_EQ("Bonjour", Lookup("Key"));
}

TEST_F(LocalizationTest, EntitiesAreDecodedIntoTheWholeCapacity) {
    // A translation of more than 3 KB with entities all along it.
    std::string value, expected;
    for (int i = 0; i < 700; i++) {
        value += "a&amp;b&#233;";  // "a&b" and U+00E9
        expected += "a&b\xc3\xa9";
    }
    value += "&lt;end&gt; &#x263A; &nosuch; &#0; &";
    expected += "<end> \xe2\x98\xba &nosuch; &#0; &";
    ASSERT_GT(expected.size(), 3000u);
    Table("de", "{\"Long\": \"" + value + "\", \"Lines\": \"one\\ntwo\"}");
    int found = 0;
    EXPECT_EQ(expected, Lookup("Long", &found));
    EXPECT_EQ(1, found);
    EXPECT_EQ("one\ntwo", Lookup("Lines"));
    // A small capacity cuts before a character that does not fit whole.
    std::string cut = Lookup("Long", &found, 5);
    EXPECT_EQ("a&b", cut);
}

TEST_F(LocalizationTest, MessageBoxHookShowsTheTranslations) {
    Table("de", R"({"Host": "Gastgeber", "Host_SingleInstance": "L&auml;uft schon"})");
    Platform_SetDialogScript(RecordBox);
    Platform_SetMessageBoxCallback(Localization_MessageBox);
    Platform_MessageBox(NULL, "Host_SingleInstance", "Host", 0, 1);
    Platform_MessageBox(NULL, "Unknown_Key", "Host", 0, 1);
    Platform_MessageBox(NULL, "Host_SingleInstance", "Host", 0, 0);  // without the hook
    ASSERT_EQ(3u, Boxes.size());
    EXPECT_EQ("L\xc3\xa4uft schon", Boxes[0].text);
    EXPECT_EQ("Gastgeber", Boxes[0].caption);
    EXPECT_EQ("Unknown_Key", Boxes[1].text);
    EXPECT_EQ("Host_SingleInstance", Boxes[2].text);
    EXPECT_EQ("Host", Boxes[2].caption);
}

}  // namespace
