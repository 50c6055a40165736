// The TLS client against real servers: openssl s_server for every version
// and AES suite, client certificates and renegotiation requests, and
// tools/peers/tls_test_server.py for RC4 and a table of misbehaving servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/tlspeer.h"

namespace {

// Connects the client to a server process for each case and judges the result from both ends: the
// alert, log lines and plaintext on the client's side, and the status page or printed report on
// the server's. Cases with openssl s_server cover interoperation, while the scripted server also
// plays faulty peers. A typical case sets the allowed suites, starts the server, connects, and
// runs the pump until a condition holds. The settings are shared by all clients, so loops that
// change them reset them first. Alert numbers are those of the TLS standard.
const char *const kHost = "www.example.test";

class TlsPeerTest : public TlsTest {};

// s_server -www reports the protocol and cipher it ran.
TEST_F(TlsPeerTest, EveryVersionAndAesSuiteAgainstOpenSsl) {
    struct {
        const char *version;  // s_server switch
        const char *suite;    // OpenSSL's name
        // The client's own name for the suite, used in the settings; the status page is searched
        // for OpenSSL's name.
        const char *ours;
        const char *protocol;
    } cases[] = {
        {"-tls1_2", "AES256-SHA256", "aes256-sha256", "TLSv1.2"},
        {"-tls1_2", "AES256-SHA", "aes256-sha", "TLSv1.2"},
        {"-tls1_2", "AES128-SHA256", "aes128-sha256", "TLSv1.2"},
        {"-tls1_2", "AES128-SHA", "aes128-sha", "TLSv1.2"},
        {"-tls1_1", "AES128-SHA", "aes128-sha", "TLSv1.1"},
        {"-tls1_1", "AES256-SHA", "aes256-sha", "TLSv1.1"},
        {"-tls1", "AES128-SHA", "aes128-sha", "TLSv1"},
        {"-tls1", "AES256-SHA", "aes256-sha", "TLSv1"},
    };
    for (auto &c : cases) {
        TLS1_ResetSettings();
        Allow(c.ours, 0x31);
        OpenSslServer server;
        ASSERT_TRUE(
            server.Start({"-www", c.version, "-cipher", std::string(c.suite) + ":@SECLEVEL=0"}));
        TlsClient client;
        ASSERT_TRUE(client.Connect(server.Port, kHost)) << c.suite << " " << client.Pump.Error();
        // With -www the server answers a request with its status page and then closes, which ends
        // the wait below.
        client.Pump.Write("GET / HTTP/1.0\r\n\r\n");
        client.Pump.Run([&] { return client.Pump.Closed || TLS1_IsClosed(client.Tls); });
        const std::string &page = client.Pump.Received;
        EXPECT_NE(std::string::npos, page.find(std::string("Protocol  : ") + c.protocol))
            << c.version << " " << c.suite;
        EXPECT_NE(std::string::npos, page.find(std::string("Cipher    : ") + c.suite))
            << c.version << " " << c.suite;
        EXPECT_EQ(0u, client.Pump.Error());
    }
}

// A reset ends the session: nothing more is written under its keys, and
// the same object then makes a new connection with a handshake of its own.
TEST_F(TlsPeerTest, ResetEndsTheSessionAndTheNextConnectionShakesHandsAgain) {
    Allow("aes128-sha", 0x33);
    OpenSslServer server;
    ASSERT_TRUE(server.Start({"-www", "-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"}));
    TlsClient client;
    ASSERT_TRUE(client.Connect(server.Port, kHost)) << client.Pump.Error();
    // Returns to the state before a handshake, while the socket stays open until it is closed
    // below.
    EXPECT_EQ(1, TLS1_Reset(client.Tls));
    EXPECT_EQ(0, TLS1_IsHandshakeComplete(client.Tls));
    // Queued while there is no session, so it must stay with the owner. It is the only request
    // this test writes, and the page received at the end is the answer to it over the second
    // connection.
    client.Pump.Write("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(0, TLS1_Send(client.Tls, client.Owner));
    int32_t count = 0;
    // Checked as well as the result of TLS1_Send: no record may be waiting in the output.
    TLS1_GetOutputLength(client.Tls, &count);
    EXPECT_EQ(0, count);
    close(client.Pump.Fd);
    // The system may give the same number to the next socket, so the old one is forgotten at once.
    client.Pump.Fd = -1;
    ASSERT_TRUE(client.Connect(server.Port, kHost)) << client.Pump.Error();
    client.Pump.Run([&] { return client.Pump.Closed || TLS1_IsClosed(client.Tls); });
    EXPECT_NE(std::string::npos, client.Pump.Received.find("Cipher    : AES128-SHA"));
    EXPECT_EQ(0u, client.Pump.Error());
}

// Plain s_server relays: our bytes to its stdout, its stdin to us.
TEST_F(TlsPeerTest, BulkBothWaysAndFragmentedHandshake) {
    Allow("aes128-sha", 0x33);
    OpenSslServer server;
    // Limits the server's records to 512 bytes, so a longer handshake message such as the
    // certificate spans several of them.
    ASSERT_TRUE(server.Start({"-max_send_frag", "512"}));
    TlsClient client;
    ASSERT_TRUE(client.Connect(server.Port, kHost));
    std::string request;
    for (int i = 0; request.size() < 40000; i++) request += "line " + std::to_string(i) + "\n";
    request.resize(40000);
    // The server's output is read by lines, so the request has to end with a complete one.
    request.back() = '\n';
    client.Pump.Write(request);
    // Waits until the owner's stream is empty, which means that the client has taken the whole
    // request for encryption.
    client.Pump.Run([&] {
        int32_t pending = 0;
        DupStream_GetWriteLength(client.Owner, &pending);
        return pending == 0;
    });
    // Its own session lines come first, then our bytes as they arrived.
    std::string printed;
    while (printed.find(request) == std::string::npos) {
        std::string line = server.Child.ReadLine();
        // An empty line alone is ordinary output; only together with the end of the stream does it
        // stop the search.
        if (line.empty() && feof(server.Child.Out))
            break;
        // Puts back the newline that ReadLine removes, since the request is compared with its line
        // ends.
        printed += line + "\n";
    }
    EXPECT_NE(std::string::npos, printed.find(request));
    std::string response(40000, 'r');
    for (size_t i = 0; i < response.size(); i += 100) response[i] = '\n';
    // A short write would leave the wait below short of bytes, so it fails here instead.
    ASSERT_EQ((ssize_t)response.size(), write(server.Child.In, response.data(), response.size()));
    EXPECT_TRUE(client.Pump.Run([&] { return client.Pump.Received.size() >= response.size(); }));
    EXPECT_EQ(response, client.Pump.Received);
    EXPECT_EQ(0u, client.Pump.Error());
}

// "r" on s_server's stdin sends a HelloRequest: refused with a warning,
// and no byte already received is dropped.
TEST_F(TlsPeerTest, HelloRequestFromOpenSslIsRefused) {
    Allow(NULL, 0x33);
    OpenSslServer server;
    // Fixed at TLS 1.2 because TLS 1.3 has no HelloRequest.
    ASSERT_TRUE(server.Start({"-tls1_2"}));
    Debug_ParseVerbose("--verbose=TLS1");  // the informational lines show the refusal
    TlsClient client;
    ASSERT_TRUE(client.Connect(server.Port, kHost));
    // One write per step: s_server takes "r" only as a read of its own.
    ASSERT_EQ(4, write(server.Child.In, "one\n", 4));
    // The first line must have arrived before "r" is written, or the server could read both at
    // once.
    EXPECT_TRUE(client.Pump.Run([&] { return client.Pump.Received == "one\n"; }));
    ASSERT_EQ(2, write(server.Child.In, "r\n", 2));
    // OpenSSL's server answers the refusal with a fatal handshake_failure of
    // its own; what arrived before it stays with the owner.
    client.Pump.Run([&] { return client.Pump.Failed; });
    EXPECT_TRUE(client.HasLog("Handshake State (RX): Hello Request"));
    EXPECT_TRUE(client.HasLog("Alert: No Renegotiation (100)"));
    // Data delivered before the failure must still be there after it.
    EXPECT_EQ("one\n", client.Pump.Received);
    EXPECT_EQ(40u, client.Pump.Error());
    // The switch is global and would stay on for the tests that follow.
    Debug_ParseVerbose("--verbose=!TLS1");
}

std::vector<uint8_t> LegacyP12() {
    return CertFiles_Read("client-legacy.p12");
}

TEST_F(TlsPeerTest, ClientCertificateAcceptedByOpenSsl) {
    // The two versions sign differently: TLS 1.0 uses an MD5 and SHA-1 pair for an RSA key, TLS
    // 1.2 a single hash named in the message.
    const char *versions[] = {"-tls1", "-tls1_2"};
    for (const char *version : versions) {
        TLS1_ResetSettings();
        Allow("aes128-sha", 0x31);
        OpenSslServer server;
        // With a capital V the server insists on a client certificate, so a handshake without one
        // fails.
        ASSERT_TRUE(server.Start({"-www", version, "-cipher", "AES128-SHA:@SECLEVEL=0", "-Verify",
                                  "1", "-CAfile", CertFiles_Dir() + "root.pem"}));
        TlsClient client;
        std::vector<uint8_t> p12 = LegacyP12();
        // Set before connecting, because the server asks for it during the handshake.
        ASSERT_EQ(1,
                  TLS1_SetClientCertificate(client.Tls, p12.data(), (int32_t)p12.size(), "secret"));
        ASSERT_TRUE(client.Connect(server.Port, kHost)) << version << " " << client.Pump.Error();
        client.Pump.Write("GET / HTTP/1.0\r\n\r\n");
        client.Pump.Run([&] { return client.Pump.Closed || TLS1_IsClosed(client.Tls); });
        // The status page prints the client's certificate, so finding its subject shows that the
        // server received it.
        EXPECT_NE(std::string::npos, client.Pump.Received.find("Fixture Client")) << version;
    }
}

// Servers whose certificates carry more names than a small table held
// (alert 42 where curl connects): the last name is the one asked for.
TEST_F(TlsPeerTest, CertificateWithHundredsOfNames) {
    for (int names : {67, 163}) {
        SCOPED_TRACE(names);
        TLS1_ResetSettings();
        Allow("aes128-sha", 0x33);
        // For 67 the files are names67.pem and names67.key.pem, and the host asked for is
        // h67.many.example.test.
        std::string file = CertFiles_Dir() + "names" + std::to_string(names);
        OpenSslServer server;
        ASSERT_TRUE(server.Start({"-www", "-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0", "-cert",
                                  file + ".pem", "-key", file + ".key.pem"}));
        TlsClient client;
        std::string host = "h" + std::to_string(names) + ".many.example.test";
        ASSERT_TRUE(client.Connect(server.Port, host.c_str())) << client.Pump.Error();
        client.Pump.Write("GET / HTTP/1.0\r\n\r\n");
        client.Pump.Run([&] { return client.Pump.Closed || TLS1_IsClosed(client.Tls); });
        EXPECT_NE(std::string::npos, client.Pump.Received.find("Cipher    : AES128-SHA"));
        EXPECT_EQ(0u, client.Pump.Error());
    }
}

// Counts calls from the plain callback function; set to zero in each round.
int CallbackCalls = 0;
int CertificateWanted(TLS1 *, void *user) {
    CallbackCalls++;
    // Answers 1 only if the user pointer given at registration was passed through.
    return user != NULL;
}

TEST_F(TlsPeerTest, CertificateRequestWithoutCertificate) {
    // Without a callback: alert 40 and a line; with one: its result, nothing sent.
    for (int withCallback = 0; withCallback < 2; withCallback++) {
        OpenSslServer server;
        ASSERT_TRUE(
            server.Start({"-www", "-Verify", "1", "-CAfile", CertFiles_Dir() + "root.pem"}));
        TlsClient client;
        CallbackCalls = 0;
        if (withCallback)
            TLS1_SetClientCertificateCallback(client.Tls, &client, CertificateWanted);
        // Starts the handshake by hand instead of through Connect, since it is not meant to
        // complete in either round.
        client.Pump.Fd = TlsPeer_Connect(server.Port);
        uint32_t alert = 0;
        ASSERT_EQ(1, TLS1_Start(client.Tls, kHost, &alert));
        // Ends at the callback in one round and at the failure in the other.
        client.Pump.Run([&] { return CallbackCalls > 0 || client.Pump.Failed; });
        EXPECT_EQ(0, TLS1_IsHandshakeComplete(client.Tls));
        if (withCallback) {
            EXPECT_EQ(1, CallbackCalls);
            EXPECT_EQ(0u, client.Pump.Error());
            int32_t pending = 0;
            TLS1_GetOutputLength(client.Tls, &pending);
            // Nothing may be queued after the callback: no alert and no empty certificate message.
            EXPECT_EQ(0, pending);
        } else {
            EXPECT_EQ(40u, client.Pump.Error());
            EXPECT_TRUE(client.HasLog("No certificate found"));
        }
    }
}

TEST_F(TlsPeerTest, VersionBelowMinimumIsRefused) {
    OpenSslServer server;
    ASSERT_TRUE(server.Start({"-www", "-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"}));
    TlsClient client;
    // Nothing is allowed explicitly here, so the fixture's own settings decide the minimum, and
    // TLS 1.0 lies below it. Alert 70 is protocol_version.
    EXPECT_FALSE(client.Connect(server.Port, kHost));
    EXPECT_EQ(70u, client.Pump.Error());
}

// RC4 only when the settings name it; the scripted server still speaks it.
TEST_F(TlsPeerTest, Rc4SuitesAgainstScriptedServer) {
    struct {
        // The suite is the last byte of its registered number in hex: 05 is RC4 with SHA-1, 04 is
        // RC4 with MD5.
        const char *name, *suite, *version;
    } cases[] = {{"rc4-sha", "05", "1.2"}, {"rc4-md5", "04", "1.0"}, {"rc4-sha", "05", "1.1"}};
    for (auto &c : cases) {
        TLS1_ResetSettings();
        Allow(c.name, 0x31);
        ScriptedServer server;
        ASSERT_TRUE(server.Start("echo", "leaf.der,inter.der", c.version, c.suite));
        TlsClient client;
        ASSERT_TRUE(client.Connect(server.Port, kHost)) << c.name << " " << client.Pump.Error();
        // A record carries at most 16384 bytes, so 40000 take at least three each way, and the RC4
        // key stream has to continue from one to the next.
        std::string data(40000, 'x');
        client.Pump.Write(data);
        EXPECT_TRUE(client.Pump.Run([&] { return client.Pump.Received.size() >= data.size(); }));
        EXPECT_EQ(data, client.Pump.Received);
        TLS1_SendCloseNotify(client.Tls);
        // The close notify is only queued until it is flushed, and the server must see it before
        // its report is collected.
        TlsPeer_Flush(client.Tls, client.Pump.Fd);
        std::string out = server.Finish();
        EXPECT_NE(std::string::npos, out.find("FINISHED ok")) << out;
        // Level 1 is a warning and description 0 is close_notify.
        EXPECT_NE(std::string::npos, out.find("ALERT 1 0")) << out;
    }
}

// Each misbehaviour ends with its alert and hands the owner nothing.
TEST_F(TlsPeerTest, MisbehavingServers) {
    struct {
        const char *scenario;
        // 10 is unexpected_message, 20 bad_record_mac, 40 handshake_failure, 42 bad_certificate,
        // 47 illegal_parameter and 50 decode_error. Bad padding and a bad MAC share 20, so the
        // peer cannot tell which check failed.
        uint32_t alert;
        // NULL stands for the good chain. The "normal" cases replace it with one that must be
        // refused, the last by leaving out the intermediate.
        const char *chain;
    } cases[] = {
        {"early_ccs", 10, NULL},
        {"second_ccs", 10, NULL},
        {"finished_before_ccs", 10, NULL},
        {"appdata_before_finished", 10, NULL},
        {"plain_after_ccs", 20, NULL},
        {"no_certificate", 10, NULL},
        {"server_key_exchange", 40, NULL},
        {"suite_not_offered", 47, NULL},
        {"compression", 47, NULL},
        {"short_server_hello", 50, NULL},
        {"protected_1", 20, NULL},
        {"protected_5", 20, NULL},
        {"protected_16", 20, NULL},
        {"protected_17", 20, NULL},
        {"bad_padding", 20, NULL},
        {"bad_mac", 20, NULL},
        {"long_handshake", 40, NULL},
        {"bad_finished", 40, NULL},
        {"reneg_info_bad", 40, NULL},
        {"normal", 42, "mismatch.der,inter.der"},
        {"normal", 42, "expired.der,inter.der"},
        {"normal", 42, "notca-leaf.der,notca.der"},
        {"normal", 42, "leaf.der"},
    };
    for (auto &c : cases) {
        ScriptedServer server;
        ASSERT_TRUE(server.Start(c.scenario, c.chain ? c.chain : "leaf.der,inter.der"));
        TlsClient client;
        // The result is ignored because failure is the expected outcome; the alert below decides.
        client.Connect(server.Port, kHost);
        client.Pump.Run([&] { return client.Pump.Failed || client.Pump.Closed; });
        EXPECT_EQ(c.alert, client.Pump.Error()) << c.scenario << " " << (c.chain ? c.chain : "");
        // Plaintext from a refused connection must not reach the owner.
        EXPECT_EQ("", client.Pump.Received) << c.scenario;
        // Closing the socket first lets the server see the end of the connection before Finish
        // collects it.
        close(client.Pump.Fd);
        client.Pump.Fd = -1;
        server.Finish();
    }
}

// Padding of any valid length, up to 255 bytes: the MAC is found wherever
// it ends up and every record arrives whole, under each block suite.
TEST_F(TlsPeerTest, LongPaddingIsAccepted) {
    // Has to equal what the scenario sends: each number i is repeated 1 + i % 16 times, so 0 gives
    // "000;" once and 17 gives "017;" twice. The pieces run from 4 to 64 bytes and add up to 2176.
    std::string expected;
    for (int i = 0; i < 64; i++) {
        char piece[8];
        snprintf(piece, sizeof(piece), "%03d;", i);
        for (int k = 0; k < 1 + i % 16; k++) expected += piece;
    }
    // The MAC is 20 bytes with SHA-1 and 32 with SHA-256, and TLS 1.0 records carry no explicit
    // IV, so the cases place the MAC differently.
    struct {
        const char *name, *suite, *version;
    } cases[] = {
        {"aes128-sha", "2f", "1.2"}, {"aes256-sha256", "3d", "1.2"}, {"aes256-sha", "35", "1.0"}};
    for (auto &c : cases) {
        TLS1_ResetSettings();
        Allow(c.name, 0x31);
        ScriptedServer server;
        ASSERT_TRUE(server.Start("long_padding", "leaf.der,inter.der", c.version, c.suite));
        TlsClient client;
        ASSERT_TRUE(client.Connect(server.Port, kHost)) << c.name << " " << client.Pump.Error();
        // Also returns if the bytes never come; the comparisons below then fail.
        client.Pump.Run([&] { return client.Pump.Received.size() >= expected.size(); });
        EXPECT_EQ(0u, client.Pump.Error()) << c.name;
        EXPECT_EQ(expected, client.Pump.Received) << c.name;
        close(client.Pump.Fd);
        client.Pump.Fd = -1;
        server.Finish();
    }
}

TEST_F(TlsPeerTest, DataAfterCloseNotifyIsDiscarded) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start("data_after_close"));
    TlsClient client;
    ASSERT_TRUE(client.Connect(server.Port, kHost));
    EXPECT_TRUE(client.Pump.Run([&] { return TLS1_IsClosed(client.Tls) != 0; }));
    // The condition never holds, so the pump keeps reading for the whole limit and late bytes get
    // their chance to arrive.
    client.Pump.Run([&] { return false; }, 300);  // the bytes behind it
    close(client.Pump.Fd);
    client.Pump.Fd = -1;
    EXPECT_EQ("", client.Pump.Received);
    EXPECT_EQ(0u, client.Pump.Error());
    // The client answered with a close_notify of its own.
    EXPECT_NE(std::string::npos, server.Finish().find("ALERT 1 0"));
}

