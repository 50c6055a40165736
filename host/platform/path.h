// path.h - the path vocabulary: normalising and expanding path texts,
// cutting out names, directories and extensions, file URLs, and questions
// about files (existence, kind, mode, attributes, size, times) and making
// missing directory levels.
//
// Paths are UTF-8, at most PATH_CAPACITY bytes unless a capacity is given.
// Input separators may be '\' or '/'; results use '/' (Path_Normalize takes
// the separator to write, so registry paths can keep '\').
// A function that would have to cut a text answers 0 and leaves its output
// empty (or its in-place argument unchanged): a cut path names another file.
// File queries fail with the last error 206 for such paths.
// Threads: plain functions of their arguments.
#pragma once

#include <stdint.h>

#include "platform/filesystem.h"

#define PATH_CAPACITY 320
#define PATH_URLCAPACITY 8192
#define PATH_EXTENSIONCAPACITY 260

// In place. Drops "." components and repeated separators, resolves ".."
// against the previous component ("a/../c" gives "c"; a leading ".."
// survives; never above the root). Keeps a "\\.\" or "\\" prefix.
// trailingSeparator 1: ends with the separator (an empty result is "./");
// 0: no trailing separator (the root stays "/").
int Path_Normalize(char *path, int32_t capacity, int trailingSeparator, char separator);
// "~" or "~/..." starts at the home folder; then normalised with '/',
// keeping a trailing separator when the given text ended with one.
int Path_Expand(const char *path, char *out, int32_t capacity);
int Path_Equals(const char *a, const char *b);  // '\' and '/' equal, case matters
// position: just behind the last '\', '/' or ':' (0 when there is none).
int Path_FindFileName(const char *path, int32_t *position);
int Path_GetFileName(const char *path, char *out, int32_t capacity);
int Path_RemoveFileName(char *path);                 // keeps the trailing separator
int Path_GetDirectory(const char *path, char *out);  // out holds PATH_CAPACITY
// The last '.' of the last component: position at the dot, or behind it when
// includeDot is 0. 0 when there is none.
int Path_FindExtension(const char *path, int includeDot, int32_t *position);
int Path_GetExtension(const char *path, char *out);  // ".txt", or "" (still 1)
int Path_RemoveExtension(char *path);                // 0 when there is none
// "file://" and the percent-encoded absolute path (url holds PATH_URLCAPACITY).
int Path_ToFileUrl(const char *path, char *url);
// "file://", optionally "localhost", then the percent-encoded path; a path
// that starts with a drive ("/C:/x") gives "C:/x". path holds PATH_CAPACITY.
int Path_FromFileUrl(const char *url, char *path);

// File queries on expanded and normalised paths.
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
