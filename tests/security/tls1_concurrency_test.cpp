// One TLS client driven as the HTTP connection drives it: one thread feeds
// received bytes in and takes plaintext out, another encrypts and sends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "security/tlspeer.h"

namespace {

// Sends 300000 bytes through an echo server while two threads share one TLS client and its stream.
// The receiver passes socket bytes to TLS1_Receive and drains the plaintext; the sender fills the
// owner's stream, encrypts and flushes. The handshake is complete before either starts, and the
// receiver ends the sender through an atomic flag.
class TlsConcurrencyTest : public TlsTest {};

TEST_F(TlsConcurrencyTest, ReceiveAndSendOnTwoThreads) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start("echo"));
    TlsClient client;
    ASSERT_TRUE(client.Connect(server.Port, "www.example.test"));
    const size_t total = 300000;
    std::atomic<bool> stop(false);
    std::string received;
    std::thread receiver([&] {
        // The deadline turns lost data into a failed size check instead of a hang.
        int64_t end = TlsPeer_NowMs() + 60000;
        uint8_t buffer[16384];
        while (received.size() < total && TlsPeer_NowMs() < end) {
            pollfd p = {client.Pump.Fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(client.Pump.Fd, buffer, sizeof(buffer), 0);
            if (n <= 0 || !TLS1_Receive(client.Tls, buffer, (int32_t)n))
                break;
            int32_t count = 0;
            // One receive can complete more plaintext than the buffer takes, so it reads until a
            // count of zero.
            do {
                TLS1_ReadPlaintext(client.Tls, buffer, sizeof(buffer), &count);
                received.append((const char *)buffer, (size_t)count);
            } while (count > 0);
        }
        // Set on every way out of the loop, otherwise the sender would never end.
        stop = true;
    });
    std::thread sender([&] {
        std::string chunk(1000, 'a');
        size_t written = 0;
        while (!stop) {
            if (written < total) {
                int32_t space = 0;
                DupStream_GetWriteSpace(client.Owner, &space);
                // Waits for room for a whole chunk, so that none is split or partly lost.
                if (space >= (int32_t)chunk.size()) {
                    // The first byte names the chunk: number 27 starts with 'b', as 27 % 26 is 1.
                    chunk[0] = (char)('a' + (written / 1000) % 26);
                    DupStream_Write(client.Owner, chunk.data(), (int32_t)chunk.size());
                    written += chunk.size();
                }
            }
            // Still runs after the last chunk is written, because data may be waiting to be
            // encrypted or flushed.
            TLS1_Send(client.Tls, client.Owner);
            if (!TlsPeer_Flush(client.Tls, client.Pump.Fd))
                break;
            std::this_thread::yield();
        }
    });
    receiver.join();
    sender.join();
    // The string belongs to the receiver thread until the join, so it is read only now.
    ASSERT_EQ(total, received.size());
    for (size_t i = 0; i < total; i += 1000)
        ASSERT_EQ((char)('a' + (i / 1000) % 26), received[i]) << i;
    EXPECT_EQ(0u, client.Pump.Error());
}

}  // namespace
