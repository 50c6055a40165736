// alias.cpp - see alias.h.
#include "repository/alias.h"

#include <string.h>

static int Alias_Destroy(Alias **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, ALIAS_MAGIC);
    return Class_End(handle, sizeof(Alias), memoryFlags, __FILE__, __LINE__);
}

int Alias_Create(Alias **out) {
    CLASS_CHECK_OUT(out);
    Alias *alias = (Alias *)MEMORY_ALLOC(sizeof(Alias), MEMORY_HEAP);
    Class_Begin(alias, ALIAS_MAGIC, (ClassDeleteFunctionEx)Alias_Destroy);
    Trace_SetDefaults(&alias->Trace, "Alias", alias);
    *out = alias;
    return 1;
}

int Alias_Delete(Alias **alias) {
    return Alias_Destroy(alias, MEMORY_HEAP);
}

int Alias_SetName(Alias *alias, const char *name) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    CLASS_CHECK_POINTER(name);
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
    alias->Version[0] = 0;
    alias->Validated = 0;
    return 1;
}

int Alias_Validate(Alias *alias, Dictionary *document, uint32_t *code, uint32_t *codeEx) {
    CLASS_CHECK(alias, ALIAS_MAGIC);
    alias->Version[0] = 0;
    alias->Validated = 0;
    Dictionary *object = NULL;
    const char *version = NULL;
    const char *reason = NULL;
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
    size_t length = strlen(alias->Version);
    if (!alias->Validated || length >= (size_t)size)
        return 0;
    memcpy(buffer, alias->Version, length + 1);
    return 1;
}
