// catalog.h - the catalog of one version: its "id", the URL of its
// metafile and the storage configuration ("config") to synchronise with.
// A full catalog lies at <base><version>/catalog.json, a delta catalog (for
// updating one installed version) at <base><published>/<installed>/
// catalog.json; a missing delta catalog is an expected answer, so the
// Delta mark also keeps the fetch from reporting its errors.
//
// Owner: the repository. Threads: the validation runs on the I/O worker
// that parsed the document; everything else on the owner's thread.
#pragma once

#include <stdint.h>

#include "core/dictionary.h"
#include "repository/asyncjson.h"
#include "repository/docfields.h"

#define CATALOG_MAGIC 0x3D6B14C8u
#define CATALOG_IDSIZE DOCFIELDS_VERSIONSIZE  // 134
#define CATALOG_URLSIZE 2048                  // "metafile": up to 2047 characters

typedef struct Catalog Catalog;

int Catalog_Create(Catalog **out);
int Catalog_Delete(Catalog **catalog);
// Delta = 1; the document is reset and forgotten.
int Catalog_Reset(Catalog *catalog);
// Fetches url with the connection's error reports off while Delta is set;
// 0 while busy. The rest as asyncjson.h says.
int Catalog_Load(Catalog *catalog, const char *url);
int Catalog_Tick(Catalog *catalog);
int Catalog_SetLimitSize(Catalog *catalog, int32_t bytes);  // option "catalog.limitSize"
int Catalog_SetRetryCallback(Catalog *catalog, void *context, AsyncJsonRetryFunction fn);
// Its lines go where the parent's go (the owner's print function).
int Catalog_SetTraceParent(Catalog *catalog, TraceContext *parent);
int Catalog_IsBusy(Catalog *catalog);
int Catalog_IsLoaded(Catalog *catalog);
// The fetch finished for good (loaded or given up).
int Catalog_IsDone(Catalog *catalog);
int Catalog_GetResumeTime(Catalog *catalog, double *time);
int Catalog_GetStatus(Catalog *catalog, Dictionary *status);
int Catalog_GetDocument(Catalog *catalog, AsyncJson **document);
int Catalog_GetDelta(Catalog *catalog);
int Catalog_SetDelta(Catalog *catalog, int32_t delta);
// Whether the fetch reports its errors: not while a delta catalog is asked.
int Catalog_GetReportErrors(Catalog *catalog);
// The document's validation: "id" (up to 133 characters) and "metafile"
// (up to 2047) must be Strings. Else 0 with code 976 (extension 0). A
// delta catalog is checked the same way.
int Catalog_Validate(Catalog *catalog, Dictionary *document, uint32_t *code, uint32_t *codeEx);
// Getters of the validated document; 0 before a validation succeeded and
// while the document is busy.
int Catalog_GetDictionary(Catalog *catalog, Dictionary **document);
int Catalog_GetId(Catalog *catalog, char *buffer, int32_t size);           // 134 bytes
int Catalog_GetMetafileUrl(Catalog *catalog, char *buffer, int32_t size);  // 2048 bytes
// The "config" object; 0 when there is none.
int Catalog_GetConfig(Catalog *catalog, Dictionary **config);
// The catalog URL: base + version + "/catalog.json", or with an installed
// version base + version + "/" + installed + "/catalog.json". 0 when a
// version is not a safe version id or the URL does not fit.
int Catalog_FormatUrl(const char *base, const char *version, const char *installed, char *buffer,
                      int32_t size);
