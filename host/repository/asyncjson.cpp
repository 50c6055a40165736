// asyncjson.cpp - see asyncjson.h.
#include "repository/asyncjson.h"

#include <string.h>

#include "core/errors.h"
#include "core/memstream.h"
#include "core/sync.h"
#include "core/system.h"
#include "core/ticks.h"
#include "net/webgetconnection.h"
#include "platform/asyncfile.h"
#include "security/auth.h"
#include "security/jws.h"

// Loads a JSON document from a URL or a file, or saves one, a single operation at a time. A load
// or save marks the object busy and hands over to the connection, the file reads or the worker
// packet; a worker decodes and validates or writes, then posts a finish record that settles error,
// retry state and Busy on the owner's thread. Busy keeps the owner out of the document meanwhile,
// WorkerIdle lets Reset and Delete wait, and a reference held by the worker step keeps the object
// alive. A fetch advances only while the owner ticks, and finish records need the event queue to
// be run.
struct AsyncJson {
    ClassHeader Class;
    IOWorkerPacket Packet;  // decoding a fetched body, or a save
    EventQueue *Queue;      // NULL: the process-wide queue
    // Reader parses into it; loads and resets empty it but keep the object.
    Dictionary *Document;
    JSON *Reader;
    // Kept and reused from load to load, unlike the connection, which is dropped at the end of
    // each.
    WebGetRequest *Request;
    WebGetConnection *Connection;
    AsyncFile *File;
    uint8_t *Contents;  // a file's bytes so far
    int64_t ContentsLength;
    int64_t ContentsCapacity;
    MeterRW *Meter;
    // Set while no worker step is in flight: Reset and Delete wait for it.
    Signal *WorkerIdle;
    uint32_t Busy;  // an operation runs until its finish record has run
    // The worker reads it to tell a save from a decode, and finish records are matched against it.
    uint32_t Operation;
    // Below 1, file loads and saves are not limited.
    int32_t LimitSize;
    uint32_t ErrorCode;
    uint32_t ErrorCodeEx;
    // Also the file offset of the next read.
    int64_t BytesRead;
    int32_t ErrorCount;
    // Proposed by the retry callback. Nothing here waits for it: the owner reads it and starts the
    // next attempt.
    double ResumeTime;
    // Set when a load ended with no retry to follow, which includes success.
    uint32_t RetryStopped;
    uint32_t Saved;
    uint32_t SignatureRequired;
    uint32_t ReportError;
    // An own copy, so the caller's string need not outlive the call while the worker writes.
    char *SavePath;
    void *RetryContext;
    AsyncJsonRetryFunction RetryFunction;
    void *ValidateContext;
    AsyncJsonValidateFunction ValidateFunction;
};

// The event payload that ends an operation on the owner's thread.
typedef struct AsyncJsonFinish {
    uint32_t Magic;
    uint32_t Operation;
    uint32_t Code;
    uint32_t CodeEx;
} AsyncJsonFinish;

#define ASYNCJSON_CHECK(aj) CLASS_CHECK(aj, ASYNCJSON_MAGIC)

static int AsyncJson_OnWorker(void *key, IOWorkerPacket *packet);

// ---------------------------------------------------------------------------
// Decoding

