// The TLS client without a network: settings, the PRFs against python's
// hmac module, the ClientHello's bytes and the record framing rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/config.h"
#include "security/tlspeer.h"

namespace {

// Two lowercase digits per byte, high nibble first, so 0x2F becomes "2f". The golden strings and
// python's output are compared as text in this form.
std::string Hex(const uint8_t *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; i++) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// The inverse of Hex: "0228" gives {0x02, 0x28}. An empty string gives an empty vector, and an odd
// last digit is dropped because the loop needs a full pair.
std::vector<uint8_t> Bytes(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)strtol(hex.substr(i, 2).c_str(), NULL, 16));
    return out;
}

// Takes the pending output in a single call, so a result is complete only up to 65536 bytes.
// Besides returning bytes, tests call it to drain the ClientHello, so that later checks of the
// output length start from zero.
std::vector<uint8_t> TakeAll(TLS1 *tls) {
    std::vector<uint8_t> out(65536);
    int32_t count = 0;
    TLS1_TakeOutput(tls, out.data(), (int32_t)out.size(), &count);
    out.resize((size_t)count);
    return out;
}

class TlsUnitTest : public TlsTest {};

TEST_F(TlsUnitTest, VersionNamesAndCipherNames) {
    // The version byte packs the two numbers of the wire version: 1.2 travels as 3.3 and is 0x33
    // here. Zero means refused, and the last row shows that a trailing blank is not trimmed.
    struct {
        const char *text;
        uint8_t version;
    } cases[] = {{"1.0", 0x31}, {"1.1", 0x32}, {"1.2", 0x33}, {"1.3", 0}, {"", 0}, {"1.2 ", 0}};
    for (auto &c : cases) {
        EXPECT_EQ(c.version, TLS1_ParseVersion(c.text)) << c.text;
        if (c.version != 0) {
            EXPECT_STREQ(c.text, TLS1_GetVersionString(c.version));
        }
    }
    EXPECT_STREQ("Unknown", TLS1_GetVersionString(0x34));
    // The id is the low byte of the suite number, here 0x003D. Names match in either case, and 0
    // is the answer for a name that is not known.
    EXPECT_EQ(0x3D, TLS1_GetCipherId("AES256-SHA256"));
    EXPECT_EQ(0x04, TLS1_GetCipherId("rc4-md5"));
    EXPECT_EQ(0, TLS1_GetCipherId("aes128-gcm"));
    EXPECT_EQ(0, TLS1_EnableCipher(0x0A));
    EXPECT_STREQ("No Renegotiation", TLS1_GetAlertName(100));
    EXPECT_STREQ("Unknown", TLS1_GetAlertName(99));
}

// The suites a fresh ClientHello offers, as suite bytes.
std::vector<uint8_t> OfferedSuites(const char *host = "a.test") {
    TLS1 *tls = NULL;
    TLS1_Create(&tls);
    uint32_t alert = 0;
    EXPECT_EQ(1, TLS1_Start(tls, host, &alert));
    std::vector<uint8_t> out = TakeAll(tls);
    TLS1_Delete(&tls);
    std::vector<uint8_t> suites;
    // Offset of the suite list's length: record header 5, handshake header 4, version 2, random
    // 32, and one length byte for an empty session id, which makes 44. A hello with a session id
    // would shift everything after it.
    size_t p = 5 + 4 + 2 + 32 + 1;
    size_t count = (size_t)((out[p] << 8) | out[p + 1]);
    // Suites are two bytes wide and start at p + 2, so p + 3 is the low byte of the first. With
    // the defaults count is 10 and five values come out.
    for (size_t i = 0; i < count; i += 2) suites.push_back(out[p + 3 + i]);
    return suites;
}

TEST_F(TlsUnitTest, DefaultsOfferOnlyTwelveAndTheAesSuites) {
    EXPECT_EQ(0x33, TLS1_GetVersionMin());
    EXPECT_EQ(0x33, TLS1_GetVersionMax());
    // The order is part of the check, since it is the client's preference. The closing 0xFF is the
    // low byte of the renegotiation SCSV 0x00FF, not a cipher.
    EXPECT_EQ((std::vector<uint8_t>{0x3D, 0x35, 0x3C, 0x2F, 0xFF}), OfferedSuites());
}

