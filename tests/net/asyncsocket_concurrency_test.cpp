// AsyncSocket under churn: connect and close cycles with receives in flight
// on both ends, closes racing connects, callbacks detached while others run.
// Everything must end: no operation left in flight, no descriptor left open.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "net/asyncsocket.h"
#include "support/core_fixture.h"
#include "net/socketowner.h"

namespace {

class AsyncSocketConcurrencyTest : public CoreTest {
   protected:
    AsyncSocketConcurrencyTest() : CoreTest(0, "sockets") {}
};

TEST_F(AsyncSocketConcurrencyTest, ThousandConnectCloseCyclesWithReceivesInFlightLeaveNothing) {
    SocketOwner server;
    uint16_t port = 0;
    AsyncSocket *listener = SocketTest_Listen(&server, &port);
    int before = SocketTest_OpenDescriptors();
    SocketOwner client;
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    const int kCycles = 1000;
    for (int i = 0; i < kCycles; i++) {
        AsyncSocket *s = nullptr;
        AsyncSocket_Create(&s);
        SocketOwner_Attach(s, &client);
        ASSERT_EQ(1, AsyncSocket_Open(s));
        int connects = client.Connects.load();
        ASSERT_EQ(1, AsyncSocket_Connect(s, &loopback, port));
        if (i % 3 != 0) {
            // Connected, a receive parked in the reactor, then closed.
            ASSERT_TRUE(SocketTest_WaitFor([&] { return client.Connects.load() > connects; }));
            AsyncSocket_StartReceive(s);
            AsyncSocket_StartSend(s);
        }
        // Every third close races the connect itself.
        if (i % 2 == 0)
            SocketOwner_Detach(s);
        AsyncSocket_Close(s);
        AsyncSocket_Delete(&s);
        // The server side: receive until the client's close arrives.
        std::vector<AsyncSocket *> accepted;
        {
            std::lock_guard<std::mutex> hold(server.Lock);
            accepted.swap(server.Accepted);
        }
        for (AsyncSocket *a : accepted) {
            SocketOwner_Attach(a, &server);
            AsyncSocket_StartReceive(a);
            AsyncSocket_Delete(&a);  // its operations keep it alive until they end
        }
    }
    // Connections still in the backlog or arriving now.
    ASSERT_TRUE(SocketTest_WaitFor([&] {
        std::lock_guard<std::mutex> hold(server.Lock);
        for (AsyncSocket *a : server.Accepted) {
            AsyncSocket_Close(a);
            AsyncSocket_Delete(&a);
        }
        server.Accepted.clear();
        return AsyncSocket_GetInFlightCount() == 1;  // the listener's accept
    }));
    AsyncSocket_Close(listener);
    ASSERT_TRUE(SocketTest_WaitFor([] { return AsyncSocket_GetInFlightCount() == 0; }));
    AsyncSocket_Delete(&listener);
    EXPECT_EQ(before - 1, SocketTest_OpenDescriptors());  // the listener's went too
}

}  // namespace
