// pipescript.cpp - the "ORB.Pipe" script class: each script instance owns a
// Pipe, polled on every tick so that what arrives reaches the page as
// "Read" notifications.
#include <string.h>

#include "core/base64.h"
#include "core/core.h"
#include "platform/pipe.h"
#include "runtime/apigen.h"
#include "runtime/platformscript.h"

// Gives each script instance a Pipe of its own and maps page calls onto it. Create hands the Pipe
// back as the user context, and the tick's poll, the dispatched calls and the release all work on
// that pointer. Calls run through a method table: a handler finds its arguments in a[] in the
// order of its row and fills the answer field that fits the row's answer kind. A handler's return
// value is the status of the call, separate from the answer.
int32_t PipeScript_Create(const char *, char *instanceId, int32_t instanceIdSize, void *,
                          InteropPostCallback, void **userContext) {
    CLASS_CHECK_OUT(userContext);
    Pipe *pipe = NULL;
    if (!Pipe_Create(&pipe))
        return 0;
    // The id area is optional: with NULL or size 0 the copy is skipped and the Pipe is still
    // created.
    if (instanceId != NULL && instanceIdSize > 0)
        Class_CopyInstanceId(pipe, instanceId, instanceIdSize);
    *userContext = pipe;
    return 1;
}

int32_t PipeScript_Process(void *userContext) {
    return Pipe_Poll((Pipe *)userContext);
}

static int32_t PipeScript_GetName(void *context, const ApiGenValue *, ApiGenValue *answer) {
    const char *name = NULL;
    // The pointer is handed on without a copy, so the name must stay valid until the dispatcher
    // has used the answer. A pipe without a name leaves Text as it came in.
    if (Pipe_GetName((Pipe *)context, &name) && name != NULL)
        answer->Text = name;
    return 1;
}

static int32_t PipeScript_SetName(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    // A refused name is an answer of false, not a failed call; the other setters do the same.
    answer->Boolean = Pipe_SetName((Pipe *)context, a[0].Text);
    return 1;
}

static int32_t PipeScript_GetBufferSize(void *context, const ApiGenValue *, ApiGenValue *answer) {
    uint32_t size = 0;
    Pipe_GetBufferSize((Pipe *)context, &size);
    answer->Int32 = (int32_t)size;
    return 1;
}

static int32_t PipeScript_SetBufferSize(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Pipe_SetBufferSize((Pipe *)context, (uint32_t)a[0].Int32);
    return 1;
}

static int32_t PipeScript_GetOpenExisting(void *context, const ApiGenValue *, ApiGenValue *answer) {
    // The getter writes straight into the answer, with no local between.
    Pipe_GetOpenExisting((Pipe *)context, &answer->Boolean);
    return 1;
}

static int32_t PipeScript_SetOpenExisting(void *context, const ApiGenValue *a,
                                          ApiGenValue *answer) {
    answer->Boolean = Pipe_SetOpenExisting((Pipe *)context, a[0].Boolean);
    return 1;
}

static int32_t PipeScript_Start(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Pipe_Start((Pipe *)context);
    return 1;
}

// The Base64 text decoded, then written; text that does not decode writes
// nothing and fails the call.
static int32_t PipeScript_Write(void *context, const ApiGenValue *a, ApiGenValue *answer) {
    int32_t size = 0;
    Base64_GetDecodedSize((int32_t)strlen(a[0].Text), &size);
    // One byte more than the decoded size leaves room for the closing zero: 3 decoded bytes give
    // an area of 4. A decoded size of 0 still allocates 1 byte.
    size += 1;
    uint8_t *bytes = (uint8_t *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    int32_t length = 0;
    // The bounds on length guard the zero written below: with size 4, a length of 3 is the largest
    // accepted and bytes[3] is the last byte of the area.
    int decoded = Base64_Decode(a[0].Text, bytes, size, &length) && length >= 0 && length < size;
    int32_t written = 0;
    if (decoded) {
        bytes[length] = 0;
        // Text that decodes to no bytes skips the pipe and answers 0. After a failed write the
        // count is reset, so that no partial number reaches the page.
        if (length > 0 && !Pipe_Write((Pipe *)context, bytes, length, &written))
            written = 0;
    } else {
        Debug_Printf("Pipe write of text that is not Base64 (%s)\n",
                     Class_ConvertToInstanceId(context));
    }
    // Freed on both paths, with the size of the allocation; size must not change in between.
    Memory_Free(bytes, size, MEMORY_HEAP, __FILE__, __LINE__);
    // A write the pipe refused answers 0 and the call succeeds, while undecodable text also
    // answers 0 but fails the call.
    answer->Int32 = written;
    return decoded ? 1 : 0;
}

// A row holds the script name, the answer kind, the handler and the arguments in a[] order. The
// kind must match the field the handler sets: write is APIGEN_INT32 because it fills Int32.
static const ApiGenMethod PipeScriptMethods[] = {
    {"getName", APIGEN_TEXT, PipeScript_GetName, {}},
    {"setName", APIGEN_BOOLEAN, PipeScript_SetName, {{"name", APIGEN_TEXT}}},
    {"getBufferSize", APIGEN_INT32, PipeScript_GetBufferSize, {}},
    {"setBufferSize", APIGEN_BOOLEAN, PipeScript_SetBufferSize, {{"bufferSize", APIGEN_INT32}}},
    {"getOpenExisting", APIGEN_BOOLEAN, PipeScript_GetOpenExisting, {}},
    {"setOpenExisting",
     APIGEN_BOOLEAN,
     PipeScript_SetOpenExisting,
     {{"openExisting", APIGEN_BOOLEAN}}},
    {"start", APIGEN_BOOLEAN, PipeScript_Start, {}},
    {"write", APIGEN_INT32, PipeScript_Write, {{"buffer", APIGEN_TEXT}}},
};

int32_t PipeScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    // The handlers cast the context to Pipe without looking at it, so its type is checked here,
    // ahead of the dispatch.
    CLASS_CHECK(userContext, PIPE_MAGIC);
    return ApiGen_Dispatch("Pipe", PipeScriptMethods,
                           (int32_t)(sizeof(PipeScriptMethods) / sizeof(PipeScriptMethods[0])),
                           userContext, binding, result);
}

const InteropClass PipeScriptClass = {
    "ORB.Pipe",                 // Name
    INTEROP_CLASSLIBRARY_CORE,  // Library
    PipeScript_Create,          // Create: the instance's own Pipe
    PipeScript_Invoke,          // Invoke
    Class_ReleaseCallback,      // Release: the instance's reference
    PipeScript_Process,         // Process: one step per tick
};
