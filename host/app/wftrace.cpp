// wftrace.cpp - the notification trace (app/wftrace.h).
#include "app/wftrace.h"

#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/memstream.h"
#include "core/stream.h"
#include "core/text.h"
#include "core/ticks.h"
#include "docs/json.h"
#include "runtime/notification.h"

// Writes notifications as lines of JSON to a file or standard output while a trace is open.
// WorkflowTrace_Open prepares the output and a memory stream and then registers
// WorkflowTrace_OnNotification, which builds a line in that stream and writes it out in one piece.
// The one global record is shared by all of this, and a File that is not NULL marks the trace as
// open. WorkflowTrace_Close removes the observer before it lets go of the file and the stream,
// which the observer uses.
typedef struct WorkflowTrace {
    FILE *File;
    int OwnsFile;  // 0 for standard output
    double StartTime;
    MemoryStream *Line;
} WorkflowTrace;

static WorkflowTrace GlobalWorkflowTrace = {NULL, 0, 0.0, NULL};

// The info as one JSON value: an object's members in braces, a list's
// items in brackets; none or an empty one as {}.
static void WorkflowTrace_WriteInfo(Stream *stream, Dictionary *info) {
    int32_t written = 0;
    DictionaryNode *first = NULL;
    if (info != NULL)
        Dictionary_GetFirstNode(info, &first);
    // The first node is fetched before this because an empty container has none, and the container
    // alone then decides between [] and {}.
    int isList = info != NULL && Dictionary_IsList(info);
    if (first == NULL) {
        Stream_WriteString(stream, isList ? "[]" : "{}", &written);
        return;
    }
    // Unnamed items are a list whatever the container says.
    int asList = isList || first->Key == NULL;
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, info);
    // The brackets are written here, around what Json_WriteStream puts out, so the opening and
    // closing ones must follow the same test.
    Stream_WriteString(stream, asList ? "[" : "{", &written);
    Json_WriteStream(json, stream);
    Stream_WriteString(stream, asList ? "]" : "}", &written);
    Json_Delete(&json);
}

static int WorkflowTrace_OnNotification(void *context, const char *type, const char *name,
                                        const char *sender, Dictionary *info) {
    WorkflowTrace *trace = (WorkflowTrace *)context;
    if (trace->File == NULL)
        return 1;
    Stream *stream = NULL;
    // The stream is reused for every line, so the last one must be cleared first.
    MemoryStream_Clear(trace->Line);
    MemoryStream_GetStream(trace->Line, &stream);
    char head[512];
    String_Print(head, sizeof(head),
                 "{\"t\":%.6f,\"class\":\"%js\",\"name\":\"%js\",\"sender\":\"%js\",\"info\":",
                 Time_GetTickSeconds() - trace->StartTime, type != NULL ? type : "",
                 name != NULL ? name : "", sender != NULL ? sender : "");
    int32_t written = 0;
    Stream_WriteString(stream, head, &written);
    WorkflowTrace_WriteInfo(stream, info);
    Stream_WriteString(stream, "}\n", &written);
    uint8_t *bytes = NULL;
    if (MemoryStream_LockBuffer(trace->Line, &bytes) && bytes != NULL)
        fwrite(bytes, 1, (size_t)MemoryStream_GetLength(trace->Line), trace->File);
    MemoryStream_UnlockBuffer(trace->Line, &bytes);
    // Flushed line by line, so a program following the file sees a notification at once and a
    // crash does not lose lines held in the buffer.
    fflush(trace->File);
    return 1;
}

int WorkflowTrace_Open(const char *path) {
    WorkflowTrace *trace = &GlobalWorkflowTrace;
    if (trace->File != NULL || path == NULL || path[0] == 0)
        return 0;
    // Standard output belongs to the process, so OwnsFile is 0 and Close will only flush it.
    if (strcmp(path, "-") == 0) {
        trace->File = stdout;
        trace->OwnsFile = 0;
    } else {
        trace->File = fopen(path, "w");
        trace->OwnsFile = 1;
        if (trace->File == NULL) {
            Debug_Printf("Workflow trace: unable to open (%s)\n", path);
            return 0;
        }
    }
    // Created before the observer is added, because a notification writes into it.
    MemoryStream_Create(&trace->Line);
    MemoryStream_SetAutoGrow(trace->Line);
    trace->StartTime = Time_GetTickSeconds();
    // Type and name NULL: the observer of every notification.
    NotificationCenter_AddObserver(NULL, NULL, trace, WorkflowTrace_OnNotification);
    return 1;
}

int WorkflowTrace_Close(void) {
    WorkflowTrace *trace = &GlobalWorkflowTrace;
    if (trace->File == NULL)
        return 1;
    // The center may already be gone when the trace closes, and there is then no observer to
    // remove.
    if (GlobalNotificationCenter != NULL)
        NotificationCenter_RemoveObserver(NULL, NULL, trace, WorkflowTrace_OnNotification);
    if (trace->OwnsFile)
        fclose(trace->File);
    else
        fflush(trace->File);
    // Marks the trace as closed, so a second Close returns 1 at once and Open is possible again.
    trace->File = NULL;
    MemoryStream_Delete(&trace->Line);
    return 1;
}