TEST_F(TlsPeerTest, HelloRequestFromScriptedServerKeepsData) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start("hello_request"));
    TlsClient client;
    ASSERT_TRUE(client.Connect(server.Port, kHost));
    // Text from before and after the HelloRequest must arrive joined, with nothing lost between.
    EXPECT_TRUE(client.Pump.Run([&] { return client.Pump.Received == "before;after;"; }));
    EXPECT_EQ("before;after;", client.Pump.Received);
    EXPECT_EQ(0u, client.Pump.Error());
    close(client.Pump.Fd);
    client.Pump.Fd = -1;
    // A warning with description 100, no_renegotiation; the connection goes on after it.
    EXPECT_NE(std::string::npos, server.Finish().find("ALERT 1 100"));
}

TEST_F(TlsPeerTest, HandshakeInTinyRecordsAndCertificateRequest) {
    const char *scenarios[] = {"fragmented", "cert_request"};
    for (const char *scenario : scenarios) {
        ScriptedServer server;
        ASSERT_TRUE(server.Start(scenario));
        TlsClient client;
        std::vector<uint8_t> p12 = LegacyP12();
        // Given in both rounds, though only the "cert_request" server has a use for it.
        TLS1_SetClientCertificate(client.Tls, p12.data(), (int32_t)p12.size(), "secret");
        ASSERT_TRUE(client.Connect(server.Port, kHost)) << scenario << client.Pump.Error();
        client.Pump.Write("ping");
        // The echo shows that the keys work in both directions after the handshake.
        EXPECT_TRUE(client.Pump.Run([&] { return client.Pump.Received == "ping"; }));
        close(client.Pump.Fd);
        client.Pump.Fd = -1;
        std::string out = server.Finish();
        // The server's own verdict on the client's Finished message, which covers the handshake
        // messages sent before it.
        EXPECT_NE(std::string::npos, out.find("FINISHED ok")) << out;
    }
}

}  // namespace
