// exeread.h - bounded reading of executable files for the PE, ELF and Mach-O
// readers: every read names an offset and a length from the reader's base
// (the stream's position when the reader began) and fails, before touching
// the stream, unless the whole range lies inside the file. Sums are done in
// 64 bits and checked, so no field of a hostile file can wrap them.
// Threads: one reader per thread; the stream is borrowed.
#pragma once

#include <stdint.h>

#include "core/stream.h"

typedef struct File File;

typedef struct ExeReader {
    Stream *Input;
    int64_t Base;   // stream position when the reader began
    uint64_t Size;  // bytes from Base to the end of the file
} ExeReader;

// Takes the stream's position as the base; 0 when position or size cannot
// be read or the position lies beyond the end.
int ExeReader_Init(ExeReader *reader, Stream *stream);
// 1 when [offset, offset + length) lies inside [0, limit).
int ExeReader_Fits(uint64_t offset, uint64_t length, uint64_t limit);
// length bytes at offset (from the base), all or nothing.
int ExeReader_ReadAt(ExeReader *reader, uint64_t offset, void *buffer, uint32_t length);
// Seeks the stream back to the base (0 for a reader that did not begin).
int ExeReader_Rewind(ExeReader *reader);

// Little- and big-endian fields of bytes already read.
uint16_t ExeReader_U16(const uint8_t *bytes, int bigEndian);
uint32_t ExeReader_U32(const uint8_t *bytes, int bigEndian);
uint64_t ExeReader_U64(const uint8_t *bytes, int bigEndian);

// Opens path read-only (no retries, missing files not logged) and hands
// out its stream; ExeReader_CloseFile releases both.
int ExeReader_OpenFile(const char *path, File **file, Stream **stream);
void ExeReader_CloseFile(File **file);
// function's answer on the stream of path opened that way; 0 when the file
// cannot be opened.
int ExeReader_ApplyToFile(const char *path, int (*function)(Stream *stream));
// 1 when the stream (from its position) begins with the two bytes "MZ" of
// a Windows image; the position is kept.
int ExeReader_IsWindowsImage(Stream *stream);

// A zeroed heap block of size bytes, freed with ExeReader_Free; NULL for 0
// and for sizes the allocator cannot take. The readers ask only for sizes
// already checked against the file.
void *ExeReader_Alloc(uint32_t size);
void ExeReader_Free(void *block, uint32_t size);
