// socket-os.h - the system calls of the blocking socket and the lookups
// (linux/socket-linux.cpp). Failures answer 0 with the Winsock number of
// the error in *error.
#pragma once

#include <stdint.h>

#define SOCKETOS_WANT_READ 1
#define SOCKETOS_WANT_WRITE 2
#define SOCKETOS_WANT_ERROR 4

typedef struct SocketPollEntry {
    int32_t Descriptor;
    uint32_t Want;  // SOCKETOS_WANT_*
    uint32_t Got;   // the same bits, filled by the wait
} SocketPollEntry;

int SocketOS_OpenUdp(int32_t *descriptor, int32_t *error);
int SocketOS_Close(int32_t *descriptor);  // -1 afterwards
int SocketOS_SetBlocking(int32_t descriptor, int32_t blocking, int32_t *error);
// 1 with *pending when the connect goes on in the background.
int SocketOS_Connect(int32_t descriptor, uint32_t address, uint16_t port, int32_t *pending,
                     int32_t *error);
int SocketOS_GetPendingError(int32_t descriptor, int32_t *error);  // 1 when none
// *sent 0 and 1 when the system has no room now.
int SocketOS_Send(int32_t descriptor, const void *data, int32_t size, int32_t *sent,
                  int32_t *error);
// *got 0 and 1 when nothing is waiting (or, with wait 0, never blocks).
int SocketOS_Receive(int32_t descriptor, void *buffer, int32_t size, int32_t dontWait, int32_t *got,
                     int32_t *error);
// One wait of at most timeoutMs; *ready the number of entries with bits.
// A failure also gives the system's text of the error.
int SocketOS_Poll(SocketPollEntry *entries, int32_t count, int32_t timeoutMs, int32_t *ready,
                  int32_t *error, char *text, int32_t textSize);
int SocketOS_GetHostName(char *out, int32_t size);
// The first IPv4 address of a name and its canonical name.
int SocketOS_Lookup(const char *name, uint32_t *address, char *canonical, int32_t size,
                    int32_t *error);
