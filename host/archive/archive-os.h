// archive-os.h - what the zip reader asks of the system beyond File: where
// a path really leads, and the working directory.
// Threads: any.
#pragma once

#include <stdint.h>

// The absolute path with every link and "." or ".." resolved; 0 (last
// error set) when a component is missing or the result does not fit.
int ArchiveOS_RealPath(const char *path, char *out, int32_t capacity);
int ArchiveOS_GetWorkingDirectory(char *out, int32_t capacity);
