// skinwebserver-private.h - what the skin web server's files share.
#pragma once

#include <stdint.h>

// 1 when the peer's socket of a connection (from peerAddress:peerPort to
// ourAddress:ourPort) belongs to the user that owns our end of it
// (addresses in network order, ports in host order); 0 when either is not
// found or they differ.
int SkinWebServer_ReadSocketOwnerIsOurs(uint32_t peerAddress, uint16_t peerPort,
                                        uint32_t ourAddress, uint16_t ourPort);
