// Machine facts: against the system's own tools on this machine, and
// against a fixture tree (two DRM cards, pci.ids, a udev record) read in
// place of "/".
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/text.h"
#include "platform/platform-os.h"
#include "platform/platform.h"
#include "platform/registry-os.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

// A shell command's standard output, its final line break removed.
std::string SysInfoTest_Run(const std::string &command) {
    std::string out = ChildProcess_Run(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // The callers take an empty result to mean that the tool or the field is not there, and then
    // skip or change the comparison.
    return out;
}

// Creates the parent folders first, so a fixture tree can be built by naming its files alone. An
// existing file is overwritten.
void SysInfoTest_WriteFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A test may point the platform code at a fixture tree. Resetting the root in TearDown rather than
// in the test body also covers a test that an ASSERT ends early, so later tests read the real
// system again.
class SysInfoTest : public CoreTest {
   protected:
    SysInfoTest() : CoreTest(0, "platform") {}
    void TearDown() override {
        PlatformOS_SetSystemRoot(NULL);
        CoreTest::TearDown();
    }
};

TEST_F(SysInfoTest, FactsAgreeWithTheSystemTools) {
    char text[PLATFORM_FACT_SIZE];
    ASSERT_EQ(1, Platform_GetUserName(text));
    EXPECT_EQ(SysInfoTest_Run("id -un"), text);

    uint64_t memory = 0;
    ASSERT_EQ(1, Platform_GetSystemMemory(&memory));
    // MemTotal is given in units of 1024 bytes: 16384000 becomes 16777216000. The "%.0f" makes awk
    // print all digits instead of an exponent.
    EXPECT_EQ(SysInfoTest_Run("awk '/^MemTotal:/ {printf \"%.0f\", $2 * 1024}' /proc/meminfo"),
              std::to_string(memory));

    // With -n and p, sed prints just the matching line without its label, so a machine whose lscpu
    // lacks the field yields an empty string and the check is passed over.
    std::string vendor = SysInfoTest_Run("lscpu | sed -n 's/^Vendor ID: *//p'");
    std::string model = SysInfoTest_Run("lscpu | sed -n 's/^Model name: *//p'");
    if (!vendor.empty()) {
        ASSERT_EQ(1, Platform_GetCPUVendor(text));
        EXPECT_EQ(vendor, text);
    }
    if (!model.empty()) {
        ASSERT_EQ(1, Platform_GetCPUDescription(text));
        EXPECT_EQ(model, text);
    }
    uint32_t speed = 0;
    std::string maximum = SysInfoTest_Run("lscpu | sed -n 's/^CPU max MHz: *//p'");
    if (!maximum.empty()) {
        ASSERT_EQ(1, Platform_GetCPUSpeed(&speed));
        // The maximum is cut to whole MHz, so 4700.9 gives 4700, while the current speed used as a
        // fallback below is rounded, so 2399.6 gives 2400.
        EXPECT_EQ((uint32_t)atof(maximum.c_str()), speed);
    } else if (Platform_GetCPUSpeed(&speed)) {
        std::string current =
            SysInfoTest_Run("awk -F: '/^cpu MHz/ {print $2; exit}' /proc/cpuinfo");
        EXPECT_EQ((uint32_t)(atof(current.c_str()) + 0.5), speed);
    }
}

// LC_ALL goes before LC_MESSAGES, and that before LANG. An empty LC_ALL counts as unset, as the
// "sr_RS@latin" row shows, where the text after "@" is dropped as the encoding after "." is
// elsewhere. C and POSIX name neither a language nor a country.
TEST_F(SysInfoTest, LanguageAndCountryFromTheLocaleVariables) {
    struct {
        const char *all, *messages, *lang;
        int ok;
        const char *language, *country;
    } cases[] = {
        {NULL, NULL, "de_AT.UTF-8", 1, "de", "AT"},
        {NULL, "fr_CA.UTF-8", "de_AT.UTF-8", 1, "fr", "CA"},
        {"pt_BR", "fr_CA.UTF-8", "de_AT.UTF-8", 1, "pt", "BR"},
        {"", NULL, "sr_RS@latin", 1, "sr", "RS"},
        {NULL, NULL, "C", 0, "", ""},
        {NULL, NULL, "C.UTF-8", 0, "", ""},
        {NULL, NULL, "POSIX", 0, "", ""},
        {NULL, NULL, NULL, 0, "", ""},
    };
    const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // The values are copied because setenv may invalidate what getenv returned. The flags beside
    // them tell an unset variable from an empty one, which the restore must keep apart.
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; i++) {
        const char *value = getenv(names[i]);
        had[i] = value != NULL;
        saved[i] = value != NULL ? value : "";
    }
    for (const auto &c : cases) {
        const char *values[] = {c.all, c.messages, c.lang};
        for (int i = 0; i < 3; i++) {
            if (values[i] != NULL)
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        // Starting from "x" proves that a failing call empties the buffer instead of leaving it
        // alone.
        char language[320] = "x", country[320] = "x";
        EXPECT_EQ(c.ok, Platform_GetUserLanguage(language, sizeof(language))) << c.lang;
        EXPECT_EQ(c.ok, Platform_GetUserCountry(country, sizeof(country))) << c.lang;
        EXPECT_STREQ(c.language, language);
        EXPECT_STREQ(c.country, country);
    }
    // A language alone names no country.
    setenv("LANG", "de", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    char country[320];
    EXPECT_EQ(0, Platform_GetUserCountry(country, sizeof(country)));
    // The checks above are EXPECTs, which do not leave the function, so a failed one still reaches
    // this restore.
    for (int i = 0; i < 3; i++) {
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

// Two cards, the second the one the machine booted on; a disk whose
// partition holds the test's folder, its serial in the udev record only.
TEST_F(SysInfoTest, FixtureTreeGivesCardsAndDiskSerial) {
    std::string root = CoreTest_TempDir("root");
    // In pci.ids a vendor starts at the margin, a device after one tab and a subsystem after two.
    // The "1002 0b37" line looks like a vendor if its tabs are ignored, and must not replace the
    // Ellesmere name.
    SysInfoTest_WriteFile(root + "/usr/share/misc/pci.ids",
                          "# comment\n"
                          "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                          "\t67df  Ellesmere [Radeon RX 470/480/570/570X/580/580X/590]\n"
                          "\t\t1002 0b37  Radeon RX 480\n"
                          "10de  NVIDIA Corporation\n"
                          "\t1c82  GP107 [GeForce GTX 1050 Ti]\n");
    std::string pci = root + "/sys/devices/pci0000:00/";
    SysInfoTest_WriteFile(pci + "0000:01:00.0/vendor", "0x10de\n");
    SysInfoTest_WriteFile(pci + "0000:01:00.0/device", "0x1c82\n");
    SysInfoTest_WriteFile(pci + "0000:01:00.0/boot_vga", "0\n");
    SysInfoTest_WriteFile(pci + "0000:02:00.0/vendor", "0x1002\n");
    SysInfoTest_WriteFile(pci + "0000:02:00.0/device", "0x67df\n");
    SysInfoTest_WriteFile(pci + "0000:02:00.0/boot_vga", "1\n");
    // The other card gets no such file, so a memory figure can come only from the boot card.
    SysInfoTest_WriteFile(pci + "0000:02:00.0/mem_info_vram_total", "8589934592\n");
    std::filesystem::create_directories(root + "/sys/class/drm/card0");
    std::filesystem::create_directories(root + "/sys/class/drm/card1");
    // The link is relative so that it resolves inside the fixture; an absolute one would lead to
    // the machine's real /sys.
    std::filesystem::create_symlink("../../../devices/pci0000:00/0000:01:00.0",
                                    root + "/sys/class/drm/card0/device");
    std::filesystem::create_symlink("../../../devices/pci0000:00/0000:02:00.0",
                                    root + "/sys/class/drm/card1/device");
    // A connector stands beside the cards under a similar name but has no device link, and must
    // not be taken for a card.
    std::filesystem::create_directories(root + "/sys/class/drm/card1-HDMI-A-1");
    ASSERT_EQ(1, PlatformOS_SetSystemRoot(root.c_str()));

    char text[PLATFORM_FACT_SIZE];
    // Index 0 is the card with boot_vga 1, although card0 comes first by name. The text is the
    // vendor's name, a blank and the device's name.
    ASSERT_EQ(1, Platform_GetVideoCardType(0, text, sizeof(text)));
    EXPECT_STREQ(
        "Advanced Micro Devices, Inc. [AMD/ATI] Ellesmere [Radeon RX "
        "470/480/570/570X/580/580X/590]",
        text);
    // Index 1 is refused even though the tree holds two cards, and the text of the call before is
    // cleared.
    EXPECT_EQ(0, Platform_GetVideoCardType(1, text, sizeof(text)));
    EXPECT_STREQ("", text);
    uint64_t memory = 0;
    ASSERT_EQ(1, Platform_GetVideoCardMemory(&memory));
    EXPECT_EQ(8589934592ull, memory);

    // The block device of the folder the test writes in, made a partition
    // of disk 8:0 in the tree.
    struct stat info;
    ASSERT_EQ(0, stat(root.c_str(), &info));
    // Entries in /sys/dev/block are named major:minor, so a folder on device 8, 2 needs a link
    // called "8:2". The number has to be the real one because the file asked about below really
    // lies on that device.
    std::string number =
        std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    std::string disk = root + "/sys/devices/virtual/block/sdz";
    SysInfoTest_WriteFile(disk + "/dev", "8:0\n");
    // The partition file marks sdz1 as part of a disk, so the serial is looked for at its parent
    // sdz. That disk's number 8:0 leads to the udev record b8:0 written further down.
    SysInfoTest_WriteFile(disk + "/sdz1/partition", "1\n");
    std::filesystem::create_directories(root + "/sys/dev/block");
    std::filesystem::create_symlink("../../devices/virtual/block/sdz/sdz1",
                                    root + "/sys/dev/block/" + number);
    std::string file = root + "/usr/share/misc/pci.ids";
    // A known disk without a serial counts as success with an empty text, unlike a path whose
    // device has no entry, which gives 0.
    ASSERT_EQ(1, Platform_GetDiskSerial(file.c_str(), text));
    EXPECT_STREQ("", text) << "no serial anywhere: 1 and empty";
    SysInfoTest_WriteFile(root + "/run/udev/data/b8:0",
                          "S:disk/by-id/ata-X\nE:ID_SERIAL=WDC_X\nE:ID_SERIAL_SHORT=WD-WX 12_34\n");
    // The short serial wins over ID_SERIAL, and everything but letters and digits is dropped:
    // "WD-WX 12_34" becomes WDWX1234.
    ASSERT_EQ(1, Platform_GetDiskSerial(file.c_str(), text));
    EXPECT_STREQ("WDWX1234", text);
    // The device's own serial comes first.
    SysInfoTest_WriteFile(disk + "/device/serial", "  S3Z-9N0 \n");
    // The udev record is still in place, so this result shows the order of the two sources. Blanks
    // and the dash are dropped here as well.
    ASSERT_EQ(1, Platform_GetDiskSerial(file.c_str(), text));
    EXPECT_STREQ("S3Z9N0", text);
    EXPECT_EQ(0, Platform_GetDiskSerial("relative/path", text));

    // No entry for the device: not on a block device.
    std::filesystem::remove(root + "/sys/dev/block/" + number);
    EXPECT_EQ(0, Platform_GetDiskSerial(file.c_str(), text));
    EXPECT_STREQ("", text);
    // No cards at all.
    std::filesystem::remove_all(root + "/sys/class/drm");
    EXPECT_EQ(0, Platform_GetVideoCardType(0, text, sizeof(text)));
    EXPECT_EQ(0, Platform_GetVideoCardMemory(&memory));
}

// For 4.09 the last part picks the letter: 0900 has none, 0901 gives a, 0902 gives b, and 0903 and
// 0904 both give c. A value starting with 5, one with too few parts and an empty one are refused
// with an empty text.
TEST_F(SysInfoTest, DirectXReleaseOfARegistryVersion) {
    struct {
        const char *value;
        int ok;
        const char *release;
    } cases[] = {
        {"4.09.00.0904", 1, "9.0c"},
        {"4.09.00.0903", 1, "9.0c"},
        {"4.09.00.0902", 1, "9.0b"},
        {"4.09.00.0901", 1, "9.0a"},
        {"4.09.00.0900", 1, "9.0"},
        {"4.08.01.0881", 1, "8.08"},
        {"4.04.00.0095", 1, "3.04"},
        {"5.03.2600", 0, ""},
        {"4.0", 0, ""},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        char out[32] = "x";
        EXPECT_EQ(c.ok, Platform_MapDirectXVersion(c.value, out, sizeof(out))) << c.value;
        EXPECT_STREQ(c.release, out) << c.value;
    }
    // Through the machine key of the store: absent, then set.
    std::string hives = CoreTest_TempDir("hives");
    // Moves the store into a temporary folder, so the missing key is certain and the value set
    // below never reaches the user's own store.
    RegistryOS_SetHiveRoots((hives + "/machine").c_str(), (hives + "/user").c_str());
    char out[PLATFORM_FACT_SIZE];
    EXPECT_EQ(0, Platform_GetDirectXVersion(out)) << "no DirectX key";
    EXPECT_STREQ("", out);
    PlatformRegistryKey *key = NULL;
    ASSERT_EQ(1, Platform_RegistryCreateKey(&key, PLATFORM_REGISTRYVIEW_DEFAULT,
                                            PLATFORM_REGISTRYCLASS_MACHINE,
                                            "SOFTWARE\\Microsoft\\DirectX"));
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "Version", "4.09.00.0902", 0));
    EXPECT_EQ(1, Platform_GetDirectXVersion(out));
    EXPECT_STREQ("9.0b", out);
    // The value exists but maps to no release, so the call must fail and also clear the "9.0b"
    // left in out.
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "Version", "6.00", 0));
    EXPECT_EQ(0, Platform_GetDirectXVersion(out));
    EXPECT_STREQ("", out);
    Platform_RegistryCloseKey(&key);
    RegistryOS_SetHiveRoots(NULL, NULL);
}

