// platform-linux.h - what the Linux files of the platform layer share:
// socket error mapping, process hygiene, the desktop user, folders and the
// version section. Only files in host/linux include it; the rules every
// stand-in follows are in linux/system-linux.h.
#pragma once

#include <stdint.h>

#include "linux/system-linux.h"
#include "platform/platform-os.h"
#include "platform/platform.h"

int PlatformOS_Deinit(void);

// Socket errnos and getaddrinfo EAI_* codes onto Winsock codes.
int32_t PlatformLinux_SocketErrorFromErrno(int error);
int32_t PlatformLinux_SocketErrorFromGai(int gaiError, int error);
int32_t PlatformLinux_SetSocketLastErrorFromErrno(int error);

// Sets every open descriptor above 2 close-on-exec, opens 0-2 on /dev/null
// when closed and ignores SIGPIPE. Platform_Init runs it first.
int PlatformLinux_ProcessHygiene(void);

// The user a root process acts for: numeric PKEXEC_UID, else SUDO_UID, with
// a passwd entry. 0 when there is none (or the process is not root).
int PlatformLinux_GetDesktopUser(uint32_t *uid);
// The home folder of the user whose files the process works on: as root
// from passwd (never an inherited HOME), else $HOME, else passwd. With '/'.
int PlatformLinux_GetHomeDirectory(char *out, uint32_t capacity);

// A system file's path under the system root (PlatformOS_SetSystemRoot).
// 0 when it does not fit.
int PlatformLinux_SystemPath(const char *path, char *out, uint32_t capacity);
// A small system file (under the system root) read whole and terminated;
// at most capacity - 1 bytes. 1 when it was read.
int PlatformLinux_ReadSystemFile(const char *path, char *out, uint32_t capacity);

// A short-lived child joined to us by a socket pair. In the parent: 1 with
// *child above 0 and channel[0] ours; in the child: 1 with *child 0 and
// channel[1] its end. 0 (last error set) when either could not be made.
// The fork waits out any time conversion of ours, so the child may convert.
int PlatformLinux_StartChild(int channel[2], int *child);
// Kills the child if it still runs and reaps it; 1 when it exited with 0.
int PlatformLinux_EndChild(int child);

// Fields of a process's /proc stat line. name may be NULL.
typedef struct ProcessStat {
    char State;  // 'R', 'S', 'D', 'Z' (ended, not reaped), ...
    uint32_t Parent;
    int32_t Group;
} ProcessStat;
int PlatformLinux_ReadProcessStat(uint32_t processId, char *name, uint32_t capacity,
                                  ProcessStat *stat);
// Kills every process of a group and waits up to timeoutMs until none of
// them runs (zombies aside). 1 when the group is gone.
int PlatformLinux_EndProcessGroup(int32_t group, int32_t timeoutMs);
