// Saves of XML, property-list and INI documents replace the file whole or
// not at all: killed writers, a file-size limit, kept modes and links.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "docs/ini.h"
#include "docs/json.h"
#include "docs/plist.h"
#include "docs/xml.h"
#include "support/core_fixture.h"
#include "support/docs_support.h"

class DocSaveTest : public CoreTest {
   protected:
    std::string Dir;
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("save");
    }
};

// A document of one element holding `size` bytes of text made of `fill`.
static Dictionary *DocSave_Big(char fill, size_t size) {
    Dictionary *root = nullptr;
    Dictionary_Create(&root);
    Dictionary *doc = nullptr;
    Dictionary_AddDictionary(root, "doc", &doc, nullptr);
    Dictionary_AddString(doc, "-fill", std::string(1, fill).c_str(), nullptr);
    std::string text(size, fill);
    for (size_t i = 80; i < size; i += 81)
        text[i] = '&';  // escaped on the way out: the writer does real work
    Dictionary_AddString(doc, "#text", text.c_str(), nullptr);
    return root;
}

static int DocSave_Xml(Dictionary *root, const std::string &path) {
    XML *xml = nullptr;
    Xml_Create(&xml);
    Xml_SetDictionary(xml, root);
    int result = Xml_SaveFile(xml, path.c_str());
    Xml_Delete(&xml);
    return result;
}

static std::string DocSave_Read(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return text;
    struct stat info;
    fstat(fileno(f), &info);
    text.resize((size_t)info.st_size);
    text.resize(fread(text.data(), 1, text.size(), f));
    fclose(f);
    return text;
}

TEST_F(DocSaveTest, KilledWriterLeavesTheOldOrTheNewFile) {
    const size_t size = 20u << 20;
    Dictionary *a = DocSave_Big('a', size), *b = DocSave_Big('b', size);
    std::string target = Dir + "/doc.xml";
    ASSERT_EQ(1, DocSave_Xml(b, Dir + "/b.xml"));
    ASSERT_EQ(1, DocSave_Xml(a, target));
    std::string textA = CoreTest_ReadFile(target), textB = CoreTest_ReadFile(Dir + "/b.xml");
    ASSERT_GT(textA.size(), size);
    std::mt19937 random(12345);
    int sawA = 0, sawB = 0;
    for (int kill = 0; kill < 50; kill++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; i++) DocSave_Xml(i % 2 ? a : b, target);
        }
        // Anywhere from before the first write to well inside a later save.
        usleep(1000 * (random() % 150));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        std::string now = DocSave_Read(target);
        bool isA = now == textA, isB = now == textB;
        ASSERT_TRUE(isA || isB) << "kill " << kill << ": " << now.size() << " bytes";
        sawA += isA;
        sawB += isB;
    }
    // The target still reads as a whole document.
    Dictionary *check = nullptr;
    Dictionary_Create(&check);
    XML *xml = nullptr;
    Xml_Create(&xml);
    Xml_SetDictionary(xml, check);
    EXPECT_EQ(1, Xml_LoadFile(xml, target.c_str()));
    Xml_Delete(&xml);
    Dictionary_Delete(&check);
    EXPECT_GT(sawA + sawB, 0);
    Dictionary_Delete(&a);
    Dictionary_Delete(&b);
}

// The three savers behind one signature.
typedef int (*DocSaver)(Dictionary *root, const std::string &path);

static int DocSave_Plist(Dictionary *root, const std::string &path) {
    Plist *plist = nullptr;
    Plist_Create(&plist);
    Plist_SetDictionary(plist, root);
    int result = Plist_SaveFile(plist, path.c_str());
    Plist_Delete(&plist);
    return result;
}

static int DocSave_Ini(Dictionary *root, const std::string &path) {
    Ini *ini = nullptr;
    Ini_Create(&ini);
    Ini_SetDictionary(ini, root);
    int result = Ini_SaveFile(ini, path.c_str());
    Ini_SetDictionary(ini, nullptr);  // the test's tree stays
    Ini_Delete(&ini);
    return result;
}

