// sysinfo.h - facts about the machine that macros and skins print: the
// user and locale, memory, processor, graphics adapter, DirectX and OpenGL
// versions, antivirus products and disk serial numbers. Each answers 1 with
// its text or number, or 0 with an empty text or 0. Texts without a stated
// capacity take PLATFORM_FACT_SIZE bytes. Any thread.
//
// Here the facts come from the system's own files (/proc, /sys, /etc, /run,
// the pci.ids table, the udev database) and, for OpenGL, from EGL loaded at
// run time.
#pragma once

#include <stdint.h>

#define PLATFORM_FACT_SIZE 8192

int Platform_GetUserName(char *out);  // the effective user's name; always 1
// ISO 639 language and ISO 3166 country of the user's locale (the first of
// LC_ALL, LC_MESSAGES, LANG that is set): "de_AT.UTF-8" gives "de", "AT".
// 0 for "C", "POSIX" or no locale.
int Platform_GetUserLanguage(char *out, uint32_t capacity);
int Platform_GetUserCountry(char *out, uint32_t capacity);
int Platform_GetSystemMemory(uint64_t *bytes);
int Platform_GetCPUSpeed(uint32_t *megahertz);  // the highest speed, else the current one
int Platform_GetCPUVendor(char *out);
int Platform_GetCPUDescription(char *out);
// The index-th primary display adapter's vendor and device names; there is
// one primary adapter (the one the firmware booted on), so index 1 gives 0.
int Platform_GetVideoCardType(int32_t index, char *out, uint32_t capacity);
int Platform_GetVideoCardMemory(uint64_t *bytes);
int Platform_GetDirectXVersion(char *out);
int Platform_GetOpenGLVersion(char *out);
// No security centre here: 0 with a NotSupported line.
int Platform_GetAntiVirus(int32_t index, char *out, uint32_t capacity);
// The serial number of the disk holding an absolute path, letters and
// digits only. 1 with an empty text when the disk reports none; 0 when the
// path is on no block device.
int Platform_GetDiskSerial(const char *path, char *out);
int Platform_GetDiskImageFromPath(const char *path, char *out);  // always 0

// The DirectX release named by a registry "Version" value ("4.09.00.0902"
// gives "9.0b"). 0 with an empty text for a value that names none.
int Platform_MapDirectXVersion(const char *value, char *out, uint32_t capacity);
