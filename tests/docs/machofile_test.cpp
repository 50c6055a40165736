// Mach-O reader: generated thin (both byte orders, both widths) and fat
// files whose code-signature command macholib reads the same, whose CMS
// blob (made by openssl cms) is found where the generator put it; crafted
// load commands, fat tables and super blobs refused; bundle Info.plist
// texts (written by plistlib) with their fallback keys, also through the
// version router and from an executable inside the bundle.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "docs/exeread.h"
#include "docs/fileversion.h"
#include "docs/machofile.h"
#include "platform/filequery.h"
#include "support/core_fixture.h"
#include "support/exefiles.h"

namespace {

// Holds no state between tests, so each test makes its own temporary directory and generates its
// input files there.
class MachOFileTest : public CoreTest {
   protected:
    MachOFileTest() : CoreTest(0, "platform") {}
};

// A CMS signature of a few bytes by a throwaway key, as DER.
std::string MakeCms(const std::string &dir) {
    // The key is written without a passphrase (-nodes), so the signing step below runs without
    // prompting.
    ExeTest_Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                 dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj",
                 "/CN=throwaway"});
    FILE *f = fopen((dir + "/content").c_str(), "wb");
    fputs("code directory hash", f);
    fclose(f);
    // Signing is detached by default, so the DER carries the signature and the signer's
    // certificate but not the text. The -binary flag keeps openssl from translating line endings
    // before it hashes.
    ExeTest_Run({"openssl", "cms", "-sign", "-binary", "-in", dir + "/content", "-signer",
                 dir + "/cert.pem", "-inkey", dir + "/key.pem", "-outform", "DER", "-out",
                 dir + "/cms.der"});
    return dir + "/cms.der";
}

// Checks each generated file against two independent sources: macholib for the load command, and
// the generator's printed offsets for the CMS bytes inside the super blob.
TEST_F(MachOFileTest, SignatureBlobsWhereMacholibAndTheGeneratorPutThem) {
    std::string dir = CoreTest_TempDir("macho");
    std::string cms = MakeCms(dir);
    std::string der = CoreTest_ReadFile(cms);
    // Guards the later comparisons: an empty DER would match an empty substring and prove nothing.
    ASSERT_GT(der.size(), 100u);
    struct Case {
        const char *Kind;
        int Bits;
        // Picks the slice for macholib and is the type the reader must report. 64-bit types are
        // the 32-bit number plus 0x1000000, so 7 becomes 0x1000007.
        uint32_t CpuType;
    } cases[] = {
        {"thin64", 64, 0x1000007},     {"thin32", 32, 7},
        {"thin64-big", 64, 0x1000007}, {"fat", 64, 0x1000007},
        {"fat-arm64", 64, 0x100000C},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Kind);
        std::string path = dir + "/" + c.Kind + ".macho";
        unsigned long long blobAt = 0, blobSize = 0;
        std::string made =
            ExeTest_Run({"/usr/bin/python3", HOST_SOURCE_DIR "/tools/fixtures/make_macho.py", path,
                         c.Kind, cms});
        // The generator prints the file offset and length of the CMS bytes themselves, past the
        // 8-byte header (magic and length) of the blob that wraps them.
        ASSERT_EQ(2, sscanf(made.c_str(), "%llu %llu", &blobAt, &blobSize)) << made;
        // macholib's view: the slice this system runs (or the only one) and
        // its LC_CODE_SIGNATURE.
        std::string peer =
            ExeTest_Run({"/usr/bin/python3", "-c",
                         "import sys\nfrom macholib.MachO import MachO\nm=MachO(sys.argv[1])\n"
                         "h=[h for h in m.headers if h.header.cputype==int(sys.argv[2])][0]\n"
                         "c=[c for l,c,d in h.commands if l.cmd==0x1d][0]\n"
                         "print(h.offset, c.dataoff, c.datasize)",
                         path, std::to_string(c.CpuType)});
        unsigned long long image = 0, dataOffset = 0, dataSize = 0;
        ASSERT_EQ(3, sscanf(peer.c_str(), "%llu %llu %llu", &image, &dataOffset, &dataSize))
            << peer;

        ExeTestStream stream(CoreTest_ReadFile(path));
        uint64_t imageOffset = 0;
        MachOFileHeader header;
        EXPECT_EQ(c.Bits, MachOFile_ReadHeader(stream.S, &imageOffset, &header));
        EXPECT_EQ(image, imageOffset);
        EXPECT_EQ(c.CpuType, header.CpuType);
        uint32_t offset = 0, size = 0;
        // The offset stays as the load command stores it, relative to the slice. In a fat file it
        // has to be added to imageOffset to give a file position.
        ASSERT_EQ(1, MachOFile_FindCodeSignature(stream.S, &offset, &size));
        EXPECT_EQ(dataOffset, offset);
        EXPECT_EQ(dataSize, size);
        uint64_t position = 0;
        // Unlike the offset above, position counts from the start of the whole file, which is why
        // it can index stream.Bytes directly.
        ASSERT_EQ(1, MachOFile_FindSignatureBlob(stream.S, &position, &size));
        EXPECT_EQ(blobAt, position);
        EXPECT_EQ(blobSize, size);
        EXPECT_EQ(der, stream.Bytes.substr(position, size));
        EXPECT_EQ(1, MachOFile_GetCertificate(stream.S, &size));
        EXPECT_EQ(der.size(), size);
        EXPECT_EQ(1, MachOFile_HasCertificate(stream.S));
    }
    std::string unsignedPath = dir + "/unsigned.macho";
    ExeTest_Run({"/usr/bin/python3", HOST_SOURCE_DIR "/tools/fixtures/make_macho.py", unsignedPath,
                 "unsigned"});
    ExeTestStream plain(CoreTest_ReadFile(unsignedPath));
    // Both output pointers may be null when only the bit width is wanted.
    EXPECT_EQ(64, MachOFile_ReadHeader(plain.S, nullptr, nullptr));
    EXPECT_EQ(0, MachOFile_HasCertificate(plain.S));
    // Takes no stream, so this answer does not concern the unsigned file just read.
    EXPECT_EQ(0, MachOFile_IsSignedSelf());
    // The literal is split because E is a hex digit: written in one piece, the escape would run on
    // as \x7fE.
    ExeTestStream notMacho(
        "\x7f"
        "ELF and more bytes than a header needs...");
    EXPECT_EQ(-1, MachOFile_ReadHeader(notMacho.S, nullptr, nullptr));
}