int AsyncJson_Decode(JSON *reader, const uint8_t *text, int64_t length, int32_t verify,
                     int32_t signatureRequired, uint32_t *code, uint32_t *codeEx) {
    CLASS_CHECK_POINTER(reader);
    CLASS_CHECK_OUT(code);
    CLASS_CHECK_OUT(codeEx);
    *code = 0;
    *codeEx = 0;
    Json_Reset(reader);
    // The decoders below take 32-bit lengths, so a longer text is refused before the cast could
    // cut it.
    if (length > INT32_MAX) {
        *code = WEBGET_ERROR_SIZELIMIT;
        return 0;
    }
    int32_t error = 0;
    // The text is tried as a JWS first, its signature checked when either flag is set. Plain JSON
    // is the fallback, open only when no signature is required and the JWS did not fail its check.
    if (text == NULL || length <= 0) {
        error = JSON_ERROR_EMPTY;
    } else if (JWS_Decode(reader, (const char *)text, (int32_t)length,
                          verify || signatureRequired)) {
        return 1;
    } else {
        Json_GetError(reader, &error);
        // Only a verified JWS counts without https; a JWS that fails its
        // check is refused outright, never read as plain JSON.
        if (!signatureRequired && error != JWS_ERROR_VERIFY) {
            Json_Reset(reader);
            MemoryStream *piece = NULL;
            Stream *stream = NULL;
            MemoryStream_Create(&piece);
            MemoryStream_GetStream(piece, &stream);
            // The text is fed in place, piece by piece: with a piece size of S, 2S + 1 bytes
            // arrive as S, S and 1. A failed step only ends the loop; the verdict is left to
            // Json_ParseFinish.
            for (int64_t at = 0; at < length; at += ASYNCJSON_READSIZE) {
                int32_t size =
                    length - at < ASYNCJSON_READSIZE ? (int32_t)(length - at) : ASYNCJSON_READSIZE;
                MemoryStream_AttachBuffer(piece, (void *)(text + at), size, size);
                int32_t consumed = 0;
                if (!Json_ParseStep(reader, stream, &consumed))
                    break;
            }
            // The last piece still points into the caller's text, so it is detached before the
            // stream is deleted.
            MemoryStream_AttachBuffer(piece, NULL, 0, 0);
            MemoryStream_Delete(&piece);
            // A document cut short fails here instead of passing as a prefix.
            if (Json_ParseFinish(reader))
                return 1;
            // Replaces the JWS attempt's error, so a broken plain document reports its plain JSON
            // error.
            Json_GetError(reader, &error);
        }
    }
    // No half-read document is left in the reader on failure.
    Json_Reset(reader);
    *code = WEBGET_ERROR_JSON;
    *codeEx = (uint32_t)error;
    return 0;
}

// ---------------------------------------------------------------------------
// Life

static int AsyncJson_Destroy(AsyncJson **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, ASYNCJSON_MAGIC);
    AsyncJson *aj = *handle;
    // Only what any thread may free: the owner's thread already let go of
    // the connection, the request and the file.
    Json_Delete(&aj->Reader);
    Dictionary_Delete(&aj->Document);
    if (aj->Contents != NULL)
        MEMORY_FREE(aj->Contents, aj->ContentsCapacity, MEMORY_HEAP);
    if (aj->SavePath != NULL)
        MEMORY_FREE(aj->SavePath, (int64_t)strlen(aj->SavePath) + 1, MEMORY_HEAP);
    MeterRW_Delete(&aj->Meter);
    Signal_Delete(&aj->WorkerIdle);
    return Class_End(handle, sizeof(AsyncJson), memoryFlags, __FILE__, __LINE__);
}

int AsyncJson_Create(AsyncJson **out) {
    CLASS_CHECK_OUT(out);
    AsyncJson *aj = (AsyncJson *)MEMORY_ALLOC(sizeof(AsyncJson), MEMORY_HEAP);
    Class_Begin(aj, ASYNCJSON_MAGIC, (ClassDeleteFunctionEx)AsyncJson_Destroy);
    // One packet serves decodes and saves, which is enough because Busy admits one operation at a
    // time.
    aj->Packet.Completion = AsyncJson_OnWorker;
    Dictionary_Create(&aj->Document);
    // A metafile has a node and a member tree per file: few, large chunks.
    Dictionary_SetPoolChunkCount(aj->Document, ASYNCJSON_POOLCHUNK);
    Json_Create(&aj->Reader);
    Json_SetDictionary(aj->Reader, aj->Document);
    MeterRW_Create(&aj->Meter);
    Signal_Create(&aj->WorkerIdle);
    // Starts set, or a Reset or Delete before the first operation would wait forever.
    Signal_Set(aj->WorkerIdle, 1, __FILE__, __LINE__);
    // IsLoaded tests for code 0, so an object that never loaded needs a code of its own.
    aj->ErrorCode = ASYNCJSON_NOTLOADED;
    aj->LimitSize = ASYNCJSON_DEFAULTLIMIT;
    aj->ReportError = 1;
    *out = aj;
    return 1;
}

static void AsyncJson_CloseFile(AsyncJson *aj) {
    if (aj->File == NULL)
        return;
    MeterRW *meter = NULL;
    // The file's meter was hung below Meter when the file was opened; the tie is cut while both
    // still exist.
    if (AsyncFile_GetMeter(aj->File, &meter) && meter != NULL)
        MeterRW_SetParent(meter, NULL);
    AsyncFile_Close(aj->File);
    AsyncFile_Delete(&aj->File);
}

