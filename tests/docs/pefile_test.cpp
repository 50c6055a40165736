// PE reader: mingw-built PE32 and PE32+ files with a version resource read
// as python3-pefile reads them, image digests equal to osslsigncode's for
// SHA-1 and SHA-256 signatures (with data after the sections too), the text
// stamped into a signed file's certificate table, and crafted files whose
// fields point outside the file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "docs/exeread.h"
#include "docs/pefile.h"
#include "security/hash.h"
#include "support/core_fixture.h"
#include "support/exefiles.h"

#include "support/testfiles.h"

namespace {

// A non-zero exit status is folded into the returned text as a "FAILED(" prefix, so callers can
// join several outputs and search once for that word. A silent success returns an empty string,
// which the stamping test compares against directly.
std::string RunCommand(const std::string &command) {
    int status = 0;
    std::string output = CoreTest_RunCommand(command + " 2>&1", &status);
    if (status != 0)
        output = "FAILED(" + std::to_string(status) + "): " + output;
    return output;
}

std::string ReadBytes(const std::string &path) {
    return CoreTest_ReadFile(path);
}

void WriteBytes(const std::string &path, const std::string &bytes) {
    // Binary mode keeps the bytes as they are. The stream flushes and closes when it goes out of
    // scope, so the file is complete before a test opens it by path.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

const char *const VersionScript =
    "1 VERSIONINFO\n"
    "FILEVERSION 5,1,9,54\n"
    "PRODUCTVERSION 2,0,0,7\n"
    "BEGIN\n"
    "  BLOCK \"StringFileInfo\"\n"
    "  BEGIN\n"
    "    BLOCK \"040904b0\"\n"
    "    BEGIN\n"
    "      VALUE \"CompanyName\", \"Orbit Labs\"\n"
    "      VALUE \"FileDescription\", \"Reader fixture\"\n"
    "      VALUE \"LegalCopyright\", \"(c) 2026 Orbit Labs\"\n"
    "      VALUE \"ProductName\", \"Orbit Reader\"\n"
    "    END\n"
    "  END\n"
    "  BLOCK \"VarFileInfo\"\n"
    "  BEGIN\n"
    "    VALUE \"Translation\", 0x409, 1200\n"
    "  END\n"
    "END\n";

// The files every test reads, built once: for each of PE32 (i686) and
// PE32+ (x86_64) the plain program, one with data after its sections, and
// their SHA-1 and SHA-256 signed forms.
struct PEFixtures {
    std::string Dir;
    // Empty while the fixtures are usable; otherwise the text that SetUp gives as the reason for
    // skipping.
    std::string Error;
    // Marks that a build was attempted, not that it succeeded, so a failed build is not repeated
    // for the next test.
    bool Built = false;
};

// The function-local static gives one instance per process, created on first use, so the tests
// share its directory and its error.
PEFixtures &Fixtures() {
    static PEFixtures fixtures;
    return fixtures;
}

// Each name serves twice: as the prefix of the mingw tools and as the start of the fixture file
// names.
const char *const Arches[] = {"i686", "x86_64"};

void BuildFixtures() {
    PEFixtures &f = Fixtures();
    if (f.Built)
        return;
    // Set before any work, so the early return for missing tools also counts as the one attempt.
    f.Built = true;
    if (RunCommand("command -v i686-w64-mingw32-gcc x86_64-w64-mingw32-gcc osslsigncode")
            .find("FAILED") != std::string::npos) {
        f.Error = "mingw-w64 or osslsigncode missing (scripts/packages.txt)";
        return;
    }
    // A variable that is set but empty falls back too; without the root[0] test the directory
    // would become "/pefile-fixtures" at the top of the file system.
    const char *root = getenv("HOST_TEST_TMP");
    f.Dir = std::string(root != nullptr && root[0] ? root : "/tmp/host-test") + "/pefile-fixtures";
    // Files left by an earlier run go first, so nothing stale can stand in for a step that fails
    // now.
    CoreTest_RemoveAll(f.Dir);
    RunCommand("mkdir -p " + f.Dir);
    WriteBytes(f.Dir + "/version.rc", VersionScript);
    WriteBytes(f.Dir + "/main.c", "int main(void) { return 0; }\n");
    // The certificate is self-signed, so the same cert.pem can later be given to osslsigncode as
    // the CA file and the signatures verify without an outside authority.
    std::string out = RunCommand("cd " + f.Dir +
                                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem"
                                 " -out cert.pem -days 2 -subj /CN=throwaway");
    for (const char *arch : Arches) {
        std::string a = arch;
        // The "-trail" copy gets 1001 random bytes after its sections. 1001 is 8 * 125 + 1, so the
        // plain file and its copy cannot both end on an eight-byte boundary, and signing and
        // hashing meet two different remainders.
        out +=
            RunCommand("cd " + f.Dir + " && " + a + "-w64-mingw32-windres version.rc -O coff -o " +
                       a + ".res.o && " + a + "-w64-mingw32-gcc -O1 -s main.c " + a + ".res.o -o " +
                       a + ".exe && cp " + a + ".exe " + a +
                       "-trail.exe && head -c 1001 /dev/urandom >> " + a + "-trail.exe");
        // Two kinds times two digests give four signed files per architecture, named like
        // "i686-trail-sha256.exe". The tests rebuild these names from the same parts.
        for (const char *kind : {"", "-trail"})
            for (const char *digest : {"sha1", "sha256"})
                out += RunCommand("cd " + f.Dir + " && osslsigncode sign -h " + digest +
                                  " -certs cert.pem -key key.pem -in " + a + kind + ".exe -out " +
                                  a + kind + "-" + digest + ".exe");
    }
    // Outputs were collected from the certificate step onwards, so one search finds a failure in
    // any of them and the whole text becomes the skip reason.
    if (out.find("FAILED") != std::string::npos)
        f.Error = out;
}

class PEFileTest : public CoreTest {
   protected:
    PEFileTest() : CoreTest(0, "platform") {}
    void SetUp() override {
        CoreTest::SetUp();
        BuildFixtures();
        // GTEST_SKIP returns from this function alone. A derived SetUp goes on running after
        // calling it and has to ask IsSkipped() itself.
        if (!Fixtures().Error.empty())
            GTEST_SKIP() << Fixtures().Error;
    }
    std::string Path(const std::string &name) { return Fixtures().Dir + "/" + name; }
};

// Adapts Hash_Process to the callback that PEFile_HashImage takes: the context is the Hash, and
// the result is passed back while the processed count is dropped.
int HashProcess(void *context, const void *data, int32_t length) {
    int32_t processed = 0;
    return Hash_Process((Hash *)context, data, length, &processed);
}

// Upper-case hex of the image digest, as osslsigncode prints it; empty on
// failure.
std::string ImageDigest(const std::string &bytes, const char *algorithm) {
    const HashInterface *hi = nullptr;
    Hash *hash = nullptr;
    Hash_GetInterfaceByName(algorithm, &hi);
    Hash_Create(&hash);
    Hash_SetInterface(hash, hi);
    ExeTestStream stream(bytes);
    std::string text;
    // Two hex characters per digest byte and one for the terminator.
    char hex[2 * HASH_MAXDIGESTSIZE + 1] = "";
    // The steps are chained, so text is filled only when the image was accepted and the digest
    // finished. A refused file leaves it empty, which is what the crafted-file tests compare with.
    if (PEFile_HashImage(stream.S, hash, HashProcess) && Hash_Generate(hash) &&
        Hash_GetDigestString(hash, hex, sizeof(hex)))
        text = hex;
    Hash_Delete(&hash);
    // The cast matters because toupper is undefined for negative values other than EOF, and a
    // plain char may be negative.
    for (char &c : text) c = (char)toupper((unsigned char)c);
    return text;
}

// Takes the value between the first colon after the label and the end of that line, trimmed of
// blanks. With the label "Current message digest", the line "Current message digest : AB12" gives
// "AB12".
std::string PeerField(const std::string &output, const std::string &label) {
    size_t at = output.find(label);
    // A missing label gives an empty string, which the digest test rejects before comparing
    // anything.
    if (at == std::string::npos)
        return "";
    size_t colon = output.find(':', at);
    // Without a final newline this is npos; the length computed from it is then larger than the
    // rest of the text, and substr stops at the end.
    size_t end = output.find('\n', colon);
    std::string value = output.substr(colon + 1, end - colon - 1);
    value.erase(0, value.find_first_not_of(' '));
    // For a value of blanks alone the search returns npos, and npos + 1 is 0, so the erase starts
    // at the beginning of an already empty string.
    value.erase(value.find_last_not_of(" \r") + 1);
    return value;
}

TEST_F(PEFileTest, HeadersSectionsAndStringsAgreeWithPefile) {
    for (const char *arch : Arches) {
        std::string path = Path(std::string(arch) + ".exe");
        SCOPED_TRACE(path);
        // The script prints six numbers on the first line, then one "key=value" line for each
        // string of the version resource. The numbers are checked against the header functions and
        // the lines against the resource reader.
        std::string peer = RunCommand(
            "/usr/bin/python3 -c \"import pefile,sys\n"
            "p=pefile.PE(sys.argv[1])\n"
            "o=p.OPTIONAL_HEADER\n"
            "r=[s for s in p.sections if s.Name.rstrip(b'\\\\0')==b'.rsrc'][0]\n"
            "print(o.Magic, p.DOS_HEADER.e_lfanew, p.FILE_HEADER.NumberOfSections,"
            " o.ImageBase+o.AddressOfEntryPoint, r.PointerToRawData, r.SizeOfRawData)\n"
            "for k,v in sorted(p.FileInfo[0][0].StringTable[0].entries.items()):"
            " print(k.decode()+'='+v.decode())\" " +
            path);
        unsigned magic = 0, lfanew = 0, sections = 0, rsrcOffset = 0, rsrcSize = 0;
        unsigned long long entry = 0;
        // An assertion rather than an expectation: if python or pefile fails, the peer's own
        // output is shown and no zeroed numbers are compared.
        ASSERT_EQ(6, sscanf(peer.c_str(), "%u %u %u %llu %u %u", &magic, &lfanew, &sections, &entry,
                            &rsrcOffset, &rsrcSize))
            << peer;

        ExeTestStream stream(ReadBytes(path));
        uint32_t readLfanew = 0;
        PEFileHeaders32 h32;
        PEFileHeaders64 h64;
        int bits = PEFile_ReadHeaders(stream.S, &readLfanew, &h32, &h64);
        // The result is the word size of the layout. Magic 0x20B marks PE32+, so 64 is expected
        // there and 32 otherwise.
        EXPECT_EQ(magic == 0x20B ? 64 : 32, bits);
        EXPECT_EQ(lfanew, readLfanew);
        // The section count follows four signature bytes and two machine bytes, so it is at offset
        // 6 in both layouts. That is why h32 can be used for the 64-bit file too.
        EXPECT_EQ(sections, ExeReader_U16(h32.Bytes + 6, 0));
        uint32_t offset = 0, size = 0;
        EXPECT_EQ(1, PEFile_FindResourceSection(stream.S, &offset, &size));
        EXPECT_EQ(rsrcOffset, offset);
        EXPECT_EQ(rsrcSize, size);
        // PE32+ stores a 64-bit image base, and the peer prints base plus entry RVA, so the sum
        // needs 64 bits.
        uint64_t address = 0;
        EXPECT_EQ(1, PEFile_GetEntryPoint(path.c_str(), &address));
        EXPECT_EQ(entry, address);
        EXPECT_EQ(1, PEFile_IsPE(path.c_str()));

        size_t line = peer.find('\n');
        // Starts at the newline that ends the number line. The size check stops the walk at the
        // final newline, where no further pair follows.
        while (line != std::string::npos && line + 1 < peer.size()) {
            size_t next = peer.find('\n', line + 1);
            std::string pair = peer.substr(line + 1, next - line - 1);
            size_t equals = pair.find('=');
            char out[320];
            EXPECT_EQ(1, PEFile_GetVersionResourceString(
                             path.c_str(), pair.substr(0, equals).c_str(), out, sizeof(out)));
            EXPECT_EQ(pair.substr(equals + 1), out);
            line = next;
        }
    }
}

TEST_F(PEFileTest, VersionKeysOfBothLayouts) {
    struct Case {
        const char *Key;
        const char *Want;
    } cases[] = {
        {"FileVersion", "5.1.9.54"},           {"ProductVersion", "2.0.0.7"},
        {"ProductName", "Orbit Reader"},       {"Company", "Orbit Labs"},
        {"CompanyName", "Orbit Labs"},         {"Copyright", "(c) 2026 Orbit Labs"},
        {"FileDescription", "Reader fixture"},
    };
    for (const char *arch : Arches) {
        std::string path = Path(std::string(arch) + ".exe");
        for (const Case &c : cases) {
            char out[320];
            EXPECT_EQ(1, PEFile_GetVersionString(path.c_str(), c.Key, out, sizeof(out))) << c.Key;
            EXPECT_STREQ(c.Want, out) << arch << " " << c.Key;
        }
        char out[320];
        // An unknown key must also empty the buffer, which still holds the last value of the loop
        // above, so a caller cannot take old text for a result.
        EXPECT_EQ(0, PEFile_GetVersionString(path.c_str(), "NoSuchKey", out, sizeof(out)));
        EXPECT_STREQ("", out);
        // A value cut to the output, still terminated.
        char tiny[6];
        // Six bytes hold "Orbit" and the terminator out of "Orbit Reader". A cut value still
        // counts as success.
        EXPECT_EQ(1, PEFile_GetVersionString(path.c_str(), "ProductName", tiny, sizeof(tiny)));
        EXPECT_STREQ("Orbit", tiny);
        uint8_t info[PEFILE_FIXEDINFO_SIZE];
        ASSERT_EQ(1, PEFile_GetFixedFileInfo(path.c_str(), info));
        // The fixed block begins at 40: three 16-bit fields take 6 bytes, "VS_VERSION_INFO" with
        // its terminator takes 32 in UTF-16, and 38 is padded to a multiple of four.
        EXPECT_EQ(0xFEEF04BDu, ExeReader_U32(info + 40, 0));
        // Each 32-bit word packs two version parts, the higher one in the upper half: 5.1 is 5 *
        // 65536 + 1 = 327681, and the next word holds 9.54 as 589878.
        EXPECT_EQ(5u * 65536 + 1, ExeReader_U32(info + 48, 0));
        EXPECT_EQ(9u * 65536 + 54, ExeReader_U32(info + 52, 0));
    }
}

// Both layouts, both digests, with and without data after the sections:
// the digest of the image equals the one osslsigncode calculates, so the
// ranges left out are exactly the signed form's.
TEST_F(PEFileTest, ImageDigestEqualsOsslsigncode) {
    for (const char *arch : Arches)
        for (const char *kind : {"", "-trail"})
            for (const char *digest : {"sha1", "sha256"}) {
                std::string path = Path(std::string(arch) + kind + "-" + digest + ".exe");
                SCOPED_TRACE(path);
                std::string peer =
                    RunCommand("osslsigncode verify -CAfile " + Path("cert.pem") + " -in " + path);
                std::string calculated = PeerField(peer, "Calculated message digest");
                ASSERT_EQ(std::string::npos, peer.find("FAILED")) << peer;
                ASSERT_FALSE(calculated.empty()) << peer;
                // The peer's two digests are the one stored in the signature and the one it
                // computed. Their equality shows that the signed fixture is intact before our
                // digest is held against it.
                EXPECT_EQ(calculated, PeerField(peer, "Current message digest"));
                EXPECT_EQ(calculated, ImageDigest(ReadBytes(path), digest));
            }
}

TEST_F(PEFileTest, CertificateTableOfSignedAndUnsignedFiles) {
    for (const char *arch : Arches) {
        std::string plain = ReadBytes(Path(std::string(arch) + ".exe"));
        std::string signedBytes = ReadBytes(Path(std::string(arch) + "-sha256.exe"));
        ExeTestStream unsignedStream(plain);
        EXPECT_EQ(0, PEFile_HasCertificate(unsignedStream.S));
        uint32_t length = 0;
        // An unsigned file is an ordinary case: each of these calls returns 0 for it.
        EXPECT_EQ(0, PEFile_GetCertificateLength(unsignedStream.S, &length));
        char store[PEFILE_DATASTORE_SIZE];
        EXPECT_EQ(0, PEFile_GetDataStore(Path(std::string(arch) + ".exe").c_str(), store));

        ExeTestStream stream(signedBytes);
        EXPECT_EQ(1, PEFile_HasCertificate(stream.S));
        uint64_t directory = 0, position = 0;
        uint32_t directorySize = 0;
        ASSERT_EQ(1, PEFile_GetSecurityDirectory(stream.S, &directory, &directorySize));
        ASSERT_EQ(1, PEFile_FindCertificate(stream.S, &position, &length));
        EXPECT_EQ(directory, position);
        // The directory may be larger than the entry, because entries are padded to eight bytes.
        EXPECT_LE(length, directorySize);
        // The certificate table is the last thing in the file. The crafted tests below depend on
        // this when they append bytes and enlarge the directory size to take them in.
        EXPECT_EQ(signedBytes.size(), directory + directorySize);
        std::vector<uint8_t> entry(length);
        // A buffer one byte short is refused outright instead of being filled in part.
        EXPECT_EQ(0, PEFile_ReadCertificateBlob(stream.S, entry.data(), length - 1));
        ASSERT_EQ(1, PEFile_ReadCertificateBlob(stream.S, entry.data(), length));
        // The length field in the blob leaves out the entry's own eight-byte header, unlike the
        // one in the file: an entry of 1000 bytes reads 992 here.
        EXPECT_EQ(length - 8, ExeReader_U32(entry.data(), 0));
        EXPECT_EQ(0x0200, ExeReader_U16(entry.data() + 4, 0));  // revision 2
        EXPECT_EQ(0x0002, ExeReader_U16(entry.data() + 6, 0));  // PKCS #7 signed data
        EXPECT_EQ(0x30, entry[8]);                              // a DER sequence
        // The comparison starts at byte 4 because the length field before it differs; from there
        // on the blob is an unchanged copy of the file.
        EXPECT_EQ(0, memcmp(entry.data() + 4, signedBytes.data() + position + 4, length - 4));
    }
}

TEST_F(PEFileTest, StampedTextIsReadAndTheSignatureStillHolds) {
    for (const char *arch : Arches) {
        std::string source = Path(std::string(arch) + "-sha256.exe");
        std::string stamped = Path(std::string(arch) + "-stamped.exe");
        // An empty result means the tool exited with 0 and printed nothing. The two escaped bytes
        // are one UTF-8 character, which shows that text beyond ASCII comes through unchanged.
        ASSERT_EQ("", RunCommand("/usr/bin/python3 " HOST_SOURCE_DIR
                                 "/tools/publish/stamp_datastore.py " +
                                 source + " " + stamped + " 'region=eu;id=42 \xc3\xa9'"));
        char store[PEFILE_DATASTORE_SIZE];
        ASSERT_EQ(1, PEFile_GetDataStore(stamped.c_str(), store));
        EXPECT_STREQ("region=eu;id=42 \xc3\xa9", store);
        char forwarded[PEFILE_DATASTORE_SIZE];
        ASSERT_EQ(1, Platform_GetFileDataStore(stamped.c_str(), forwarded));
        EXPECT_STREQ(store, forwarded);
        // The certificate table is outside the hashed ranges, so adding text to it leaves the
        // image digest, and with it the signature, valid.
        EXPECT_EQ(ImageDigest(ReadBytes(source), "sha256"),
                  ImageDigest(ReadBytes(stamped), "sha256"));
        std::string peer =
            RunCommand("osslsigncode verify -CAfile " + Path("cert.pem") + " -in " + stamped);
        EXPECT_NE(std::string::npos, peer.find("Succeeded")) << peer;
    }
}

// Fields of a real file changed one at a time: each pointing outside the
// file, or naming more than it holds, is refused before anything is read
// or allocated for it.
class PEFileCraftedTest : public PEFileTest {
   protected:
    // The unmodified signed PE32+ file. Tests change a copy, so one altered field does not carry
    // over into the next case.
    std::string Signed;
    // Offset of the PE signature, read from byte 60 of the DOS header; the field offsets in the
    // tests are counted from it.
    uint32_t Lfanew = 0;
    void SetUp() override {
        PEFileTest::SetUp();
        // The skip in the base SetUp returned only from there. Without this check the lines below
        // would read a fixture that may not exist.
        if (IsSkipped())
            return;
        Signed = ReadBytes(Path("x86_64-sha256.exe"));
        Lfanew = ExeReader_U32((const uint8_t *)Signed.data() + 60, 0);
    }
    // Overwrites four bytes in place, lowest first, as PE fields are stored. The string must
    // already reach at + 3, since nothing here extends it.
    static void Put32(std::string &bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; i++) bytes[at + i] = (char)(value >> (8 * i));
    }
    static void Put16(std::string &bytes, size_t at, uint16_t value) {
        bytes[at] = (char)value;
        bytes[at + 1] = (char)(value >> 8);
    }
    // The section header of ".rsrc".
    size_t ResourceHeader(const std::string &bytes) {
        // The section table follows the four-byte signature, the 20-byte file header and the
        // optional header, whose size is stored at offset 20.
        size_t table = Lfanew + 24 + ExeReader_U16((const uint8_t *)bytes.data() + Lfanew + 20, 0);
        // Section headers are 40 bytes each. Six bytes are compared so that the NUL after ".rsrc"
        // counts and a longer name does not match; 0 stands for not found, as the table cannot
        // start there.
        for (size_t at = table; at + 40 <= bytes.size(); at += 40)
            if (memcmp(bytes.data() + at, ".rsrc\0", 6) == 0)
                return at;
        return 0;
    }
};

TEST_F(PEFileCraftedTest, HeaderChecks) {
    // One byte less than the 64-byte DOS header.
    std::string shortFile = Signed.substr(0, 63);
    std::string noMz = Signed;
    noMz[0] = 'X';
    std::string badMagic = Signed;
    Put16(badMagic, Lfanew + 24, 0x107);
    std::string farNt = Signed;
    // Near the top of the 32-bit range, so an offset sum done in 32 bits would wrap back into the
    // file: 0xFFFFFFF0 + 24 is 8.
    Put32(farNt, 60, 0xFFFFFFF0u);
    std::string noSignature = Signed;
    noSignature[Lfanew + 1] = 'X';
    // The PE32+ headers take 4 + 20 + 240 = 264 bytes from Lfanew, so a cut at 200 ends inside the
    // optional header.
    std::string cutNt = Signed.substr(0, Lfanew + 200);
    for (const std::string *bytes : {&shortFile, &noMz, &badMagic, &farNt, &noSignature, &cutNt}) {
        ExeTestStream stream(*bytes);
        EXPECT_EQ(-1, PEFile_ReadHeaders(stream.S, nullptr, nullptr, nullptr));
        EXPECT_EQ(0, PEFile_HasCertificate(stream.S));
        EXPECT_EQ("", ImageDigest(*bytes, "sha256"));
    }
}

TEST_F(PEFileCraftedTest, FieldsBeyondTheFileAreRefused) {
    struct Case {
        const char *Name;
        size_t At;
        uint32_t Value;
        // True for a four-byte field, false for a two-byte one. Writing four bytes into a two-byte
        // field would damage its neighbour and test something else.
        bool Wide;
    };
    size_t rsrc = ResourceHeader(Signed);
    ASSERT_NE(0u, rsrc);
    // These offsets fit PE32+ alone. The data directories start at Lfanew + 136 and the
    // certificate one is the fifth, at 136 + 4 * 8 = 168; a directory count of 4 therefore ends
    // just before it.
    const Case cases[] = {
        {"certificate table size", Lfanew + 172, 0xFFFFFFF0u, true},
        {"certificate table offset", Lfanew + 168, 0xFFFFFF00u, true},
        {"section count", Lfanew + 6, 0xFFFF, false},
        {"optional header size", Lfanew + 20, 0xFFFF, false},
        {"headers size", Lfanew + 84, 0x7FFFFFF0u, true},
        {"directory count", Lfanew + 132, 4, true},
        {"resource raw size", rsrc + 16, 0x7FFFFFF0u, true},
        {"resource raw offset", rsrc + 20, 0xFFFFFFF0u, true},
    };
    MemoryStatistics before = CoreTest_GetMemoryStatistics();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bytes = Signed;
        if (c.Wide)
            Put32(bytes, c.At, c.Value);
        else
            Put16(bytes, c.At, (uint16_t)c.Value);
        EXPECT_EQ("", ImageDigest(bytes, "sha256"));
        std::string path = Path(std::string("crafted-") + c.Name + ".exe");
        WriteBytes(path, bytes);
        char out[320];
        // Selects the cases that disturb the way to the resource section: its two raw fields, the
        // section count and the optional header size. For the others the version result is left
        // unchecked.
        if (c.At >= rsrc || c.At == Lfanew + 6 || c.At == Lfanew + 20) {
            EXPECT_EQ(0, PEFile_GetVersionString(path.c_str(), "ProductName", out, sizeof(out)));
            EXPECT_EQ(0, PEFile_GetVersionString(path.c_str(), "FileVersion", out, sizeof(out)));
        }
    }
    // Nothing was allocated in the size a field claimed.
    MemoryStatistics after = CoreTest_GetMemoryStatistics();
    // The bound is the file itself plus 128 KB, while the huge sizes claimed above are about 2 GB
    // or more, so one allocation made from them would break it.
    EXPECT_LT(after.PeakBytes - before.BytesInUse, (int64_t)Signed.size() + 2 * 65536);
}

