// libraryfile.h - a plug-in file held open from its signature check to its
// load, so that the file checked is the file mapped: both the check and the
// loader read the descriptor's own name ("/proc/self/fd/N"), and a file
// swapped at the path in between is never looked at.
//
// The loader answers a name it has loaded before with that earlier object,
// and descriptor numbers are reused, so a load by that name can hand back
// another library: LibraryFile_IsModuleOf tells by device and inode.
// Owner: the caller (a struct on its side). Threads: any; one file per caller.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

#define LIBRARYFILE_LOADPATHSIZE 64

typedef struct LibraryFile {
    int32_t Descriptor;  // -1 while closed
    uint64_t Device;
    uint64_t Inode;
    char LoadPath[LIBRARYFILE_LOADPATHSIZE];  // "/proc/self/fd/N"
} LibraryFile;

// Opens path for reading (a regular file only); 0 with the file closed on
// failure.
int LibraryFile_Open(LibraryFile *file, const char *path);
int LibraryFile_Close(LibraryFile *file);  // 1; closing twice is harmless
// 1 when module's first mapping is of the descriptor's device and inode.
int LibraryFile_IsModuleOf(LibraryFile *file, PlatformModule module);
// 1 when any mapping of the process is of that device and inode.
int LibraryFile_IsMapped(uint64_t device, uint64_t inode);
