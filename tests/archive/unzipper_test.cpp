// Unzipper against Info-ZIP's zip and unzip and Python's zipfile: archives
// made by them and by tools/fixtures/zip_encrypted.py extract byte for byte like the
// peers do, hostile names stay below the destination, and damaged data,
// wrong passwords and lying sizes fail without harming what is on disk.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "archive/unzipper.h"
#include "archivepassword.h"
#include "core/datetime.h"
#include "runtime/config.h"
#include "support/core_fixture.h"
#include "support/testfiles.h"

namespace {

// The zip and unzip command lines and the python3 script in the tests below spell this password
// out, so it has to be changed in all of them together.
const char kPassword[] = "zip-test-password";
const std::string kWriter = std::string(HOST_SOURCE_DIR) + "/tools/fixtures/zip_encrypted.py";

// With "set -e" the line stops at the first command that fails, apart from those tested in an &&
// list. The result is the status from system(): 0 means success, and other values are not plain
// exit codes.
int Shell(const std::string &command) {
    return system(("set -e; " + command).c_str());
}

void WriteFile(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Bytes that compress a little and cross the 64 KiB buffers.
std::string Pattern(size_t size, unsigned seed) {
    std::string data(size, 0);
    for (size_t i = 0; i < size; i++) {
        // A linear congruential step on an unsigned value, where overflow wraps by definition. The
        // same seed gives the same bytes on each run, so a failure can be repeated.
        seed = seed * 1103515245u + 12345u;
        // About one byte in seven comes from the generator and the others follow the letters a to
        // m by position, so index 14 gives 'b'. The repeats give deflate something to shorten, and
        // the odd bytes keep the result from becoming tiny.
        data[i] = (char)((seed >> 16) % 7 == 0 ? (seed >> 8) : 'a' + i % 13);
    }
    return data;
}

std::string Hex(const std::string &data) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The bytes are read as unsigned char because with a signed one c >> 4 would be negative from
    // 0x80 on and index before the digits. 0xff gives "ff".
    for (unsigned char c : data) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// How one entry ended. Done is 1 for an entry that came out whole; Kind and Code are what
// Unzipper_GetError reports right after the last step.
struct Outcome {
    std::string Name;
    int32_t Done;
    int32_t Kind;
    int32_t Code;
};

class UnzipperTest : public CoreTest {
   protected:
    UnzipperTest() : CoreTest(0, "unzipper") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("zip");
        ASSERT_EQ(1, Config_Create(&Options));
        ASSERT_EQ(1, Unzipper_LoadOptions(Options));
        // Set after Unzipper_LoadOptions, so the test password replaces the default that the load
        // puts into the Config.
        ASSERT_EQ(1, Config_SetOption(Options, "Unzipper.Password", "%s", kPassword));
        ASSERT_EQ(1, Unzipper_Create(&Zip));
    }
    void TearDown() override {
        Unzipper_Delete(&Zip);
        // The unzipper goes on using the Config it was given: a later change of an option takes
        // effect without another load. It therefore has to let go of this one before the Config is
        // deleted.
        Unzipper_LoadOptions(NULL);
        Config_Delete(&Options);
        CoreTest::TearDown();
    }

    // Steps the current entry to its end.
    Outcome Extract() {
        Outcome outcome;
        char name[UNZIPPER_NAMESIZE];
        Unzipper_GetEntryName(Zip, name);
        outcome.Name = name;
        int32_t done = 0;
        // Unzipper_ExtractStep returns 0 while there is more to do; at the end, done tells success
        // from failure. The limit turns an extraction that makes no progress into a test failure
        // instead of a hang.
        for (int steps = 0; !Unzipper_ExtractStep(Zip, &done); steps++)
            if (steps > 100000) {
                ADD_FAILURE() << "extraction does not end";
                break;
            }
        outcome.Done = done;
        // Read at once, before a move to another entry, so the error belongs to this one.
        Unzipper_GetError(Zip, &outcome.Kind, &outcome.Code);
        return outcome;
    }

    std::vector<Outcome> ExtractAll(const std::string &destination) {
        std::vector<Outcome> outcomes;
        Unzipper_SetDestination(Zip, destination.c_str());
        // Goes on after an entry that failed, so the result has one outcome per entry in the order
        // of the archive.
        for (int more = Unzipper_FirstEntry(Zip); more; more = Unzipper_NextEntry(Zip))
            outcomes.push_back(Extract());
        return outcomes;
    }

    // An archive of tools/fixtures/zip_encrypted.py from a JSON entry list.
    std::string Write(const std::string &name, const std::string &entries,
                      const std::string &password = kPassword) {
        const std::string spec = Dir + "/" + name + ".json", zip = Dir + "/" + name;
        // The entries and the password are pasted in as they are, so the caller has to pass valid
        // JSON with its escapes already done. In an entry, "method" 0 means stored and 8 deflated,
        // as in the ZIP format.
        WriteFile(spec, "{\"password\": \"" + password + "\", \"entries\": " + entries + "}");
        EXPECT_EQ(0, Shell("python3 '" + kWriter + "' write '" + zip + "' '" + spec + "'"));
        return zip;
    }

    std::string Dir;
    Config *Options = nullptr;
    Unzipper *Zip = nullptr;
};

// A tree of files for zip to pack: sizes around the buffer, an empty file,
// nested and empty folders.
void MakeTree(const std::string &root) {
    Shell("mkdir -p '" + root + "/a/b/c' '" + root + "/empty'");
    // 200000 bytes are three times 64 KiB and a rest of 3392, so this file needs several buffers,
    // while edge.bin stays one byte below a single one.
    WriteFile(root + "/big.bin", Pattern(200000, 1));
    WriteFile(root + "/edge.bin", Pattern(65535, 2));
    WriteFile(root + "/a/b/c/deep.txt", "deep\n");
    WriteFile(root + "/a/zero", "");
}

TEST_F(UnzipperTest, InfoZipArchivesExtractLikeUnzip) {
    MakeTree(Dir + "/src");
    struct Case {
        const char *Name;
        const char *Options;
        int InMemory;
    } cases[] = {
        {"deflated", "-P zip-test-password", 0},
        {"stored", "-0 -P zip-test-password", 0},
        {"plain", "", 0},
        {"memory", "-P zip-test-password", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string zip = Dir + "/" + c.Name + ".zip", ours = Dir + "/ours-" + c.Name,
                          theirs = Dir + "/theirs-" + c.Name;
        // zip runs inside the source folder, so the names in the archive are relative to it and
        // both extractions give the same tree.
        ASSERT_EQ(0, Shell("cd '" + Dir + "/src' && zip -q -r " + c.Options + " '" + zip + "' ."));
        // The password is passed for the plain archive as well; unzip doesn't use it for entries
        // that aren't encrypted.
        ASSERT_EQ(0, Shell("unzip -q -P zip-test-password '" + zip + "' -d '" + theirs + "'"));
        ASSERT_EQ(1, c.InMemory ? Unzipper_OpenFileInMemory(Zip, zip.c_str())
                                : Unzipper_OpenFile(Zip, zip.c_str()));
        for (const Outcome &o : ExtractAll(ours))
            EXPECT_EQ(1, o.Done) << o.Name << " kind " << o.Kind << " code " << o.Code;
        // diff -r reports differing bytes as well as names found on one side alone, so a lost
        // empty file or empty folder fails here too.
        EXPECT_EQ(0, Shell("diff -r '" + theirs + "' '" + ours + "'"));
        EXPECT_EQ(1, Unzipper_Close(Zip));
    }
}

TEST_F(UnzipperTest, OurWriterExtractsLikeZipfile) {
    // Each entry takes a different way through the reader: deflated, stored, empty, a folder, two
    // with an extra field from which their own password is derived, one with its sizes behind the
    // data, and one without encryption.
    const std::string zip =
        Write("w.zip",
              "[{\"name\": \"deflated.bin\", \"hex\": \"" + Hex(Pattern(70000, 3)) +
                  "\", \"method\": 8},"
                  "{\"name\": \"stored.bin\", \"hex\": \"00ff10203040\", \"method\": 0},"
                  "{\"name\": \"empty.txt\", \"text\": \"\", \"method\": 0},"
                  "{\"name\": \"folder/\", \"directory\": true},"
                  "{\"name\": \"folder/field.txt\", \"text\": \"own password\", \"field\": "
                  "\"a field of the entry\"},"
                  "{\"name\": \"folder/stored-field\", \"text\": \"x\", \"method\": 0, \"field\": "
                  "\"~~~~~~\\u007f\\u0001\"},"
                  "{\"name\": \"descriptor.txt\", \"text\": \"sizes after the data\", "
                  "\"descriptor\": true},"
                  "{\"name\": \"plain.txt\", \"text\": \"not encrypted\", \"encrypt\": false}]");
    // zipfile reads each entry with the archive password or its derived one.
    const std::string theirs = Dir + "/theirs";
    // An extra field begins with two bytes of id and two of length, so the script compares the
    // first two and derives the password from what follows the fourth. The quoted 'EOF' keeps the
    // shell from changing the backslashes in the Python text.
    ASSERT_EQ(0, Shell("python3 - <<'EOF'\n"
                       "import os, sys, zipfile\n"
                       "sys.path.insert(0, '" +
                       std::string(HOST_SOURCE_DIR) +
                       "/tools/fixtures')\n"
                       "import zip_encrypted\n"
                       "z = zipfile.ZipFile('" +
                       zip +
                       "')\n"
                       "for i in z.infolist():\n"
                       "    pwd = b'zip-test-password'\n"
                       "    if i.extra[:2] == b'\\x10\\x88':\n"
                       "        pwd = zip_encrypted.derive_password(i.extra[4:])\n"
                       "    z.extract(i, '" +
                       theirs +
                       "', pwd=pwd)\n"
                       "EOF"));
    ASSERT_EQ(1, Unzipper_OpenFile(Zip, zip.c_str()));
    uint64_t count = 0;
    Unzipper_GetEntryCount(Zip, &count);
    // The folder counts as an entry of its own, which makes eight with the seven files.
    EXPECT_EQ(8u, count);
    for (const Outcome &o : ExtractAll(Dir + "/ours"))
        EXPECT_EQ(1, o.Done) << o.Name << " kind " << o.Kind << " code " << o.Code;
    EXPECT_EQ(0, Shell("diff -r '" + theirs + "' '" + Dir + "/ours'"));

    // The empty file carries the entry's time; the folder is a folder.
    ASSERT_EQ(1, Unzipper_LocateEntry(Zip, "empty.txt"));
    double when = 0;
    ASSERT_EQ(1, Unzipper_GetEntryTime(Zip, &when));
    struct stat info;
    ASSERT_EQ(0, stat((Dir + "/ours/empty.txt").c_str(), &info));
    EXPECT_EQ(0, info.st_size);
    // The entry's time is a double; cast to whole seconds it must equal the modification time that
    // the extraction gave the file.
    EXPECT_EQ((time_t)when, info.st_mtime);
    // The comma operator runs stat first, so info is filled anew before its mode is tested. The
    // inner parentheses keep the macro from taking the two parts as two arguments.
    EXPECT_TRUE(S_ISDIR((stat((Dir + "/ours/folder").c_str(), &info), info.st_mode)));
}

TEST_F(UnzipperTest, DefaultPasswordIsTheBuildsUntilTheOptionSaysOtherwise) {
    EXPECT_EQ(24u, strlen(HOST_ARCHIVE_DEFAULTPASSWORD));
    const std::string zip = Write("d.zip", "[{\"name\": \"a.txt\", \"text\": \"built in\"}]",
                                  HOST_ARCHIVE_DEFAULTPASSWORD);
    char value[64];
    Config_SetOption(Options, "Unzipper.Password", "%s", "");
    // A Config in which no password was set. After the load the build's password can be read from
    // it like any other option.
    Config *fresh = nullptr;
    Config_Create(&fresh);
    ASSERT_EQ(1, Unzipper_LoadOptions(fresh));
    ASSERT_EQ(1, Config_GetString(fresh, "Unzipper.Password", value, sizeof(value)));
    EXPECT_STREQ(HOST_ARCHIVE_DEFAULTPASSWORD, value);
    ASSERT_EQ(1, Unzipper_OpenFile(Zip, zip.c_str()));
    ASSERT_EQ(1, Unzipper_FirstEntry(Zip));
    EXPECT_EQ(1, Extract().Done);
    // Neither the options nor the archive are loaded again, so the failure below shows that the
    // password is looked up anew when an entry is extracted, not kept from the open.
    Config_SetOption(fresh, "Unzipper.Password", "%s", "something else");
    ASSERT_EQ(1, Unzipper_FirstEntry(Zip));
    Outcome wrong = Extract();
    // Just the failure is checked, not its kind: a wrong password can be noticed at the check byte
    // or, by chance, not until the data is read.
    EXPECT_EQ(0, wrong.Done);
    Unzipper_Close(Zip);
    // The unzipper is given the fixture's Config back before fresh is deleted, as it would
    // otherwise keep using a deleted one.
    Unzipper_LoadOptions(Options);
    Config_Delete(&fresh);
}

TEST_F(UnzipperTest, ArchiveAppendedToAnExecutableOpens) {
    MakeTree(Dir + "/src");
    const std::string zip = Dir + "/skin.zip", exe = Dir + "/host-with-skin";
    ASSERT_EQ(0, Shell("cd '" + Dir + "/src' && zip -q -r -P zip-test-password '" + zip + "' ."));
    // The offsets inside the archive still count from its own start, so each is too small by the
    // size of the program in front. The unzipper has to find that difference and add it.
    ASSERT_EQ(0, Shell("cat /usr/bin/true '" + zip + "' > '" + exe + "'"));
    ASSERT_EQ(0, Shell("unzip -q -P zip-test-password '" + zip + "' -d '" + Dir + "/theirs'"));
    // Both ways of opening have to cope with the program in front. The second round opens while
    // the first archive is still open.
    for (int inMemory = 0; inMemory < 2; inMemory++) {
        const std::string ours = Dir + "/ours" + std::to_string(inMemory);
        ASSERT_EQ(1, inMemory ? Unzipper_OpenFileInMemory(Zip, exe.c_str())
                              : Unzipper_OpenFile(Zip, exe.c_str()));
        for (const Outcome &o : ExtractAll(ours)) EXPECT_EQ(1, o.Done) << o.Name;
        EXPECT_EQ(0, Shell("diff -r '" + Dir + "/theirs' '" + ours + "'"));
    }
}

// Info-ZIP 3.0's "zip -s 0" writes a merged copy that its own unzip calls
// overlapped once an entry spans parts, so the source tree is the reference.
TEST_F(UnzipperTest, SplitSetExtractsLikeItsSource) {
    MakeTree(Dir + "/src");
    // Random bytes don't compress, so this file alone fills more than four parts: 300000 / 65536
    // is about 4.6. That makes at least one entry span parts and ensures that the .z04 asserted
    // below exists.
    ASSERT_EQ(0, Shell("head -c 300000 /dev/urandom > '" + Dir + "/src/more.bin'"));
    const std::string split = Dir + "/set/split.zip";
    ASSERT_EQ(0, Shell("mkdir -p '" + Dir + "/set' && cd '" + Dir +
                       "/src' && zip -q -r -s 64k -P zip-test-password '" + split + "' ."));
    // Proves that zip really split the archive; with a single file the rest of the test would say
    // nothing about sets.
    ASSERT_TRUE(CoreTest_FileExists(Dir + "/set/split.z01"));
    ASSERT_TRUE(CoreTest_FileExists(Dir + "/set/split.z04"));
    // The second round opens the set again after it was read to its end, without a close in
    // between.
    for (int round = 0; round < 2; round++) {
        const std::string out = Dir + "/from-split" + std::to_string(round);
        ASSERT_EQ(1, Unzipper_OpenFile(Zip, split.c_str()));
        for (const Outcome &o : ExtractAll(out))
            EXPECT_EQ(1, o.Done) << o.Name << " kind " << o.Kind << " code " << o.Code;
        EXPECT_EQ(0, Shell("diff -r '" + Dir + "/src' '" + out + "'"));
    }
    Unzipper_Close(Zip);

    // A part gone: the set does not open.
    ASSERT_EQ(0, unlink((Dir + "/set/split.z02").c_str()));
    ::testing::internal::CaptureStdout();
    // The retries are reported on stdout, so the capture has to begin before the open. The 20/20
    // in the text shows that the last try was reached.
    EXPECT_EQ(0, Unzipper_OpenFile(Zip, split.c_str()));
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStdout().find(
                                     "Failed to open zip retrying (20/20)..\n"));
}

TEST_F(UnzipperTest, HostileNamesStayBelowTheDestination) {
    // The texts count from 1 to 7 in archive order, so the content of a landed file tells which
    // entry wrote it.
    const std::string zip = Write("h.zip",
                                  "[{\"name\": \"../x\", \"text\": \"1\", \"encrypt\": false},"
                                  "{\"name\": \"/etc/x\", \"text\": \"2\", \"encrypt\": false},"
                                  "{\"name\": \"C:\\\\x\", \"text\": \"3\", \"encrypt\": false},"
                                  "{\"name\": \"a/../../y\", \"text\": \"4\", \"encrypt\": false},"
                                  "{\"name\": \"nul\\u0000.txt\", \"text\": \"5\"},"
                                  "{\"name\": \"link/evil\", \"text\": \"6\"},"
                                  "{\"name\": \"over\", \"text\": \"7\"}]");
    // In the order of the archive, as the loop below pairs them by index. A leading slash or drive
    // is dropped and the rest lands below the destination, while names that climb out, hold a NUL
    // or pass through a link are refused.
    struct Case {
        const char *Name;
        int32_t Done;
        const char *Lands;  // below the destination, or "" when refused
    } cases[] = {
        {"../x", 0, ""}, {"/etc/x", 1, "etc/x"}, {"C:\\x", 1, "x"},   {"a/../../y", 0, ""},
        {"nul", 0, ""},  {"link/evil", 0, ""},   {"over", 1, "over"},
    };
    const std::string outside = Dir + "/outside";
    Shell("mkdir -p '" + outside + "'");
    WriteFile(outside + "/kept", "outside file");
    // Runs once with a set destination and once with an empty one, where the working directory
    // takes its place. The same names must be refused in both.
    for (int withDestination = 1; withDestination >= 0; withDestination--) {
        SCOPED_TRACE(withDestination ? "destination" : "working directory");
        const std::string base = Dir + (withDestination ? "/d/dest" : "/w/dest");
        // Two links lead out of the destination: "link" to a folder, which "link/evil" would pass
        // through, and "over" to a file, which the entry of that name would write to.
        Shell("mkdir -p '" + base + "' && ln -s '" + outside + "' '" + base + "/link' && ln -s '" +
              outside + "/kept' '" + base + "/over'");
        char saved[4096];
        // The working directory belongs to the whole process, so it is saved here and restored
        // after the loop; otherwise later tests would run inside this folder.
        ASSERT_NE(nullptr, getcwd(saved, sizeof(saved)));
        if (!withDestination) {
            ASSERT_EQ(0, chdir(base.c_str()));
        }
        ASSERT_EQ(1, Unzipper_OpenFile(Zip, zip.c_str()));
        Unzipper_SetDestination(Zip, withDestination ? base.c_str() : "");
        size_t i = 0;
        for (int more = Unzipper_FirstEntry(Zip); more; more = Unzipper_NextEntry(Zip), i++) {
            ASSERT_LT(i, sizeof(cases) / sizeof(cases[0]));
            Outcome o = Extract();
            EXPECT_EQ(cases[i].Done, o.Done) << cases[i].Name;
            if (!o.Done) {
                // A refused name is reported as an output error, not as damage in the archive.
                EXPECT_EQ(UNZIPPER_KIND_OUTPUT, o.Kind) << cases[i].Name;
            }
            if (cases[i].Lands[0]) {
                // The entry at index 1, "/etc/x", has to be found as "etc/x" below the destination
                // with the text "2".
                EXPECT_EQ(std::to_string(i + 1), CoreTest_ReadFile(base + "/" + cases[i].Lands));
            }
        }
        EXPECT_EQ(7u, i);
        ASSERT_EQ(0, chdir(saved));
        Unzipper_Close(Zip);
        // "../x" taken literally from d/dest would give d/x, and "a/../../y" would give d/y, so
        // these are the places where an escape would show.
        EXPECT_FALSE(CoreTest_FileExists(Dir + (withDestination ? "/d/x" : "/w/x")));
        EXPECT_FALSE(CoreTest_FileExists(Dir + (withDestination ? "/d/y" : "/w/y")));
        EXPECT_FALSE(CoreTest_FileExists(outside + "/evil"));
        // The link at "over" was replaced, never written through.
        EXPECT_EQ("outside file", CoreTest_ReadFile(outside + "/kept"));
    }
    // A destination too long to hold is refused, not cut to another folder.
    ASSERT_EQ(1, Unzipper_OpenFile(Zip, zip.c_str()));
    // After the refused call an extraction has to fail as well. Falling back to the working
    // directory or to a shortened path would put the file where the caller didn't ask for it.
    EXPECT_EQ(0, Unzipper_SetDestination(Zip, (Dir + "/" + std::string(1100, 'd')).c_str()));
    ASSERT_EQ(1, Unzipper_LocateEntry(Zip, "over"));
    Outcome cut = Extract();
    EXPECT_EQ(0, cut.Done);
    EXPECT_EQ(UNZIPPER_KIND_OUTPUT, cut.Kind);
}

TEST_F(UnzipperTest, FailuresLeaveTheTargetAndSayWhy) {
    const std::string data = Pattern(5000, 4);
    const std::string good =
        Write("g.zip", "[{\"name\": \"t.bin\", \"hex\": \"" + Hex(data) + "\", \"method\": 0}]");
    // Flip one byte of the stored data (behind the 30-byte header, the name
    // and the 12-byte encryption header).
    const std::string flipped = Dir + "/flipped.zip";
    std::string bytes = CoreTest_ReadFile(good);
    // 30 + 5 + 12 is the start of the data, as "t.bin" has five letters, so byte 100 of the data
    // changes. The entry is stored, so no inflate step can stumble over the damage before the CRC
    // is compared.
    bytes[30 + 5 + 12 + 100] ^= 0x40;
    WriteFile(flipped, bytes);
    // 5000 bytes of data under a declared size of 4000; the mismatch is reported with the same
    // code as a CRC error.
    const std::string longer = Write("l.zip", "[{\"name\": \"t.bin\", \"hex\": \"" + Hex(data) +
                                                  "\", \"method\": 8, \"declared\": 4000}]");
    const std::string wrong = Write(
        "p.zip", "[{\"name\": \"t.bin\", \"hex\": \"" + Hex(data) + "\"}]", "not the password");
    struct Case {
        const char *Name;
        std::string Zip;
        int32_t Kind;
        int32_t Code;
    } cases[] = {
        {"flipped byte", flipped, UNZIPPER_KIND_READ, UNZIPPER_ERROR_CRC},
        {"longer than declared", longer, UNZIPPER_KIND_READ, UNZIPPER_ERROR_CRC},
        {"wrong password", wrong, UNZIPPER_KIND_ENTRY, UNZIPPER_ERROR_PASSWORD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string dest = Dir + "/dest";
        Shell("mkdir -p '" + dest + "'");
        // Written anew for each case, since the three share one folder. This file has to survive,
        // so a failed extraction must not have opened the target for writing.
        WriteFile(dest + "/t.bin", "the old file");
        ASSERT_EQ(1, Unzipper_OpenFile(Zip, c.Zip.c_str()));
        Unzipper_SetDestination(Zip, dest.c_str());
        ASSERT_EQ(1, Unzipper_FirstEntry(Zip));
        Outcome o = Extract();
        EXPECT_EQ(0, o.Done);
        // One wrong password in 256 passes the check byte and fails later.
        if (c.Code == UNZIPPER_ERROR_PASSWORD && o.Kind == UNZIPPER_KIND_READ)
            continue;
        EXPECT_EQ(c.Kind, o.Kind);
        EXPECT_EQ(c.Code, o.Code);
        EXPECT_EQ("the old file", CoreTest_ReadFile(dest + "/t.bin"));
        // ls -A also lists names that begin with a dot, so a leftover under a hidden name would
        // show too.
        EXPECT_EQ(0, Shell("test \"$(ls -A '" + dest + "')\" = t.bin"));  // no temporary left
        Unzipper_Close(Zip);
    }
}

// Stands in for a slow receiver. Limit is the most it takes per call, and Offered keeps the size
// of each offer, so a test can see how the remainder is handed over.
struct Sink {
    std::string Data;
    std::vector<int32_t> Offered;
    size_t Limit = 10;
};

// Takes at most Limit bytes, reports the number through accepted and returns 1 even for a partial
// take. With a limit of 10, an offer of 25 is followed by offers of 15 and 5.
int SinkAccept(void *context, const void *data, int32_t size, int32_t *accepted) {
    Sink *sink = (Sink *)context;
    *accepted = (int32_t)std::min((size_t)size, sink->Limit);
    sink->Data.append((const char *)data, (size_t)*accepted);
    sink->Offered.push_back(size);
    return 1;
}

TEST_F(UnzipperTest, SinkGetsEveryByteInOrderAndNeverPastTheDeclaredSize) {
    // 70000 bytes are more than 64 KiB, so the output can't fit into one buffer and the sink sees
    // at least one refill.
    const std::string data = Pattern(70000, 5);
    const std::string zip =
        Write("s.zip", "[{\"name\": \"s.bin\", \"hex\": \"" + Hex(data) +
                           "\", \"method\": 8}, {\"name\": \"short\", \"hex\": \"" + Hex(data) +
                           "\", \"method\": 0, \"declared\": 100}]");
    Sink sink;
    sink.Limit = 10;
    // A size of 0 has to be refused even though the pointer is good: the comparison gives 1 when
    // the open returned 0.
    ASSERT_EQ(1, Unzipper_OpenMemory(Zip, CoreTest_ReadFile(zip).data(), 0) == 0);
    // A named string, so the bytes stay in place for as long as the entries are read from them.
    std::string bytes = CoreTest_ReadFile(zip);
    ASSERT_EQ(1, Unzipper_OpenMemory(Zip, bytes.data(), bytes.size()));
    Unzipper_SetOutputSink(Zip, SinkAccept, &sink);
    ASSERT_EQ(1, Unzipper_LocateEntry(Zip, "s.bin"));
    Outcome o = Extract();
    EXPECT_EQ(1, o.Done);
    EXPECT_TRUE(sink.Data == data);
    // The rest of a buffer is offered again, 10 bytes less each time,
    // before anything new is read.
    for (size_t i = 1; i < sink.Offered.size(); i++) {
        EXPECT_LE(sink.Offered[i], UNZIPPER_BUFFERSIZE - 1);
        // An offer above 10 leaves a remainder, which must be the next offer: 25 is followed by
        // 15. An offer of 10 or less was taken whole, so what follows is new data and can have any
        // size.
        if (sink.Offered[i - 1] > 10) {
            EXPECT_EQ(sink.Offered[i - 1] - 10, sink.Offered[i]) << i;
        }
    }
    float percent = 0;
    Unzipper_GetProgress(Zip, &percent);
    EXPECT_FLOAT_EQ(100.0f, percent);

    sink = Sink();
    // More than any offer, so the sink holds nothing back and the declared size of 100 alone
    // decides what may go out.
    sink.Limit = 1 << 20;
    ASSERT_EQ(1, Unzipper_LocateEntry(Zip, "short"));
    o = Extract();
    EXPECT_EQ(0, o.Done);
    EXPECT_EQ(UNZIPPER_KIND_READ, o.Kind);
    EXPECT_EQ(0u, sink.Data.size());  // the buffer held more than declared: none of it goes out
    Unzipper_Close(Zip);
}

TEST_F(UnzipperTest, RawDeliversTheDecryptedDeflateStream) {
    const std::string data = Pattern(100000, 6);
    const std::string zip =
        Write("r.zip", "[{\"name\": \"r.bin\", \"hex\": \"" + Hex(data) + "\", \"method\": 8}]");
    ASSERT_EQ(1, Unzipper_OpenFile(Zip, zip.c_str()));
    Sink sink;
    sink.Limit = 1 << 20;
    // In raw mode the data is decrypted but not inflated, so the sink receives the deflate stream
    // itself.
    Unzipper_SetRaw(Zip);
    Unzipper_SetOutputSink(Zip, SinkAccept, &sink);
    ASSERT_EQ(1, Unzipper_FirstEntry(Zip));
    EXPECT_EQ(1, Extract().Done);
    uint64_t packed = 0;
    Unzipper_GetEntryCompressedSize(Zip, &packed);
    // The compressed size of an encrypted entry includes the 12 bytes of its encryption header.
    EXPECT_EQ(packed - 12, sink.Data.size());  // the encryption header is not data
    // One byte more than needed: a stream that inflates to too much then gives another length
    // instead of being cut to a match.
    std::string inflated(data.size() + 1, 0);
    z_stream stream = {};
    // Negative window bits select raw deflate without the zlib header and checksum, which is the
    // form ZIP entries hold.
    ASSERT_EQ(Z_OK, inflateInit2(&stream, -MAX_WBITS));
    stream.next_in = (Bytef *)sink.Data.data();
    stream.avail_in = (uInt)sink.Data.size();
    stream.next_out = (Bytef *)inflated.data();
    stream.avail_out = (uInt)inflated.size();
    // The whole stream is given in one call, so Z_STREAM_END also proves that its end arrived and
    // nothing was cut off.
    EXPECT_EQ(Z_STREAM_END, inflate(&stream, Z_FINISH));
    inflated.resize(stream.total_out);
    inflateEnd(&stream);
    EXPECT_TRUE(inflated == data);
}

TEST_F(UnzipperTest, LocateComparesSeparatorsAndCaseAlike) {
    const std::string zip = Write("c.zip",
                                  "[{\"name\": \"certs/\", \"directory\": true},"
                                  "{\"name\": \"certs/a.der\", \"text\": \"A\"},"
                                  "{\"name\": \"other\", \"text\": \"B\"}]");
    ASSERT_EQ(1, Unzipper_OpenFile(Zip, zip.c_str()));
    // "certsa.der" must not be found: the two kinds of separator count as equal, but a missing one
    // still makes a different name.
    struct Case {
        const char *Asked;
        int Found;
    } cases[] = {{"CERTS\\A.DER", 1}, {"certs/a.der", 1}, {"certsa.der", 0},
                 {"certs\\", 1},      {"OTHER", 1},       {"missing", 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.Found, Unzipper_LocateEntry(Zip, c.Asked)) << c.Asked;
        if (c.Found) {
            char name[UNZIPPER_NAMESIZE];
            Unzipper_GetEntryName(Zip, name);
            // The current entry has to be the one asked for, under the name the archive gives it.
            // Without this check a locate that returned 1 but stayed on another entry would pass.
            EXPECT_EQ(0, strcasecmp(name, std::string(c.Asked) == "certs\\" ? "certs/"
                                          : std::string(c.Asked) == "OTHER" ? "other"
                                                                            : "certs/a.der"));
        }
    }
    // Past the last entry there is no current one.
    ASSERT_EQ(1, Unzipper_FirstEntry(Zip));
    // The archive has three entries, so two steps succeed from the first one and the third step
    // returns 0.
    EXPECT_EQ(1, Unzipper_NextEntry(Zip));
    EXPECT_EQ(1, Unzipper_NextEntry(Zip));
    EXPECT_EQ(0, Unzipper_NextEntry(Zip));
}

TEST_F(UnzipperTest, MissingArchiveGivesUpAfterTwentyTries) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, Unzipper_OpenFile(Zip, (Dir + "/missing.zip").c_str()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Counts the messages by searching again one character behind each hit, so the number of tries
    // is checked and not just that a retry took place.
    int lines = 0;
    for (size_t at = out.find("Failed to open zip retrying "); at != std::string::npos;
         at = out.find("Failed to open zip retrying ", at + 1))
        lines++;
    EXPECT_EQ(20, lines) << out;
    EXPECT_NE(std::string::npos, out.find("retrying 20/20 in 100ms..\n")) << out;
    // The way through memory has to refuse a file that is absent, one without any bytes and one
    // without an archive structure.
    EXPECT_EQ(0, Unzipper_OpenFileInMemory(Zip, (Dir + "/missing.zip").c_str()));
    WriteFile(Dir + "/empty.zip", "");
    EXPECT_EQ(0, Unzipper_OpenFileInMemory(Zip, (Dir + "/empty.zip").c_str()));
    WriteFile(Dir + "/junk.zip", "this is not an archive at all");
    EXPECT_EQ(0, Unzipper_OpenFileInMemory(Zip, (Dir + "/junk.zip").c_str()));
}

}  // namespace