TEST_F(SysInfoTest, OpenGLVersionAgreesWithEglinfo) {
    if (access("/usr/lib/x86_64-linux-gnu/libEGL.so.1", F_OK) != 0)
        GTEST_SKIP() << "no libEGL.so.1 on this machine";
    char version[PLATFORM_FACT_SIZE];
    int ok = Platform_GetOpenGLVersion(version);
    // The surfaceless platform needs no display. The version can stand under either of two labels,
    // and head keeps the first match.
    std::string expected = SysInfoTest_Run(
        "eglinfo -p surfaceless 2>/dev/null | sed -n 's/^OpenGL compatibility profile version: "
        "*//p; s/^OpenGL version string: *//p' | head -1");
    if (expected.empty()) {
        // This eglinfo prints no context strings: the text still has to be
        // a version.
        if (ok) {
            EXPECT_TRUE(isdigit((unsigned char)version[0]) && version[1] == '.') << version;
        }
        GTEST_SKIP() << "eglinfo shows no OpenGL version here; ours: " << (ok ? version : "(none)");
    }
    // Success is demanded only now that eglinfo has shown that a context can be made on this
    // machine.
    ASSERT_EQ(1, ok);
    EXPECT_EQ(expected, version);
}

TEST_F(SysInfoTest, UnsupportedFactsAnswerZero) {
    char text[PLATFORM_FACT_SIZE] = "x";
    EXPECT_EQ(0, Platform_GetAntiVirus(0, text, sizeof(text)));
    EXPECT_STREQ("", text);
    // Read before the next platform call, which could set another error.
    EXPECT_EQ((uint32_t)PLATFORM_ERROR_NOT_SUPPORTED, Platform_GetLastError());
    EXPECT_EQ(0, Platform_GetDiskImageFromPath("/", text));
    // A missing file tree answers 0, not garbage.
    std::string root = CoreTest_TempDir("empty");
    ASSERT_EQ(1, PlatformOS_SetSystemRoot(root.c_str()));
    // Both start at 1 so that a result left untouched cannot pass for the 0 expected of the memory
    // size.
    uint64_t memory = 1;
    uint32_t speed = 1;
    EXPECT_EQ(0, Platform_GetSystemMemory(&memory));
    EXPECT_EQ(0u, memory);
    EXPECT_EQ(0, Platform_GetCPUSpeed(&speed));
    EXPECT_EQ(0, Platform_GetCPUVendor(text));
    EXPECT_STREQ("", text);
}

}  // namespace
