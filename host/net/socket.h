// socket.h - the machine's own addresses as the networking layer reports
// them: the primary adapter's IPv4 address and MAC address. Any thread.
#pragma once

#include <stdint.h>

// The primary adapter's IPv4 address (network order) and 1; without one,
// the last adapter's address (0.0.0.0 when there is none) and 0. A NULL
// address is fatal.
int Socket_GetIntranetAddress(uint32_t *address);
// The same adapter's MAC address in the first 6 of 8 bytes, the rest 0.
int Socket_GetMacAddress(uint8_t mac[8]);