// Overwrites four bytes in place without growing the string, so at + 4 must not exceed its size.
// For 0xFADE0CC1 the first byte written is FA when big and C1 when little.
void Put32(std::string &bytes, size_t at, uint32_t value, bool big) {
    for (int i = 0; i < 4; i++) bytes[at + i] = (char)(value >> (8 * (big ? 3 - i : i)));
}

TEST_F(MachOFileTest, CraftedCommandsTablesAndBlobsAreRefused) {
    std::string dir = CoreTest_TempDir("crafted");
    std::string thinPath = dir + "/thin.macho", fatPath = dir + "/fat.macho";
    std::string made = ExeTest_Run(
        {"/usr/bin/python3", HOST_SOURCE_DIR "/tools/fixtures/make_macho.py", thinPath, "thin64"});
    ExeTest_Run(
        {"/usr/bin/python3", HOST_SOURCE_DIR "/tools/fixtures/make_macho.py", fatPath, "fat"});
    std::string thin = CoreTest_ReadFile(thinPath), fat = CoreTest_ReadFile(fatPath);
    unsigned blobAt = 0, blobSize = 0;
    // Must hold before the table is built: with blobAt left at 0, the unsigned blobAt - 8 would
    // wrap to a huge index for Put32.
    ASSERT_EQ(2, sscanf(made.c_str(), "%u %u", &blobAt, &blobSize));
    // The layout make_macho.py writes: header 32, LC_UUID at 32, the
    // signature command at 56, its super blob at 80 (index at 92).
    struct Case {
        const char *Name;
        const std::string *Base;
        // Offsets add a field's place to its structure's start: 36 is the size field of the
        // command at 32, and 64 and 68 are the data offset and size of the command at 56. Index
        // entries take 8 bytes from 92, so 104 is the second entry's offset. In the fat file, 8 +
        // 20 skips the header and first entry.
        size_t At;
        // Many values also catch 32-bit overflow in a bounds check: 0x20000000 index entries of 8
        // bytes multiply to 0x100000000, which truncates to 0, and 0xFFFFFFF8 + 8 wraps to 0 too.
        uint32_t Value;
        // The header and load commands of this thin file are little-endian, while super blobs and
        // fat tables are stored big-endian.
        bool Big;
    } cases[] = {
        {"commands size beyond the file", &thin, 20, 0xFFFFFF00u, false},
        {"command size below 8", &thin, 36, 4, false},
        {"command size beyond the commands", &thin, 36, 0x1000, false},
        {"no commands", &thin, 16, 0, false},
        {"signature data beyond the image", &thin, 64, 0xFFFFFFF0u, false},
        {"signature size beyond the image", &thin, 68, 0xFFFFFFF0u, false},
        {"super blob magic", &thin, 80, 0xFADE0CC1u, true},
        {"index count beyond the blob", &thin, 88, 0x20000000u, true},
        {"blob offset beyond the super blob", &thin, 104, 0xFFFFFFF8u, true},
        {"blob magic", &thin, blobAt - 8, 0xFADE0B02u, true},
        {"blob length beyond the super blob", &thin, blobAt - 4, 0x7FFFFFF0u, true},
        {"blob length below its header", &thin, blobAt - 4, 4, true},
        {"fat count beyond the file", &fat, 4, 0x10000000u, true},
        {"fat slice beyond the file", &fat, 8 + 20 + 8, 0xFFFFFF00u, true},
        {"fat slice size beyond the file", &fat, 8 + 20 + 12, 0xFFFFFF00u, true},
    };
    for (const Case &c : cases) {
        // A fresh copy per case keeps exactly one field damaged at a time.
        std::string bytes = *c.Base;
        Put32(bytes, c.At, c.Value, c.Big);
        ExeTestStream stream(bytes);
        uint64_t position = 0;
        uint32_t size = 0;
        EXPECT_EQ(0, MachOFile_FindSignatureBlob(stream.S, &position, &size)) << c.Name;
        EXPECT_EQ(0, MachOFile_HasCertificate(stream.S)) << c.Name;
    }
    // Every prefix of the fat file that cuts its x86-64 slice (the second).
    const uint8_t *table = (const uint8_t *)fat.data() + 8 + 20;
    // The final 1 reads big-endian, as the fat table is stored. Offset plus size gives the first
    // byte past the slice.
    size_t sliceEnd = ExeReader_U32(table + 8, 1) + ExeReader_U32(table + 12, 1);
    ASSERT_LE(sliceEnd, fat.size());
    // Starts with an empty file and stops short of sliceEnd, where the slice would be whole. As 5
    // is odd, the cuts fall at every alignment within 4- and 8-byte fields.
    for (size_t size = 0; size < sliceEnd; size += 5) {
        ExeTestStream stream(fat.substr(0, size));
        EXPECT_EQ(0, MachOFile_HasCertificate(stream.S)) << size;
    }
}

