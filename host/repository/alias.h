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
#include "repository/asyncjson.h"
#include "repository/docfields.h"

#define ALIAS_MAGIC 0x8A67BDEAu
#define ALIAS_NAMESIZE 320                       // the name looked up: up to 319 characters
#define ALIAS_VERSIONSIZE DOCFIELDS_VERSIONSIZE  // 134

typedef struct Alias Alias;

int Alias_Create(Alias **out);
int Alias_Delete(Alias **alias);
// 0 for a name longer than 319 characters (the old name stays).
int Alias_SetName(Alias *alias, const char *name);
int Alias_SetNotNeeded(Alias *alias);
// Version emptied and the document reset (a fetch, not a reset, clears
// NotNeeded).
int Alias_Reset(Alias *alias);
// The document: fetched, ticked and judged as asyncjson.h says, validated
// by Alias_Validate. Load clears NotNeeded; 0 while busy.
int Alias_Load(Alias *alias, const char *url);
int Alias_Tick(Alias *alias);
int Alias_SetLimitSize(Alias *alias, int32_t bytes);  // option "alias.limitSize"
int Alias_SetRetryCallback(Alias *alias, void *context, AsyncJsonRetryFunction fn);
// Its lines go where the parent's go (the owner's print function).
int Alias_SetTraceParent(Alias *alias, TraceContext *parent);
int Alias_IsBusy(Alias *alias);
// NotNeeded, or the document loaded.
int Alias_IsLoaded(Alias *alias);
// NotNeeded, or the fetch finished for good (loaded or given up).
int Alias_IsDone(Alias *alias);
int Alias_GetResumeTime(Alias *alias, double *time);
int Alias_GetStatus(Alias *alias, Dictionary *status);
int Alias_GetDocument(Alias *alias, AsyncJson **document);
// The document's validation: the member under Name must be a String and a
// safe version; it becomes Version. Else 0 with code 976 (extension 0).
int Alias_Validate(Alias *alias, Dictionary *document, uint32_t *code, uint32_t *codeEx);
// buffer of at least 134 bytes; 0 (and "") while no version was accepted
// or the document is busy.
int Alias_GetVersion(Alias *alias, char *buffer, int32_t size);
int Alias_IsNotNeeded(Alias *alias);
