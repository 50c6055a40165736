// platform-os.h - what the portable half of the platform layer asks of
// its OS half (host/linux): start-up and shutdown of the OS services, the
// shell folders and the version data the executable carries. Tests use the
// same calls to check the OS half directly.
#pragma once

#include <stdint.h>

#include "platform/groupgrant.h"

// Process hygiene on start-up; on shutdown the console control thread ends.
int PlatformOS_Init(void);
int PlatformOS_Deinit(void);

// The shell-folder kinds that are not built from other platform operations
// (user and common folders, /opt, /var/lib, /var/tmp). The folder goes to
// out as found (not normalised); the answer is the kind's result.
int PlatformOS_GetShellFolder(int32_t kind, char *out, uint32_t capacity);

// The ".version.json" section this program carries (JSON text, not
// NUL-terminated).
const char *PlatformOS_GetOwnVersionSection(uint32_t *size);

// Gives one open object (a folder also as the default for what is made
// inside it) or the object a path names (not followed when a link) the
// grant. 87 when the system has no such group.
int PlatformOS_GrantObject(int32_t handle, const PlatformSecurityDescriptor *descriptor,
                           uint32_t *error);
int PlatformOS_GrantPath(const char *path, const PlatformSecurityDescriptor *descriptor,
                         uint32_t *error);

// Test hook: the folder that receives delete-on-reboot entries (NULL: the
// default, /etc/tmpfiles.d/ for root, ~/.config/user-tmpfiles.d/ otherwise).
void PlatformOS_SetRebootDeleteDirectory(const char *directory);

// Test builds only: a folder read in place of "/" by the readers of /proc,
// /sys, /etc, /run and /usr/share (fixture trees). NULL restores "/". 0 in
// a product build, which always reads the real files.
int PlatformOS_SetSystemRoot(const char *root);