// The dictionary is pasted into the script as Python source, so it must be a valid expression,
// while the path travels as an argument and needs no quoting.
void WritePlist(const std::string &path, const std::string &pythonDict) {
    ExeTest_Run({"/usr/bin/python3", "-c",
                 "import plistlib,sys\nplistlib.dump(" + pythonDict + ", open(sys.argv[1],'wb'))",
                 path});
}

TEST_F(MachOFileTest, BundleTextsWithTheirFallbacks) {
    std::string dir = CoreTest_TempDir("bundles");
    std::string full = dir + "/Full.app", lean = dir + "/Lean.app";
    for (const std::string &bundle : {full, lean})
        ExeTest_Run({"mkdir", "-p", bundle + "/Contents/MacOS"});
    WritePlist(full + "/Contents/Info.plist",
               "{'CFBundleVersion':'1.2.3','CFBundleShortVersionString':'1.2',"
               "'CFBundleName':'Full','CFBundleExecutable':'full',"
               "'NSHumanReadableCopyright':'\\u00a9 Orbit','CFBundleGetInfoString':'info',"
               "'CFBundleCompanyName':'Orbit Labs','Custom':'yes','Number':3}");
    WritePlist(lean + "/Contents/Info.plist",
               "{'CFBundleVersion':'9.8','CFBundleExecutable':'lean',"
               "'CFBundleGetInfoString':'Lean, (c) Orbit'}");
    // Only Full.app gets an executable. The Lean.app case with a missing one still expects an
    // answer, as the texts come from the plist alone.
    ExeTest_Run({"/usr/bin/python3", HOST_SOURCE_DIR "/tools/fixtures/make_macho.py",
                 full + "/Contents/MacOS/full", "fat"});
    struct Case {
        const std::string Path;
        const char *Key;
        const char *Want;  // NULL: no answer
    } cases[] = {
        {full, "FileVersion", "1.2.3"},
        {full, "ProductVersion", "1.2"},
        {full, "ProductName", "Full"},
        {full, "Copyright", "\xc2\xa9 Orbit"},
        {full, "Company", "Orbit Labs"},
        {full, "Custom", "yes"},
        {full, "Number", nullptr},  // not a string
        {full + "/Contents/MacOS/full", "ProductVersion", "1.2"},
        {full + "/Contents/MacOS/", "FileVersion", "1.2.3"},
        {lean, "ProductVersion", "9.8"},
        {lean, "ProductName", "lean"},
        {lean, "Copyright", "Lean, (c) Orbit"},
        {lean, "Company", nullptr},
        {lean + "/Contents/MacOS/missing", "FileVersion", "9.8"},
        {dir + "/None.app", "FileVersion", nullptr},
        {dir + "/None.app/Contents/MacOS/x", "FileVersion", nullptr},
    };
    for (const Case &c : cases) {
        char out[320];
        int answer = MachOFile_GetVersionString(c.Path.c_str(), c.Key, out, sizeof(out));
        EXPECT_EQ(c.Want != nullptr ? 1 : 0, answer) << c.Path << " " << c.Key;
        // out starts uninitialised, so this also requires a failed lookup to leave an empty string
        // behind.
        EXPECT_STREQ(c.Want != nullptr ? c.Want : "", out) << c.Path << " " << c.Key;
        // The router asks the bundle reader first.
        answer = File_GetVersionString(c.Path.c_str(), c.Key, out, sizeof(out));
        EXPECT_EQ(c.Want != nullptr ? 1 : 0, answer) << c.Path << " " << c.Key;
    }
    EXPECT_EQ(1, MachOFile_IsAppBundle(full.c_str()));
    EXPECT_EQ(1, MachOFile_IsAppBundle((full + "/").c_str()));
    // A name ending in .app is not enough when no such bundle exists on disk.
    EXPECT_EQ(0, MachOFile_IsAppBundle((dir + "/None.app").c_str()));
    EXPECT_EQ(0, MachOFile_IsAppBundle((full + "/Contents").c_str()));
    char path[PATH_CAPACITY];
    EXPECT_EQ(1, MachOFile_GetBundlePath((full + "/Contents/MacOS/full").c_str(), path));
    EXPECT_EQ(full, path);
    // Works on the text alone: nothing exists at this path, case is ignored, the executable's name
    // may be absent, and the result keeps the caller's spelling.
    EXPECT_EQ(1, MachOFile_GetBundlePath("/a/B.APP/contents/macos", path));
    EXPECT_STREQ("/a/B.APP", path);
    EXPECT_EQ(0, MachOFile_GetBundlePath("/a/.app/Contents/MacOS/x", path));  // no name
    // The directory name must match as a whole component, so MacOSX does not pass for MacOS.
    EXPECT_EQ(0, MachOFile_GetBundlePath("/a/B.app/Contents/MacOSX/x", path));
    EXPECT_EQ(1, MachOFile_GetInfoPlistPath("/a/B.app/", path));
    EXPECT_STREQ("/a/B.app/Contents/Info.plist", path);
    // The 310 characters plus the 20 of /Contents/Info.plist make 330 before the terminator; the
    // call must refuse this rather than return a shortened path.
    EXPECT_EQ(0, MachOFile_GetInfoPlistPath(std::string(310, 'a').c_str(), path));
}

}  // namespace
