// msinstaller.cpp - the Windows Installer runner: the installation on its
// own thread, the message handler with its progress arithmetic, and the
// events handed to the main thread.
#include "workflow/msinstaller.h"

#include <string.h>

#include "core/text.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"

// Runs a blocking install call on a worker thread and reports its course to the main thread as
// notifications. The main thread fills in texts and flags; Start then clears the progress fields
// and creates the thread, which configures the service and calls InstallProduct. The service calls
// the message handler back on that thread, where a message may move the tick counter and post an
// event holding a copy of the counters. The main thread later fires that event as JSON. The thread
// pointer doubles as the busy mark: it outlasts the installation, and Start refuses until Stop has
// joined the thread.
#define MSINSTALLER_CHECK(runner) CLASS_CHECK((runner), MSINSTALLER_MAGIC)
#define MSINSTALLER_TRACELEVEL 0

// ---------------------------------------------------------------------------
// This platform's service: there is no Windows Installer, and unpacking a
// package is not installing it, so every install is refused as the
// installer does when its service cannot be reached.

static int32_t PlatformInstaller_SetInternalUI(void *context, int32_t level) {
    (void)context, (void)level;
    return 0;
}

static int32_t PlatformInstaller_EnableLog(void *context, uint32_t mode, const char *path,
                                           uint32_t attributes) {
    (void)context, (void)mode, (void)path, (void)attributes;
    return MSINSTALLER_RESULT_SERVICEFAILURE;
}

static int32_t PlatformInstaller_SetExternalUI(void *context, InstallerUIHandler handler,
                                               uint32_t filter, void *handlerContext) {
    (void)context, (void)handler, (void)filter, (void)handlerContext;
    return 0;
}

static int32_t PlatformInstaller_InstallProduct(void *context, const char *package,
                                                const char *properties) {
    (void)context, (void)package, (void)properties;
    return MSINSTALLER_RESULT_SERVICEFAILURE;
}

// None of these functions reads its context, so NULL serves as the default one. Available is 0 so
// that a caller can tell a platform without an installer from an installation that failed.
const InstallerService PlatformInstallerService = {
    "none",
    0,                                 // Available
    PlatformInstaller_SetInternalUI,   // SetInternalUI
    PlatformInstaller_EnableLog,       // EnableLog
    PlatformInstaller_SetExternalUI,   // SetExternalUI
    PlatformInstaller_InstallProduct,  // InstallProduct
};

static const InstallerService *MSInstaller_DefaultService = &PlatformInstallerService;
static void *MSInstaller_DefaultContext = NULL;

// MSInstaller_Create copies both pointers into the new runner, so a change here does not reach
// runners that already exist. A context given with a NULL service is dropped, because the platform
// table has no use for it.
int MSInstaller_SetDefaultService(const InstallerService *service, void *context) {
    MSInstaller_DefaultService = service != NULL ? service : &PlatformInstallerService;
    MSInstaller_DefaultContext = service != NULL ? context : NULL;
    return 1;
}

// ---------------------------------------------------------------------------
// Message kinds

typedef struct MSInstallerKind {
    uint32_t Kind;
    const char *Name;
    int32_t EventType;  // -1: no event
    int32_t Answer;
} MSInstallerKind;

// Answer 0 hands the message back to the installer, 1 accepts it. A kind without a row, such as
// INSTALLMESSAGE_COMMONDATA, is named "Unknown", posts no event and is answered with 0. Observers
// compare the event types as plain numbers (the MSI task tests for 1 and 9), so a number changed
// here must change there too.
static const MSInstallerKind MSInstallerKinds[] = {
    {INSTALLMESSAGE_FATALEXIT, "Fatal exit", 2, 1},
    {INSTALLMESSAGE_ERROR, "Error", 2, 1},
    {INSTALLMESSAGE_WARNING, "Warning", 2, 1},
    {INSTALLMESSAGE_USER, "User", 5, 1},
    {INSTALLMESSAGE_INFO, "Info", 6, 1},
    {INSTALLMESSAGE_FILESINUSE, "FilesInUse", 7, 0},
    {INSTALLMESSAGE_RESOLVESOURCE, "ResolveSource", 0, 0},
    {INSTALLMESSAGE_OUTOFDISKSPACE, "OutOfDiskSpace", 8, 1},
    {INSTALLMESSAGE_ACTIONSTART, "ActionStart", 9, 1},
    {INSTALLMESSAGE_ACTIONDATA, "ActionData", 10, 1},
    {INSTALLMESSAGE_PROGRESS, "Progress", 1, 1},
    {INSTALLMESSAGE_INITIALIZE, "Initialize", 11, 1},
    {INSTALLMESSAGE_TERMINATE, "Terminate", 12, 1},
    {INSTALLMESSAGE_SHOWDIALOG, "ShowDialog", 0, 1},
};