TEST_F(TlsUnitTest, CipherSettingEnablesNamedSuitesOnly) {
    // Names are trimmed, matched in either case and skipped when unknown. The third row shows that
    // the hello keeps the client's own order: RC4-SHA (0x05) is named first but offered after
    // 0x2F. With no valid name only the SCSV is left.
    struct {
        const char *setting;
        std::vector<uint8_t> offered;
    } cases[] = {
        {"rc4-md5", {0x04, 0xFF}},
        {"bogus,nothing", {0xFF}},
        {" RC4-SHA , aes128-sha,unknown", {0x2F, 0x05, 0xFF}},
    };
    for (auto &c : cases) {
        // Enabled suites add up, so without this reset a row would also offer the suites of the
        // rows before it, and the defaults from SetUp.
        TLS1_ResetSettings();
        Config *config = NULL;
        ASSERT_EQ(1, Config_Create(&config));
        Config_SetOption(config, "TLS1.Cipher", "%s", c.setting);
        Config_SetOption(config, "TLS1.VersionMin", "%s", "1.0");
        Config_SetOption(config, "TLS1.VersionMax", "%s", "2.0");  // refused: stays
        TLS1_ApplyOptions(config);
        // The config is gone before the hello is built, so the applied settings must not depend on
        // its memory.
        Config_Delete(&config);
        EXPECT_EQ(c.offered, OfferedSuites()) << c.setting;
        EXPECT_EQ(0x31, TLS1_GetVersionMin());
        EXPECT_EQ(0x33, TLS1_GetVersionMax());
    }
    // Nothing disables a suite again.
    TLS1_ApplyOptions(NULL);
    // 0x2F and 0x05 are left from the last row, and applying NULL adds the four defaults to them.
    // A replacing call would have lost 0x05.
    EXPECT_EQ((std::vector<uint8_t>{0x3D, 0x35, 0x3C, 0x2F, 0x05, 0xFF}), OfferedSuites());
}

// python3's hmac module computes the same PRF output.
TEST_F(TlsUnitTest, PrfMatchesPython) {
    // Secret and seed are hex, the label is plain text. The 13-byte secret has an odd length,
    // where the 1.0 PRF's two halves share the middle byte. 104 bytes end partway through both an
    // MD5 block (16) and a SHA-1 block (20), 12 bytes are less than one block, and 160 are five
    // whole SHA-256 blocks.
    struct {
        const char *version;
        uint32_t byte;
        std::string secret, label, seed;
        int32_t length;
    } cases[] = {
        {"1.0", 0x31, std::string(96, 'a'), "master secret", "00112233445566778899", 48},
        {"1.0", 0x31, "0102030405060708090a0b0c0d", "key expansion", "ff", 104},
        {"1.1", 0x32, std::string(96, '7'), "client finished", "abcdef", 12},
        {"1.2", 0x33, std::string(96, 'a'), "master secret", "00112233445566778899", 48},
        {"1.2", 0x33, "9b", "key expansion", std::string(128, 'c'), 160},
        {"1.2", 0x33, std::string(96, '5'), "server finished", std::string(64, 'e'), 12},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> secret = Bytes(c.secret), seed = Bytes(c.seed);
        std::vector<uint8_t> out((size_t)c.length);
        ASSERT_EQ(1, TLS1_PRF(c.byte, secret.data(), (int32_t)secret.size(), c.label.c_str(),
                              seed.data(), (int32_t)seed.size(), out.data(), c.length));
        int status = -1;
        // The label is quoted because it contains a blank. The script gets the version as text,
        // while the client gets the matching byte from the same row.
        std::string expected =
            CoreTest_RunCommand("python3 " HOST_SOURCE_DIR "/tools/peers/tls_test_server.py prf " +
                                    std::string(c.version) + " " + c.secret + " '" + c.label +
                                    "' " + c.seed + " " + std::to_string(c.length),
                                &status);
        // Checked before the comparison, so that a script that could not run is not reported as a
        // wrong PRF.
        ASSERT_EQ(0, status);
        EXPECT_EQ(expected.substr(0, expected.find('\n')), Hex(out.data(), out.size()))
            << c.version << " " << c.label;
    }
}