static void AsyncJson_DropConnection(AsyncJson *aj) {
    if (aj->Request != NULL) {
        // Ending the connection ends its requests as done: not a result.
        WebGetRequest_SetDoneCallback(aj->Request, NULL, NULL);
        WebGetRequest_SetHeaderCallback(aj->Request, NULL, NULL);
    }
    if (aj->Connection != NULL) {
        MeterRW *meter = NULL;
        if (WebGetConnection_GetMeter(aj->Connection, &meter) && meter != NULL)
            MeterRW_SetParent(meter, NULL);
        WebGetConnection_Delete(&aj->Connection);
    }
    // Only after the connection is gone, since the request was added to it. The worker reads the
    // body by pointer, so callers get here only when decoding is over.
    if (aj->Request != NULL) {
        WebGetRequest_Reset(aj->Request);
        WebGetRequest_FreeBody(aj->Request);
    }
}

static void AsyncJson_FreeContents(AsyncJson *aj) {
    if (aj->Contents != NULL)
        MEMORY_FREE(aj->Contents, aj->ContentsCapacity, MEMORY_HEAP);
    aj->Contents = NULL;
    aj->ContentsLength = 0;
    aj->ContentsCapacity = 0;
}

// After this no worker touches the object for an operation of the past
// and no finish record of one is left to run.
static void AsyncJson_Quiesce(AsyncJson *aj) {
    // The wait has to come first: a worker posts its finish record before it sets WorkerIdle, so
    // the removal below finds that record. Nothing cancels a file read; the owner's thread blocks
    // here until the file is read and decoded.
    uint32_t idle = 0;
    Signal_Wait(aj->WorkerIdle, &idle, -1, __FILE__, __LINE__);
    // A document that never ran an operation may live without a queue.
    if (aj->Queue != NULL || GlobalEventQueue != NULL)
        EventQueue_RemoveInstance(aj->Queue, aj);
    AsyncJson_CloseFile(aj);
    // A fetch still on the network has no worker step to wait for. It ends here, with its
    // callbacks cleared first so that it posts no new record.
    AsyncJson_DropConnection(aj);
    aj->Busy = 0;
    aj->Operation = ASYNCJSON_OP_NONE;
}

int AsyncJson_Delete(AsyncJson **handle) {
    CLASS_CHECK_HANDLE(handle, ASYNCJSON_MAGIC);
    AsyncJson *aj = *handle;
    AsyncJson_Quiesce(aj);
    if (aj->Request != NULL)
        WebGetRequest_Delete(&aj->Request);
    *handle = NULL;
    // Released, not freed: the worker may have set WorkerIdle and not yet dropped its own
    // reference. Whichever release comes last destroys the object.
    Class_Release(&aj);
    return 1;
}

int AsyncJson_SetEventQueue(AsyncJson *aj, EventQueue *queue) {
    ASYNCJSON_CHECK(aj);
    // To be changed only while idle: Quiesce removes records from the current queue and would miss
    // one posted to the earlier queue.
    aj->Queue = queue;
    return 1;
}

int AsyncJson_SetLimitSize(AsyncJson *aj, int32_t bytes) {
    ASYNCJSON_CHECK(aj);
    aj->LimitSize = bytes;
    return 1;
}

int AsyncJson_SetValidateCallback(AsyncJson *aj, void *context, AsyncJsonValidateFunction fn) {
    ASYNCJSON_CHECK(aj);
    // The worker reads both fields without a lock, so they are to be set while no operation runs.
    aj->ValidateContext = context;
    aj->ValidateFunction = fn;
    return 1;
}

int AsyncJson_SetRetryCallback(AsyncJson *aj, void *context, AsyncJsonRetryFunction fn) {
    ASYNCJSON_CHECK(aj);
    aj->RetryContext = context;
    aj->RetryFunction = fn;
    return 1;
}

int AsyncJson_SetReportError(AsyncJson *aj, int on) {
    ASYNCJSON_CHECK(aj);
    aj->ReportError = on ? 1 : 0;
    // Reaches a connection already in use; a later one gets the setting when AsyncJson_Load
    // creates it.
    if (aj->Connection != NULL)
        WebGetConnection_SetReportError(aj->Connection, aj->ReportError);
    return 1;
}