// The mask lets callers pass a full message type or a bare kind: 0x01000010 becomes 0x01000000 and
// finds the Error row.
static const MSInstallerKind *MSInstaller_FindKind(uint32_t messageType) {
    const uint32_t kind = messageType & INSTALLMESSAGE_KINDMASK;
    for (size_t i = 0; i < sizeof(MSInstallerKinds) / sizeof(MSInstallerKinds[0]); i++)
        if (MSInstallerKinds[i].Kind == kind)
            return &MSInstallerKinds[i];
    return NULL;
}

const char *MSInstaller_MessageTypeName(uint32_t messageType) {
    const MSInstallerKind *kind = MSInstaller_FindKind(messageType);
    return kind != NULL ? kind->Name : "Unknown";
}

// ---------------------------------------------------------------------------
// Events to the main thread. The payload carries the fields, not the JSON:
// the text is escaped on the main thread, so it always fits the block.

#define MSINSTALLER_EVENT_MESSAGE 0
#define MSINSTALLER_EVENT_COMPLETE 1

// Message must stay the last field: the posted size is cut off right behind its text, so a field
// placed after it would not be carried along.
typedef struct MSInstallerEvent {
    int32_t Kind;
    int32_t Type;  // the event type, or the exit code for the end
    int32_t Progress;
    int32_t Total;
    char Message[MSINSTALLER_MESSAGESIZE];
} MSInstallerEvent;

static int MSInstaller_OnEvent(void *instance, void *payload) {
    MSInstaller *runner = (MSInstaller *)instance;
    MSINSTALLER_CHECK(runner);
    const MSInstallerEvent *event = (const MSInstallerEvent *)payload;
    // For the end event Type holds the installer's result, and only 0 counts as successful. The
    // tick counters are left out of that JSON.
    if (event->Kind == MSINSTALLER_EVENT_COMPLETE)
        return NotificationCenter_FireWithJSON(
            "MSInstaller", "Complete", runner->Class.InstanceId,
            "{\"successful\":%s,\"exitCode\":%d,\"canRemote\":false}",
            event->Type == MSINSTALLER_RESULT_SUCCESS ? "true" : "false", event->Type);
    return NotificationCenter_FireWithJSON(
        "MSInstaller", "Event", runner->Class.InstanceId,
        "{\"type\":%d,\"message\":\"%js\",\"progress\":%d,\"total\":%d,\"canRemote\":false}",
        event->Type, event->Message, event->Progress, event->Total);
}

// Posted without waiting for the delivery: the main thread may be the one
// waiting for this thread to end. The queue keeps the order.
static void MSInstaller_Post(MSInstaller *runner, int32_t kind, int32_t type, const char *message) {
    MSInstallerEvent event;
    event.Kind = kind;
    event.Type = type;
    // The counters are copied at posting time, so an event delivered late still shows the ticks
    // that belonged to its own message.
    event.Progress = runner->ProgressTicks;
    event.Total = runner->Total;
    String_Copy(event.Message, message != NULL ? message : "", sizeof(event.Message));
    // Counts just the used part of the block: with four 32-bit fields in front, the text "abc"
    // gives 16 + 3 + 1 = 20 bytes instead of more than 2000.
    const int32_t size = (int32_t)(offsetof(MSInstallerEvent, Message) + strlen(event.Message) + 1);
    EventQueue_Add(NULL, runner, &event, size, MSInstaller_OnEvent);
}

// ---------------------------------------------------------------------------
// Progress messages

static int MSInstaller_ParseNumber(const char **cursor, int32_t single, int32_t *value) {
    // The scan moves a local pointer. The caller's cursor and value are written at the end, so a
    // refused number leaves both as they were.
    const char *p = *cursor;
    int32_t negative = 0;
    if (*p == '-' && !single) {
        negative = 1;
        p++;
    }
    if (*p < '0' || *p > '9')
        return 0;
    int64_t number = 0;
    int32_t digits = 0;
    while (*p >= '0' && *p <= '9') {
        number = number * 10 + (*p - '0');
        // Tested after each digit, so the 64-bit sum cannot overflow however long the run of
        // digits is. The limit applies to the magnitude, which means -2147483648 is refused as
        // well.
        if (number > INT32_MAX)
            return 0;
        p++;
        digits++;
    }
    if (single && digits != 1)
        return 0;
    // A number has to end at a blank or at the end of the text, so "12x" is refused rather than
    // read as 12.
    if (*p != 0 && *p != ' ' && *p != '\t')
        return 0;
    *value = (int32_t)(negative ? -number : number);
    *cursor = p;
    return 1;
}