TEST_F(PEFileCraftedTest, OnlyTheFirstCertificateEntryIsRead) {
    // A second entry after the first, inside a table grown to hold it.
    std::string bytes = Signed;
    uint32_t offset = ExeReader_U32((const uint8_t *)bytes.data() + Lfanew + 168, 0);
    uint32_t size = ExeReader_U32((const uint8_t *)bytes.data() + Lfanew + 172, 0);
    uint32_t first = ExeReader_U32((const uint8_t *)bytes.data() + offset, 0);
    // The smallest useful entry: an eight-byte header giving 16 as its length, followed by eight
    // zero bytes.
    std::string second(16, '\0');
    Put32(second, 0, 16);
    Put16(second, 4, 0x0200);
    Put16(second, 6, 0x0002);
    bytes += second;
    Put32(bytes, Lfanew + 172, size + 16);
    ExeTestStream stream(bytes);
    uint64_t position = 0;
    uint32_t length = 0;
    ASSERT_EQ(1, PEFile_FindCertificate(stream.S, &position, &length));
    EXPECT_EQ(offset, position);
    EXPECT_EQ(first, length);
    // An entry whose length exceeds its table, or is shorter than its own
    // header, is no entry.
    for (uint32_t wrong : {size + 17, 7u, 0u}) {
        // The grown table holds size + 16 bytes, so size + 17 is one too many; 7 is one less than
        // the header, and 0 would not advance at all.
        std::string bad = bytes;
        Put32(bad, offset, wrong);
        ExeTestStream badStream(bad);
        EXPECT_EQ(0, PEFile_HasCertificate(badStream.S)) << wrong;
        // Larger than any of the wrong lengths, so the refusal cannot be put down to a short
        // buffer.
        std::vector<uint8_t> out(size + 32);
        EXPECT_EQ(0, PEFile_ReadCertificateBlob(badStream.S, out.data(), (uint32_t)out.size()));
    }
}