// ---------------------------------------------------------------------------
// Finishing (owner's thread)

static int32_t AsyncJson_DecideRetry(AsyncJson *aj, int32_t type, uint32_t code, uint32_t codeEx) {
    // Every answer but STOP counts the failure and stores the proposed time. Two failures answered
    // with a retry take ErrorCount from 0 to 2; a third answered with STOP leaves it at 2 and
    // ResumeTime as it was, and the next success clears both.
    if (code != 0 && aj->RetryFunction != NULL) {
        double time = aj->ResumeTime;
        int32_t response =
            aj->RetryFunction(aj, aj->RetryContext, aj->ErrorCount, type, code, codeEx, &time);
        if (response != ASYNCJSON_RESPONSE_STOP) {
            aj->ErrorCount++;
            aj->ResumeTime = time;
        }
        return response;
    }
    // Reached on success, and on a failure when no callback is set: the run of counted errors
    // ends.
    if (aj->ErrorCount >= 1) {
        aj->ErrorCount = 0;
        aj->ResumeTime = 0;
    }
    return ASYNCJSON_RESPONSE_STOP;
}

static void AsyncJson_FinishLoad(AsyncJson *aj, uint32_t code, uint32_t codeEx) {
    AsyncJson_CloseFile(aj);
    AsyncJson_FreeContents(aj);
    if (aj->Connection != NULL)
        AsyncJson_DropConnection(aj);
    if (code != 0)
        Json_Reset(aj->Reader);
    aj->Busy = 0;
    aj->Operation = ASYNCJSON_OP_NONE;
    // The callback runs with Busy already clear, but ErrorCode still holds the value from before
    // this finish; the new codes reach it as arguments.
    int32_t response = AsyncJson_DecideRetry(aj, ASYNCJSON_RETRY_LOAD, code, codeEx);
    aj->ErrorCode = code;
    aj->ErrorCodeEx = codeEx;
    // Success gives STOP as well, which is how AsyncJson_IsDone becomes 1 after a good load.
    if (response == ASYNCJSON_RESPONSE_STOP)
        aj->RetryStopped = 1;
}

static void AsyncJson_FinishSave(AsyncJson *aj, uint32_t code, uint32_t codeEx) {
    aj->Busy = 0;
    aj->Operation = ASYNCJSON_OP_NONE;
    AsyncJson_DecideRetry(aj, ASYNCJSON_RETRY_SAVE, code, codeEx);
    // Shared with loads, so a save's result also decides what AsyncJson_IsLoaded returns.
    aj->ErrorCode = code;
    aj->ErrorCodeEx = codeEx;
    aj->Saved = code == 0;
}

static int AsyncJson_OnFinished(void *instance, void *payload) {
    AsyncJson *aj = (AsyncJson *)instance;
    ASYNCJSON_CHECK(aj);
    const AsyncJsonFinish *finish = (const AsyncJsonFinish *)payload;
    CORE_CHECK(finish->Magic == ASYNCJSON_FINISH_MAGIC, "Not a document's finish record\n");
    // A record counts only while the operation it was posted for is running; otherwise it is
    // dropped.
    if (!aj->Busy || finish->Operation != aj->Operation)
        return 1;
    if (finish->Operation == ASYNCJSON_OP_SAVE)
        AsyncJson_FinishSave(aj, finish->Code, finish->CodeEx);
    else
        AsyncJson_FinishLoad(aj, finish->Code, finish->CodeEx);
    return 1;
}

// Any thread: the result goes to the owner's thread through the queue.
static void AsyncJson_PostFinish(AsyncJson *aj, uint32_t operation, uint32_t code,
                                 uint32_t codeEx) {
    AsyncJsonFinish finish = {ASYNCJSON_FINISH_MAGIC, operation, code, codeEx};
    EventQueue_Add(aj->Queue, aj, &finish, (int32_t)sizeof finish, AsyncJson_OnFinished);
}

// ---------------------------------------------------------------------------
// Worker steps

// Owner's thread: the workers own the document from here until WorkerEnd.
static void AsyncJson_BeginWorker(AsyncJson *aj) {
    // Cleared before the work is handed over. A fast worker could otherwise set the signal first,
    // and clearing it afterwards would leave Reset waiting for good.
    Signal_Set(aj->WorkerIdle, 0, __FILE__, __LINE__);
    // Given back by the Class_Release in AsyncJson_EndWorker.
    Class_Retain(aj);
}