// The labels must come in order without gaps. "1: 2 2: 25 3: 0 4: 0" gives the fields 2 and 25
// with a count of 2; the rest is not looked at. Missing fields stay 0. After a failure *count and
// fields can hold what was read so far, so callers must test the return value first.
int MSInstaller_ParseProgress(const char *text, int32_t fields[4], int32_t *count) {
    CLASS_CHECK_OUT(count);
    *count = 0;
    for (int32_t i = 0; i < 4; i++) fields[i] = 0;
    if (text == NULL)
        return 0;
    const char *p = text;
    int32_t limit = 4;
    for (int32_t i = 0; i < limit; i++) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == 0)
            break;
        if (p[0] != '1' + i || p[1] != ':')
            return 0;
        p += 2;
        while (*p == ' ' || *p == '\t') p++;
        if (!MSInstaller_ParseNumber(&p, i == 0, &fields[i]))
            return 0;
        *count = i + 1;
        // The first field decides how many more are meaningful: a report (2) has one, an action
        // info (1) has two, and other values keep the full four.
        if (i == 0 && fields[0] == 2)
            limit = 2;
        else if (i == 0 && fields[0] == 1)
            limit = 3;
    }
    return *count > 0;
}

// Example: "1: 0 2: 1000 3: 0 4: 0" sets Total to 1000 and the ticks to 0, counting up. "1: 1 2:
// 16 3: 1" makes each action-data message worth 16 ticks, and "1: 2 2: 25" adds 25 at once. With
// "3: 1" in the reset the ticks start at 1000 and the same report takes them down to 975. A text
// that does not parse is accepted without an event, so it cannot stop the installation.
static int32_t MSInstaller_OnProgress(MSInstaller *runner, const char *message) {
    int32_t fields[4], count = 0;
    if (!MSInstaller_ParseProgress(message, fields, &count))
        return MSINSTALLER_ANSWER_OK;
    switch (fields[0]) {
        case 0: {  // reset
            // The old flag has to be read before this reset stores its own. When the phase that
            // ends here was a script, the ticks start at the new total whatever the direction.
            const uint32_t wasScript = runner->ScriptInProgress;
            runner->Total = fields[1];
            runner->Forward = fields[2] == 0;
            if (wasScript)
                runner->ProgressTicks = runner->Total;
            else
                runner->ProgressTicks = runner->Forward ? 0 : runner->Total;
            runner->ScriptInProgress = fields[3] == 1;
            break;
        }
        case 1:  // action info: ticks per action-data message
            if (fields[2] != 0) {
                // The direction is folded into the sign here, so the action-data branch of the
                // handler can simply add the step.
                runner->ActionDataStep = runner->Forward ? fields[1] : -fields[1];
                runner->ActionDataEnabled = 1;
            } else {
                runner->ActionDataEnabled = 0;
            }
            break;
        case 2:  // progress report
            // Without a total there is nothing to measure against, so the ticks stand still. The
            // event below is posted all the same.
            if (runner->Total != 0)
                runner->ProgressTicks += runner->Forward ? fields[1] : -fields[1];
            break;
        default:
            break;
    }
    TRACE_PRINT(&runner->Trace, MSINSTALLER_TRACELEVEL, "Progress %d/%d [%d:%d]",
                runner->ProgressTicks, runner->Total, runner->ScriptInProgress, runner->Forward);
    MSInstaller_Post(runner, MSINSTALLER_EVENT_MESSAGE, 1, message);
    return MSINSTALLER_ANSWER_OK;
}

// Cuts a copied text back to its last whole UTF-8 character.
static void MSInstaller_TrimUtf8(char *text) {
    // Walks back over continuation bytes to the last lead byte and compares the bytes present with
    // the number it calls for. A text ending in E2 82 has 2 of the 3 bytes that E2 needs and is
    // cut at E2; a complete last character is kept.
    size_t length = strlen(text);
    size_t start = length;
    while (start > 0 && ((unsigned char)text[start - 1] & 0xC0) == 0x80) start--;
    if (start == 0)
        return;
    const unsigned char lead = (unsigned char)text[start - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length - (start - 1) < need)
        text[start - 1] = 0;
}

