// skinwebserver-peer.cpp - the fallback of the peer check when the owner of
// a connection cannot be read: whether the peer's socket belongs to the
// same user as our listening socket, from the system's TCP tables.
#include <stdlib.h>
#include <string.h>

#include "app/skinwebserver-private.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/file.h"

#define SKINWEBSERVER_TABLESIZE (4 * 1024 * 1024)

// The uid of the first row whose local end is address:port; -1 when none.
// IPv6 rows count only when IPv4-mapped.
static int64_t SkinWebServer_FindRowUser(const char *table, int32_t length, int mapped,
                                         uint32_t address, uint16_t port) {
    const char *line = table;
    const char *end = table + length;
    while (line < end) {
        const char *next = (const char *)memchr(line, '\n', (size_t)(end - line));
        if (next == NULL)
            next = end;
        char row[512];
        const int32_t size = (int32_t)(next - line) < (int32_t)sizeof(row) - 1
                                 ? (int32_t)(next - line)
                                 : (int32_t)sizeof(row) - 1;
        memcpy(row, line, (size_t)size);
        row[size] = 0;
        line = next + 1;
        // "sl: local remote st tx:rx tr:when retrnsmt uid ..."
        char *fields[8] = {};
        int32_t count = 0;
        for (char *p = strtok(row, " \t"); p != NULL && count < 8; p = strtok(NULL, " \t"))
            fields[count++] = p;
        if (count < 8)
            continue;
        char *colon = strchr(fields[1], ':');
        if (colon == NULL)
            continue;
        *colon = 0;
        const char *hex = fields[1];
        if (mapped) {
            if (strlen(hex) != 32 || strncmp(hex, "0000000000000000FFFF0000", 24) != 0)
                continue;
            hex += 24;
        } else if (strlen(hex) != 8) {
            continue;
        }
        if ((uint32_t)strtoul(hex, NULL, 16) == address &&
            (uint32_t)strtoul(colon + 1, NULL, 16) == port)
            return (int64_t)strtoul(fields[7], NULL, 10);
    }
    return -1;
}

static int SkinWebServer_ReadTable(const char *path, char *buffer, int32_t capacity,
                                   int32_t *length) {
    *length = 0;
    File *file = NULL;
    File_Create(&file);
    File_SetNoRetry(file);
    int ok = File_Open(file, path, FILE_READ | FILE_QUIETMISSING);
    while (ok && *length < capacity - 1) {
        int32_t got = 0;
        if (!File_Read(file, buffer + *length, capacity - 1 - *length, &got) || got == 0)
            break;
        *length += got;
    }
    File_Delete(&file);
    return ok;
}

static int64_t SkinWebServer_FindUser(char *buffer, uint32_t address, uint16_t port) {
    static const struct {
        const char *Path;
        int Mapped;
    } tables[] = {{"/proc/net/tcp", 0}, {"/proc/net/tcp6", 1}};
    for (size_t i = 0; i < sizeof(tables) / sizeof(tables[0]); i++) {
        int32_t length = 0;
        if (!SkinWebServer_ReadTable(tables[i].Path, buffer, SKINWEBSERVER_TABLESIZE, &length))
            continue;
        const int64_t user =
            SkinWebServer_FindRowUser(buffer, length, tables[i].Mapped, address, port);
        if (user >= 0)
            return user;
    }
    return -1;
}

int SkinWebServer_ReadSocketOwnerIsOurs(uint32_t peerAddress, uint16_t peerPort,
                                        uint32_t listenAddress, uint16_t listenPort) {
    char *buffer = (char *)MEMORY_ALLOC(SKINWEBSERVER_TABLESIZE, MEMORY_HEAP);
    const int64_t peer = SkinWebServer_FindUser(buffer, peerAddress, peerPort);
    const int64_t ours = SkinWebServer_FindUser(buffer, listenAddress, listenPort);
    MEMORY_FREE(buffer, SKINWEBSERVER_TABLESIZE, MEMORY_HEAP);
    return peer >= 0 && peer == ours;
}
