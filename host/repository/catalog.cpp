// catalog.cpp - see catalog.h.
#include "repository/catalog.h"
#include "repository/catalog-private.h"

#include <string.h>

// Fetches a catalog document through an AsyncJson and answers questions about it once it has
// passed validation. Create registers the validate callback; Load starts a fetch, Tick drives it,
// and the callback leads to Catalog_Validate, which stores Document and Object when the required
// members are usable. The getters read their texts from Object again at each call and answer
// nothing while the AsyncJson is busy, because a validation may be replacing the pointers then.
// Delta is a separate mark that the owner sets before Load, where it decides whether fetch errors
// are reported.
static int Catalog_Destroy(Catalog **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, CATALOG_MAGIC);
    // Json goes while the catalog is still whole, since its validate callback holds the catalog as
    // context.
    AsyncJson_Delete(&(*handle)->Json);
    return Class_End(handle, sizeof(Catalog), memoryFlags, __FILE__, __LINE__);
}

static int Catalog_OnValidate(AsyncJson *, void *context, Dictionary *document, uint32_t *code,
                              uint32_t *codeEx) {
    return Catalog_Validate((Catalog *)context, document, code, codeEx);
}

int Catalog_Create(Catalog **out) {
    CLASS_CHECK_OUT(out);
    Catalog *catalog = (Catalog *)MEMORY_ALLOC(sizeof(Catalog), MEMORY_HEAP);
    Class_Begin(catalog, CATALOG_MAGIC, (ClassDeleteFunctionEx)Catalog_Destroy);
    Trace_SetDefaults(&catalog->Trace, "Catalog", catalog);
    catalog->Delta = 1;
    AsyncJson_Create(&catalog->Json);
    AsyncJson_SetValidateCallback(catalog->Json, catalog, Catalog_OnValidate);
    *out = catalog;
    return 1;
}

int Catalog_Delete(Catalog **catalog) {
    return Catalog_Destroy(catalog, MEMORY_HEAP);
}

int Catalog_Reset(Catalog *catalog) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    // The fetch is stopped before the pointers are cleared; in the other order a validation still
    // running could store them again.
    AsyncJson_Reset(catalog->Json);
    catalog->Delta = 1;
    catalog->Document = NULL;
    catalog->Object = NULL;
    return 1;
}

// Delta is read at this moment. A Catalog_SetDelta made later changes what Catalog_GetReportErrors
// answers, but not the setting already passed to this fetch.
int Catalog_Load(Catalog *catalog, const char *url) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    if (AsyncJson_IsBusy(catalog->Json))
        return 0;
    // A missing delta catalog is an expected answer, not an error to report.
    AsyncJson_SetReportError(catalog->Json, catalog->Delta == 0);
    return AsyncJson_Load(catalog->Json, url);
}

int Catalog_Tick(Catalog *catalog) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    return AsyncJson_Tick(catalog->Json);
}

int Catalog_SetLimitSize(Catalog *catalog, int32_t bytes) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    return AsyncJson_SetLimitSize(catalog->Json, bytes);
}

int Catalog_SetRetryCallback(Catalog *catalog, void *context, AsyncJsonRetryFunction fn) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    return AsyncJson_SetRetryCallback(catalog->Json, context, fn);
}

// Copies the parent's function and context as they are now; a later change in the parent needs
// another call.
int Catalog_SetTraceParent(Catalog *catalog, TraceContext *parent) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    CLASS_CHECK_POINTER(parent);
    catalog->Trace.PrintContext = parent->PrintContext;
    catalog->Trace.PrintFunction = parent->PrintFunction;
    return 1;
}

int Catalog_IsBusy(Catalog *catalog) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    return AsyncJson_IsBusy(catalog->Json);
}

int Catalog_IsLoaded(Catalog *catalog) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    return AsyncJson_IsLoaded(catalog->Json);
}

int Catalog_IsDone(Catalog *catalog) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    return AsyncJson_IsDone(catalog->Json);
}

int Catalog_GetResumeTime(Catalog *catalog, double *time) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    return AsyncJson_GetResumeTime(catalog->Json, time);
}

int Catalog_GetStatus(Catalog *catalog, Dictionary *status) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    return AsyncJson_GetStatus(catalog->Json, status);
}

int Catalog_GetDocument(Catalog *catalog, AsyncJson **document) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    CLASS_CHECK_OUT(document);
    *document = catalog->Json;
    return 1;
}

