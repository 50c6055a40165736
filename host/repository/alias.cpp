// alias.cpp - see alias.h.
#include "repository/alias.h"
#include "repository/alias-private.h"

#include <string.h>

// Keeps the version id that a fetched document lists under the configured name. Fetching, ticking,
// retrying and finishing are passed on to the AsyncJson created with the object; the validation
// callback added here picks the member out of the decoded document and copies it into Version.
// Name has to be set before a load, because validation reads it on the worker. Version and
// Validated are written there too, so the owner reads them only once the document is idle.
static int Alias_Destroy(Alias **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, ALIAS_MAGIC);
    // Deleting the document waits for a validation still running on a worker, which would
    // otherwise write into a freed alias.
    AsyncJson_Delete(&(*handle)->Json);
    return Class_End(handle, sizeof(Alias), memoryFlags, __FILE__, __LINE__);
}

static int Alias_OnValidate(AsyncJson *, void *context, Dictionary *document, uint32_t *code,
                            uint32_t *codeEx) {
    return Alias_Validate((Alias *)context, document, code, codeEx);
}

int Alias_Create(Alias **out) {
    CLASS_CHECK_OUT(out);
    Alias *alias = (Alias *)MEMORY_ALLOC(sizeof(Alias), MEMORY_HEAP);
    Class_Begin(alias, ALIAS_MAGIC, (ClassDeleteFunctionEx)Alias_Destroy);
    Trace_SetDefaults(&alias->Trace, "Alias", alias);
    AsyncJson_Create(&alias->Json);
    AsyncJson_SetValidateCallback(alias->Json, alias, Alias_OnValidate);
    *out = alias;
    return 1;
}

int Alias_Delete(Alias **alias) {
    return Alias_Destroy(alias, MEMORY_HEAP);
}

int Alias_SetName(Alias *alias, const char *name) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    CLASS_CHECK_POINTER(name);
    // The scan stops at 320 bytes: 319 characters fit with their terminator, while a longer name
    // gives 320 and is refused before the old one is touched.
    size_t length = strnlen(name, ALIAS_NAMESIZE);
    if (length >= ALIAS_NAMESIZE)
        return 0;
    memcpy(alias->Name, name, length + 1);
    return 1;
}

int Alias_SetNotNeeded(Alias *alias) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    alias->NotNeeded = 1;
    return 1;
}

int Alias_IsNotNeeded(Alias *alias) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    return alias->NotNeeded != 0;
}

int Alias_Reset(Alias *alias) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    // The document goes first because its reset waits for the worker; clearing Version earlier
    // would let a running validation fill it again.
    AsyncJson_Reset(alias->Json);
    alias->Version[0] = 0;
    alias->Validated = 0;
    return 1;
}

int Alias_Load(Alias *alias, const char *url) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    if (AsyncJson_IsBusy(alias->Json))
        return 0;
    // A refused load leaves the flag as it was. Version also stays until validation runs, so a
    // fetch that fails earlier keeps the last accepted one.
    alias->NotNeeded = 0;
    return AsyncJson_Load(alias->Json, url);
}

int Alias_Tick(Alias *alias) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    return AsyncJson_Tick(alias->Json);
}

int Alias_SetLimitSize(Alias *alias, int32_t bytes) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    return AsyncJson_SetLimitSize(alias->Json, bytes);
}

int Alias_SetRetryCallback(Alias *alias, void *context, AsyncJsonRetryFunction fn) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    return AsyncJson_SetRetryCallback(alias->Json, context, fn);
}

int Alias_SetTraceParent(Alias *alias, TraceContext *parent) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    CLASS_CHECK_POINTER(parent);
    // Copied, not linked: a later change of the parent's print function does not reach the alias.
    alias->Trace.PrintContext = parent->PrintContext;
    alias->Trace.PrintFunction = parent->PrintFunction;
    return 1;
}

int Alias_IsBusy(Alias *alias) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    return AsyncJson_IsBusy(alias->Json);
}

int Alias_IsLoaded(Alias *alias) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    return alias->NotNeeded || AsyncJson_IsLoaded(alias->Json);
}

int Alias_IsDone(Alias *alias) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    return alias->NotNeeded || AsyncJson_IsDone(alias->Json);
}

int Alias_GetResumeTime(Alias *alias, double *time) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    return AsyncJson_GetResumeTime(alias->Json, time);
}

int Alias_GetStatus(Alias *alias, Dictionary *status) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    return AsyncJson_GetStatus(alias->Json, status);
}

int Alias_GetDocument(Alias *alias, AsyncJson **document) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    CLASS_CHECK_OUT(document);
    *document = alias->Json;
    return 1;
}

int Alias_Validate(Alias *alias, Dictionary *document, uint32_t *code, uint32_t *codeEx) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    // Cleared before the checks, so a refused document does not leave the previous version behind.
    alias->Version[0] = 0;
    alias->Validated = 0;
    Dictionary *object = NULL;
    const char *version = NULL;
    const char *reason = NULL;
    // Each check needs the result of the one before it; reason stays NULL only when all three
    // pass.
    if (!DocFields_GetObject(document, &object))
        reason = "not a JSON object";
    else if (!DocFields_GetString(object, alias->Name, &version))
        reason = "no String under the name";
    else if (!DocFields_IsVersion(version))
        reason = "not a version id (1-133 of A-Z a-z 0-9 . _ -)";
    if (!DocFields_Finish("Alias", alias, reason, code, codeEx))
        return 0;
    memcpy(alias->Version, version, strlen(version) + 1);
    alias->Validated = 1;
    return 1;
}

int Alias_GetVersion(Alias *alias, char *buffer, int32_t size) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    CLASS_CHECK_POINTER(buffer);
    if (size < 1)
        return 0;
    buffer[0] = 0;
    // While busy a worker's validation may be writing Version.
    if (!alias->Validated || AsyncJson_IsBusy(alias->Json))
        return 0;
    size_t length = strlen(alias->Version);
    // Never truncated: a 10-character version needs size 11, and with size 10 the buffer stays
    // empty.
    if (length >= (size_t)size)
        return 0;
    memcpy(buffer, alias->Version, length + 1);
    return 1;
}
