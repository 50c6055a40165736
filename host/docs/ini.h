// ini.h - INI files into a Dictionary and back.
//
// Owner: whoever created it (Ini_Create / Ini_Delete). The bound Dictionary
// is not owned, but Ini_Delete clears it. Threads: one thread at a time.
//
// Keys before the first section are String nodes of the document
// Dictionary; each section is a Dictionary node holding its keys as String
// nodes in file order (a repeated key gives two nodes, a repeated section
// continues the first). A comment line is a String node keyed ";" holding
// the line as written. Keys, values and section names carry the escapes
// \: \; \\ \n \r \t, decoded while a line is read (a decoded character never
// starts another escape). Lines are counted over non-empty lines; a line
// holds at most INI_MAXLINE characters. Saves are atomic and refuse keys,
// section names and lines (too long once escaped) that would not read back.
#ifndef HOST_CORE_INI_H
#define HOST_CORE_INI_H

#include <stdint.h>

#include "core/dictionary.h"
#include "core/core.h"
#include "core/stream.h"

#define INI_MAXLINE 4097
#define INI_COMMENTKEY ";"

typedef struct Ini Ini;

int32_t Ini_Create(Ini **ini);
int32_t Ini_Delete(Ini **ini);
// Where trace lines go; NULL restores the default print.
int32_t Ini_SetPrintCallback(Ini *ini, void *context, TracePrintFunction function);
int32_t Ini_SetDictionary(Ini *ini, Dictionary *dictionary);
// Appends to the bound Dictionary (not cleared first). 1 on success.
int32_t Ini_LoadFile(Ini *ini, const char *path);
// 1 only when the complete new file is in place.
int32_t Ini_SaveFile(Ini *ini, const char *path);
int32_t Ini_Parse(Ini *ini, Stream *stream);
int32_t Ini_Write(Ini *ini, Stream *stream);

#endif  // HOST_CORE_INI_H
