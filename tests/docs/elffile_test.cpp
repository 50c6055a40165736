// ELF reader and the version router: the host's own texts come from its
// ".version.json" section through the reader (and readelf finds the same
// section); generated files of both classes and byte orders agree with
// readelf; names are compared by exact length; cut and crafted files give
// no answer; the own executable's texts are read from its file once.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "docs/elffile.h"
#include "docs/exeread.h"
#include "docs/fileversion.h"
#include "hostversion.h"
#include "platform/filequery.h"
#include "platform/platform-os.h"
#include "support/core_fixture.h"
#include "support/exefiles.h"

namespace {

class ELFFileTest : public CoreTest {
   protected:
    ELFFileTest() : CoreTest(0, "platform") {}
};

// readlink does not terminate what it writes, so one byte of the buffer is held back and the zero
// is put at the returned length. When the call fails with -1 the zero goes to index 0 and the
// result is an empty path.
std::string SelfPath() {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    self[length > 0 ? length : 0] = 0;
    return self;
}

// A fixture from tools/fixtures/make_version_elf.py in the given class and order.
std::string MakeElf(const std::string &dir, int bits, bool big) {
    // The name holds both the class and the byte order, so the four variants can share one folder
    // without overwriting each other, for example v64-big.elf beside v32-little.elf.
    std::string path = dir + "/v" + std::to_string(bits) + (big ? "-big" : "-little") + ".elf";
    ExeTest_Run({"/usr/bin/python3", HOST_SOURCE_DIR "/tools/fixtures/make_version_elf.py", path,
                 std::to_string(bits), big ? "big" : "little"});
    return path;
}

TEST_F(ELFFileTest, TheExecutableCarriesItsVersionSection) {
    struct {
        const char *key, *value;
    } cases[] = {
        {"FileVersion", HOST_VERSION_FILEVERSION},  {"ProductVersion", HOST_VERSION_PRODUCTVERSION},
        {"ProductName", HOST_VERSION_PRODUCTNAME},  {"Company", HOST_VERSION_COMPANYNAME},
        {"Copyright", HOST_VERSION_LEGALCOPYRIGHT}, {"LegalCopyright", HOST_VERSION_LEGALCOPYRIGHT},
    };
    std::string self = SelfPath();
    for (const auto &c : cases) {
        // Three routes to one text are compared: the ELF reader with a path, the router with the
        // same path, and the router with NULL, which stands for the running executable.
        char out[320];
        // From the file on disk, as another program would read it.
        EXPECT_EQ(1, ELFFile_GetVersionString(self.c_str(), c.key, out, sizeof(out))) << c.key;
        EXPECT_STREQ(c.value, out);
        EXPECT_EQ(1, File_GetVersionString(self.c_str(), c.key, out, sizeof(out)));
        EXPECT_STREQ(c.value, out);
        EXPECT_EQ(1, File_GetVersionString(NULL, c.key, out, sizeof(out)));
        EXPECT_STREQ(c.value, out);
    }
    char out[320];
    EXPECT_EQ(1, File_GetFileVersion(NULL, out, sizeof(out)));
    EXPECT_STREQ(HOST_VERSION_FILEVERSION, out);
    EXPECT_EQ(1, File_GetProductVersion(NULL, out, sizeof(out)));
    EXPECT_STREQ(HOST_VERSION_PRODUCTVERSION, out);
    EXPECT_EQ(1, File_GetProductName(NULL, out, sizeof(out)));
    EXPECT_STREQ(HOST_VERSION_PRODUCTNAME, out);
    EXPECT_EQ(1, File_GetCopyright(NULL, out, sizeof(out)));
    EXPECT_STREQ(HOST_VERSION_LEGALCOPYRIGHT, out);
    EXPECT_EQ(1, File_GetCompany(NULL, out, sizeof(out)));
    EXPECT_STREQ(HOST_VERSION_COMPANYNAME, out);
    EXPECT_EQ(0, File_GetVersionString(NULL, "NoSuchKey", out, sizeof(out)));
    // /bin/sh is a real ELF file without the section, so it must pass ELFFile_IsELF and still give
    // no text. /etc/hostname fails one step earlier because it is not ELF at all.
    EXPECT_EQ(0, ELFFile_GetVersionString("/bin/sh", "FileVersion", out, sizeof(out)));
    EXPECT_EQ(1, ELFFile_IsELF("/bin/sh"));
    EXPECT_EQ(0, ELFFile_IsELF("/etc/hostname"));
    EXPECT_EQ(0, File_GetVersionString("/etc/hostname", "FileVersion", out, sizeof(out)));
    EXPECT_EQ(0, File_GetVersionString("/no/such/file", "FileVersion", out, sizeof(out)));
    // readelf, an independent reader, finds the section too.
    std::string dump = ExeTest_Run({"readelf", "-p", ".version.json", self});
    // The pattern is matched byte for byte, so the section must hold its JSON without a space
    // around the colon.
    EXPECT_NE(std::string::npos, dump.find("\"CompanyName\":\"" HOST_VERSION_COMPANYNAME "\""))
        << dump;
}

TEST_F(ELFFileTest, OwnTextsAreReadFromTheFileOnce) {
    // Texts may already be held from earlier use in the same process, so the cache is emptied
    // first. The count is taken after that and only differences from it are compared, so its
    // starting value does not matter.
    File_ResetVersionCache();
    int32_t before = File_GetVersionReadCount();
    char out[320];
    ASSERT_EQ(1, File_GetProductVersion(NULL, out, sizeof(out)));
    ASSERT_EQ(1, File_GetProductVersion(NULL, out, sizeof(out)));
    EXPECT_STREQ(HOST_VERSION_PRODUCTVERSION, out);
    // Two calls raise the count by one, which shows that the second was answered from the kept
    // texts.
    EXPECT_EQ(before + 1, File_GetVersionReadCount());
    // A key outside the five is asked of the file each time.
    File_GetVersionString(NULL, "LegalCopyright", out, sizeof(out));
    File_GetVersionString(NULL, "LegalCopyright", out, sizeof(out));
    EXPECT_EQ(before + 3, File_GetVersionReadCount());
    // Cut to the caller's buffer, still terminated.
    char tiny[4];
    // Four bytes leave room for three characters and the terminator. A cut text still counts as an
    // answer, so the result stays 1.
    EXPECT_EQ(1, File_GetProductVersion(NULL, tiny, sizeof(tiny)));
    EXPECT_EQ(std::string(HOST_VERSION_PRODUCTVERSION).substr(0, 3), tiny);
}

TEST_F(ELFFileTest, BothClassesAndByteOrdersAgreeWithReadelf) {
    std::string dir = CoreTest_TempDir("elf");
    for (int bits : {32, 64})
        for (bool big : {false, true}) {
            std::string path = MakeElf(dir, bits, big);
            SCOPED_TRACE(path);
            // The -W option keeps each section on one line. Without it readelf splits the rows of
            // a 64-bit file in two and the sscanf below would not find its four fields.
            std::string headers = ExeTest_Run({"readelf", "-h", "-S", "-W", path});
            ASSERT_NE(std::string::npos, headers.find(bits == 64 ? "ELF64" : "ELF32")) << headers;
            ASSERT_NE(std::string::npos, headers.find(big ? "big endian" : "little endian"));
            // The row of the section: "[ 3] .version.json PROGBITS addr off size".
            size_t row = headers.find(" .version.json ");
            ASSERT_NE(std::string::npos, row) << headers;
            char kind[32];
            unsigned long long address = 0, offset = 0, size = 0;
            // The count of 4 makes sure that type, address, offset and size were all converted.
            // The numbers are hexadecimal, and %31s leaves the last byte of kind for the
            // terminator.
            ASSERT_EQ(4, sscanf(headers.c_str() + row, " .version.json %31s %llx %llx %llx", kind,
                                &address, &offset, &size));

            std::string bytes = CoreTest_ReadFile(path);
            ExeTestStream input(bytes);
            Stream *stream = input.S;
            ELFFileHeader header;
            // The result is the class number of the ELF format, 1 for 32-bit and 2 for 64-bit, not
            // a plain yes or no.
            EXPECT_EQ(bits == 64 ? 2 : 1, ELFFile_ReadHeader(stream, &header));
            EXPECT_EQ(big ? 1 : 0, header.BigEndian);
            EXPECT_EQ(4, header.SectionCount);
            uint64_t foundOffset = 0;
            uint32_t foundSize = 0;
            EXPECT_EQ(1, ELFFile_FindVersionSection(stream, &foundOffset, &foundSize));
            EXPECT_EQ(offset, foundOffset);
            EXPECT_EQ(size, foundSize);

            struct {
                const char *key, *value;
                uint32_t capacity;
            } cases[] = {
                {"FileVersion", "1.2.3.4", 320},  // not the decoy's
                {"Company", "Orbit Labs", 320},
                {"Copyright", "(c) \"Orbit\" \\u0041", 320},
                {"ProductName", "Orbit", 6},  // cut to fit
            };
            for (const auto &c : cases) {
                char out[320];
                EXPECT_EQ(1, File_GetVersionString(path.c_str(), c.key, out, c.capacity));
                EXPECT_STREQ(c.value, out);
            }
        }
}

TEST_F(ELFFileTest, SectionsAddedByObjcopyAreFound) {
    std::string dir = CoreTest_TempDir("objcopy");
    std::string json = dir + "/version.json", elf = dir + "/copy";
    FILE *f = fopen(json.c_str(), "wb");
    fputs("{\"FileVersion\":\"7.8.9.10\",\"LegalCopyright\":\"\\u00a9 Orbit\",\"N\":1}", f);
    fclose(f);
    ExeTest_Run({"objcopy", "--add-section", ".version.json=" + json, "/bin/true", elf});
    char out[320];
    EXPECT_EQ(1, File_GetVersionString(elf.c_str(), "FileVersion", out, sizeof(out)));
    EXPECT_STREQ("7.8.9.10", out);
    EXPECT_EQ(1, File_GetVersionString(elf.c_str(), "Copyright", out, sizeof(out)));
    EXPECT_STREQ("\xc2\xa9 Orbit", out);
    EXPECT_EQ(0, File_GetVersionString(elf.c_str(), "N", out, sizeof(out)));  // not a string
    // Not an object at the top.
    f = fopen(json.c_str(), "wb");
    fputs("[\"FileVersion\",\"1\"]", f);
    fclose(f);
    // The array contains the word FileVersion followed by a string, so a reader that merely
    // searched the text would find an answer. The changed copy goes to a second path and leaves
    // the first one as it was.
    ExeTest_Run({"objcopy", "--update-section", ".version.json=" + json, elf, elf + "2"});
    EXPECT_EQ(0, File_GetVersionString((elf + "2").c_str(), "FileVersion", out, sizeof(out)));
}

// Fields of a generated file changed one at a time, and every prefix of
// the file: no answer, nothing read outside the file.
TEST_F(ELFFileTest, CutAndCraftedFilesAreRefused) {
    std::string dir = CoreTest_TempDir("crafted");
    std::string good = CoreTest_ReadFile(MakeElf(dir, 64, true));
    std::string path = dir + "/crafted.elf";
    // Each variant is written over the same path, so this relies on the router looking at a named
    // file afresh on each call. Only the return value matters here and the text is dropped.
    auto answers = [&](const std::string &bytes) {
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        char out[320];
        return File_GetVersionString(path.c_str(), "FileVersion", out, sizeof(out));
    };
    // The untouched file must give an answer first, otherwise the zeros below would prove nothing
    // about the changes.
    ASSERT_EQ(1, answers(good));
    // The lengths run 0, 7, 14 and so on and stop short of the full size, so the longest one tried
    // lacks between one and seven bytes.
    for (size_t size = 0; size < good.size(); size += 7)
        EXPECT_EQ(0, answers(good.substr(0, size)));
    // Byte 40 of a 64-bit ELF header holds the eight-byte offset of the section table. The 1 asks
    // for big-endian reading, matching the fixture made above.
    uint64_t shoff = ExeReader_U64((const uint8_t *)good.data() + 40, 1);
    // A 64-bit section header takes 64 bytes and the version section has index 3, so its header
    // starts 192 bytes into the table.
    size_t version = shoff + 3 * 64;  // the version section's header
    // At is an offset in the file and Width the size of the field in bytes. Offsets below 64 lie
    // in the file header. Those built on version lie in the section's own header, with the name at
    // +0, type at +4, file offset at +24 and size at +32.
    struct Case {
        const char *Name;
        size_t At;
        int Width;
        uint64_t Value;
    } cases[] = {
        {"section table offset", 40, 8, 0xFFFFFFFFFFFFFF00ull},
        {"section entry size", 58, 2, 8},
        {"section count", 60, 2, 0xFFFF},
        {"name table index", 62, 2, 9},
        {"name past the table", version, 4, 0xFFFFFFF0u},
        {"section offset", version + 24, 8, 0xFFFFFFFFFFFFFFF0ull},
        {"section size", version + 32, 8, 0x7FFFFFFFFFFFFFFFull},
        {"section above 64 KiB", version + 32, 8, ELFFILE_VERSION_MAX + 1},
        {"no bytes in the file", version + 4, 4, 8},
    };
    for (const Case &c : cases) {
        // Starting from a new copy keeps the changes apart, so each refusal is due to one field
        // alone.
        std::string bytes = good;
        // The bytes go in with the highest first because the fixture is big-endian. Value 8 with
        // Width 2 is written as 00 08.
        for (int i = 0; i < c.Width; i++)
            bytes[c.At + i] = (char)(c.Value >> (8 * (c.Width - 1 - i)));
        EXPECT_EQ(0, answers(bytes)) << c.Name;
    }
}

}  // namespace