// 1.2, the four default suites and a 20-byte host: 98 bytes after the
// record header, the random aside.
TEST_F(TlsUnitTest, ClientHelloBytes) {
    TLS1 *tls = NULL;
    TLS1_Create(&tls);
    uint32_t alert = 0;
    ASSERT_EQ(1, TLS1_Start(tls, "abcdefghij.example.t", &alert));
    std::vector<uint8_t> out = TakeAll(tls);
    TLS1_Delete(&tls);
    // The lengths nest, so a change to one field moves several of them. Extensions: 4 + 10 for
    // signature_algorithms and 4 + 25 for server_name make 43. Body: 2 + 32 + 1 + 2 + 10 + 2 + 2 +
    // 43 = 94. The handshake header adds 4, giving 98.
    std::string golden =
        "1603030062"                            // record: handshake, 3.3, 98 bytes
        "0100005e0303"                          // ClientHello, 94 bytes, 3.3
        "RANDOM"                                // 32 bytes
        "00"                                    // no session id
        "000a003d0035003c002f00ff"              // four suites and the SCSV
        "0100"                                  // no compression
        "002b"                                  // 43 bytes of extensions
        "000d000a0008060105010401020100000019"  // signature_algorithms, server_name
        "0017000014"                            // list, host_name of 20 bytes
        "6162636465666768696a2e6578616d706c652e74";
    // Fatal on a mismatch, because the lines below index into the bytes: 5 + 98 = 103.
    ASSERT_EQ(103u, out.size());
    std::string actual = Hex(out.data(), out.size());
    // The random starts at byte 11 (5 + 4 + 2), which is hex digit 22, and its 32 bytes are 64
    // digits. Copying it from the actual hello leaves the other bytes to be compared.
    golden.replace(golden.find("RANDOM"), 6, actual.substr(22, 64));
    EXPECT_EQ(golden, actual);
    uint32_t now = (uint32_t)time(NULL);
    uint32_t stamp = (uint32_t)(out[11] << 24 | out[12] << 16 | out[13] << 8 | out[14]);
    // The first four random bytes are the Unix time, high byte first. The subtraction is unsigned,
    // so a stamp ahead of the clock wraps to a huge value and fails, just as one older than five
    // seconds does.
    EXPECT_LE(now - stamp, 5u);
}

TEST_F(TlsUnitTest, HostNameLengthLimit) {
    // 253 is the longest name accepted and 254 the first refused, so the pair pins the limit
    // exactly.
    struct {
        size_t length;
        int ok;
    } cases[] = {{253, 1}, {254, 0}, {400, 0}};
    for (auto &c : cases) {
        TlsClient client;
        std::string host(c.length, 'h');
        uint32_t alert = 0;
        EXPECT_EQ(c.ok, TLS1_Start(client.Tls, host.c_str(), &alert)) << c.length;
        // 40 is the handshake_failure alert. A refusal has to show in three places: the alert
        // returned by TLS1_Start, the error kept in the object, and the owner's log.
        EXPECT_EQ(c.ok ? 0u : 40u, alert);
        EXPECT_EQ(c.ok ? 0u : 40u, client.Pump.Error());
        EXPECT_EQ(!c.ok, client.HasLog("Host name too long"));
        std::vector<uint8_t> out = TakeAll(client.Tls);
        if (c.ok) {  // the name is the hello's last bytes
            EXPECT_EQ(host, std::string(out.end() - (long)c.length, out.end()));
        }
    }
}

