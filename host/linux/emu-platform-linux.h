// emu-platform-linux.h - the Linux half of the platform layer: the
// errno-to-Win32 error mapping with the thread's last error, the runtime
// directory, the console control thread, the planted-library guard and the
// folders. Only host/linux and host/platform include it.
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

#include "platform/emu-platform.h"

int PlatformLinux_Init(void);
int PlatformLinux_Deinit(void);

// Maps an errno value onto a Win32 code (ENOENT 2, EACCES 5, ...; 31 for
// codes without a counterpart). exclusiveCreate: EEXIST of an O_EXCL open
// gives 80 instead of 183.
uint32_t PlatformLinux_ErrorFromErrno(int error, int exclusiveCreate);
// Stores the mapped code as the calling thread's last error; returns it.
uint32_t PlatformLinux_SetLastErrorFromErrno(int error);
// The same for socket errnos and getaddrinfo EAI_* codes onto Winsock codes.
int32_t PlatformLinux_SocketErrorFromErrno(int error);
int32_t PlatformLinux_SocketErrorFromGai(int gaiError, int error);
int32_t PlatformLinux_SetSocketLastErrorFromErrno(int error);

// The per-logon runtime directory, with a trailing '/': $XDG_RUNTIME_DIR,
// else /run/user/<euid>, else /tmp/orb-<euid> (created 0700). A candidate
// counts only when lstat shows a real directory of the effective user with
// mode 0700. Lock files and pipes live there.
int PlatformLinux_GetRuntimeDirectory(char *out, uint32_t capacity);
// The Win32 code to report when no runtime directory is usable.
uint32_t PlatformLinux_RuntimeDirectoryError(void);

// The monotonic millisecond clock (CLOCK_MONOTONIC).
uint64_t EmuWinLinux_GetTickCount64(void);

// Sets every open descriptor above 2 close-on-exec, opens 0-2 on /dev/null
// when closed and ignores SIGPIPE. Platform_Init runs it first.
int PlatformLinux_ProcessHygiene(void);

// The user a root process acts for: numeric PKEXEC_UID, else SUDO_UID, with
// a passwd entry. 0 when there is none (or the process is not root).
int PlatformLinux_GetDesktopUser(uint32_t *uid);
// The home folder of the user whose files the process works on: as root
// from passwd (never an inherited HOME), else $HOME, else passwd. With '/'.
int PlatformLinux_GetHomeDirectory(char *out, uint32_t capacity);

// The shell-folder kinds that are not built from other platform operations
// (user and common folders, /opt, /var/lib, /var/tmp). The folder goes to
// out as found (not normalised); the answer is the kind's result.
int PlatformLinux_GetShellFolder(int32_t kind, char *out, uint32_t capacity);

// A version text from the ".version.json" section of an ELF file (path
// NULL: the running executable). Keys "FileVersion", "ProductVersion",
// "ProductName", "Copyright" (the section's "LegalCopyright"), "Company"
// ("CompanyName") or any other key of the section. 1 when found.
int PlatformLinux_GetVersionString(const char *path, const char *key, char *out, uint32_t capacity);
// The section this program carries (JSON text, not NUL-terminated).
const char *PlatformLinux_GetOwnVersionSection(uint32_t *size);
