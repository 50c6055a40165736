// The TLS client over a plain blocking TCP socket to a running server:
// full handshakes per second and the bulk rate of one download, each with
// one suite offered. The server is named by TLS_BENCH_PORT, the name its
// certificate carries by TLS_BENCH_HOST, the root that signed it by
// TLS_BENCH_CA (DER) and the path of the download by TLS_BENCH_PATH (a
// "GET <path> HTTP/1.0" read until the server closes; with TLS_BENCH_SIZE a
// download shorter than that many bytes is an error).
// bench/tls-vs-openssl.sh starts openssl s_server and runs s_time and
// s_client beside this.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/services.h"
#include "benchtrust.h"
#include "core/core.h"
#include "security/tls1.h"

namespace {

int Port = 0;
const char *Host = "localhost";
const char *Path = "/";
int64_t LeastBytes = 0;

int Bench_Connect(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends every record byte the client has written.
int Bench_Flush(TLS1 *tls, int fd) {
    static uint8_t buffer[65536];
    int32_t count = 0;
    do {
        TLS1_TakeOutput(tls, buffer, sizeof(buffer), &count);
        for (int32_t sent = 0; sent < count;) {
            ssize_t n = send(fd, buffer + sent, (size_t)(count - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return 0;
            sent += (int32_t)n;
        }
    } while (count > 0);
    return 1;
}

// Feeds what the socket brings until the handshake completes (1), or the
// client fails or the server closes (0).
int Bench_Handshake(TLS1 *tls, int fd) {
    uint32_t alert = 0;
    if (!TLS1_Start(tls, Host, &alert) || !Bench_Flush(tls, fd))
        return 0;
    static uint8_t buffer[65536];
    while (!TLS1_IsHandshakeComplete(tls)) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return 0;
        int ok = TLS1_Receive(tls, buffer, (int32_t)n);
        Bench_Flush(tls, fd);
        if (!ok)
            return 0;
    }
    return 1;
}

// Only the named suite is offered; 1.2 only, as the defaults.
void Bench_OfferOnly(const char *suite) {
    TLS1_ResetSettings();
    TLS1_EnableCipher(TLS1_GetCipherId(suite));
}

void BM_TlsHandshake(benchmark::State &state, const char *suite) {
    Bench_OfferOnly(suite);
    for (auto _ : state) {
        int fd = Bench_Connect();
        TLS1 *tls = nullptr;
        TLS1_Create(&tls);
        int ok = fd >= 0 && Bench_Handshake(tls, fd);
        if (ok) {
            TLS1_SendCloseNotify(tls);
            Bench_Flush(tls, fd);
        }
        TLS1_Delete(&tls);
        if (fd >= 0)
            close(fd);
        if (!ok) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.counters["handshakes_per_second"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

// One download: the request, then everything the server sends until it
// closes, decrypted and read out as the owner would.
void BM_TlsBulk(benchmark::State &state, const char *suite) {
    Bench_OfferOnly(suite);
    std::vector<uint8_t> buffer(65536), plain(65536);
    int64_t bytes = 0;
    for (auto _ : state) {
        int fd = Bench_Connect();
        TLS1 *tls = nullptr;
        TLS1_Create(&tls);
        int ok = fd >= 0 && Bench_Handshake(tls, fd);
        int64_t before = bytes;
        char request[1024];
        int length = snprintf(request, sizeof(request), "GET %s HTTP/1.0\r\n\r\n", Path);
        int32_t written = 0;
        ok =
            ok && TLS1_WriteApplicationData(tls, request, length, &written) && Bench_Flush(tls, fd);
        while (ok) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            ok = TLS1_Receive(tls, buffer.data(), (int32_t)n);
            int32_t count = 0;
            do {
                TLS1_ReadPlaintext(tls, plain.data(), (int32_t)plain.size(), &count);
                bytes += count;
            } while (count > 0);
            if (TLS1_IsClosed(tls))
                break;
        }
        Bench_Flush(tls, fd);
        TLS1_Delete(&tls);
        if (fd >= 0)
            close(fd);
        if (!ok || bytes - before < LeastBytes) {
            state.SkipWithError("download failed or short");
            break;
        }
    }
    state.SetBytesProcessed(bytes);
}

// Each measure with each suite, under names such as "BM_TlsBulk/aes128_sha".
void Bench_Register(void) {
    struct {
        const char *name;
        void (*run)(benchmark::State &, const char *);
    } measures[] = {{"BM_TlsHandshake", BM_TlsHandshake}, {"BM_TlsBulk", BM_TlsBulk}};
    const char *suites[][2] = {{"aes128-sha", "aes128_sha"}, {"aes256-sha256", "aes256_sha256"}};
    for (auto &m : measures)
        for (auto &suite : suites)
            benchmark::RegisterBenchmark((std::string(m.name) + "/" + suite[1]).c_str(), m.run,
                                         suite[0])
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
}

// The server's root joins the trusted store; the machine's roots stay out.
int Bench_Setup(void) {
    const char *port = getenv("TLS_BENCH_PORT");
    const char *ca = getenv("TLS_BENCH_CA");
    if (port == nullptr || ca == nullptr)
        return 0;
    Port = atoi(port);
    if (getenv("TLS_BENCH_HOST") != nullptr)
        Host = getenv("TLS_BENCH_HOST");
    if (getenv("TLS_BENCH_PATH") != nullptr)
        Path = getenv("TLS_BENCH_PATH");
    if (getenv("TLS_BENCH_SIZE") != nullptr)
        LeastBytes = atoll(getenv("TLS_BENCH_SIZE"));
    return Bench_TrustRoot(ca);
}

}  // namespace

int main(int argc, char **argv) {
    if (!HostServices_Start(0, "certstore") || !Bench_Setup()) {
        fprintf(stderr, "tls_bench: services, TLS_BENCH_PORT or TLS_BENCH_CA failed\n");
        return 1;
    }
    Bench_Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    HostServices_Stop();
    return 0;
}
