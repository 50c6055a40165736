// path.h - the path vocabulary: normalising and expanding path texts,
// cutting out names, directories and extensions, and file URLs. Questions
// about the files paths name are in platform/filequery.h.
//
// Paths are UTF-8, at most PATH_CAPACITY bytes unless a capacity is given.
// Input separators may be '\' or '/'; results use '/' (Path_Normalize takes
// the separator to write, so registry paths can keep '\').
// A function that would have to cut a text answers 0 and leaves its output
// empty (or its in-place argument unchanged): a cut path names another file.
// Threads: plain functions of their arguments.
#pragma once

#include <stdint.h>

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
int Path_Equals(const char *a, const char *b);
// Copies src into out (capacity bytes, may overlap); 0 and an empty out when
// it would have to cut.
int Path_CopyWhole(char *out, int32_t capacity,
                   const char *src);  // '\' and '/' equal, case matters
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
