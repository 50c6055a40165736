// asyncfile-os.h - what the asynchronous files need of the system beyond
// core/sysfile.h: opens and the data-before-name move beneath a tree root,
// and the buffered twin of an unbuffered descriptor. host/linux fills it
// (asyncfile-linux.cpp). Failures answer 0 with the Win32 code in *error,
// also the thread's last error.
#pragma once

#include <stdint.h>

#include "platform/asyncfile.h"

// SysFile_Open beneath the tree: FILE_* flags, SYSFILE_* how, mode 0666.
// FILE_NOBUFFER asks for O_DIRECT, and opens cached where the file system
// refuses it; neither syncs per write (AsyncFileTree_SyncChanged does).
int AsyncFileTree_OpenFile(AsyncFileTree *tree, const char *name, uint32_t flags, uint32_t how,
                           int32_t *handle, uint32_t *error);
// Renames from to to (replacing). An O_DSYNC handle has its data synced
// before and the folder of to (and of from, when another) after; any other,
// uncached ones too, only starts the write-back of its cached pages. A
// failed sync is logged; the rename stands.
int AsyncFileTree_MoveFile(AsyncFileTree *tree, int32_t handle, const char *from, const char *to,
                           uint32_t *error);
// 1 when the handle bypasses the cache: its transfers must then be aligned
// to AsyncFileOS_GetAlignment() in memory, offset and length.
int AsyncFileOS_IsUnbuffered(int32_t handle);
uint32_t AsyncFileOS_GetAlignment(void);
// A second descriptor of the same open file with the same access, through
// the cache, O_DSYNC when the handle has it.
int AsyncFileOS_OpenBuffered(int32_t handle, int32_t *buffered, uint32_t *error);