// Worker: the last touch of the object for this operation.
static void AsyncJson_EndWorker(AsyncJson *aj, uint32_t code, uint32_t codeEx) {
    // The record is queued while the signal is still clear, so Quiesce cannot pass its wait and
    // miss it. Once the signal is set, Delete may drop the owner's reference at any moment; the
    // worker's own carries it through the last two lines.
    AsyncJson_PostFinish(aj, aj->Operation, code, codeEx);
    Signal_Set(aj->WorkerIdle, 1, __FILE__, __LINE__);
    Class_Release(&aj);
}

// The common end of a fetch and a file read. The validator sees only a document that decoded, and
// its codes travel to the owner in the finish record.
static void AsyncJson_DecodeAndValidate(AsyncJson *aj, const uint8_t *text, int64_t length) {
    uint32_t code = 0, codeEx = 0;
    if (AsyncJson_Decode(aj->Reader, text, length, Authenticate_Enabled(),
                         (int32_t)aj->SignatureRequired, &code, &codeEx) &&
        aj->ValidateFunction != NULL &&
        !aj->ValidateFunction(aj, aj->ValidateContext, aj->Document, &code, &codeEx)) {
        // A validator may refuse without giving a code, but code 0 would pass for success in
        // AsyncJson_FinishLoad.
        if (code == 0)
            code = WEBGET_ERROR_INVALIDCONTENT;
        Json_Reset(aj->Reader);
    }
    AsyncJson_EndWorker(aj, code, codeEx);
}

// Serves saves and fetched bodies; file reads come back through AsyncJson_OnFileRead instead.
static int AsyncJson_OnWorker(void *key, IOWorkerPacket *) {
    AsyncJson *aj = (AsyncJson *)key;
    ASYNCJSON_CHECK(aj);
    if (aj->Operation == ASYNCJSON_OP_SAVE) {
        uint32_t code = 0, codeEx = 0, osError = 0;
        // A saved document (the local metafile) vouches for the files
        // written before it: they reach the disk first.
        if (!AsyncFileTree_SyncChanged(&osError)) {
            codeEx = osError;
            code = WEBGET_ERROR_OS;
        } else if (!Json_SaveFile(aj->Reader, aj->SavePath)) {
            // Fetched at once, before another system call can replace it.
            codeEx = Platform_GetLastError();
            code = WEBGET_ERROR_OS;
        }
        AsyncJson_EndWorker(aj, code, codeEx);
        return 1;
    }
    const uint8_t *body = NULL;
    int64_t size = 0;
    // An empty body needs no test here: AsyncJson_Decode turns it into JSON_ERROR_EMPTY.
    WebGetRequest_GetBody(aj->Request, &body, &size);
    AsyncJson_DecodeAndValidate(aj, body, size);
    return 1;
}

static void AsyncJson_OnFileRead(AsyncFile *, void *context, uint32_t, uint32_t, void *,
                                 uint32_t transferred, uint32_t error);

// Worker (or the owner's thread for the first): the next piece goes
// straight behind the bytes read so far.
static void AsyncJson_ReadNext(AsyncJson *aj) {
    // Room for a whole piece is made before each read, however little of the file is left. With a
    // piece size of S the first read allocates 2S; the second needs 2S and fits, the third needs
    // 3S and doubles the buffer to 4S.
    int64_t needed = aj->ContentsLength + ASYNCJSON_READSIZE;
    if (needed > aj->ContentsCapacity) {
        int64_t capacity = aj->ContentsCapacity < ASYNCJSON_READSIZE ? ASYNCJSON_READSIZE * 2
                                                                     : aj->ContentsCapacity * 2;
        // The cap matches the largest length AsyncJson_Decode accepts. When even the cap cannot
        // hold another piece, the load ends with the size error.
        if (capacity > INT32_MAX)
            capacity = INT32_MAX;
        if (capacity < needed) {
            AsyncJson_EndWorker(aj, WEBGET_ERROR_SIZELIMIT, 0);
            return;
        }
        uint8_t *grown = (uint8_t *)MEMORY_ALLOC(capacity, MEMORY_HEAP);
        if (aj->Contents != NULL) {
            memcpy(grown, aj->Contents, (size_t)aj->ContentsLength);
            MEMORY_FREE(aj->Contents, aj->ContentsCapacity, MEMORY_HEAP);
        }
        aj->Contents = grown;
        aj->ContentsCapacity = capacity;
    }
    // The buffer must not move while the read runs. It does not, because it grows only here,
    // between one read's completion and the next.
    AsyncFile_Read(aj->File, aj->Contents + aj->ContentsLength, aj->BytesRead, ASYNCJSON_READSIZE,
                   aj, AsyncJson_OnFileRead);
}