TEST_F(PEFileCraftedTest, DataStoreTextMustEndInsideTheTable) {
    std::string bytes = Signed;
    uint32_t size = ExeReader_U32((const uint8_t *)bytes.data() + Lfanew + 172, 0);
    // The marker and text at the very end with no NUL after them.
    std::string tail = "ORBDATASTOREunterminated";
    // The appended bytes follow the table directly, so raising the directory size by their count
    // puts them inside it.
    bytes += tail;
    Put32(bytes, Lfanew + 172, size + (uint32_t)tail.size());
    std::string path = Path("unterminated.exe");
    WriteBytes(path, bytes);
    char store[PEFILE_DATASTORE_SIZE];
    EXPECT_EQ(0, PEFile_GetDataStore(path.c_str(), store));
    // A text longer than the output holds.
    std::string longText = "ORBDATASTORE" + std::string(PEFILE_DATASTORE_SIZE, 'x') + '\0';
    // The terminator is added explicitly, so the text is complete but needs PEFILE_DATASTORE_SIZE
    // + 1 bytes. It is refused, not cut as a version string is.
    bytes = Signed + longText;
    Put32(bytes, Lfanew + 172, size + (uint32_t)longText.size());
    WriteBytes(path, bytes);
    EXPECT_EQ(0, PEFile_GetDataStore(path.c_str(), store));
    // One character less fills the buffer exactly, terminator included, and is accepted.
    longText = "ORBDATASTORE" + std::string(PEFILE_DATASTORE_SIZE - 1, 'x') + '\0';
    bytes = Signed + longText;
    Put32(bytes, Lfanew + 172, size + (uint32_t)longText.size());
    WriteBytes(path, bytes);
    EXPECT_EQ(1, PEFile_GetDataStore(path.c_str(), store));
    EXPECT_EQ(std::string(PEFILE_DATASTORE_SIZE - 1, 'x'), store);
}

}  // namespace
