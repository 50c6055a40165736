// skinwebserver-private.h - what the skin web server's files share.
#pragma once

#include <stdint.h>

// 1 when the socket whose local end is peerAddress:peerPort belongs to the
// user that owns our listening socket (addresses in network order, ports in
// host order); 0 when either is not found or they differ.
int SkinWebServer_ReadSocketOwnerIsOurs(uint32_t peerAddress, uint16_t peerPort,
                                        uint32_t listenAddress, uint16_t listenPort);