// Records as a server would send them before any key is agreed.
TEST_F(TlsUnitTest, RecordFramingAndEarlyRecords) {
    // The error column holds TLS alert codes: 10 unexpected_message, 40 handshake_failure, 50
    // decode_error. The pair 0x43fc and 0x43fb brackets the record size limit: 17404 is refused on
    // the header alone, while 17403 is accepted and waits for its body. In the fatal alert row, 40
    // is the peer's own code (0x28) passed through.
    struct {
        const char *name;
        std::string hex;
        int ok;
        uint32_t error;
    } cases[] = {
        {"empty record", "1603030000", 0, 40},
        {"17404 bytes", "16030343fc", 0, 40},
        {"17403 bytes wait",
         "160303"
         "43fb"
         "02",
         1, 0},
        {"SSL 2 hello", "8030010301", 0, 40},
        {"unknown type",
         "1803030001"
         "00",
         0, 10},
        {"early ChangeCipherSpec",
         "1403030001"
         "01",
         0, 10},
        {"plain application data",
         "1703030004"
         "41424344",
         0, 10},
        {"fatal alert",
         "1503030002"
         "0228",
         0, 40},
        {"short alert",
         "1503030001"
         "02",
         0, 50},
        {"ServerHelloDone first",
         "1603030004"
         "0e000000",
         0, 10},
        {"ServerKeyExchange",
         "1603030005"
         "0c00000100",
         0, 40},
        {"Finished first",
         "1603030010"
         "1400000c000000000000000000000000",
         0, 10},
        {"short ServerHello",
         "1603030008"
         "0200000403030000",
         0, 50},
    };
    for (auto &c : cases) {
        TlsClient client;
        uint32_t alert = 0;
        ASSERT_EQ(1, TLS1_Start(client.Tls, "a.test", &alert));
        // Draining the hello puts the client in the state where it waits for a ServerHello, which
        // the early-record rows depend on.
        TakeAll(client.Tls);
        std::vector<uint8_t> bytes = Bytes(c.hex);
        EXPECT_EQ(c.ok, TLS1_Receive(client.Tls, bytes.data(), (int32_t)bytes.size())) << c.name;
        EXPECT_EQ(c.error, client.Pump.Error()) << c.name;
        int32_t plain = 0;
        TLS1_GetPlaintextLength(client.Tls, &plain);
        EXPECT_EQ(0, plain) << c.name;
        // The first failure stays; later ones do not replace it.
        if (!c.ok) {
            // A fatal alert with code 42, which would show up as the error if a failed object
            // still processed records.
            std::vector<uint8_t> more = Bytes("1503030002022a");
            EXPECT_EQ(0, TLS1_Receive(client.Tls, more.data(), (int32_t)more.size()));
            EXPECT_EQ(c.error, client.Pump.Error()) << c.name;
        }
    }
}

TEST_F(TlsUnitTest, NothingIsSentBeforeTheHandshakeCompletes) {
    TlsClient client;
    uint32_t alert = 0;
    ASSERT_EQ(1, TLS1_Start(client.Tls, "a.test", &alert));
    // Without this the ClientHello would still be pending and the length check at the end would
    // not read zero.
    TakeAll(client.Tls);
    client.Pump.Write("GET / HTTP/1.0\r\n\r\n");
    // Returns 0 although the owner's stream holds a request. A nonzero answer would mean that
    // plaintext was processed before any keys existed.
    EXPECT_EQ(0, TLS1_Send(client.Tls, client.Owner));
    int32_t count = 0;
    EXPECT_EQ(0, TLS1_WriteApplicationData(client.Tls, "x", 1, &count));
    TLS1_GetOutputLength(client.Tls, &count);
    EXPECT_EQ(0, count);
}

TEST_F(TlsUnitTest, ResetDropsTheHandshake) {
    TlsClient client;
    uint32_t alert = 0;
    // The hello is deliberately left untaken here, so the zero output length below shows that
    // TLS1_Reset drops pending output too.
    ASSERT_EQ(1, TLS1_Start(client.Tls, "a.test", &alert));
    EXPECT_EQ(1, TLS1_HasHandshakeContext(client.Tls));
    EXPECT_EQ(1, TLS1_Reset(client.Tls));
    EXPECT_EQ(0, TLS1_HasHandshakeContext(client.Tls));
    int32_t count = 0;
    TLS1_GetOutputLength(client.Tls, &count);
    EXPECT_EQ(0, count);
    std::vector<uint8_t> hello = Bytes(
        "1603030004"
        "0e000000");
    EXPECT_EQ(0, TLS1_Receive(client.Tls, hello.data(), (int32_t)hello.size()));
    // The same ServerHelloDone bytes give 10 in the table above, where a handshake is under way.
    // Without a handshake context the error is 100, the code named "No Renegotiation".
    EXPECT_EQ(100u, client.Pump.Error());
}

}  // namespace
