// downloadtask.cpp - the "Download" task type. Everything runs on the main
// thread: the connection is pumped from the per-tick observer and the
// request is polled there until it is done.
#include "workflow/downloadtask.h"

#include <string.h>

#include "core/meterrw.h"
#include "core/text.h"
#include "core/ticks.h"
#include "core/url.h"
#include "docs/json.h"
#include "net/webget.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "security/jws.h"
#include "workflow/workflowapp.h"

// Observers receive their handler as a void pointer, so each casts the context and then checks the
// magic before using any field.
#define DOWNLOADTASK_CHECK(handler) CLASS_CHECK((handler), DOWNLOADTASK_MAGIC)
// Counted in seconds, the unit of Time_GetTickSeconds, which NextStatusTime is compared with.
#define DOWNLOADTASK_STATUSINTERVAL 1.0

// One signature serves both the prototypes and the definitions, so the parameter names are fixed
// here. The bodies use context and info by these names.
#define DOWNLOADTASK_OBSERVER(fn)                                                        \
    static int fn(void *context, const char *type, const char *name, const char *sender, \
                  Dictionary *info)

// These are declared early because StopTicking and the table in DownloadTask_Observe name the
// callbacks before their bodies appear.
DOWNLOADTASK_OBSERVER(DownloadTask_OnStart);
DOWNLOADTASK_OBSERVER(DownloadTask_OnComplete);
DOWNLOADTASK_OBSERVER(DownloadTask_OnPause);
DOWNLOADTASK_OBSERVER(DownloadTask_OnResume);
DOWNLOADTASK_OBSERVER(DownloadTask_OnStatus);
DOWNLOADTASK_OBSERVER(DownloadTask_OnTick);

