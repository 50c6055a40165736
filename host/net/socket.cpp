// socket.cpp - the machine's own addresses, from the platform's adapter
// list.
#include "net/socket.h"

#include <string.h>

#include "core/core.h"
#include "platform/netinfo.h"

// The adapter the platform marks as primary (1), else the last one (0,
// zeroed when there is none).
static int Socket_FindPrimaryAdapter(PlatformNetworkAdapter *adapter) {
    memset(adapter, 0, sizeof(*adapter));
    PlatformNetworkAdapter current;
    for (int32_t index = 0; Platform_GetNetworkAdapter(index, &current); index++) {
        *adapter = current;
        if (current.Primary)
            return 1;
    }
    return 0;
}

int Socket_GetIntranetAddress(uint32_t *address) {
    CLASS_CHECK_OUT(address);
    PlatformNetworkAdapter adapter;
    int found = Socket_FindPrimaryAdapter(&adapter);
    *address = adapter.Address;
    return found;
}

int Socket_GetMacAddress(uint8_t mac[8]) {
    CLASS_CHECK_OUT(mac);
    PlatformNetworkAdapter adapter;
    int found = Socket_FindPrimaryAdapter(&adapter);
    memset(mac, 0, 8);
    memcpy(mac, adapter.MacAddress, 6);
    return found;
}