// Each completion either ends the operation or starts one more read, so a single read is
// outstanding at a time. Short reads do no harm, as both counters advance by the bytes that
// arrived.
static void AsyncJson_OnFileRead(AsyncFile *, void *context, uint32_t, uint32_t, void *,
                                 uint32_t transferred, uint32_t error) {
    AsyncJson *aj = (AsyncJson *)context;
    ASYNCJSON_CHECK(aj);
    if (error != 0) {
        AsyncJson_EndWorker(aj, WEBGET_ERROR_OS, error);
        return;
    }
    // Zero bytes mean the end of the file, so a 10-byte file takes a read of 10 and a read of 0
    // before it is decoded.
    if (transferred == 0) {
        AsyncJson_DecodeAndValidate(aj, aj->Contents, aj->ContentsLength);
        return;
    }
    // Tested before the piece is counted: with a limit of 100 and 60 bytes read, 40 more pass and
    // 41 end the load.
    if (aj->LimitSize >= 1 && aj->BytesRead + transferred > aj->LimitSize) {
        AsyncJson_EndWorker(aj, WEBGET_ERROR_SIZELIMIT, 0);
        return;
    }
    aj->BytesRead += transferred;
    aj->ContentsLength += transferred;
    AsyncJson_ReadNext(aj);
}

// ---------------------------------------------------------------------------
// Operations (owner's thread)

static int AsyncJson_OnHeader(WebGetRequest *request, void *, uint32_t *errorCode,
                              uint32_t *errorCodeEx) {
    int32_t status = 0;
    WebGetRequest_GetStatusCode(request, &status);
    // Other answers are refused at the header, with the status itself as the error: a 404 gives
    // code 404.
    if (status >= 200 && status <= 299)
        return 1;
    *errorCode = (uint32_t)status;
    *errorCodeEx = 0;
    return 0;
}

static void AsyncJson_OnDone(WebGetRequest *request, void *context) {
    AsyncJson *aj = (AsyncJson *)context;
    ASYNCJSON_CHECK(aj);
    if (!aj->Busy || aj->Operation != ASYNCJSON_OP_FETCH)
        return;
    uint32_t code = 0, codeEx = 0;
    WebGetRequest_GetError(request, &code, &codeEx);
    int32_t status = 0;
    WebGetRequest_GetStatusCode(request, &status);
    // Stricter than the header test: a 204 passes there but ends here as error 204, since only a
    // 200 is taken as a document.
    if (code == 0 && status != 200) {
        code = (uint32_t)status;
        codeEx = 0;
    }
    // Finished through the queue even here: this runs inside the
    // connection's step, which a finish must not delete under itself.
    if (code != 0) {
        AsyncJson_PostFinish(aj, ASYNCJSON_OP_FETCH, code, codeEx);
        return;
    }
    // From here the worker reads the request's body, so the request stays untouched until the
    // finish record runs.
    AsyncJson_BeginWorker(aj);
    IOWorker_Post(NULL, aj, &aj->Packet);
}

// "https://" in any case.
static int AsyncJson_IsHttps(const char *url) {
    const char *scheme = "https://";
    for (int i = 0; scheme[i] != 0; i++) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != scheme[i])
            return 0;
    }
    return 1;
}

