// system-linux.h - what the Linux files of the core share: the errno
// mapping behind the last error and the runtime directory. Only files in
// host/linux include it.
//
// How the Linux layer stands in for Windows (every stand-in follows these):
// - A failed system call stores a Win32 code as the calling thread's last
//   error (PlatformLinux_SetLastErrorFromErrno); socket calls and
//   getaddrinfo store Winsock codes. EINTR is retried, never reported.
// - Platform_Init ignores SIGPIPE, reopens closed descriptors 0-2 on
//   /dev/null and marks every other descriptor close-on-exec; every open
//   of ours passes O_CLOEXEC, so children inherit no locks or sockets.
// - Lock files and pipes live in the runtime directory (per logon, 0700).
// - Rules that depend on a Windows version ("major version below 6") are
//   Windows rules: they are decided by platform, never by kernel version.
// - Listings are sorted with Platform_CompareListingNames.
// - UTF-16 text is char16_t. Paths accept '\' and '/' and are handed back
//   with '/'.
// - What has no Linux counterpart answers NotSupported (50) and logs why;
//   nothing reports success for work not done.
#pragma once

#include <stdint.h>

#include "core/system.h"

// Maps an errno value onto a Win32 code (ENOENT 2, EACCES 5, ...; 31 for
// codes without a counterpart). exclusiveCreate: EEXIST of an O_EXCL open
// gives 80 instead of 183.
uint32_t PlatformLinux_ErrorFromErrno(int error, int exclusiveCreate);
// Stores the mapped code as the calling thread's last error; returns it.
uint32_t PlatformLinux_SetLastErrorFromErrno(int error);

// The per-logon runtime directory, with a trailing '/': $XDG_RUNTIME_DIR,
// else /run/user/<euid>, else /tmp/orb-<euid> (created 0700). A candidate
// counts only when lstat shows a real directory of the effective user with
// mode 0700. Lock files and pipes live there.
int PlatformLinux_GetRuntimeDirectory(char *out, uint32_t capacity);
// The Win32 code to report when no runtime directory is usable.
uint32_t PlatformLinux_RuntimeDirectoryError(void);
