// filesystem.h - the platform layer's file-system primitives on UTF-8 paths:
// status in the form of a classic stat record, attributes and times (by path
// or by an open descriptor), directory entries, creating and removing
// directories, copying, moving and deleting files, deleting at the next
// start of the system, free space and raw descriptors.
//
// Answers are 1 for success and 0 for failure, with the Win32 code of the
// failure as the calling thread's last error (Platform_GetLastError).
// A "handle" here is an open file descriptor; 0 means "none, use the path"
// (descriptor 0 is always /dev/null once the platform is initialised).
// Threads: any thread; find handles belong to one thread at a time.
#pragma once

#include <stdint.h>
#include <time.h>

#define PLATFORM_FILE_ATTRIBUTE_READONLY 0x1
#define PLATFORM_FILE_ATTRIBUTE_HIDDEN 0x2  // the name begins with '.'
#define PLATFORM_FILE_ATTRIBUTE_SYSTEM 0x4  // never set here
#define PLATFORM_FILE_ATTRIBUTE_DIRECTORY 0x10
#define PLATFORM_FILE_ATTRIBUTE_REPARSE 0x20  // a symbolic link

#define PLATFORM_MODE_DIRECTORY 0x4000
#define PLATFORM_MODE_OWNERWRITE 0x80

// Move flags.
#define PLATFORM_MOVE_COPYALLOWED 0x1   // to another file system: copy, then delete
#define PLATFORM_MOVE_REPLACE 0x2       // replace an existing destination
#define PLATFORM_MOVE_WRITETHROUGH 0x4  // flush file and folder before answering

#define PLATFORM_FIND_NAMESIZE 320
#define PLATFORM_FIND_SHORTNAMESIZE 14

typedef struct PlatformFileStat {
    uint32_t Drive;            // no drive letters here: 0
    uint16_t Inode;            // 0
    uint16_t Mode;             // permission bits (0777), plus PLATFORM_MODE_DIRECTORY
    int16_t LinkCount;         // 1
    int16_t UserId;            // 0
    int16_t GroupId;           // 0
    uint32_t Device;           // same as Drive
    int64_t Size;              // bytes; 0 for a directory
    int64_t AccessTime;        // seconds since 1970 UTC
    int64_t ModificationTime;  // last write
    int64_t ChangeTime;        // creation (birth) time, else the status change time
} PlatformFileStat;

typedef struct PlatformFindEntry {
    uint32_t Attributes;
    struct tm CreationTime;  // UTC
    struct tm LastAccessTime;
    struct tm LastWriteTime;
    uint64_t Size;
    char Name[PLATFORM_FIND_NAMESIZE];
    char ShortName[PLATFORM_FIND_SHORTNAMESIZE];  // always empty here
} PlatformFindEntry;

typedef struct PlatformFind PlatformFind;

// A Win32 FILETIME: 100-ns intervals since 1601-01-01 UTC.
typedef struct PlatformFileTime {
    uint32_t LowDateTime;
    uint32_t HighDateTime;
} PlatformFileTime;

// Progress of a copy: answers non-zero to go on, 0 to cancel.
typedef int (*PlatformCopyProgressCallback)(void *context, const char *source,
                                            const char *destination, int64_t transferred,
                                            int64_t total);

// Follows a symbolic link; a dangling link reports the link itself.
int Platform_GetFileStat(const char *path, PlatformFileStat *stat);
int Platform_SetFileMode(const char *path, uint32_t mode);  // chmod of the 0777 bits
int Platform_GetFileAttributes(int32_t handle, const char *path, uint32_t *attributes);
// Only read-only can be changed: set, all write bits go; cleared, the owner
// may write again. Asking for hidden on a name without a leading '.' (or
// the reverse) or for system fails with 50 (not supported).
int Platform_SetFileAttributes(int32_t handle, const char *path, uint32_t attributes);
// creation and lastWrite may be NULL; the third argument is ignored.
int Platform_GetFileTime(const char *path, int32_t handle, int isHandle, struct tm *creation,
                         struct tm *ignored, struct tm *lastWrite);
// Sets the last-write time only; lastWrite NULL changes nothing.
int Platform_SetFileTime(const char *path, int32_t handle, int isHandle, struct tm *creation,
                         struct tm *lastAccess, const struct tm *lastWrite);
int Platform_SetFileSize(int32_t handle, uint32_t sizeLow, uint32_t sizeHigh);  // handle required
int Platform_SetEndOfFile(int32_t descriptor);  // cuts the file at its position
// open(2) flags (O_CLOEXEC added); a new file gets 0600. -1 on failure.
int32_t Platform_OpenFileDescriptor(const char *path, int32_t openFlags, int32_t shareFlags);
int Platform_CreateDirectory(const char *path);  // one level
int Platform_RemoveDirectory(const char *path);  // must be empty
int Platform_DeleteFile(void *reserved, const char *path);
int Platform_RemovePath(const char *path);  // a directory (not a link to one) or a file
// Copies keep the mode bits and the last-write time. The destination appears
// whole or not at all (written beside it, then renamed into place).
int Platform_CopyFile(const char *from, const char *to, int failIfExists);
// Replaces an existing destination; reports after each chunk; a cancel
// leaves no destination behind (last error 1235).
int Platform_CopyFileWithProgress(const char *from, const char *to,
                                  PlatformCopyProgressCallback callback, void *context);
// from may be NULL when a handle is given (its path is looked up).
int Platform_MoveFile(int32_t handle, const char *from, const char *to, uint32_t flags);
// The same; a move to another file system reports its copy as
// Platform_CopyFileWithProgress does (a cancel: 1235, the source stays).
int Platform_MoveFileProgress(int32_t handle, const char *from, const char *to, uint32_t flags,
                              PlatformCopyProgressCallback callback, void *context);
// Registers the file for deletion at the next boot (a systemd-tmpfiles "r"
// entry that also removes itself).
int Platform_DeleteFileOnReboot(const char *path);
// Free bytes for unprivileged users of the file system holding the path (or
// its nearest existing parent).
int Platform_GetDiskSpaceFromPath(const char *path, uint64_t *freeBytes);
// pattern: a directory and a last component with '*' and '?' (ASCII case
// ignored; "*.*" matches every name). Entries come sorted (ASCII case
// ignored, then bytewise), "." and ".." included.
int Platform_FindFirstFile(const char *pattern, PlatformFindEntry *entry, PlatformFind **find);
int Platform_FindNextFile(PlatformFind *find, PlatformFindEntry *entry);  // 0 at the end (18)
int Platform_FindClose(PlatformFind **find);
int Platform_ConvertFileAttributes(uint32_t win32Attributes, uint32_t *attributes);
int Platform_ConvertFileTimeToTm(const PlatformFileTime *fileTime, struct tm *tm);
int Platform_ConvertTmToFileTime(const struct tm *tm, PlatformFileTime *fileTime);
// Locale multi-byte text to UTF-16; answers 0 or an errno value (EINVAL,
// ERANGE) as the C library's bounded conversion does.
int Platform_ConvertToWide(uint32_t *converted, char16_t *wide, uint32_t capacity, const char *text,
                           uint32_t count);