int AsyncJson_Load(AsyncJson *aj, const char *url) {
    ASYNCJSON_CHECK(aj);
    CLASS_CHECK_POINTER(url);
    if (aj->Busy)
        return 0;
    Json_Reset(aj->Reader);
    // With authentication on, a document fetched without https must carry a verified signature;
    // over https, plain JSON is accepted too.
    aj->SignatureRequired = !AsyncJson_IsHttps(url) && Authenticate_Enabled();
    aj->Busy = 1;
    aj->Operation = ASYNCJSON_OP_FETCH;
    aj->RetryStopped = 0;
    if (aj->Connection == NULL) {
        WebGetConnection_Create(&aj->Connection);
        WebGetConnection_SetKeepAlive(aj->Connection, 0);
        WebGetConnection_SetReportError(aj->Connection, aj->ReportError);
        MeterRW *meter = NULL;
        if (WebGetConnection_GetMeter(aj->Connection, &meter) && meter != NULL)
            MeterRW_SetParent(meter, aj->Meter);
    }
    if (aj->Request == NULL)
        WebGetRequest_Create(&aj->Request);
    WebGetRequest_Reset(aj->Request);
    WebGetRequest_FreeBody(aj->Request);
    WebGetRequest_ClearHeaders(aj->Request);
    WebGetRequest_SetDataToMemory(aj->Request);
    WebGetRequest_SetBodySizeLimit(aj->Request, aj->LimitSize);
    // Set again for each load, because dropping the last connection cleared both callbacks.
    WebGetRequest_SetHeaderCallback(aj->Request, aj, AsyncJson_OnHeader);
    WebGetRequest_SetDoneCallback(aj->Request, aj, AsyncJson_OnDone);
    // A bad URL still returns 1: the failure arrives as a finish record, so the retry callback
    // hears of it as of a network error.
    if (!WebGetRequest_SetUrl(aj->Request, url)) {
        AsyncJson_PostFinish(aj, ASYNCJSON_OP_FETCH, WEBGET_ERROR_BADTRANSPORT, 0);
        return 1;
    }
    WebGetConnection_AddRequest(aj->Connection, aj->Request);
    return 1;
}

int AsyncJson_LoadFile(AsyncJson *aj, const char *path) {
    ASYNCJSON_CHECK(aj);
    if (aj->Busy)
        return 0;
    Json_Reset(aj->Reader);
    aj->Busy = 1;
    aj->Operation = ASYNCJSON_OP_READ;
    aj->RetryStopped = 0;
    // No path counts as a successful load of an empty document: loaded and done on return, with no
    // event.
    if (path == NULL || path[0] == 0) {
        AsyncJson_FinishLoad(aj, 0, 0);
        return 1;
    }
    uint32_t osError = 0;
    AsyncFile_Create(&aj->File);
    AsyncFile_DisableOpenRetries(aj->File);
    // Unlike a bad URL, a failed open finishes inside this call, so the retry callback runs before
    // it returns.
    if (!AsyncFile_Open(aj->File, path, FILE_READ | FILE_SHAREREAD, &osError)) {
        AsyncJson_FinishLoad(aj, WEBGET_ERROR_OS, osError);
        return 1;
    }
    MeterRW *meter = NULL;
    if (AsyncFile_GetMeter(aj->File, &meter) && meter != NULL)
        MeterRW_SetParent(meter, aj->Meter);
    // A local file may be unsigned, but a JWS in it is still verified while authentication is on.
    aj->SignatureRequired = 0;
    aj->ErrorCode = 0;
    aj->ErrorCodeEx = 0;
    aj->BytesRead = 0;
    aj->ContentsLength = 0;
    // Before the first read, whose completion may run on a worker at once.
    AsyncJson_BeginWorker(aj);
    AsyncJson_ReadNext(aj);
    return 1;
}

int AsyncJson_SaveFile(AsyncJson *aj, const char *path) {
    ASYNCJSON_CHECK(aj);
    if (aj->Busy)
        return 0;
    aj->Busy = 1;
    aj->Operation = ASYNCJSON_OP_SAVE;
    aj->Saved = 0;
    // No path means nothing to write, which counts as saved.
    if (path == NULL || path[0] == 0) {
        AsyncJson_FinishSave(aj, 0, 0);
        return 1;
    }
    int64_t length = 0;
    if (!Json_GetWriteLength(aj->Reader, &length) || length < 1) {
        AsyncJson_FinishSave(aj, WEBGET_ERROR_JSON, JSON_ERROR_EMPTY);
        return 1;
    }
    // The limit for loads applies here too, so no file is written that AsyncJson_LoadFile would
    // refuse under the same limit.
    if (aj->LimitSize >= 1 && length > aj->LimitSize) {
        AsyncJson_FinishSave(aj, WEBGET_ERROR_SIZELIMIT, 0);
        return 1;
    }
    // The path of the previous save; no worker reads it any more, since the object was not busy.
    if (aj->SavePath != NULL)
        MEMORY_FREE(aj->SavePath, (int64_t)strlen(aj->SavePath) + 1, MEMORY_HEAP);
    size_t size = strlen(path) + 1;
    aj->SavePath = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
    memcpy(aj->SavePath, path, size);
    aj->ErrorCode = 0;
    aj->ErrorCodeEx = 0;
    aj->BytesRead = 0;
    AsyncJson_BeginWorker(aj);
    IOWorker_Post(NULL, aj, &aj->Packet);
    return 1;
}