// The initializers are positional, so they must keep the field order of TaskInterface. Destroy is
// not listed: it is handed to Class_Begin in DownloadTask_Create.
const TaskInterface DownloadTaskInterface = {
    "Download",
    DownloadTask_Create,    // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// The task's instance id is the sender for the "Task" notifications and also the key of the
// per-tick observer, so adding and removing must both go through it.
static const char *DownloadTask_TaskId(DownloadTask *handler) {
    return handler->Task->Class.InstanceId;
}

// May be called repeatedly: Finish, OnComplete and Unsubscribe can each reach it for the same run,
// and the Ticking flag lets just the first call remove the observer.
static void DownloadTask_StopTicking(DownloadTask *handler) {
    if (!handler->Ticking)
        return;
    handler->Ticking = 0;
    NotificationCenter_RemoveProcessObserver(DownloadTask_TaskId(handler), handler,
                                             DownloadTask_OnTick);
}

// Runs while UpdateStatus merges new values into LastStatus. It records only that something
// changed, so one merge with many changed values still leads to a single status notification.
static void DownloadTask_OnLastStatusValue(Dictionary *dictionary, DictionaryNode *node,
                                           void *context, const char *path, const char *oldValue,
                                           int32_t oldValueLength) {
    (void)dictionary, (void)node, (void)path, (void)oldValue, (void)oldValueLength;
    ((DownloadTask *)context)->StatusChanged = 1;
}

// ---------------------------------------------------------------------------
// Life

int DownloadTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    *instance = NULL;
    DownloadTask *handler = (DownloadTask *)MEMORY_ALLOC(sizeof(DownloadTask), MEMORY_HEAP);
    Class_Begin(handler, DOWNLOADTASK_MAGIC, DownloadTask_Destroy);
    // The back pointer must be set before Subscribe, which reads the task's instance id to
    // register the observers.
    handler->Task = task;
    DownloadTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// The eight observers: the task's own notifications and those sent to the
// handler by its instance id.
static void DownloadTask_Observe(DownloadTask *handler, int on) {
    struct {
        const char *Type, *Name;
        NotificationCenterCallback Callback;
        int OfTask;
    } const rows[] = {
        {"Task", "Start", DownloadTask_OnStart, 1},
        {"Task", "Complete", DownloadTask_OnComplete, 1},
        {"Task", "Pause", DownloadTask_OnPause, 1},
        {"Task", "Resume", DownloadTask_OnResume, 1},
        {"Download", "Pause", DownloadTask_OnPause, 0},
        {"Download", "Resume", DownloadTask_OnResume, 0},
        {"Download", "Status", DownloadTask_OnStatus, 0},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        // Rows marked OfTask listen to the task's id, the others to the handler's own id. Pause
        // and Resume are therefore accepted from either sender and reach the same callbacks.
        const char *sender =
            rows[i].OfTask ? DownloadTask_TaskId(handler) : handler->Class.InstanceId;
        if (on)
            NotificationCenter_AddInstanceObserver(rows[i].Type, rows[i].Name, sender, handler,
                                                   rows[i].Callback);
        else
            NotificationCenter_RemoveInstanceObserver(rows[i].Type, rows[i].Name, sender, handler,
                                                      rows[i].Callback);
    }
    // The tick observer is not in the table because it exists only during a run, so it is taken
    // off separately here.
    if (!on)
        DownloadTask_StopTicking(handler);
}

// A connection keeps its error: a transfer that follows a failed one gets
// a fresh connection.
static void DownloadTask_NewConnection(DownloadTask *handler) {
    // The connection is reset before it is deleted because the request that was queued on it lives
    // on in the handler and is used again.
    if (handler->WebConnection != NULL) {
        WebGetConnection_Reset(handler->WebConnection);
        WebGetConnection_Delete(&handler->WebConnection);
    }
    WebGetConnection_Create(&handler->WebConnection);
    WebGetConnection_SetKeepAlive(handler->WebConnection, 0);
    WebGetConnection_SetPipelining(handler->WebConnection, 0);
    // The application's remote bandwidth limit covers downloads too.
    MeterRW *meter = NULL, *remote = NULL;
    // With no meter or no remote limiter the download goes on without the shared limit; this is
    // not treated as an error.
    if (WebGetConnection_GetMeter(handler->WebConnection, &meter) && meter != NULL &&
        WorkflowApp_GetRemoteLimiter(&remote))
        MeterRW_SetParent(meter, remote);
}

int DownloadTask_Subscribe(DownloadTask *handler) {
    DOWNLOADTASK_CHECK(handler);
    DownloadTask_NewConnection(handler);
    WebGetRequest_Create(&handler->Request);
    Dictionary_Create(&handler->StatusScratch);
    Dictionary_Create(&handler->LastStatus);
    // The handler is the callback's context, so the callback must be cleared before the handler
    // goes away. Unsubscribe does that.
    Dictionary_SetValueCallback(handler->LastStatus, handler, DownloadTask_OnLastStatusValue);
    // Observers are added last, when the connection, the request and both dictionaries exist for
    // the callbacks to use.
    DownloadTask_Observe(handler, 1);
    return 1;
}

int DownloadTask_Unsubscribe(DownloadTask *handler) {
    DOWNLOADTASK_CHECK(handler);
    // Notifications stop first, so no callback can run on a handler whose members are already
    // deleted.
    DownloadTask_Observe(handler, 0);
    // The connection is reset while the request still exists, then the request is deleted, then
    // the connection. Deleting the request first could leave the connection holding a pointer to
    // it.
    if (handler->WebConnection != NULL)
        WebGetConnection_Reset(handler->WebConnection);
    if (handler->Request != NULL)
        WebGetRequest_Delete(&handler->Request);
    if (handler->WebConnection != NULL)
        WebGetConnection_Delete(&handler->WebConnection);
    if (handler->LastStatus != NULL) {
        // The callback is removed before the deletion so that tearing the dictionary down cannot
        // report values to the handler.
        Dictionary_SetValueCallback(handler->LastStatus, NULL, NULL);
        Dictionary_Delete(&handler->LastStatus);
    }
    if (handler->StatusScratch != NULL)
        Dictionary_Delete(&handler->StatusScratch);
    return 1;
}

int DownloadTask_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, DOWNLOADTASK_MAGIC);
    DownloadTask_Unsubscribe((DownloadTask *)*handle);
    return Class_End(handle, sizeof(DownloadTask), memoryFlags, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Request headers

int DownloadTask_IsHeaderTextSafe(const char *text, int32_t length, int isName) {
    if (text == NULL)
        return !isName;
    if (isName && length <= 0)
        return 0;
    for (int32_t i = 0; i < length; i++) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || c == 0 || (isName && c == ':'))
            return 0;
    }
    return 1;
}

