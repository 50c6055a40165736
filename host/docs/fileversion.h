// fileversion.h - version texts of executables by path, read through the
// Mach-O, PE and ELF readers of this folder.
// Threads: any; the running executable's texts are kept behind a spin flag.
#pragma once

#include <stdint.h>

// Version texts: the Mach-O bundle reader, then the PE reader, then the ELF
// reader, the first that recognises the file answers. path NULL: the
// running executable, whose texts of the five fixed keys are kept once
// read (an empty answer is asked again); when no reader recognises its
// file, the version section it carries in memory answers.
int File_GetVersionString(const char *path, const char *key, char *out, uint32_t capacity);
int File_GetFileVersion(const char *path, char *out, uint32_t capacity);
int File_GetProductVersion(const char *path, char *out, uint32_t capacity);
int File_GetProductName(const char *path, char *out, uint32_t capacity);
int File_GetCopyright(const char *path, char *out, uint32_t capacity);
int File_GetCompany(const char *path, char *out, uint32_t capacity);
// Test aids: how often the running executable's file was read for a
// version text, and forgetting the kept texts.
int32_t File_GetVersionReadCount(void);
void File_ResetVersionCache(void);
