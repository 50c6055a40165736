// Skin files against Info-ZIP's zip and unzip: folder, zip and appended
// skins (stored, deflated, encrypted, empty and 1 MiB entries) read back
// byte for byte as `unzip -p` gives them, the extractor's steps and
// notifications, file mode's memory, the certs rule, the script class and
// the task type.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/skinfile.h"
#include "core/dictionary.h"
#include "runtime/config.h"
#include "runtime/interop.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"
#include "security/certstore.h"
#include "security/x509.h"
#include "support/core_fixture.h"
#include "support/interop_invoke.h"
#include "support/taskrun.h"
#include "support/testfiles.h"
#include "archive/unzipper.h"
#include "workflow/workflow.h"

namespace {

// Has to stay equal to the text behind -P in the zip options of the first test, where it is
// written out. SetUp gives the same value to the unzipper.
const char kPassword[] = "skin-test-password";

// The "set -e" in front stops a list of commands at the first failure, so the exit status speaks
// for the whole list. A shell that did not exit normally gives -1. Callers put paths in single
// quotes, so a path must not contain one.
int Shell(const std::string &command) {
    int status = system(("set -e; " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Sha256(const std::string &data) {
    // Our own bytes through sha256sum, the same tool the peer's go through.
    const std::string path = CoreTest_TempDir("skinsha") + "/bytes";
    CoreTest_WriteFile(path, data);
    // sha256sum prints the digest and then a name. Only the digest is kept, as in the commands on
    // the other side of the comparison.
    return CoreTest_RunCommand("sha256sum < '" + path + "' | cut -d' ' -f1");
}

// Serves as the observers' context, so it has to outlive them. Extract removes its observers
// before it returns, which lets callers keep this on the stack. LastInfo stays empty when no
// "Complete" arrived.
struct Notices {
    int Starts = 0;
    int Completes = 0;
    std::string LastInfo;
};

int OnNotice(void *context, const char *, const char *name, const char *, Dictionary *info) {
    Notices *notices = (Notices *)context;
    if (strcmp(name, "Start") == 0)
        notices->Starts++;
    if (strcmp(name, "Complete") == 0) {
        notices->Completes++;
        // Starts at -1, which neither boolean gives, so a notification without "successful" shows
        // up as "?" and is not taken for a failure.
        int32_t flag = -1;
        Dictionary_GetBoolean(info, "successful", &flag);
        notices->LastInfo = flag == 1 ? "true" : flag == 0 ? "false" : "?";
    }
    return 1;
}

class SkinFileTest : public CoreTest {
   protected:
    SkinFileTest() : CoreTest(0, "unzipper") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("skinfile");
        ASSERT_EQ(1, Config_Create(&Options));
        ASSERT_EQ(1, Unzipper_LoadOptions(Options));
        // Set after the options went to the unzipper and still seen by it, as the encrypted skins
        // show. The unzipper thus works on this Config and not on a copy of its values.
        ASSERT_EQ(1, Config_SetOption(Options, "Unzipper.Password", "%s", kPassword));
        SkinFile_Init();
        MakeTree(Dir + "/skin");
    }
    void TearDown() override {
        SkinFile_Deinit();
        // The unzipper lets go of the options before they are deleted, since it reads them from
        // the Config itself.
        Unzipper_LoadOptions(NULL);
        Config_Delete(&Options);
        CoreTest_RemoveAll(Dir);
        CoreTest::TearDown();
    }

    // The files cover the sizes that matter: 18 bytes, nothing, 1 MiB, and a text of 428,890 bytes
    // that compresses well and lies two folders deep. The script test relies on the exact 18 bytes
    // of index.html.
    static void MakeTree(const std::string &root) {
        Shell("mkdir -p '" + root + "/css/deep' '" + root + "/certs/sub'");
        CoreTest_WriteFile(root + "/index.html", "<html>skin</html>\n");
        CoreTest_WriteFile(root + "/empty.txt", "");
        CoreTest_WriteFile(root + "/big.bin", CoreTest_PatternBytes(1024 * 1024, 7));
        std::string text;
        for (int i = 0; i < 40000; i++) text += "line " + std::to_string(i) + "\n";
        CoreTest_WriteFile(root + "/css/deep/site.css", text);
    }

    // Every entry through the extractor into memory; the step count too.
    std::string Extract(const std::string &name, int *steps = nullptr, Notices *notices = nullptr,
                        bool *ok = nullptr) {
        SkinFileExtract *extractor = nullptr;
        EXPECT_EQ(1, SkinFileExtract_Create(&extractor));
        // The observers are tied to this id, so notifications from another extractor do not enter
        // the counts.
        const char *id = Class_ConvertToInstanceId(extractor);
        if (notices != nullptr) {
            NotificationCenter_AddInstanceObserver("SkinFileExtract", "Start", id, notices,
                                                   OnNotice);
            NotificationCenter_AddInstanceObserver("SkinFileExtract", "Complete", id, notices,
                                                   OnNotice);
        }
        SkinFileExtract_Reset(extractor);
        SkinFileExtract_SetEntryPath(extractor, name.c_str());
        SkinFileExtract_Start(extractor);
        int count = 0;
        // The limit ends the loop for an extractor that does not finish. The test then fails on
        // its checks and does not hang.
        while (!SkinFileExtract_IsDone(extractor) && count < 100000) {
            SkinFileExtract_Process(extractor);
            count++;
        }
        const uint8_t *bytes = nullptr;
        int64_t size = 0;
        SkinFileExtract_GetData(extractor, &bytes, &size);
        // Copied before the extractor is deleted below, because the bytes belong to it. With no
        // data the pointer may be null, and an empty string takes its place.
        std::string data(bytes != nullptr ? (const char *)bytes : "", (size_t)size);
        if (steps != nullptr)
            *steps = count;
        if (ok != nullptr)
            *ok = SkinFileExtract_IsSuccessful(extractor);
        if (notices != nullptr) {
            NotificationCenter_RemoveInstanceObserver("SkinFileExtract", "Start", id, notices,
                                                      OnNotice);
            NotificationCenter_RemoveInstanceObserver("SkinFileExtract", "Complete", id, notices,
                                                      OnNotice);
        }
        SkinFileExtract_Delete(&extractor);
        return data;
    }

    std::string Dir;
    Config *Options = nullptr;
};

const char *const kEntries[] = {"index.html", "empty.txt", "big.bin", "css/deep/site.css"};

TEST_F(SkinFileTest, EverySkinFormGivesTheEntriesUnzipGives) {
    struct Case {
        const char *Name;
        const char *ZipOptions;  // NULL: the folder itself
        bool Appended;
    } cases[] = {
        {"folder", nullptr, false},
        {"stored", "-0", false},
        {"deflated", "-9", false},
        {"encrypted", "-9 -P skin-test-password", false},
        {"encrypted-stored", "-0 -P skin-test-password", false},
        {"appended", "-9 -P skin-test-password", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // A skin can be set once per initialisation, as the second SkinFile_SetSkin below shows,
        // so each case starts over.
        SkinFile_Deinit();
        SkinFile_Init();
        const std::string zip = Dir + "/" + c.Name + ".zip";
        std::string skin = Dir + "/skin";
        if (c.ZipOptions != nullptr) {
            ASSERT_EQ(0, Shell("cd '" + Dir + "/skin' && zip -q -r " + c.ZipOptions + " '" + zip +
                               "' index.html empty.txt big.bin css"));
            skin = zip;
            if (c.Appended) {
                // An executable with the skin behind it, as the product ships.
                skin = Dir + "/host-with-skin";
                // The offsets in the zip's directory still count from the start of the zip, so
                // they are too small by the size of the program in front. The reader has to find
                // that shift by itself.
                ASSERT_EQ(0, Shell("cat /bin/true '" + zip + "' > '" + skin + "'"));
            }
        }
        ASSERT_EQ(1, SkinFile_SetSkin(skin.c_str()));
        EXPECT_EQ(0, SkinFile_SetSkin(skin.c_str())) << "set once per process";
        EXPECT_EQ(c.ZipOptions == nullptr ? 1 : 0, SkinFile_IsFolder());
        for (const char *entry : kEntries) {
            SCOPED_TRACE(entry);
            // The expected digest comes from the file itself for the folder, and otherwise from
            // the plain zip, also when the skin under test is the appended form. The password does
            // no harm for entries that are not encrypted.
            const std::string theirs =
                c.ZipOptions == nullptr
                    ? CoreTest_RunCommand("sha256sum < '" + skin + "/" + entry +
                                          "' | cut -d' ' -f1")
                    : CoreTest_RunCommand("unzip -p -P " + std::string(kPassword) + " '" + zip +
                                          "' '" + entry + "' | sha256sum | cut -d' ' -f1");
            bool ok = false;
            EXPECT_EQ(theirs, Sha256(Extract(entry, nullptr, nullptr, &ok)));
            EXPECT_TRUE(ok);
        }
        // '/' and '\' name the same entry.
        EXPECT_EQ(CoreTest_ReadFile(Dir + "/skin/css/deep/site.css"),
                  Extract("css\\deep\\site.css"));
        // Starts at true, the opposite of what is expected, so the check passes only if Extract
        // wrote the result.
        bool ok = true;
        Extract("missing.txt", nullptr, nullptr, &ok);
        EXPECT_FALSE(ok);
    }
}

TEST_F(SkinFileTest, ALargeEntryTakesAStepPerChunkWithOneStartAndOneComplete) {
    ASSERT_EQ(0,
              Shell("cd '" + Dir + "/skin' && zip -q -r -9 '" + Dir + "/s.zip' big.bin empty.txt"));
    ASSERT_EQ(1, SkinFile_SetSkin((Dir + "/s.zip").c_str()));
    Notices notices;
    int steps = 0;
    const std::string data = Extract("big.bin", &steps, &notices);
    EXPECT_EQ(1024u * 1024u, data.size());
    // 1,048,576 bytes in at least 8 steps means at most 131,072 bytes per step on average, so one
    // step cannot hold up the loop for the whole entry.
    EXPECT_GE(steps, 8);
    EXPECT_EQ(1, notices.Starts);
    EXPECT_EQ(1, notices.Completes);
    EXPECT_EQ("true", notices.LastInfo);
    // An empty entry completes, successfully, at its first step.
    Notices empty;
    Extract("empty.txt", &steps, &empty);
    EXPECT_EQ(1, steps);
    EXPECT_EQ("true", empty.LastInfo);
    // A missing one still tells its start and its unsuccessful end.
    Notices missing;
    Extract("nothing.bin", &steps, &missing);
    EXPECT_EQ(1, missing.Starts);
    EXPECT_EQ("false", missing.LastInfo);
}

TEST_F(SkinFileTest, FileModeHoldsOneChunkWhateverTheEntrySize) {
    const size_t size = 6 * 1024 * 1024;
    CoreTest_WriteFile(Dir + "/skin/huge.bin", CoreTest_PatternBytes(size, 3));
    ASSERT_EQ(0, Shell("cd '" + Dir + "/skin' && zip -q -1 '" + Dir + "/h.zip' huge.bin"));
    ASSERT_EQ(1, SkinFile_SetSkin((Dir + "/h.zip").c_str()));
    const MemoryStatistics before = CoreTest_GetMemoryStatistics();
    // The peak can tell only while it has stayed below what a whole-entry
    // buffer would add.
    ASSERT_LT(before.PeakBytes, before.BytesInUse + (int64_t)size);
    SkinFileExtract *extractor = nullptr;
    ASSERT_EQ(1, SkinFileExtract_Create(&extractor));
    // Neither "out" nor "nested" exists yet, so the extractor has to create the folders on the way
    // to the file.
    const std::string out = Dir + "/out/nested/huge.bin";
    SkinFileExtract_SetEntryPath(extractor, "huge.bin");
    SkinFileExtract_SetOutputPath(extractor, out.c_str());
    SkinFileExtract_Start(extractor);
    for (int i = 0; i < 100000 && !SkinFileExtract_IsDone(extractor); i++)
        SkinFileExtract_Process(extractor);
    EXPECT_TRUE(SkinFileExtract_IsSuccessful(extractor));
    // The size counts the bytes of the whole entry, although in file mode they are not all held in
    // memory.
    EXPECT_EQ((int64_t)size, SkinFileExtract_GetBufferSize(extractor));
    const MemoryStatistics after = CoreTest_GetMemoryStatistics();
    // Holding the whole entry would raise the peak by 6 MiB. The limit of half of that, 3 MiB,
    // leaves room for chunks and decompression but not for such a buffer.
    EXPECT_LT(after.PeakBytes, before.BytesInUse + (int64_t)size / 2);
    SkinFileExtract_Delete(&extractor);
    // Both commands read standard input and therefore print the same name behind the digest, so
    // the lines can be compared whole.
    EXPECT_EQ(CoreTest_RunCommand("unzip -p '" + Dir + "/h.zip' huge.bin | sha256sum"),
              CoreTest_RunCommand("sha256sum < '" + out + "'"));
}

TEST_F(SkinFileTest, ADamagedEntryEndsUnsuccessful) {
    // A stored entry whose bytes no longer match its CRC-32.
    ASSERT_EQ(0, Shell("cd '" + Dir + "/skin' && zip -q -0 '" + Dir + "/d.zip' index.html"));
    // Storing keeps the bytes readable in the archive, so the script can find "<html>" and
    // overwrite its first character. The length stays the same, which leaves the checksum as the
    // only sign of the damage. In a deflated entry the text could not be found this way.
    ASSERT_EQ(0, Shell("python3 -c \"import sys; p=sys.argv[1]; d=bytearray(open(p,'rb').read()); "
                       "i=d.find(b'<html>'); d[i]=ord('X'); open(p,'wb').write(d)\" '" +
                       Dir + "/d.zip'"));
    ASSERT_EQ(1, SkinFile_SetSkin((Dir + "/d.zip").c_str()));
    Notices notices;
    bool ok = true;
    Extract("index.html", nullptr, &notices, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ("false", notices.LastInfo);
}

TEST_F(SkinFileTest, CachingKeepsEntriesAfterTheArchiveIsGoneAndRefusesFolders) {
    ASSERT_EQ(0, Shell("cd '" + Dir + "/skin' && zip -q -r '" + Dir + "/c.zip' index.html"));
    ASSERT_EQ(1, SkinFile_SetSkin((Dir + "/c.zip").c_str()));
    ASSERT_EQ(1, SkinFile_CacheSkin());
    // With the file gone from the disk, the extraction below can succeed only from what
    // SkinFile_CacheSkin kept.
    ASSERT_EQ(0, unlink((Dir + "/c.zip").c_str()));
    EXPECT_EQ("<html>skin</html>\n", Extract("index.html"));
    SkinFile_Deinit();
    SkinFile_Init();
    ASSERT_EQ(1, SkinFile_SetSkin((Dir + "/skin").c_str()));
    EXPECT_EQ(0, SkinFile_CacheSkin());
    EXPECT_EQ("<html>skin</html>\n", Extract("index.html"));
}

TEST_F(SkinFileTest, SetSkinRefusesWhatIsNoSkinAndFollowsLinks) {
    CoreTest_WriteFile(Dir + "/not-a.zip", "just text");
    EXPECT_EQ(0, SkinFile_SetSkin((Dir + "/not-a.zip").c_str()));
    EXPECT_EQ(0, SkinFile_SetSkin((Dir + "/absent").c_str()));
    // The two refusals leave no skin set and do not use up the one allowed call, so the link below
    // can still be set.
    EXPECT_EQ(0, SkinFile_HasSkin());
    ASSERT_EQ(0, symlink((Dir + "/skin").c_str(), (Dir + "/link").c_str()));
    ASSERT_EQ(1, SkinFile_SetSkin((Dir + "/link").c_str()));
    char path[SKINFILE_PATHSIZE];
    ASSERT_EQ(1, SkinFile_GetSkinPath(path, sizeof(path)));
    // The path is the link's target with a slash at the end, not the link itself.
    EXPECT_EQ(Dir + "/skin/", path);
    // A folder skin never hands out what lies above it.
    CoreTest_WriteFile(Dir + "/secret.txt", "secret");
    bool ok = true;
    EXPECT_EQ("", Extract("../secret.txt", nullptr, nullptr, &ok));
    EXPECT_FALSE(ok);
}

// certs/a.der directly in the certs folder is trusted; certs/sub/b.der and
// certs/c.pem are not.
TEST_F(SkinFileTest, OnlyDerFilesDirectlyInCertsAreTrusted) {
    const std::string certs = Dir + "/skin/certs";
    // Three certificates with keys and names of their own, so that trusting one says nothing about
    // the others. The keys are thrown away because only the certificates are looked at.
    for (const char *name : {"a", "b", "c"})
        ASSERT_EQ(0, Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -days 30 "
                           "-subj '/CN=skin-" +
                           std::string(name) + "' -outform DER -out '" + Dir + "/" + name +
                           ".der' 2>/dev/null"));
    // c.pem holds the same kind of DER bytes as a.der, so only its extension keeps it out. In the
    // same way, only its folder keeps b.der out.
    ASSERT_EQ(0, Shell("cp '" + Dir + "/a.der' '" + certs + "/a.der' && cp '" + Dir + "/b.der' '" +
                       certs + "/sub/b.der' && cp '" + Dir + "/c.der' '" + certs + "/c.pem'"));
    for (const char *form : {"zip", "folder"}) {
        SCOPED_TRACE(form);
        // The store starts empty for each form. Otherwise the certificate trusted from the zip
        // would make the folder pass even if nothing were loaded from it.
        CertStore_Deinit();
        ASSERT_EQ(1, CertStore_Init());
        SkinFile_Deinit();
        SkinFile_Init();
        std::string skin = Dir + "/skin";
        if (strcmp(form, "zip") == 0) {
            skin = Dir + "/certs.zip";
            // zip adds to an archive that already exists, so an old one is removed first.
            ASSERT_EQ(0, Shell("cd '" + Dir + "/skin' && rm -f '" + skin + "' && zip -q -r '" +
                               skin + "' certs index.html"));
        }
        ASSERT_EQ(1, SkinFile_SetSkin(skin.c_str()));
        ASSERT_EQ(1, SkinFile_LoadCertificates());
        for (auto [name, trusted] :
             std::vector<std::pair<const char *, int>>{{"a", 1}, {"b", 0}, {"c", 0}}) {
            const std::string der = CoreTest_ReadFile(Dir + "/" + name + ".der");
            X509 *certificate = nullptr;
            ASSERT_EQ(1, X509_Create(&certificate));
            ASSERT_EQ(
                1, X509_DecodeBytes(certificate, (const uint8_t *)der.data(), (int32_t)der.size()));
            EXPECT_EQ(trusted, CertStore_IsTrusted(certificate)) << name;
            X509_Delete(&certificate);
        }
    }
}

class SkinFileScriptTest : public SkinFileTest {
   protected:
    void SetUp() override {
        SkinFileTest::SetUp();
        ASSERT_EQ(1, Interop_AddHostLibraries());
        ASSERT_EQ(1, SkinFileExtract_RegisterClasses());
    }
    void TearDown() override {
        // The classes are taken back before the base fixture ends the skin and the core underneath
        // them.
        SkinFileExtract_UnregisterClasses();
        SkinFileTest::TearDown();
    }
};

TEST_F(SkinFileScriptTest, PageScriptExtractsAndReadsRanges) {
    ASSERT_EQ(1, SkinFile_SetSkin((Dir + "/skin").c_str()));
    char id[INTEROP_INSTANCEIDSIZE] = "undefined";
    ASSERT_EQ(1, Interop_NewInstance("ORB.SkinFileExtract", id, 0, NULL, NULL));
    int ok = 0;
    EXPECT_EQ(
        "{\"returnValue\":true}",
        InteropTest_Invoke(id, "{\"method\":\"setFilename\",\"filename\":\"index.html\"}", &ok));
    EXPECT_EQ("{\"returnValue\":\"index.html\"}",
              InteropTest_Invoke(id, "{\"method\":\"getFilename\"}", &ok));
    EXPECT_EQ("{\"returnValue\":true}", InteropTest_Invoke(id, "{\"method\":\"start\"}", &ok));
    // The script's start call only begins the extraction, and Interop_Process carries it forward.
    // A hundred turns are far more than 18 bytes need.
    for (int i = 0; i < 100; i++) Interop_Process();
    EXPECT_EQ("{\"returnValue\":18}",
              InteropTest_Invoke(id, "{\"method\":\"getBufferSize\"}", &ok));
    EXPECT_EQ("{\"returnValue\":18}",
              InteropTest_Invoke(id, "{\"method\":\"getCurrentPosition\"}", &ok));
    // Ranges are cut to the 18 bytes there are: offset 14 with length 100 gives the last four,
    // "ml>" and the newline, which is "bWw+Cg==" in Base64. An offset at the end, a length of 0, a
    // negative offset and a missing offset each give an empty string and not an error.
    struct Row {
        const char *Binding;
        const char *Answer;
    } rows[] = {
        // "<html>" in Base64.
        {"{\"method\":\"getBuffer\",\"offset\":0,\"length\":6}", "PGh0bWw+"},
        {"{\"method\":\"getBuffer\",\"offset\":14,\"length\":100}", "bWw+Cg=="},
        {"{\"method\":\"getBuffer\",\"offset\":18,\"length\":1}", ""},
        {"{\"method\":\"getBuffer\",\"offset\":0,\"length\":0}", ""},
        {"{\"method\":\"getBuffer\",\"offset\":-1,\"length\":4}", ""},
        {"{\"method\":\"getBuffer\",\"length\":4}", ""},
    };
    for (const Row &row : rows)
        EXPECT_EQ(std::string("{\"returnValue\":\"") + row.Answer + "\"}",
                  InteropTest_Invoke(id, row.Binding, &ok))
            << row.Binding;
    EXPECT_EQ(1, Interop_ReleaseInstance(id));
}

TEST_F(SkinFileScriptTest, TheTaskWritesIntoAFolderUnderTheEntryName) {
    ASSERT_EQ(1, SkinFile_SetSkin((Dir + "/skin").c_str()));
    Shell("mkdir -p '" + Dir + "/into'");
    // An output path that is an existing folder gets the last part of the entry name, so
    // css/deep/site.css becomes into/site.css without its folders. Any other path is the file
    // itself, and missing folders are created. Leaving out either argument ends the task with an
    // error.
    struct Case {
        std::string Arguments;
        const char *Error;    // NULL: successful
        std::string Written;  // the file expected
    } cases[] = {
        {"\"path\":\"css/deep/site.css\",\"outputPath\":\"" + Dir + "/into\"", nullptr,
         Dir + "/into/site.css"},
        {"\"path\":\"index.html\",\"outputPath\":\"" + Dir + "/new/dir/page.html\"", nullptr,
         Dir + "/new/dir/page.html"},
        {"\"path\":\"absent.html\",\"outputPath\":\"" + Dir + "/x.html\"",
         "Platform_Error_AccessInvalid", ""},
        {"\"outputPath\":\"" + Dir + "/x.html\"", "Task_Error_MissingArg", ""},
        {"\"path\":\"index.html\"", "Task_Error_MissingArg", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Arguments);
        TaskRun run({});
        // The host's handlers join the workflow when it asks for them.
        ASSERT_EQ(1, Workflow_FireRegisterTaskHandlers(run.Flow));
        ASSERT_TRUE(run.Run("{\"run\":{\"type\":\"SkinFileExtract\"," + c.Arguments + "}}"));
        if (c.Error != nullptr) {
            EXPECT_TRUE(run.HasError(c.Error));
            continue;
        }
        EXPECT_TRUE(run.Successful());
        EXPECT_EQ(c.Written, run.StatusText("outputPath"));
        // Picks the entry by the name of the written file, since the arguments are one piece of
        // JSON text from which the path would have to be parsed.
        const std::string source =
            c.Written.find("site.css") != std::string::npos ? "css/deep/site.css" : "index.html";
        EXPECT_EQ(CoreTest_ReadFile(Dir + "/skin/" + source), CoreTest_ReadFile(c.Written));
        Workflow_FireUnregisterTaskHandlers(run.Flow);
    }
}

}  // namespace
