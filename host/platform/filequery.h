// filequery.h - questions about the files that paths name (existence,
// kind, links, size, mode, attributes, times) and making missing directory
// levels. Every path is expanded ("~") and normalised first; a path that
// would have to be cut fails with the last error 206.
// Threads: any.
#pragma once

#include <stdint.h>

#include "platform/filesystem.h"
#include "platform/path.h"

int File_Stat(const char *path, PlatformFileStat *stat);  // 1 when it exists
int File_Exists(const char *path);                        // file or directory
int File_IsDirectory(const char *path);
int File_ExistsAsDirectory(const char *path);
// 1 when the folder holds nothing but "." and "..", also when it cannot be
// listed (or does not exist).
int File_IsDirectoryEmpty(const char *path);
int File_IsLink(const char *path);  // the path as given
int File_ReadLink(const char *path, char *out, int32_t capacity);
// Follows links (relative targets from the link's folder) at most 25 times;
// 0 when a target cannot be read or the chain is longer. out: PATH_CAPACITY.
int File_ResolveLink(const char *path, char *out);
// Opens the path to the named group (platform/groupgrant.h); the path is
// handed on as given. 0 with 87 for a group that is none of the known names.
int File_SetSecurity(const char *path, const char *group);
int File_GetPathSize(const char *path, int64_t *size);  // size 0 on failure
// These set *lastError to 0 first and to the system error on failure, and
// log the failure.
int File_GetMode(const char *path, uint32_t *mode, uint32_t *lastError);
int File_SetMode(const char *path, uint32_t mode, uint32_t *lastError);
int File_GetAttributes(const char *path, uint32_t *attributes, uint32_t *lastError);
int File_SetAttributes(const char *path, uint32_t attributes, uint32_t *lastError);
int File_GetCreationTime(const char *path, double *time, uint32_t *lastError);
int File_GetModifiedTime(const char *path, double *time, uint32_t *lastError);
int File_SetModifiedTime(const char *path, uint32_t *lastError, double time);
// Creates every missing level (of the file's folder when pathIsFile is 1).
// Paths in the pipe folder and bare drives are left alone (1).
int File_CreateDirectoryTree(const char *path, int pathIsFile, int verbose, uint32_t *lastError);
int File_CreateDirectory(const char *path, int pathIsFile, uint32_t *lastError);