// Walks "headers": with add 0 only checks every entry (after expansion), with
// add 1 also sets each on the request. 0 at the first entry that could
// break the header block; a non-string value is skipped.
static int DownloadTask_ApplyHeaders(DownloadTask *handler, int add) {
    Task *task = handler->Task;
    Dictionary *definition = NULL, *headers = NULL;
    Task_GetDefinition(task, &definition);
    // A definition without "headers" has nothing to refuse, so it counts as success.
    if (definition == NULL || !Dictionary_GetDictionary(definition, "headers", &headers) ||
        headers == NULL)
        return 1;
    char *value = (char *)MEMORY_ALLOC(DOWNLOADTASK_HEADERVALUESIZE, MEMORY_HEAP);
    int ok = 1;
    for (DictionaryNode *node = headers->Nodes.First; node != NULL && ok; node = node->Next) {
        int32_t type = 0;
        Dictionary_GetNodeType(headers, node, &type);
        if (type != DICTIONARY_TYPE_STRING)
            continue;
        // The raw text is checked against its stored length: a value of "a", NUL, "b" has length 3
        // and is refused, while String_Length would see just the "a". Text too long for the buffer
        // is refused too, not cut short.
        const char *raw = node->Value != NULL ? node->Value : "";
        // The stored lengths tell an embedded NUL apart from the end.
        if (!DownloadTask_IsHeaderTextSafe(node->Key, (int32_t)node->KeyLength, 1) ||
            !DownloadTask_IsHeaderTextSafe(raw, (int32_t)node->ValueLength, 0) ||
            String_Length(raw) >= DOWNLOADTASK_HEADERVALUESIZE) {
            ok = 0;
            // Failures leave the loop by break instead of return, so that the buffer is freed and
            // the error is added in one place below.
            break;
        }
        String_Copy(value, raw, DOWNLOADTASK_HEADERVALUESIZE);
        Task_ExpandString(task, value, DOWNLOADTASK_HEADERVALUESIZE);
        // A macro may bring the line break the definition did not hold.
        if (!DownloadTask_IsHeaderTextSafe(value, String_Length(value), 0)) {
            ok = 0;
            break;
        }
        if (add) {
            char *block = NULL;
            int32_t capacity = 0;
            // The block is fetched anew for each header and edited in place. A failed set clears
            // ok, which ends the loop through its condition.
            WebGetRequest_GetRequestHeaders(handler->Request, &block, &capacity);
            if (!WebGet_HeaderSet(block, capacity, node->Key, value, 1))
                ok = 0;
        }
    }
    MEMORY_FREE(value, DOWNLOADTASK_HEADERVALUESIZE, MEMORY_HEAP);
    if (!ok) {
        Task_Print(task, "\"headers\" entry refused");
        Task_AddError(task, "%s", "Task_Error_InvalidArg");
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Requests

// "https://" in any case.
static int DownloadTask_IsHttps(const char *url) {
    return String_EqualsNoCaseN(url, "https://", 8);
}

// The flag is left alone when the argument is absent, so callers put their default in it
// beforehand or act only on a nonzero return.
static int DownloadTask_ReadBoolean(Task *task, const char *name, int32_t *flag) {
    return Task_HasArgument(task, name) && Task_GetBooleanArgument(task, name, flag);
}

// Queues a HEAD or GET for the task's arguments; 0 (with an error on the
// task) when the arguments cannot make one.
static int DownloadTask_Prepare(DownloadTask *handler, uint32_t method) {
    Task *task = handler->Task;
    WebGetRequest *request = handler->Request;
    // The same request object serves every transfer of a run. Its state, headers and resume flag
    // are cleared so that a HEAD's settings do not leak into the GET.
    WebGetRequest_Reset(request);
    WebGetRequest_ClearHeaders(request);
    WebGetRequest_SetResume(request, 0);
    char url[DOWNLOADTASK_URLSIZE];
    if (!Task_GetPathArgument(task, "url", url, sizeof(url))) {
        // Adds the error only if it is not there yet, so that a failed argument is not reported
        // twice.
        if (!Task_HasError(task, "Task_Error_InvalidArg"))
            Task_AddError(task, "%s", "Task_Error_InvalidArg");
        return 0;
    }
    Task_Print(task, "Retrieving %s", url);
    Task_SetProgress(task, 0);
    int32_t verbose = 0;
    Task_GetVerbose(task, &verbose);
    if (verbose) {
        WebGetRequest_SetPrintForced(request, 1);
        WebGetConnection_SetPrintForced(handler->WebConnection, 1);
    }

    // Either spelling of the argument is accepted, the first one winning. When neither can be
    // read, the answer must be authenticated.
    int32_t flag = 1;
    if (!DownloadTask_ReadBoolean(task, "authenticateJson", &flag) &&
        !DownloadTask_ReadBoolean(task, "authenticateJSON", &flag))
        flag = 1;
    handler->Authenticate = flag ? 1 : 0;
    // The requirement is dropped for https, for an authorized localhost URL and when
    // authentication is switched off. For other URLs the argument decides. OnJsonDone uses the
    // result to choose whether plain JSON is acceptable.
    if (DownloadTask_IsHttps(url) || (Url_IsLocalhost(url) && WebGet_Authorize(url)) ||
        !Authenticate_Enabled())
        handler->Authenticate = 0;

    double number = 0;
    if (Task_HasArgument(task, "timeout") && Task_GetNumberArgument(task, "timeout", &number))
        WebGetConnection_SetTimeout(handler->WebConnection, (int32_t)number);
    if (DownloadTask_ReadBoolean(task, "allowProxy", &flag))
        WebGetConnection_SetUseProxy(handler->WebConnection, flag);
    int32_t allowResume = 0;
    DownloadTask_ReadBoolean(task, "allowResume", &allowResume);
    // A negative limit is ignored and a large one is clamped: 3000000000 becomes 2147483647.
    // Converting a double outside the int32_t range would be undefined behaviour.
    if (Task_HasArgument(task, "limitBodySize") &&
        Task_GetNumberArgument(task, "limitBodySize", &number) && number >= 0)
        WebGetRequest_SetBodySizeLimit(request,
                                       number > 2147483647.0 ? 2147483647 : (int32_t)number);
    WebGetRequest_SetUrl(request, url);
    WebGetRequest_SetMethod(request, method);
    handler->Method = method;
    // The headers are checked a second time here, after the pass in OnStart, because macros are
    // expanded anew for each request and may give different text.
    if (!DownloadTask_ApplyHeaders(handler, 1))
        return 0;

    if (!handler->Json) {
        char path[DOWNLOADTASK_PATHSIZE];
        if (!Task_GetPathArgument(task, "outputPath", path, sizeof(path))) {
            if (!Task_HasError(task, "Task_Error_InvalidArg"))
                Task_AddError(task, "%s", "Task_Error_InvalidArg");
            return 0;
        }
        Task_Print(task, "Saving to %s", path);
        handler->ExistingBytes = 0;
        const int32_t length = String_Length(path);
        // An empty path or one ending in a slash names a folder, so there is no file to measure
        // and ExistingBytes stays 0.
        const int folder = length == 0 || path[length - 1] == '/' || path[length - 1] == '\\';
        if (!folder)
            File_GetPathSize(path, &handler->ExistingBytes);
        // A refetch from the start must disregard the bytes on disk, or it would ask for the same
        // range again.
        if (handler->WholeFile)
            handler->ExistingBytes = 0;
        // A HEAD goes to memory, so asking for the length does not touch the output file.
        if (method == WEBGET_METHOD_HEAD) {
            WebGetRequest_SetDataToMemory(request);
        } else {
            WebGetRequest_SetOutputFile(request, path);
            WebGetRequest_SetDataToFile(request);
            WebGetRequest_SetResume(request, allowResume && !handler->WholeFile);
            // The size on disk is also the offset of the first byte still needed: with 500 bytes
            // present, bytes 0 to 499 are there and the range starts at 500.
            if (allowResume && !handler->WholeFile && handler->ExistingBytes > 0)
                WebGetRequest_SetByteRange(request, (uint64_t)handler->ExistingBytes, 0);
        }
    } else {
        WebGetRequest_SetDataToMemory(request);
    }
    // Queued last, once everything is set. The early returns above therefore leave nothing on the
    // connection.
    WebGetConnection_AddRequest(handler->WebConnection, request);
    return 1;
}

// ---------------------------------------------------------------------------
// Status

static void DownloadTask_TakeSample(DownloadTask *handler, double readSpeed, double writeSpeed,
                                    double *readAverage, double *writeAverage) {
    *readAverage = -1;
    *writeAverage = -1;
    // Samples are not taken while paused, so idle time does not pull the averages down. They are
    // reported as -1, which means not known.
    if (handler->Paused)
        return;
    // The sums are taken before the new sample is stored, so an average covers the preceding
    // samples and not the current one.
    double readSum = 0, writeSum = 0;
    for (int i = 0; i < DOWNLOADTASK_SAMPLES; i++) {
        readSum += handler->ReadSpeedSamples[i];
        writeSum += handler->WriteSpeedSamples[i];
    }
    // The oldest sample sits at index 0 and is dropped by moving the rest down one place. Source
    // and target overlap, which is why memmove is needed and not memcpy.
    const size_t keep = (DOWNLOADTASK_SAMPLES - 1) * sizeof(double);
    memmove(handler->ReadSpeedSamples, handler->ReadSpeedSamples + 1, keep);
    memmove(handler->WriteSpeedSamples, handler->WriteSpeedSamples + 1, keep);
    handler->ReadSpeedSamples[DOWNLOADTASK_SAMPLES - 1] = readSpeed;
    handler->WriteSpeedSamples[DOWNLOADTASK_SAMPLES - 1] = writeSpeed;
    // Until the window has been filled the averages stay -1. OnStart and OnPause set the count to
    // 0, so speeds from before a pause are all replaced before an average is given again.
    if (handler->SampleCount < DOWNLOADTASK_SAMPLES) {
        handler->SampleCount++;
        return;
    }
    *readAverage = readSum / 12.0;
    *writeAverage = writeSum / 12.0;
}

static void DownloadTask_FillStatus(DownloadTask *handler) {
    Dictionary *status = handler->StatusScratch;
    WebGetRequest *request = handler->Request;
    Dictionary_SetString(status, "task", "%s", DownloadTask_TaskId(handler));
    char name[DOWNLOADTASK_PATHSIZE];
    const char *url = WebGetRequest_PeekUrl(request);
    if (url != NULL && Url_GetFileName(url, name, sizeof(name)) && name[0] != 0)
        Dictionary_SetString(status, "name", "%s", name);
    Dictionary_SetBoolean(status, "paused", (int32_t)handler->Paused);
    // The length learned from the HEAD is preferred, because the Content-Length of a range answer
    // counts just the part being sent.
    int64_t total = handler->TotalBytes, resumed = 0, delivered = 0;
    if (total == 0)
        WebGetRequest_GetContentLength(request, &total);
    if (handler->Method == WEBGET_METHOD_GET) {
        WebGetRequest_GetResumeOffset(request, &resumed);
        WebGetRequest_GetBodyDelivered(request, &delivered);
    }
    // Bytes from an earlier transfer count as progress. With a total of 1000, 400 resumed and 100
    // delivered, written is 500, progress is 0.5 and 500 remain.
    const int64_t written = resumed + delivered;
    Dictionary_SetInt64(status, "totalBytes", total);
    Dictionary_SetInt64(status, "existingBytes", resumed);
    // Without a known total the progress keys are left out, which also avoids dividing by zero.
    if (total > 0) {
        const double progress = (double)written / (double)total;
        Dictionary_SetFloat64(status, "progress", progress);
        Dictionary_SetInt64(status, "remainingBytes", total - written);
        Task_SetProgress(handler->Task, progress);
    }
    MeterRW *meter = NULL;
    uint64_t readBytes = 0, writeBytes = 0;
    double readSpeed = 0, writeSpeed = 0, readMax = 0, writeMax = 0;
    if (WebGetConnection_GetMeter(handler->WebConnection, &meter) && meter != NULL) {
        MeterRW_GetBytes(meter, &readBytes, &writeBytes);
        MeterRW_GetSpeed(meter, &readSpeed, &writeSpeed);
        MeterRW_GetMaxSpeed(meter, &readMax, &writeMax);
    }
    double readAverage = -1, writeAverage = -1;
    DownloadTask_TakeSample(handler, readSpeed, writeSpeed, &readAverage, &writeAverage);
    Dictionary_SetInt64(status, "remoteReadBytes", (int64_t)readBytes);
    Dictionary_SetInt64(status, "remoteWriteBytes", (int64_t)writeBytes);
    Dictionary_SetFloat64(status, "remoteReadSpeed", readSpeed);
    Dictionary_SetFloat64(status, "remoteWriteSpeed", writeSpeed);
    Dictionary_SetFloat64(status, "remoteAvgReadSpeed", readAverage);
    Dictionary_SetFloat64(status, "remoteAvgWriteSpeed", writeAverage);
    Dictionary_SetFloat64(status, "remoteMaxReadSpeed", readMax);
    Dictionary_SetFloat64(status, "remoteMaxWriteSpeed", writeMax);
}

// The notification is sent under the handler's own id and comes back to DownloadTask_OnStatus,
// which passes it on to the task.
static void DownloadTask_FireStatus(DownloadTask *handler) {
    NotificationCenter_FireAfterDelay("Download", "Status", handler->Class.InstanceId, 0,
                                      handler->LastStatus);
}

// Values are gathered in StatusScratch and merged into LastStatus, whose callback shows whether
// anything differs. Without force, a call before NextStatusTime does nothing, so the rate does not
// follow the tick rate.
static void DownloadTask_UpdateStatus(DownloadTask *handler, int force) {
    const double now = Time_GetTickSeconds();
    if (!force && now < handler->NextStatusTime)
        return;
    DownloadTask_FillStatus(handler);
    Dictionary_Merge(handler->LastStatus, handler->StatusScratch, 1);
    // Added keys and booleans give no value report of their own.
    int32_t count = 0;
    // For example, once the total is known "progress" and "remainingBytes" appear, the count grows
    // by two, and the status is sent even though no existing value was reported as changed.
    Dictionary_GetCount(handler->LastStatus, &count);
    if (count != handler->LastKeyCount || handler->LastPaused != handler->Paused)
        handler->StatusChanged = 1;
    handler->LastKeyCount = count;
    handler->LastPaused = handler->Paused;
    if (handler->StatusChanged) {
        DownloadTask_FireStatus(handler);
        handler->StatusChanged = 0;
    }
    handler->NextStatusTime = now + DOWNLOADTASK_STATUSINTERVAL;
    // Emptied so that a key not set in the next round is not merged again with an old value.
    Dictionary_Clear(handler->StatusScratch);
}

// ---------------------------------------------------------------------------
// Results

static void DownloadTask_AddFailure(DownloadTask *handler) {
    Task *task = handler->Task;
    uint32_t code = 0, codeEx = 0;
    WebGetRequest_GetError(handler->Request, &code, &codeEx);
    if (code == 0)
        WebGetConnection_GetError(handler->WebConnection, &code, &codeEx);
    if (code == 0) {
        int32_t status = 0;
        WebGetRequest_GetStatusCode(handler->Request, &status);
        code = (uint32_t)status;
    }
    if (code >= 900)
        Task_AddError(task, "WebGet_Error_%s", WebGet_GetErrorName(code));
    else
        Task_AddError(task, "WebGet_Error_%d", (int32_t)code);
    if (codeEx > 0)
        Task_AddError(task, "Platform_Error_%s", Platform_GetErrorName(codeEx));
}

// A server that answers a byte range with the whole body (200) cannot
// continue the file: the client refuses that answer, and the file is
// fetched again from its start.
static int DownloadTask_IsRangeIgnored(DownloadTask *handler) {
    uint32_t code = 0, codeEx = 0;
    WebGetRequest_GetError(handler->Request, &code, &codeEx);
    if (code == 0)
        WebGetConnection_GetError(handler->WebConnection, &code, &codeEx);
    // Requiring WholeFile to be unset limits the restart to one per run: the refetch sets it, so
    // the same error afterwards is an ordinary failure.
    return handler->Method == WEBGET_METHOD_GET && !handler->Json && !handler->WholeFile &&
           code == WEBGET_ERROR_RANGENOTSUPPORTED;
}

static void DownloadTask_OnFileDone(DownloadTask *handler) {
    Task *task = handler->Task;
    char path[DOWNLOADTASK_PATHSIZE], part[DOWNLOADTASK_PATHSIZE];
    // The output path may have been a folder, so the request's target file is asked for first and
    // the configured output file is the fallback.
    if (!WebGetRequest_GetTargetFile(handler->Request, path, sizeof(path)))
        WebGetRequest_GetOutputFile(handler->Request, path);
    Task_SetStatusString(task, "outputPath", path);
    Path_GetFileName(path, part, sizeof(part));
    Task_SetStatusString(task, "outputFilename", part);
    // The part buffer is used again: it held the file name and now gets the full path, from which
    // the name is removed to leave the directory.
    String_Copy(part, path, sizeof(part));
    Path_RemoveFileName(part);
    Task_SetStatusString(task, "outputDirectory", part);
}

static void DownloadTask_OnJsonDone(DownloadTask *handler) {
    Task *task = handler->Task;
    const uint8_t *body = NULL;
    int64_t size = 0;
    WebGetRequest_GetBody(handler->Request, &body, &size);
    Dictionary *document = NULL;
    Dictionary_Create(&document);
    JSON *reader = NULL;
    Json_Create(&reader);
    Json_SetDictionary(reader, document);
    int ok = 0;
    int32_t error = 0;
    // The decoder takes an int32_t length, so larger bodies are refused before the cast. An empty
    // or refused body leaves error at 0 and ends as a parse error.
    if (body != NULL && size > 0 && size <= 2147483647) {
        ok = JWS_Decode(reader, (const char *)body, (int32_t)size, (int32_t)handler->Authenticate);
        if (!ok) {
            Json_GetError(reader, &error);
            // Plain JSON is tried only when authentication is not required and the failure was not
            // a verification error. A body whose signature fails to verify is thus rejected even
            // where unsigned JSON would be accepted.
            if (!handler->Authenticate && error != JWS_ERROR_VERIFY) {
                Json_Reset(reader);
                ok = Json_ParseBuffer(reader, (const char *)body, (int32_t)size);
            }
        }
    }
    if (ok) {
        Dictionary *top = NULL, *status = NULL, *child = NULL;
        Dictionary_Unwrap(document, &top);
        Dictionary_Create(&status);
        // The document is put under a "json" key, which keeps its own keys apart from the task's
        // other status values.
        Dictionary_AddDictionary(status, "json", &child, NULL);
        if (top != NULL && child != NULL)
            Dictionary_Merge(child, top, 1);
        int32_t verbose = 0;
        Task_GetVerbose(task, &verbose);
        if (verbose)
            Dictionary_Dump(status);
        Task_FireStatus(task, status);
        Dictionary_Delete(&status);
    } else if (error == JWS_ERROR_VERIFY) {
        Task_AddError(task, "%s", "Download_Error_Authenticate");
    } else {
        Task_AddError(task, "%s", "Download_Error_Parse");
    }
    // The reader is detached from the document before it is deleted, because the document is
    // deleted separately on the next lines.
    Json_SetDictionary(reader, NULL);
    Json_Delete(&reader);
    Dictionary_Delete(&document);
}

// Sends a last status regardless of the interval, so the final byte counts are not lost, and stops
// the ticks before completing the task. Finished is set first so that late ticks, pauses and
// resumes are ignored.
static void DownloadTask_Finish(DownloadTask *handler) {
    handler->Finished = 1;
    DownloadTask_UpdateStatus(handler, 1);
    DownloadTask_StopTicking(handler);
    Task_Complete(handler->Task, NULL);
}

DOWNLOADTASK_OBSERVER(DownloadTask_OnTick) {
    (void)type, (void)name, (void)sender, (void)info;
    DownloadTask *handler = (DownloadTask *)context;
    DOWNLOADTASK_CHECK(handler);
    // A tick delivered after the run has ended must not drive the connection or complete the task
    // a second time.
    if (!handler->Ticking || handler->Finished)
        return 1;
    WebGetConnection_Process(handler->WebConnection);
    int finished = 0;
    // Pausing resets the connection, so the request's state means nothing until OnResume prepares
    // it again. Ticks still go on while paused to keep the status current.
    if (!handler->Paused && WebGetRequest_IsDone(handler->Request)) {
        finished = 1;
        if (!WebGetConnection_IsErrorFree(handler->WebConnection) ||
            !WebGetRequest_IsSuccessful(handler->Request)) {
            if (DownloadTask_IsRangeIgnored(handler)) {
                Task_Print(handler->Task, "Range not honoured, starting the file again");
                handler->WholeFile = 1;
                // The new connection must come before Prepare, which applies its settings to the
                // current connection and queues the request there.
                DownloadTask_NewConnection(handler);
                // A successful Prepare means another transfer is under way, so finished goes back
                // to 0. If it fails, its error is already on the task and the run ends.
                finished = !DownloadTask_Prepare(handler, WEBGET_METHOD_GET);
            } else {
                DownloadTask_AddFailure(handler);
            }
        } else if (handler->Method == WEBGET_METHOD_HEAD) {
            // The length is kept in the handler because preparing the GET resets the request it
            // came from.
            WebGetRequest_GetContentLength(handler->Request, &handler->TotalBytes);
            // An existing file of 1000 bytes and a reported length of 1000 end the run without a
            // GET. The test for more than 0 keeps a missing file with an unknown length from
            // counting as complete.
            if (!handler->Json && handler->ExistingBytes > 0 &&
                handler->ExistingBytes == handler->TotalBytes)
                Task_Print(handler->Task, "Already complete");
            else
                finished = !DownloadTask_Prepare(handler, WEBGET_METHOD_GET);
        } else if (!handler->Json) {
            DownloadTask_OnFileDone(handler);
        } else {
            DownloadTask_OnJsonDone(handler);
        }
    }
    if (finished)
        DownloadTask_Finish(handler);
    else
        DownloadTask_UpdateStatus(handler, 0);
    return 1;
}

// ---------------------------------------------------------------------------
// Notifications

DOWNLOADTASK_OBSERVER(DownloadTask_OnStart) {
    (void)type, (void)name, (void)sender, (void)info;
    DownloadTask *handler = (DownloadTask *)context;
    DOWNLOADTASK_CHECK(handler);
    Task *task = handler->Task;
    // Missing arguments complete the task at once, before ticking begins, so there is no observer
    // to remove.
    if (!Task_HasArgument(task, "url")) {
        Task_Print(task, "\"url\" argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
        return Task_Complete(task, NULL);
    }
    Task_SetProgress(task, 0);
    Task_SetProgress(task, -1);
    int32_t json = 0;
    DownloadTask_ReadBoolean(task, "json", &json);
    handler->Json = json ? 1 : 0;
    if (!handler->Json && !Task_HasArgument(task, "outputPath")) {
        Task_Print(task, "\"outputPath\" argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
        return Task_Complete(task, NULL);
    }
    // Clears what an earlier run may have left. WholeFile matters most: left set, it would prevent
    // resuming and the single refetch.
    handler->Finished = 0;
    handler->Paused = 0;
    handler->SampleCount = 0;
    handler->TotalBytes = 0;
    handler->WholeFile = 0;
    // A header that would break the request fails the task before any
    // byte goes out.
    if (!DownloadTask_ApplyHeaders(handler, 0) ||
        !DownloadTask_Prepare(handler, WEBGET_METHOD_HEAD)) {
        // Ticking has not begun, so the task is completed directly here and not through
        // DownloadTask_Finish.
        handler->Finished = 1;
        return Task_Complete(task, NULL);
    }
    // Set together with adding the observer, since StopTicking removes it only when this flag is
    // set.
    handler->Ticking = 1;
    NotificationCenter_AddProcessObserver(DownloadTask_TaskId(handler), handler,
                                          DownloadTask_OnTick);
    return 1;
}

DOWNLOADTASK_OBSERVER(DownloadTask_OnComplete) {
    (void)type, (void)name, (void)sender, (void)info;
    DownloadTask *handler = (DownloadTask *)context;
    DOWNLOADTASK_CHECK(handler);
    // A cancel completes the task through the Task; the request stays on
    // the connection until the handler goes.
    handler->Finished = 1;
    DownloadTask_StopTicking(handler);
    return 1;
}

DOWNLOADTASK_OBSERVER(DownloadTask_OnPause) {
    (void)type, (void)name, (void)sender, (void)info;
    DownloadTask *handler = (DownloadTask *)context;
    DOWNLOADTASK_CHECK(handler);
    // Pause can arrive from the task and from the handler's own id; the second one finds Paused
    // set and does nothing.
    if (handler->Finished || !handler->Ticking || handler->Paused)
        return 1;
    handler->SampleCount = 0;
    handler->Paused = 1;
    // The transfer is dropped, not held open. Resuming therefore means a new request.
    WebGetConnection_Reset(handler->WebConnection);
    return 1;
}

DOWNLOADTASK_OBSERVER(DownloadTask_OnResume) {
    (void)type, (void)name, (void)sender, (void)info;
    DownloadTask *handler = (DownloadTask *)context;
    DOWNLOADTASK_CHECK(handler);
    if (handler->Finished || !handler->Ticking || !handler->Paused)
        return 1;
    handler->Paused = 0;
    // Goes straight to a GET, even if the pause came during the HEAD. With allowResume the file is
    // measured again, so 300 bytes saved before the pause make the range start at 300; without it
    // the download starts over.
    if (!DownloadTask_Prepare(handler, WEBGET_METHOD_GET))
        DownloadTask_Finish(handler);
    return 1;
}

DOWNLOADTASK_OBSERVER(DownloadTask_OnStatus) {
    (void)type, (void)name, (void)sender;
    DownloadTask *handler = (DownloadTask *)context;
    DOWNLOADTASK_CHECK(handler);
    // Here info carries the status dictionary given to DownloadTask_FireStatus.
    return Task_FireStatus(handler->Task, info);
}