int AsyncJson_Tick(AsyncJson *aj) {
    ASYNCJSON_CHECK(aj);
    // Only a fetch has a connection; file reads and saves go on without ticks.
    if (aj->Connection != NULL)
        WebGetConnection_Process(aj->Connection);
    return 1;
}

int AsyncJson_Reset(AsyncJson *aj) {
    ASYNCJSON_CHECK(aj);
    AsyncJson_Quiesce(aj);
    AsyncJson_FreeContents(aj);
    Json_Reset(aj->Reader);
    // ErrorCount and ResumeTime are kept, so a reset between two attempts does not restart the
    // count.
    aj->RetryStopped = 0;
    aj->Saved = 0;
    aj->ErrorCode = ASYNCJSON_NOTLOADED;
    aj->ErrorCodeEx = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// State

int AsyncJson_IsBusy(AsyncJson *aj) {
    ASYNCJSON_CHECK(aj);
    return aj->Busy != 0;
}

int AsyncJson_IsLoaded(AsyncJson *aj) {
    ASYNCJSON_CHECK(aj);
    return !aj->Busy && aj->ErrorCode == 0 && aj->ErrorCodeEx == 0;
}

int AsyncJson_IsRetryStopped(AsyncJson *aj) {
    ASYNCJSON_CHECK(aj);
    return aj->RetryStopped != 0;
}

int AsyncJson_IsDone(AsyncJson *aj) {
    ASYNCJSON_CHECK(aj);
    // A failed load whose callback asked for a retry is idle but not done.
    return !aj->Busy && aj->RetryStopped != 0;
}

int AsyncJson_IsSaved(AsyncJson *aj) {
    ASYNCJSON_CHECK(aj);
    return aj->Saved != 0;
}

int AsyncJson_GetDictionary(AsyncJson *aj, Dictionary **document) {
    ASYNCJSON_CHECK(aj);
    CLASS_CHECK_OUT(document);
    *document = aj->Busy ? NULL : aj->Document;
    return *document != NULL;
}

int AsyncJson_GetError(AsyncJson *aj, uint32_t *code, uint32_t *codeEx) {
    ASYNCJSON_CHECK(aj);
    CLASS_CHECK_OUT(code);
    CLASS_CHECK_OUT(codeEx);
    *code = aj->ErrorCode;
    *codeEx = aj->ErrorCodeEx;
    return 1;
}

int AsyncJson_GetErrorCount(AsyncJson *aj, int32_t *count) {
    ASYNCJSON_CHECK(aj);
    CLASS_CHECK_OUT(count);
    *count = aj->ErrorCount;
    return 1;
}

int AsyncJson_GetResumeTime(AsyncJson *aj, double *time) {
    ASYNCJSON_CHECK(aj);
    CLASS_CHECK_OUT(time);
    *time = aj->ResumeTime;
    return 1;
}

int AsyncJson_GetMeter(AsyncJson *aj, MeterRW **meter) {
    ASYNCJSON_CHECK(aj);
    CLASS_CHECK_OUT(meter);
    *meter = aj->Meter;
    return 1;
}

int AsyncJson_GetStatus(AsyncJson *aj, Dictionary *status) {
    ASYNCJSON_CHECK(aj);
    CLASS_CHECK_POINTER(status);
    Dictionary_SetInt64(status, "errorCount", aj->ErrorCount);
    // During a fetch this is still the previous result, as AsyncJson_Load leaves it alone until
    // the finish; file reads and saves clear it before they hand over to the worker.
    Dictionary_SetInt64(status, "errorCode", aj->ErrorCode);
    Dictionary_SetInt64(status, "errorCodeEx", aj->ErrorCodeEx);
    Dictionary_SetFloat64(status, "resumeTime", aj->ResumeTime);
    return 1;
}
