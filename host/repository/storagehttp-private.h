// storagehttp-private.h - the layout of StorageHTTPContext and StorageHTTP.
// Only host/repository (and its tests) reach into them; everyone else goes
// through storagehttp.h.
#pragma once

#include "repository/storagehttp.h"

// One download; reused once its request is done.
struct StorageHTTPContext {
    uint32_t Magic;
    StorageHTTP *Owner;
    StorageTask *Task;
    int64_t Received;
    int32_t Offset;  // where the body goes in the request's buffer
    int32_t Limit;   // the most bytes it may have
    uint32_t Code;   // the answer's own failure (status), kept for Done
    uint32_t Completed;
    char Name[URL_ENCODE_SIZE];  // as requested, percent-encoded
    WebGetRequest *Request;
    struct StorageHTTPContext *Next;
};

// Both types; Class.Magic tells which.
struct StorageHTTP {
    ClassHeader Class;   // only Magic
    TraceContext Trace;  // "StorageHTTP" or "StorageHTTPPiece"
    Storage *Owner;
    StorageLogFunction Log;
    StorageHTTPContext *Contexts;
    int32_t ContextCount;
    WebGetConnection *Connection;
    char Source[STORAGEHTTP_SOURCESIZE];
    char Url[STORAGEHTTP_URLSIZE];
    char PieceExtension[STORAGEHTTP_EXTENSIONSIZE];
    char DeltaExtension[STORAGEHTTP_EXTENSIONSIZE];
    uint32_t Flags;
};
