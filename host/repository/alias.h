// alias.h - the alias document: repository names mapped to the version id
// published under each. The repository's own name selects the member; the
// version goes into catalog URLs, so only a safe version text is taken
// (1-133 characters of A-Z a-z 0-9 . _ -, not "." or "..").
//
// Owner: the repository. Threads: the validation runs on the I/O worker
// that parsed the document; everything else on the owner's thread.
#pragma once

#include <stdint.h>

#include "core/dictionary.h"
#include "repository/docfields.h"

#define ALIAS_MAGIC 0x8A67BDEAu
#define ALIAS_NAMESIZE 320                       // the name looked up: up to 319 characters
#define ALIAS_VERSIONSIZE DOCFIELDS_VERSIONSIZE  // 134

typedef struct Alias {
    ClassHeader Class;
    TraceContext Trace;  // "Alias"
    uint32_t NotNeeded;  // the repository is not versioned: nothing to fetch
    uint32_t Validated;  // Version holds the last accepted document's value
    char Name[ALIAS_NAMESIZE];
    char Version[ALIAS_VERSIONSIZE];
} Alias;

int Alias_Create(Alias **out);
int Alias_Delete(Alias **alias);
// 0 for a name longer than 319 characters (the old name stays).
int Alias_SetName(Alias *alias, const char *name);
int Alias_SetNotNeeded(Alias *alias);
// Version emptied (a fetch, not a reset, clears NotNeeded).
int Alias_Reset(Alias *alias);
// The document's validation: the member under Name must be a String and a
// safe version; it becomes Version. Else 0 with code 976 (extension 0).
int Alias_Validate(Alias *alias, Dictionary *document, uint32_t *code, uint32_t *codeEx);
// buffer of at least 134 bytes; 0 (and "") while no version was accepted.
int Alias_GetVersion(Alias *alias, char *buffer, int32_t size);
int Alias_IsNotNeeded(Alias *alias);
