// skinwebserver-peer.cpp - the fallback of the peer check when the owner of
// a connection cannot be read: whether the peer's socket belongs to the
// same user as our end of the connection, from the system's TCP tables.
#include "app/skinwebserver-private.h"
#include "platform/netinfo.h"

int SkinWebServer_ReadSocketOwnerIsOurs(uint32_t peerAddress, uint16_t peerPort,
                                        uint32_t ourAddress, uint16_t ourPort) {
    uint32_t peer = 0, ours = 0;
    return Platform_GetTcpOwnerUserId(peerAddress, peerPort, ourAddress, ourPort, &peer) &&
           Platform_GetTcpOwnerUserId(ourAddress, ourPort, peerAddress, peerPort, &ours) &&
           peer == ours;
}
