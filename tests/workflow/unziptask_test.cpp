// The Unzip task type against zip and unzip: what lands on disk, the
// progress it reports, entries it must refuse and a run stopped half way.
#include "workflow/unziptask.h"

#include <stdlib.h>

#include <filesystem>

#include "runprobe.h"

namespace fs = std::filesystem;

// Runs the Unzip task from a one-task JSON definition and compares the output folder, the recorded
// progress, the errors and the log with what is expected. What a test makes sits in its own
// temporary folder: Sh and Python fill it, LoadUnzip names paths inside it, and PumpUntilDone
// drives a run to its end. Outcomes are read from the shared Record, the closing log line through
// LastCompleteLine. Tests with several runs call NewFlow before they load again.
class UnzipTaskTest : public RunProbeTest {
   protected:
    void SetUp() override {
        RunProbeTest::SetUp();
        Dir = CoreTest_TempDir("unzip");
    }
    // The base is torn down while the folder still exists; the folder goes last.
    void TearDown() override {
        RunProbeTest::TearDown();
        CoreTest_RemoveAll(Dir);
    }
    // Gives the exit code of the command, or -1 when the shell did not exit normally, such as
    // after a signal. A failed cd skips a simple command and gives its own non-zero code. The
    // folder stands in single quotes, so its path must not hold one.
    int Sh(const std::string &command) {
        int status = system(("cd '" + Dir + "' && " + command).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A python3 zipfile script run in the test folder.
    int Python(const std::string &script) {
        // The script has one fixed name, so a later call replaces the earlier script.
        const std::string path = Dir + "/make.py";
        CoreTest_WriteFile(path, script);
        return Sh("python3 make.py");
    }
    // The extra text is pasted right after the closing quote of the output folder, so it must
    // begin with a comma, as in ,"pathInZip":"*.md". Paths go in without JSON escaping.
    void LoadUnzip(const std::string &archive, const std::string &output,
                   const std::string &extra = "") {
        Load("{\"U\":{\"type\":\"Unzip\",\"path\":\"" + Dir + "/" + archive +
             "\",\"outputDirectory\":\"" + Dir + "/" + output + "\"" + extra + "}}");
    }
    // Every file below the folder with its size.
    std::map<std::string, uintmax_t> Sizes(const std::string &folder) {
        std::map<std::string, uintmax_t> sizes;
        // With an error code the iterator of a folder that does not exist is simply at its end, so
        // the result is an empty map instead of an exception.
        std::error_code error;
        for (const auto &entry : fs::recursive_directory_iterator(folder, error))
            if (entry.is_regular_file())
                sizes[entry.path().string()] = entry.file_size();
        return sizes;
    }
    // Searches the log backwards for the last "Complete " that is followed by 0 or 1 and a space.
    // In "Complete 1 (0)" index 9 holds the digit and index 10 the space; other text that starts
    // with the same word is passed over. Gives "" when there is no such line.
    std::string LastCompleteLine() {
        const std::string log = Log();
        size_t at = log.rfind("Complete ");
        for (; at != std::string::npos; at = log.rfind("Complete ", at - 1)) {
            size_t end = log.find('\n', at);
            std::string line = log.substr(at, end - at);
            if (line.size() > 10 && (line[9] == '0' || line[9] == '1') && line[10] == ' ')
                return line;
            // At position 0 the next at - 1 would wrap round to the largest value and find the
            // same match for ever.
            if (at == 0)
                break;
        }
        return "";
    }
    std::string Dir;
};

TEST_F(UnzipTaskTest, ExtractsWhatUnzipExtracts) {
    // The three files differ on purpose: a tiny one, 300000 random bytes that hardly compress, and
    // number lines that compress well. With -D the archive has no folder entries, so sub has to be
    // made from the name sub/b.bin. Naming a.txt first on the command line makes it the first
    // entry, which is checked below.
    ASSERT_EQ(0, Sh("mkdir -p src/sub && printf 'alpha' > src/a.txt && "
                    "head -c 300000 /dev/urandom > src/sub/b.bin && "
                    "seq 1 20000 > src/c.txt && cd src && zip -q -r -D ../a.zip a.txt sub c.txt"));
    ASSERT_EQ(0, Sh("unzip -q a.zip -d ref"));
    LoadUnzip("a.zip", "out");
    Run("U");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_EQ(1, Record.Completed["U"]);
    // diff -r gives 0 only when both trees hold the same names with the same bytes, so extra files
    // in out would fail here too.
    EXPECT_EQ(0, Sh("diff -r ref out"));
    // 0 and -1 at the start; the start shares its step with the first
    // counting tick, so the third tick (two steps on) names the first entry.
    ASSERT_GE(Record.Progress["U"].size(), 3u);
    EXPECT_EQ(0, Record.Progress["U"][0]);
    EXPECT_EQ(-1, Record.Progress["U"][1]);
    EXPECT_EQ(2, Record.FirstEntryTick["U"] - Record.CountingTick["U"]);
    ASSERT_FALSE(Record.Entries["U"].empty());
    EXPECT_EQ("a.txt", Record.Entries["U"][0]);
    EXPECT_EQ(1.0, LastProgress("U"));
    for (double value : Record.Progress["U"])
        EXPECT_TRUE(value == -1 || (value >= 0 && value <= 1.0)) << value;
    EXPECT_EQ("Complete 1 (0)", LastCompleteLine());
    EXPECT_NE(std::string::npos, Log().find("Start " + Dir + "/a.zip " + Dir + "/out"));
}

// One pattern and its outcome; Successful is the value expected in Record.Completed.
struct UnzipPatternCase {
    const char *Pattern;
    int Successful;
    const char *Written;  // the one file expected, or "" for none
};

TEST_F(UnzipTaskTest, PatternSelectsStoredNamesCaseSensitively) {
    const UnzipPatternCase cases[] = {
        {"sub/*", 1, "sub/b.txt"},
        {"*.md", 1, "Readme.md"},
        {"SUB/*", 0, ""},  // matches nothing: no first entry to extract
    };
    ASSERT_EQ(0, Sh("mkdir -p src/sub && printf a > src/a.txt && printf b > src/sub/b.txt && "
                    "printf r > src/Readme.md && cd src && zip -q -r -D ../p.zip ."));
    for (const UnzipPatternCase &c : cases) {
        SCOPED_TRACE(c.Pattern);
        NewFlow();
        // The output of the case before has to go, as the check below counts what is in the
        // folder.
        CoreTest_RemoveAll(Dir + "/out");
        LoadUnzip("p.zip", "out", std::string(",\"pathInZip\":\"") + c.Pattern + "\"");
        Run("U");
        ASSERT_TRUE(PumpUntilDone());
        EXPECT_EQ(c.Successful, Record.Completed["U"]);
        std::map<std::string, uintmax_t> sizes = Sizes(Dir + "/out");
        if (c.Written[0] != 0) {
            // This must stop the test on an empty map, because the next line reads its first
            // element.
            ASSERT_EQ(1u, sizes.size());
            EXPECT_EQ(Dir + "/out/" + c.Written, sizes.begin()->first);
            // a.txt matches neither of the two patterns that select something, so both runs must
            // log that it was passed over.
            EXPECT_NE(std::string::npos, Log().find("Skipping a.txt->"));
        } else {
            EXPECT_TRUE(sizes.empty());
            EXPECT_TRUE(HasError("U", "Unzip_Error_Extract"));
        }
    }
}

TEST_F(UnzipTaskTest, ClimbingNameFailsAndAbsoluteNameStaysInside) {
    // writestr stores the names as given, so the archives really hold ../evil and /abs/x.txt. The
    // good entry comes first in evil.zip to show that it stays on disk although the run fails
    // afterwards.
    ASSERT_EQ(0, Python("import zipfile\n"
                        "with zipfile.ZipFile('evil.zip', 'w') as z:\n"
                        "    z.writestr('ok.txt', 'fine')\n"
                        "    z.writestr('../evil', 'out')\n"
                        "with zipfile.ZipFile('abs.zip', 'w') as z:\n"
                        "    z.writestr('/abs/x.txt', 'inside')\n"));
    LoadUnzip("evil.zip", "out");
    Run("U");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_EQ(0, Record.Completed["U"]);
    EXPECT_TRUE(HasError("U", "Unzip_Error_Extract"));
    EXPECT_TRUE(fs::exists(Dir + "/out/ok.txt"));
    // From out, the name ../evil would land in the test folder itself, so the search covers that
    // whole folder. It matches the exact name and does not trip over evil.zip.
    EXPECT_EQ(0, Sh("test -z \"$(find . -name evil)\""));

    NewFlow();
    LoadUnzip("abs.zip", "out2");
    Run("U");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_EQ(1, Record.Completed["U"]);
    EXPECT_EQ("inside", CoreTest_ReadFile(Dir + "/out2/abs/x.txt"));
    EXPECT_FALSE(fs::exists("/abs/x.txt"));
}

TEST_F(UnzipTaskTest, DamagedMiddleEntryKeepsEarlierFilesAndFails) {
    // Stored entries keep their bytes readable in the archive, so the script can find the middle
    // one. Flipping the bits of one byte leaves sizes and offsets right, and just the checksum of
    // 2.txt no longer fits.
    ASSERT_EQ(0, Python("import zipfile\n"
                        "with zipfile.ZipFile('crc.zip', 'w', zipfile.ZIP_STORED) as z:\n"
                        "    z.writestr('1.txt', 'first entry')\n"
                        "    z.writestr('2.txt', 'MIDDLE-ENTRY-DATA')\n"
                        "    z.writestr('3.txt', 'last entry')\n"
                        "data = bytearray(open('crc.zip', 'rb').read())\n"
                        "at = data.find(b'MIDDLE-ENTRY-DATA')\n"
                        "data[at] ^= 0xff\n"
                        "open('crc.zip', 'wb').write(data)\n"));
    LoadUnzip("crc.zip", "out");
    Run("U");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_EQ(0, Record.Completed["U"]);
    EXPECT_TRUE(HasError("U", "Unzip_Error_Extract"));
    EXPECT_EQ("first entry", CoreTest_ReadFile(Dir + "/out/1.txt"));
    EXPECT_FALSE(fs::exists(Dir + "/out/2.txt"));
    EXPECT_FALSE(fs::exists(Dir + "/out/3.txt"));
    EXPECT_LT(LastProgress("U"), 1.0);
    // A result of 0 means the line starts with this text; the number in the brackets is left open.
    // Without any such line find gives npos and the check fails.
    EXPECT_EQ(0u, LastCompleteLine().find("Complete 0 ("));
}

TEST_F(UnzipTaskTest, MissingArchiveFailsAtProgressZero) {
    LoadUnzip("nothing.zip", "out");
    Run("U");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_EQ(0, Record.Completed["U"]);
    EXPECT_TRUE(HasError("U", "Unzip_Error_Extract"));
    EXPECT_EQ(0, LastProgress("U"));
    EXPECT_EQ(0u, LastCompleteLine().find("Complete 0 ("));
}

TEST_F(UnzipTaskTest, MissingArgumentsFail) {
    // The path is given but outputDirectory is not. The run must end before it reports any
    // progress, hence the empty list below.
    Load(R"({"U":{"type":"Unzip","path":"x.zip"}})");
    Run("U");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_TRUE(HasError("U", "Task_Error_MissingArg"));
    EXPECT_NE(std::string::npos, Log().find("\"outputDirectory\" argument not defined"));
    EXPECT_TRUE(Record.Progress["U"].empty());
}

// Entries that hold no bytes give no ratio to report; the end still says 1.
TEST_F(UnzipTaskTest, EmptyEntriesEndAtOne) {
    ASSERT_EQ(0, Sh("mkdir src && touch src/e1 src/e2 && cd src && zip -q ../e.zip e1 e2"));
    LoadUnzip("e.zip", "out");
    Run("U");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_EQ(1, Record.Completed["U"]);
    EXPECT_EQ(1.0, LastProgress("U"));
    for (double value : Record.Progress["U"])
        EXPECT_TRUE(value == -1 || value == 0 || value == 1.0) << value;
    EXPECT_TRUE(fs::exists(Dir + "/out/e2"));
}

struct UnzipStopCase {
    const char *Name;
    bool Release;  // the task lets its handler go first, as when it is deleted
};

// Stopped half way through a large entry, nothing keeps writing: not the
// observer of a cancelled task, nor one whose handler is gone.
TEST_F(UnzipTaskTest, StoppedRunWritesNoMore) {
    // With -0 the 100 MiB are stored uncompressed, so there is a long copy to interrupt. The
    // source is removed once it is packed.
    ASSERT_EQ(0, Sh("head -c 100M /dev/zero > big && zip -q -0 big.zip big && rm big"));
    const UnzipStopCase cases[] = {{"cancel", false}, {"handler released", true}};
    for (const UnzipStopCase &c : cases) {
        SCOPED_TRACE(c.Name);
        NewFlow();
        CoreTest_RemoveAll(Dir + "/out");
        LoadUnzip("big.zip", "out");
        Run("U");
        Pump(60);
        // If the run had already ended here, the cancel below would prove nothing, so the test
        // stops.
        ASSERT_EQ(0u, Record.Completed.count("U"));
        Task *task = nullptr;
        ASSERT_EQ(1, Workflow_FindTaskByName(Flow, "U", &task));
        if (c.Release) {
            // The handler is let go before the cancel, so this case covers a stop that comes when
            // the task no longer has one.
            ASSERT_EQ(1, Task_SetInterface(task, nullptr));
        }
        ASSERT_EQ(1, Task_Cancel(task));
        Pump(5);
        // Two snapshots with a longer wait between them would show a late writer, by a new file or
        // by a changed size.
        std::map<std::string, uintmax_t> before = Sizes(Dir + "/out");
        EXPECT_TRUE(before.empty()) << "the partial output stays behind";
        Pump(100);
        EXPECT_EQ(before, Sizes(Dir + "/out"));
        EXPECT_FALSE(fs::exists(Dir + "/out/big"));
    }
    CoreTest_RemoveAll(Dir + "/big.zip");
}