// Runs inside InstallProduct, on the runner's thread, and the installation waits for its answer.
// It therefore posts its events and returns without waiting for the main thread.
int32_t MSInstaller_ExternalUIHandler(void *context, uint32_t messageType, const char *message) {
    MSInstaller *runner = (MSInstaller *)context;
    MSINSTALLER_CHECK(runner);
    if (message == NULL)
        return MSINSTALLER_ANSWER_NONE;
    char text[MSINSTALLER_MESSAGESIZE];
    if (String_Copy(text, message, sizeof(text)) < (int32_t)strlen(message))
        MSInstaller_TrimUtf8(text);
    const uint32_t kind = messageType & INSTALLMESSAGE_KINDMASK;
    TRACE_PRINT(&runner->Trace, MSINSTALLER_TRACELEVEL, "Received event 0x%08X:%s [%s]", kind,
                MSInstaller_MessageTypeName(kind), text);
    // A poll with no waiting time, made before any counting, so a cancelled message changes no
    // ticks and posts no event. The thread itself ends later, once InstallProduct has returned.
    if (Thread_WaitForStop(0)) {
        TRACE_PRINT(&runner->Trace, MSINSTALLER_TRACELEVEL, "Quiting early");
        return MSINSTALLER_ANSWER_CANCEL;
    }
    if (kind == INSTALLMESSAGE_PROGRESS)
        return MSInstaller_OnProgress(runner, text);
    if (kind == INSTALLMESSAGE_ACTIONDATA) {
        // Action data that arrives before a reset has set a total is accepted and dropped.
        // Afterwards one message can post two events: progress (1) with the new ticks first, then
        // the text itself (10).
        if (runner->Total == 0)
            return MSINSTALLER_ANSWER_OK;
        if (runner->ActionDataEnabled) {
            runner->ProgressTicks += runner->ActionDataStep;
            MSInstaller_Post(runner, MSINSTALLER_EVENT_MESSAGE, 1, text);
        }
        MSInstaller_Post(runner, MSINSTALLER_EVENT_MESSAGE, 10, text);
        return MSINSTALLER_ANSWER_OK;
    }
    // The tick step belongs to one action. A new action gets none until its own action-info
    // message switches it on again.
    if (kind == INSTALLMESSAGE_ACTIONSTART)
        runner->ActionDataEnabled = 0;
    const MSInstallerKind *row = MSInstaller_FindKind(kind);
    if (row == NULL)
        return MSINSTALLER_ANSWER_NONE;
    MSInstaller_Post(runner, MSINSTALLER_EVENT_MESSAGE, row->EventType, text);
    return row->Answer;
}

// ---------------------------------------------------------------------------
// The runner's thread

static uint32_t MSInstaller_ThreadMain(void *argument) {
    MSInstaller *runner = (MSInstaller *)argument;
    MSINSTALLER_CHECK(runner);
    const InstallerService *service = runner->Service;
    void *context = runner->ServiceContext;
    // Interface level, log and handler must be in place before InstallProduct, which does not
    // return until the installation is over. The results of these preparing calls are not looked
    // at, so a log that cannot be opened does not prevent the installation.
    service->SetInternalUI(context, runner->Quiet ? INSTALLUILEVEL_NONE : INSTALLUILEVEL_DEFAULT);
    if (runner->LogEnabled)
        service->EnableLog(context, INSTALLLOGMODE_VERBOSE, runner->LogPath,
                           INSTALLLOGATTRIBUTES_APPEND);
    else
        service->EnableLog(context, 0, NULL, 0);
    service->SetExternalUI(context, MSInstaller_ExternalUIHandler, MSINSTALLER_MESSAGEFILTER,
                           runner);
    TRACE_PRINT(&runner->Trace, MSINSTALLER_TRACELEVEL, "Starting product [%s %s]",
                runner->PackagePath, runner->Properties);
    const int32_t result =
        service->InstallProduct(context, runner->PackagePath, runner->Properties);
    TRACE_PRINT(&runner->Trace, MSINSTALLER_TRACELEVEL, "Finished product (%d)", result);
    // Posted last, after the service has finished calling the handler, so observers get the end
    // behind all message events of the run.
    MSInstaller_Post(runner, MSINSTALLER_EVENT_COMPLETE, result, NULL);
    return 0;
}

// ---------------------------------------------------------------------------
// Lifecycle and settings