int Catalog_GetDelta(Catalog *catalog) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    return catalog->Delta != 0;
}

int Catalog_SetDelta(Catalog *catalog, int32_t delta) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    catalog->Delta = delta ? 1 : 0;
    return 1;
}

int Catalog_GetReportErrors(Catalog *catalog) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    return catalog->Delta == 0;
}

// The old pointers are dropped first, so a refused document leaves the getters with nothing rather
// than with the previous catalog.
int Catalog_Validate(Catalog *catalog, Dictionary *document, uint32_t *code, uint32_t *codeEx) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    catalog->Document = NULL;
    catalog->Object = NULL;
    Dictionary *object = NULL;
    // Both buffers serve the check alone. Their sizes are the limits the getters use, so an id of
    // 134 characters is refused here instead of failing later in Catalog_GetId.
    char id[CATALOG_IDSIZE];
    char url[CATALOG_URLSIZE];
    const char *reason = NULL;
    if (!DocFields_GetObject(document, &object))
        reason = "not a JSON object";
    else if (!DocFields_CopyString(object, "id", CATALOG_IDSIZE, id, sizeof id))
        reason = "\"id\" is not a String of up to 133 characters";
    else if (!DocFields_CopyString(object, "metafile", CATALOG_URLSIZE, url, sizeof url))
        reason = "\"metafile\" is not a String of up to 2047 characters";
    if (!DocFields_Finish("Catalog", catalog, reason, code, codeEx))
        return 0;
    catalog->Document = document;
    catalog->Object = object;
    return 1;
}

int Catalog_GetDictionary(Catalog *catalog, Dictionary **document) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    CLASS_CHECK_OUT(document);
    *document = AsyncJson_IsBusy(catalog->Json) ? NULL : catalog->Document;
    return *document != NULL;
}

static int Catalog_CopyMember(Catalog *catalog, const char *key, int32_t limit, char *buffer,
                              int32_t size) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    // A NULL object makes DocFields_CopyString give 0 and an empty buffer, so a busy or
    // unvalidated catalog reads like one without the member.
    Dictionary *object = AsyncJson_IsBusy(catalog->Json) ? NULL : catalog->Object;
    return DocFields_CopyString(object, key, limit, buffer, size);
}

int Catalog_GetId(Catalog *catalog, char *buffer, int32_t size) {
    return Catalog_CopyMember(catalog, "id", CATALOG_IDSIZE, buffer, size);
}

int Catalog_GetMetafileUrl(Catalog *catalog, char *buffer, int32_t size) {
    return Catalog_CopyMember(catalog, "metafile", CATALOG_URLSIZE, buffer, size);
}

int Catalog_GetConfig(Catalog *catalog, Dictionary **config) {
    CLASS_CHECK(catalog, CATALOG_MAGIC);
    CLASS_CHECK_OUT(config);
    *config = NULL;
    // "config" is not part of the validation, so a validated catalog can still answer 0 here.
    return catalog->Object != NULL && !AsyncJson_IsBusy(catalog->Json) &&
           DocFields_GetObjectMember(catalog->Object, "config", config);
}

// Joins the parts without adding a slash after base, so base must bring its own: "x/", "1.2" and
// "1.1" give "x/1.2/1.1/catalog.json".
int Catalog_FormatUrl(const char *base, const char *version, const char *installed, char *buffer,
                      int32_t size) {
    CLASS_CHECK_POINTER(base);
    CLASS_CHECK_POINTER(buffer);
    if (size < 1)
        return 0;
    // From here on a refusal leaves an empty text, never half a URL.
    buffer[0] = 0;
    if (!DocFields_IsVersion(version) || (installed != NULL && !DocFields_IsVersion(installed)))
        return 0;
    // Without an installed version its two places are NULL and the loop skips them.
    const char *parts[] = {base,          version, "/", installed, installed != NULL ? "/" : NULL,
                           "catalog.json"};
    size_t used = 0;
    for (const char *part : parts) {
        if (part == NULL)
            continue;
        size_t length = strlen(part);
        // used stays below size, so the subtraction cannot wrap, and >= keeps a byte for the
        // terminator: with size 10 and used 4, a part of 5 fits and one of 6 does not.
        if (length >= (size_t)size - used) {
            buffer[0] = 0;
            return 0;
        }
        memcpy(buffer + used, part, length);
        used += length;
    }
    buffer[used] = 0;
    return 1;
}
