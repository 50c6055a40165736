// tlspeer.h - what the TLS client tests share: the trusted fixture root,
// real peers (openssl s_server, tools/peers/tls_test_server.py) on free
// 127.0.0.1 ports, a loopback socket and a pump that moves bytes between
// the socket and a TLS1 object until a condition holds or time runs out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "security/tls1.h"
#include "support/childprocess.h"
#include "support/peerservers.h"
#include "security/certfiles.h"

// Uses the monotonic clock so that a change of the wall clock cannot stretch or cut a time-out. 2
// s and 500000000 ns give 2500.
inline int64_t TlsPeer_NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Retries until something listens, which lets a test connect while its server is still starting.
// The caller owns the returned descriptor; -1 means the time ran out, and a time-out of zero or
// less makes no attempt at all.
inline int TlsPeer_Connect(int port, int timeoutMs = 30000) {
    int64_t end = TlsPeer_NowMs() + timeoutMs;
    while (TlsPeer_NowMs() < end) {
        // A new socket for each attempt, because the state of a socket after a failed connect is
        // unspecified.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof(a)) == 0)
            return fd;
        close(fd);
        usleep(50000);
    }
    return -1;
}

inline int TlsPeer_FreePort() {
    return PeerServers_FreePort();
}

// Sends everything the client has written.
inline bool TlsPeer_Flush(TLS1 *tls, int fd) {
    uint8_t buffer[32768];
    int32_t count = 0;
    // Repeats until a call yields nothing, since the pending output can be larger than the buffer.
    // On a false return, bytes already taken from the TLS1 object but not sent are gone.
    do {
        TLS1_TakeOutput(tls, buffer, sizeof(buffer), &count);
        for (int32_t sent = 0; sent < count;) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process. A stream socket may accept only part of the
            // data, hence the inner loop.
            ssize_t n = send(fd, buffer + sent, (size_t)(count - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += (int32_t)n;
        }
    } while (count > 0);
    return true;
}

// Drives one connection from a single thread. It borrows Tls, Owner and Fd; TlsClient creates them
// and releases them in its destructor. Failed and Closed stay set once a Run has set them, so a
// later Run makes one last pass and returns.
struct TlsPump {
    TLS1 *Tls = NULL;
    int Fd = -1;
    DupStream *Owner = NULL;  // the owner's side: plaintext in and out
    std::string Received;     // plaintext the owner got
    bool Failed = false;      // TLS1_Receive answered 0
    bool Closed = false;      // the peer closed the socket

    // Moves bytes both ways until done() or the time-out; true when done()
    // held.
    bool Run(const std::function<bool()> &done, int timeoutMs = 30000) {
        int64_t end = TlsPeer_NowMs() + timeoutMs;
        while (TlsPeer_NowMs() < end) {
            // Application data waits for the handshake, so text written earlier stays in Owner
            // until then. TLS1_Send is repeated until it answers 0, meaning it has nothing more to
            // do.
            if (TLS1_IsHandshakeComplete(Tls))
                while (TLS1_Send(Tls, Owner)) {
                }
            TlsPeer_Flush(Tls, Fd);
            TakePlaintext();
            // Tested after plaintext was collected and before waiting, so a condition that already
            // holds returns without needing more bytes from the peer.
            if (done())
                return true;
            // Reached one pass after the failure or close was noticed. That pass has flushed the
            // output and collected the last plaintext, so data that arrived just before the close
            // still counts.
            if (Failed || Closed)
                return done();
            pollfd p = {Fd, POLLIN, 0};
            // The short wait lets the loop check done() and the deadline about every 50 ms even
            // when the peer is silent.
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buffer[16384];
            ssize_t n = recv(Fd, buffer, sizeof(buffer), 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as Closed.
            if (n <= 0) {
                Closed = true;
                continue;
            }
            if (!TLS1_Receive(Tls, buffer, (int32_t)n)) {
                Failed = true;
                // Sends what the client queued on the failure, such as an alert, so that the peer
                // can see why the connection ends.
                TlsPeer_Flush(Tls, Fd);
            }
        }
        return done();
    }

    void TakePlaintext() {
        // Decrypted data takes two steps: from the TLS1 object into the owner's stream, then from
        // there into Received, which keeps growing across calls to Run.
        TLS1_MovePlaintext(Tls, Owner);
        char buffer[65536];
        int32_t count = 0;
        do {
            DupStream_Read(Owner, buffer, sizeof(buffer), &count);
            Received.append(buffer, (size_t)count);
        } while (count > 0);
    }

    // Only queues the text on the owner's side. It reaches the socket when Run passes it through
    // TLS1_Send and TlsPeer_Flush.
    void Write(const std::string &text) {
        DupStream_Write(Owner, text.data(), (int32_t)text.size());
    }

    uint32_t Error() {
        uint32_t code = 0;
        TLS1_GetError(Tls, &code);
        return code;
    }
};

// A client object, its owner stream and a socket, cleaned up at the end.
struct TlsClient {
    TLS1 *Tls = NULL;
    DupStream *Owner = NULL;
    TlsPump Pump;
    std::vector<std::string> Log;

    // Static because it is handed over as a plain function pointer; context brings the object
    // back. A line longer than 4095 characters is cut, which matters when HasLog looks for text
    // near its end.
    static void Print(void *context, const char *format, ...) {
        char line[4096];
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(line, sizeof(line), format, arguments);
        va_end(arguments);
        ((TlsClient *)context)->Log.push_back(line);
    }

    TlsClient() {
        TLS1_Create(&Tls);
        DupStream_Create(&Owner);
        TraceContext owner = {};
        owner.TypeName = "Test";
        owner.Object = this;
        owner.PrintFunction = Print;
        // The log keeps calling back with this address, so a TlsClient has to stay where it was
        // built: copying or moving one would leave the callback pointing at the old object.
        owner.PrintContext = this;
        TLS1_SetLogOwner(Tls, &owner);
        Pump.Tls = Tls;
        Pump.Owner = Owner;
    }
    ~TlsClient() {
        // Tests without a network never connect, and Fd is then still -1.
        if (Pump.Fd >= 0)
            close(Pump.Fd);
        TLS1_Delete(&Tls);
        DupStream_Delete(&Owner);
    }
    bool HasLog(const std::string &part) {
        for (const std::string &line : Log)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Connects and runs the handshake; true once it completed.
    bool Connect(int port, const char *host) {
        // Stored before anything can fail, so the destructor closes the socket on the failure
        // paths as well.
        Pump.Fd = TlsPeer_Connect(port);
        uint32_t alert = 0;
        if (Pump.Fd < 0 || !TLS1_Start(Tls, host, &alert))
            return false;
        return Pump.Run([&] { return TLS1_IsHandshakeComplete(Tls) != 0; });
    }
};

// Trusts the fixture root and sets the client's settings for one test.
class TlsTest : public CertStoreTest {
   protected:
    void SetUp() override {
        CertStoreTest::SetUp();
        std::vector<uint8_t> root = CertFiles_Read("root.der");
        X509 *x509 = NULL;
        X509_Create(&x509);
        ASSERT_EQ(1, X509_DecodeBytes(x509, root.data(), (int32_t)root.size()));
        CertStore_Trust(x509);
        X509_Delete(&x509);
        // The reset leaves no suite enabled; applying NULL then turns on the defaults. A test
        // therefore starts from the default hello whatever the one before it enabled.
        TLS1_ResetSettings();
        TLS1_ApplyOptions(NULL);
    }
    void TearDown() override {
        // The settings belong to the process and not to one TLS1 object, so they are cleared for
        // the tests that follow.
        TLS1_ResetSettings();
        CertStoreTest::TearDown();
    }
    // Adds suites to those already enabled and does not remove the defaults. Names are separated
    // by commas and blanks are not stripped. NULL enables nothing and just sets the lowest
    // version.
    static void Allow(const char *ciphers, uint8_t versionMin) {
        int32_t count = 0;
        const TLS1CipherInfo *table = TLS1_GetCipherTable(&count);
        (void)table;
        if (ciphers != NULL)
            for (const char *p = ciphers; *p;) {
                const char *end = strchr(p, ',');
                std::string name = end ? std::string(p, end) : std::string(p);
                TLS1_EnableCipher(TLS1_GetCipherId(name.c_str()));
                // For "RC4-SHA,AES128-SHA" the first pass steps over the comma and the second
                // lands on the terminating zero. A trailing comma ends the loop in the same way.
                p = end ? end + 1 : p + name.size();
            }
        TLS1_SetVersionMin(versionMin);
    }
};

// tools/peers/tls_test_server.py with a scenario; Port is 0 when it did not start.
struct ScriptedServer {
    ChildProcess Child;
    int Port = 0;
    bool Start(const std::string &scenario, const std::string &chain = "leaf.der,inter.der",
               const std::string &version = "1.2", const std::string &suite = "") {
        std::string files;
        // Turns the file list into full paths. For "leaf.der,inter.der" p goes 0, 9, 19 and stops,
        // as the size is 18. The test is <= so that an empty chain still gets one pass, which
        // yields the bare directory.
        for (size_t p = 0; p <= chain.size();) {
            size_t end = chain.find(',', p);
            if (end == std::string::npos)
                end = chain.size();
            files += (files.empty() ? "" : ",") + CertFiles_Dir() + chain.substr(p, end - p);
            p = end + 1;
        }
        std::vector<std::string> argv = {
            "python3",    HOST_SOURCE_DIR "/tools/peers/tls_test_server.py",
            "--chain",    files,
            "--key",      CertFiles_Dir() + "leaf.key.pem",
            "--scenario", scenario,
            "--version",  version};
        if (!suite.empty()) {
            argv.push_back("--suite");
            argv.push_back(suite);
        }
        if (!Child.Start(argv))
            return false;
        // The script reports its port on its first line, so this read also waits until it has come
        // up. Any other line counts as a failed start and leaves Port at 0.
        std::string line = Child.ReadLine();
        if (line.rfind("PORT ", 0) != 0)
            return false;
        Port = atoi(line.c_str() + 5);
        return true;
    }
    // Everything it printed after the port, once it ended.
    std::string Finish() {
        // Reading comes before waiting: a child blocked on a full pipe could not exit.
        std::string all = Child.ReadAll();
        Child.Wait();
        return all;
    }
};

// openssl s_server with the fixture leaf; extra arguments as given.
struct OpenSslServer {
    ChildProcess Child;
    int Port = 0;
    bool Start(const std::vector<std::string> &extra) {
        // The port is chosen here and passed on the command line, so unlike in ScriptedServer it
        // is already set when Start returns false.
        Port = TlsPeer_FreePort();
        std::vector<std::string> argv = {"openssl",     "s_server",
                                         "-accept",     std::to_string(Port),
                                         "-cert",       CertFiles_Dir() + "leaf.pem",
                                         "-key",        CertFiles_Dir() + "leaf.key.pem",
                                         "-cert_chain", CertFiles_Dir() + "inter.pem"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!Child.Start(argv))
            return false;
        // "ACCEPT" once it listens.
        for (int i = 0; i < 50; i++) {
            // Lines before "ACCEPT" are skipped, up to 50 in all. An empty line alone does not
            // mean the end, since s_server may print one; it ends the wait only together with end
            // of file.
            std::string line = Child.ReadLine();
            if (line.find("ACCEPT") != std::string::npos)
                return true;
            if (line.empty() && feof(Child.Out))
                return false;
        }
        return false;
    }
};