static int MSInstaller_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, MSINSTALLER_MAGIC);
    MSInstaller *runner = (MSInstaller *)*handle;
    // The thread uses the runner until it ends, so it is joined before anything is taken down.
    // Clearing the queue first would let the thread post new events to a runner about to be freed.
    MSInstaller_Stop(runner);
    // Whatever the thread posted and nobody delivered yet dies with it.
    EventQueue_RemoveInstance(NULL, runner);
    return Class_End(handle, sizeof(MSInstaller), memoryFlags, __FILE__, __LINE__);
}

int MSInstaller_Create(MSInstaller **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    MSInstaller *runner = (MSInstaller *)MEMORY_ALLOC(sizeof(MSInstaller), MEMORY_HEAP);
    Class_Begin(runner, MSINSTALLER_MAGIC, MSInstaller_Destroy);
    Trace_SetDefaults(&runner->Trace, "MSInstaller", runner);
    runner->Quiet = 1;
    runner->Forward = 1;
    runner->Service = MSInstaller_DefaultService;
    runner->ServiceContext = MSInstaller_DefaultContext;
    *out = runner;
    return 1;
}

int MSInstaller_Delete(MSInstaller **runner) {
    CLASS_CHECK_OUT(runner);
    if (*runner == NULL)
        return 1;
    MSINSTALLER_CHECK(*runner);
    Class_Release(runner);
    *runner = NULL;
    return 1;
}

int MSInstaller_SetService(MSInstaller *runner, const InstallerService *service, void *context) {
    MSINSTALLER_CHECK(runner);
    // The thread takes its service from these fields when it starts, so they are frozen from Start
    // until Stop has joined it.
    if (runner->Thread != NULL)
        return 0;
    runner->Service = service != NULL ? service : &PlatformInstallerService;
    runner->ServiceContext = service != NULL ? context : NULL;
    return 1;
}

int MSInstaller_IsServiceAvailable(MSInstaller *runner) {
    MSINSTALLER_CHECK(runner);
    return runner->Service->Available != 0;
}

// Keeps one byte for the terminator: a 320-byte buffer takes at most 319 bytes of text. A refused
// text leaves the earlier one in place, and NULL stores an empty text.
static int MSInstaller_SetText(char *out, int32_t size, const char *text) {
    const char *source = text != NULL ? text : "";
    if ((int32_t)strlen(source) >= size)
        return 0;
    String_Copy(out, source, size);
    return 1;
}

int MSInstaller_SetPackagePath(MSInstaller *runner, const char *path) {
    MSINSTALLER_CHECK(runner);
    return MSInstaller_SetText(runner->PackagePath, sizeof(runner->PackagePath), path);
}

int MSInstaller_SetProperties(MSInstaller *runner, const char *text) {
    MSINSTALLER_CHECK(runner);
    return MSInstaller_SetText(runner->Properties, sizeof(runner->Properties), text);
}

int MSInstaller_EnableLog(MSInstaller *runner) {
    MSINSTALLER_CHECK(runner);
    runner->LogEnabled = 1;
    return 1;
}

int MSInstaller_SetLogPath(MSInstaller *runner, const char *path) {
    MSINSTALLER_CHECK(runner);
    return MSInstaller_SetText(runner->LogPath, sizeof(runner->LogPath), path);
}

int MSInstaller_SetQuiet(MSInstaller *runner, int32_t flag) {
    MSINSTALLER_CHECK(runner);
    runner->Quiet = flag != 0;
    return 1;
}

int MSInstaller_Start(MSInstaller *runner) {
    MSINSTALLER_CHECK(runner);
    if (runner->Thread != NULL)
        return 0;
    // The counters are reset before the thread exists, because from then on they belong to it. A
    // second run thus starts without the ticks of the first.
    runner->ProgressTicks = 0;
    runner->Total = 0;
    runner->ScriptInProgress = 0;
    runner->Forward = 1;
    runner->ActionDataEnabled = 0;
    runner->ActionDataStep = 0;
    if (!Thread_Create(&runner->Thread, runner, MSInstaller_ThreadMain)) {
        runner->Thread = NULL;
        return 0;
    }
    return 1;
}

int MSInstaller_Stop(MSInstaller *runner) {
    MSINSTALLER_CHECK(runner);
    if (runner->Thread == NULL)
        return 1;
    // The request comes before the unlimited wait; otherwise the wait would last for the whole
    // installation. Calling this from the message handler would make the thread wait for itself.
    Thread_RequestStop(Thread_GetId(runner->Thread));
    return Thread_Join(-1, &runner->Thread);
}