TEST_F(DocSaveTest, SizeLimitModesAndLinks) {
    struct Row {
        const char *name;
        DocSaver save;
    } rows[] = {{"xml", DocSave_Xml}, {"plist", DocSave_Plist}, {"ini", DocSave_Ini}};
    Dictionary *big = DocSave_Big('x', 1u << 20);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string folder = Dir + "/" + row.name;
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        std::string path = folder + "/doc";
        const std::string original = "original bytes\n";
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(original.data(), 1, original.size(), f);
        fclose(f);
        // A file-size limit far below the document: 0, the original stays.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {65536, 65536};
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(row.save(big, path) == 0 ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(original, CoreTest_ReadFile(path));
        EXPECT_EQ(1u, DocsTest_ListDir(folder).size());
        // The file's mode is kept.
        ASSERT_EQ(0, chmod(path.c_str(), 0600));
        Dictionary *small = nullptr;
        Dictionary_Create(&small);
        Dictionary *s = nullptr;
        Dictionary_AddDictionary(small, "s", &s, nullptr);
        Dictionary_AddString(s, "k", "v", nullptr);
        ASSERT_EQ(1, row.save(small, path));
        struct stat info;
        ASSERT_EQ(0, stat(path.c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 07777);
        std::string first = CoreTest_ReadFile(path);
        EXPECT_NE(original, first);
        // Through a symbolic link: the target changes, the link stays.
        std::string link = folder + "/link";
        ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
        Dictionary_AddString(s, "k2", "v2", nullptr);
        ASSERT_EQ(1, row.save(small, link));
        ASSERT_EQ(0, lstat(link.c_str(), &info));
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        EXPECT_NE(first, CoreTest_ReadFile(path));
        EXPECT_EQ(CoreTest_ReadFile(path), CoreTest_ReadFile(link));
        EXPECT_EQ(2u, DocsTest_ListDir(folder).size());
        Dictionary_Delete(&small);
    }
    Dictionary_Delete(&big);
}

// The log on the console, where the test can read it.
class DocLogTest : public CoreTest {
   protected:
    DocLogTest() : CoreTest(DEBUG_CONSOLE) {}
};

// A missing document is said once, by the loader, in its own words; the
// file layer below it stays quiet about a missing file.
TEST_F(DocLogTest, MissingDocumentLogsOneLine) {
    std::string dir = CoreTest_TempDir("missing");
    Dictionary *root = nullptr;
    Dictionary_Create(&root);
    const struct {
        const char *Name;
        int Lines;                                      // lines naming the path
    } cases[] = {{"json", 1}, {"xml", 1}, {"ini", 0}};  // the INI line is a verbose trace
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string path = dir + "/missing." + c.Name;
        testing::internal::CaptureStderr();
        int32_t loaded = -1;
        if (std::string(c.Name) == "json") {
            JSON *json = nullptr;
            Json_Create(&json);
            Json_SetDictionary(json, root);
            loaded = Json_LoadFile(json, path.c_str());
            Json_Delete(&json);
        } else if (std::string(c.Name) == "xml") {
            XML *xml = nullptr;
            Xml_Create(&xml);
            Xml_SetDictionary(xml, root);
            loaded = Xml_LoadFile(xml, path.c_str());
            Xml_Delete(&xml);
        } else {
            Ini *ini = nullptr;
            Ini_Create(&ini);
            Ini_SetDictionary(ini, root);
            loaded = Ini_LoadFile(ini, path.c_str());
            Ini_Delete(&ini);
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, loaded);
        int lines = 0;
        for (size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1))
            lines++;
        EXPECT_EQ(c.Lines, lines) << log;
        EXPECT_EQ(std::string::npos, log.find("Unable to open (")) << log;  // File's own line
    }
    Dictionary_Delete(&root);
}
