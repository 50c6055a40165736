// storagehttp.h - the two read-only storage types that fetch content from a
// content server, each over one HTTP connection of its own:
//   "http"      byte ranges of the published files, one GET per segment,
//               addressed by the file's name under the base URL;
//   "httpPiece" whole pieces, one GET per piece: the file named by the
//               piece's lower-case hex digest and the piece extension, or
//               a delta ("<source>/<hex><delta extension>") that builds the
//               piece from pieces of an installed version.
//
// Settings: "url" (required, from the dictionary), "httpPipeline" and
// "httpPersistent" (dictionary, else the "storage." options), the optional
// "httpPipelineDepth" (likewise; requests on the wire at once while
// pipelining, WebGetConnection_SetPipelineDepth; default 2); httpPiece also
// "pieceExtension" and "deltaExtension" ("." and 1 to 30 of
// [A-Za-z0-9_-]), the optional "source" (a version id: 1 to 133 of
// [A-Za-z0-9._-], not "." or "..") and "flags" (0x2 the server's files are
// zlib or gzip data, 0x4 deltas are available; 0x4 needs a source).
//
// Only answers 200-299 are data; the task ends with the HTTP status for any
// other. DataLength is the bytes received (equal to a sent Content-Length),
// so chunked answers count. A redirect whose target ends with the requested
// name moves the base URL there; any other turns pipelining and keep-alive
// off, as the next requests can no longer follow it.
//
// Threads: the type's Read runs on an I/O worker and only posts an event to
// the storage's event queue; the download is built, pumped (Tick) and
// finished on the main thread, which owns the connection and the contexts.
#pragma once

#include <stdint.h>

#include "core/url.h"
#include "net/webgetconnection.h"
#include "repository/storage.h"

#define STORAGEHTTP_MAGIC 0xe2d0bae3u
#define STORAGEHTTPPIECE_MAGIC 0x89f85c85u
#define STORAGEHTTPCONTEXT_MAGIC 0x5f3b4c0au
#define STORAGEHTTPEVENT_MAGIC 0x6ad6d98du

#define STORAGEHTTP_URLSIZE 2048
#define STORAGEHTTP_NAMESIZE 320
#define STORAGEHTTP_SOURCESIZE 134  // at most 133 characters
#define STORAGEHTTP_EXTENSIONSIZE 32

#define STORAGEHTTP_FLAG_ZLIB 0x2   // the server's files are zlib or gzip data
#define STORAGEHTTP_FLAG_DELTA 0x4  // deltas are available under the source

typedef struct StorageHTTP StorageHTTP;
typedef struct StorageHTTPContext StorageHTTPContext;

extern const StorageType StorageHTTPType;
extern const StorageType StorageHTTPPieceType;

// The base URL a redirect of name (percent-encoded) to target leaves: 1 with
// it in base (STORAGEHTTP_URLSIZE bytes) when target ends with "/" and the
// name, else 0.
int StorageHTTP_RebaseUrl(const char *target, const char *name, char *base);
