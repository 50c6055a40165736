// skinwindowdialogs.cpp - the skin window's dialog service: a queue of
// requests shown one at a time on a worker thread, answers posted back to
// the main thread through the event queue.
//
// The worker never waits for the main thread: a main thread waiting on the
// worker (the window's destruction) while the worker waits on the main
// thread (an answer's delivery) would hang both. Destruction instead ends
// the open dialog through the thread's cancel token, so the join is short.
#include "app/skinwindowdialogs.h"

#include <string.h>

#include "app/skinwindow.h"
#include "core/core.h"
#include "core/sync.h"
#include "core/text.h"
#include "platform/dialog.h"
#include "platform/thread.h"
#include "runtime/notification.h"
#include "runtime/eventqueue.h"

// Turns requests to browse for a folder, browse for a file or show a message box into platform
// dialogs, and their outcome into "SkinWindow" notifications. Each public call copies its texts
// into a heap request and hands it to SkinWindowDialogs_Queue, which runs it on the spot or links
// it into a list for the worker. The worker takes requests from the head, runs each one outside
// the lock and posts an answer, which SkinWindowDialogs_Deliver formats as JSON. Lock guards the
// list and Stopping; once Stopping is set nothing here clears it, so a stopped service takes no
// further requests.
#define SKINWINDOWDIALOGS_TEXTSIZE 512
#define SKINWINDOWDIALOGS_PATHSIZE 320

typedef struct SkinWindowDialogRequest SkinWindowDialogRequest;

// One dialog to show, holding its own copies of the texts so that the caller's strings need not
// outlive the call. Which fields matter depends on Kind; the others stay zero.
struct SkinWindowDialogRequest {
    int32_t Kind;
    char Text[SKINWINDOWDIALOGS_TEXTSIZE];
    char Caption[SKINWINDOWDIALOGS_TEXTSIZE];
    char StartPath[SKINWINDOWDIALOGS_PATHSIZE];
    char StartFile[SKINWINDOWDIALOGS_PATHSIZE];
    char FileTypeDesc[SKINWINDOWDIALOGS_PATHSIZE];
    char FileTypeExt[SKINWINDOWDIALOGS_PATHSIZE];
    // Mask of SKINWINDOWDIALOGS_ button bits, read for a message box only.
    int32_t Type;
    SkinWindowDialogRequest *Next, *Previous;
    PlatformWindow Owner;  // taken on the main thread when queued
};

// Doubly linked list in order of arrival: appended at Last, taken from First. Both ends are NULL
// when it is empty.
typedef struct SkinWindowDialogQueue {
    uint32_t Magic;
    SkinWindowDialogRequest *First, *Last;
    int32_t Count;
} SkinWindowDialogQueue;

struct SkinWindowDialogs {
    ClassHeader Class;
    SkinWindow *Window;  // not retained: the window owns the service
    int32_t Threaded;
    // When 0, dialogs are shown without an owner even if the request carries a window handle.
    int32_t OwnedByWindow;
    // NULL until the first threaded request starts it.
    ThreadRecord *Worker;
    CriticalSection *Lock;
    Signal *Wake;  // auto-reset: a request was queued or stop was asked
    // Bound to the worker thread while it runs; SkinWindowDialogs_Stop uses it from the main
    // thread to end an open dialog.
    PlatformDialogCancel *Cancel;
    int32_t Stopping;  // under Lock
    SkinWindowDialogQueue Queue;
};

// What the worker hands to the main thread.
typedef struct SkinWindowDialogAnswer {
    int32_t Kind;
    int32_t Successful;
    // The mapped button of a message box; stays 0 for the browse kinds.
    int32_t Result;
    // Twice the browse size because a file answer joins a directory and a file name, each from a
    // buffer of PLATFORM_BROWSE_PATHSIZE.
    char Path[PLATFORM_BROWSE_PATHSIZE * 2];
} SkinWindowDialogAnswer;

// Buttons ---------------------------------------------------------------------------

uint32_t SkinWindowDialogs_GetBoxType(int32_t type) {
    // The tests run from the most specific allowed set down, and a set that matches none gets a
    // plain OK box. OK with CANCEL wins even if YES and NO are also set; YES with CANCEL but no NO
    // ends as PLATFORM_MB_OK, as does 0.
    const int32_t ok = type & SKINWINDOWDIALOGS_OK, cancel = type & SKINWINDOWDIALOGS_CANCEL;
    const int32_t yes = type & SKINWINDOWDIALOGS_YES, no = type & SKINWINDOWDIALOGS_NO;
    if (ok && cancel)
        return PLATFORM_MB_OKCANCEL;
    if (!ok && yes && no && cancel)
        return PLATFORM_MB_YESNOCANCEL;
    if (!ok && yes && no)
        return PLATFORM_MB_YESNO;
    return PLATFORM_MB_OK;
}

int32_t SkinWindowDialogs_MapButton(int32_t platformButton) {
    // The result is one of the request's own button bits; 0 stands for no button, which
    // SkinWindowDialogs_Run reports as unsuccessful.
    switch (platformButton) {
        case PLATFORM_ID_OK:
            return SKINWINDOWDIALOGS_OK;
        case PLATFORM_ID_CANCEL:
            return SKINWINDOWDIALOGS_CANCEL;
        case PLATFORM_ID_YES:
            return SKINWINDOWDIALOGS_YES;
        case PLATFORM_ID_NO:
            return SKINWINDOWDIALOGS_NO;
        default:
            return 0;
    }
}

// Delivery (main thread) ------------------------------------------------------------------

static int SkinWindowDialogs_Deliver(void *instance, void *payload) {
    // Runs from the event queue for the worker's answers, or directly from SkinWindowDialogs_Queue
    // when the service is not threaded.
    SkinWindowDialogs *service = (SkinWindowDialogs *)instance;
    const SkinWindowDialogAnswer *answer = (const SkinWindowDialogAnswer *)payload;
    CLASS_CHECK(service, SKINWINDOWDIALOGS_MAGIC);
    // The path escaped: at most six characters for one byte.
    const int32_t size = (int32_t)sizeof(answer->Path) * 6 + 64;
    // The extra 64 bytes hold the fixed JSON text and the final zero: with "false" and an empty
    // path that text is 14 + 5 + 9 + 2 = 30 characters.
    char *info = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
    const char *name;
    if (answer->Kind == SKINWINDOWDIALOGS_MESSAGEBOX) {
        name = "MessageBoxResponse";
        String_Print(info, size, "{\"successful\":%s,\"result\":%d}",
                     answer->Successful ? "true" : "false", answer->Result);
    } else {
        name = answer->Kind == SKINWINDOWDIALOGS_FOLDER ? "BrowseForFolderResponse"
                                                        : "BrowseForFileResponse";
        // The path needs the escaping conversion, since a raw backslash or quote in it would break
        // the JSON.
        String_Print(info, size, "{\"successful\":%s,\"path\":\"%js\"}",
                     answer->Successful ? "true" : "false", answer->Path);
    }
    // Without a window the notification carries the service's own instance id. The JSON is then
    // passed through "%s" so that a percent sign in a path is not read as a format.
    if (service->Window != NULL)
        SkinWindow_Fire(service->Window, name, info);
    else
        NotificationCenter_FireWithJSON("SkinWindow", name, service->Class.InstanceId, "%s", info);
    MEMORY_FREE(info, size, MEMORY_HEAP);
    return 1;
}

// Running a request (worker, or the caller when not threaded) ---------------------------

static void SkinWindowDialogs_Run(SkinWindowDialogs *service,
                                  const SkinWindowDialogRequest *request,
                                  SkinWindowDialogAnswer *answer) {
    // Zeroing first means a cancelled or failed dialog reports unsuccessful, with an empty path
    // and result 0, without further code.
    memset(answer, 0, sizeof(*answer));
    answer->Kind = request->Kind;
    PlatformWindow owner = service->OwnedByWindow ? request->Owner : NULL;
    if (request->Kind == SKINWINDOWDIALOGS_FOLDER) {
        char path[PLATFORM_BROWSE_PATHSIZE] = "";
        int ok = Platform_BrowseForFolder(owner, request->Text, path, NULL, request->StartPath);
        // Success needs a path as well: a dialog that reports success but leaves the path empty
        // counts as unsuccessful.
        answer->Successful = ok && path[0] != 0;
        if (answer->Successful)
            String_Copy(answer->Path, path, sizeof(answer->Path));
    } else if (request->Kind == SKINWINDOWDIALOGS_FILE) {
        char directory[PLATFORM_BROWSE_PATHSIZE], fileName[PLATFORM_BROWSE_PATHSIZE];
        // These buffers work both ways: they carry the starting place into the dialog and the
        // chosen directory and name out of it.
        String_Copy(directory, request->StartPath, sizeof(directory));
        String_Copy(fileName, request->StartFile, sizeof(fileName));
        // A filter needs both its description and its extension; with either one empty the dialog
        // offers all files.
        int filters = request->FileTypeDesc[0] != 0 && request->FileTypeExt[0] != 0;
        int ok = filters ? Platform_BrowseForFile(owner, request->Text, directory,
                                                  sizeof(directory), fileName, sizeof(fileName), 0,
                                                  1, request->FileTypeDesc, request->FileTypeExt)
                         : Platform_BrowseForFile(owner, request->Text, directory,
                                                  sizeof(directory), fileName, sizeof(fileName),
                                                  PLATFORM_BROWSE_ALLFILES, 0);
        if (ok) {
            // Nothing is put between the parts, so the directory must end in its separator:
            // "C:\skins\" and "a.png" give "C:\skins\a.png".
            String_Print(answer->Path, sizeof(answer->Path), "%s%s", directory, fileName);
            answer->Successful = answer->Path[0] != 0;
        }
    } else if (request->Kind == SKINWINDOWDIALOGS_MESSAGEBOX) {
        int32_t pressed = Platform_MessageBox(owner, request->Text, request->Caption,
                                              SkinWindowDialogs_GetBoxType(request->Type), 0);
        answer->Result = SkinWindowDialogs_MapButton(pressed);
        // Only a pressed button is an answer; an ended box is not.
        answer->Successful = answer->Result != 0;
    }
}

// Posts the answer unless the service is stopping: the owner no longer
// wants it, and it must not outlive the service in the queue.
static void SkinWindowDialogs_Post(SkinWindowDialogs *service,
                                   const SkinWindowDialogAnswer *answer) {
    // The test and the add share one lock hold. Once SkinWindowDialogs_Stop has set Stopping under
    // the same lock no new answer can slip in, and those added earlier are removed by it after the
    // join.
    CriticalSection_Enter(service->Lock);
    if (!service->Stopping && GlobalEventQueue != NULL)
        EventQueue_Add(NULL, service, answer, (int32_t)sizeof(*answer), SkinWindowDialogs_Deliver);
    CriticalSection_Leave(service->Lock);
}

static void SkinWindowDialogs_FreeRequest(SkinWindowDialogRequest *request) {
    MEMORY_FREE(request, sizeof(SkinWindowDialogRequest), MEMORY_HEAP);
}

static uint32_t SkinWindowDialogs_Worker(void *argument) {
    SkinWindowDialogs *service = (SkinWindowDialogs *)argument;
    // Binds the token to this thread, so that a cancel from the main thread reaches whichever
    // dialog is open here.
    Platform_SetThreadDialogCancel(service->Cancel);
    for (;;) {
        CriticalSection_Enter(service->Lock);
        // Checked on each pass before a request is taken, so a stop during a dialog ends the loop
        // as soon as that dialog returns.
        if (service->Stopping) {
            CriticalSection_Leave(service->Lock);
            break;
        }
        SkinWindowDialogRequest *request = service->Queue.First;
        if (request != NULL) {
            // Unlinks the head; when it was the only request, Last must be cleared too, or the
            // next append would link to a freed one.
            service->Queue.First = request->Next;
            if (service->Queue.First != NULL)
                service->Queue.First->Previous = NULL;
            else
                service->Queue.Last = NULL;
            service->Queue.Count--;
        }
        // The lock is dropped before the dialog opens. Held for as long as the user takes, it
        // would block the main thread in queueing and stopping.
        CriticalSection_Leave(service->Lock);
        if (request == NULL) {
            uint32_t signalled = 0;
            // Waits only after finding the list empty. Three requests queued during one dialog may
            // leave a single signal, yet all three are shown, because the loop drains the list
            // first; a leftover signal costs one empty pass.
            Signal_Wait(service->Wake, &signalled, -1, __FILE__, __LINE__);
            continue;
        }
        SkinWindowDialogAnswer answer;
        SkinWindowDialogs_Run(service, request, &answer);
        SkinWindowDialogs_FreeRequest(request);
        SkinWindowDialogs_Post(service, &answer);
    }
    // Unbinds the token before the thread ends, as the service deletes it after the join.
    Platform_SetThreadDialogCancel(NULL);
    return 0;
}

// Queueing (main thread) -------------------------------------------------------------------

static int SkinWindowDialogs_Queue(SkinWindowDialogs *service, SkinWindowDialogRequest *request) {
    // Takes over the request, which is freed here, by the worker or by SkinWindowDialogs_Stop. The
    // handle is read now so that the worker need not touch the window; without a window it stays
    // NULL.
    if (service->Window != NULL)
        request->Owner = (PlatformWindow)SkinWindow_GetHandle(service->Window);
    // Unthreaded, the dialog runs inside this call: the caller is held until it closes, and the
    // notification fires before the call returns.
    if (!service->Threaded) {
        if (service->Stopping) {
            SkinWindowDialogs_FreeRequest(request);
            return 0;
        }
        SkinWindowDialogAnswer answer;
        SkinWindowDialogs_Run(service, request, &answer);
        SkinWindowDialogs_FreeRequest(request);
        SkinWindowDialogs_Deliver(service, &answer);
        return 1;
    }
    CriticalSection_Enter(service->Lock);
    // Copied to a local so that the refused request can be freed after the lock is released.
    int stopping = service->Stopping;
    if (!stopping) {
        request->Previous = service->Queue.Last;
        request->Next = NULL;
        if (service->Queue.Last != NULL)
            service->Queue.Last->Next = request;
        else
            service->Queue.First = request;
        service->Queue.Last = request;
        service->Queue.Count++;
    }
    // From here a linked request belongs to the worker, which may already have freed it, so it
    // must not be touched again.
    CriticalSection_Leave(service->Lock);
    if (stopping) {
        SkinWindowDialogs_FreeRequest(request);
        return 0;
    }
    // The worker starts with the first request. If that fails, the request stays linked and the
    // next one queued tries again.
    if (service->Worker == NULL &&
        !Thread_Create(&service->Worker, service, SkinWindowDialogs_Worker)) {
        service->Worker = NULL;
        Debug_Printf("Unable to start the dialog worker\n");
    }
    // Signalled after linking, so the woken worker finds the request in the list.
    Signal_Set(service->Wake, 1, __FILE__, __LINE__);
    return 1;
}

// The zero fill gives NULL links, no owner and empty texts, so callers set only the fields their
// kind uses. A NULL text becomes "".
static SkinWindowDialogRequest *SkinWindowDialogs_NewRequest(int32_t kind, const char *text) {
    SkinWindowDialogRequest *request =
        (SkinWindowDialogRequest *)MEMORY_ALLOC(sizeof(SkinWindowDialogRequest), MEMORY_HEAP);
    memset(request, 0, sizeof(*request));
    request->Kind = kind;
    String_Copy(request->Text, text != NULL ? text : "", sizeof(request->Text));
    return request;
}

// A return of 1 means the request was accepted, not that a folder was chosen; the choice arrives
// as "BrowseForFolderResponse".
int SkinWindowDialogs_BrowseForFolder(SkinWindowDialogs *service, const char *text,
                                      const char *startPath) {
    CLASS_CHECK(service, SKINWINDOWDIALOGS_MAGIC);
    SkinWindowDialogRequest *request = SkinWindowDialogs_NewRequest(SKINWINDOWDIALOGS_FOLDER, text);
    String_Copy(request->StartPath, startPath ? startPath : "", sizeof(request->StartPath));
    return SkinWindowDialogs_Queue(service, request);
}

// Answers with "BrowseForFileResponse". NULL texts become empty, and a missing description or
// extension drops the filter.
int SkinWindowDialogs_BrowseForFile(SkinWindowDialogs *service, const char *text,
                                    const char *fileTypeDesc, const char *fileTypeExt,
                                    const char *startPath, const char *startFile) {
    CLASS_CHECK(service, SKINWINDOWDIALOGS_MAGIC);
    SkinWindowDialogRequest *request = SkinWindowDialogs_NewRequest(SKINWINDOWDIALOGS_FILE, text);
    String_Copy(request->FileTypeDesc, fileTypeDesc ? fileTypeDesc : "",
                sizeof(request->FileTypeDesc));
    String_Copy(request->FileTypeExt, fileTypeExt ? fileTypeExt : "", sizeof(request->FileTypeExt));
    String_Copy(request->StartPath, startPath ? startPath : "", sizeof(request->StartPath));
    String_Copy(request->StartFile, startFile ? startFile : "", sizeof(request->StartFile));
    return SkinWindowDialogs_Queue(service, request);
}

// Answers with "MessageBoxResponse", whose result is a single button bit, whereas type may combine
// several.
int SkinWindowDialogs_MessageBox(SkinWindowDialogs *service, const char *text, const char *caption,
                                 int32_t type) {
    CLASS_CHECK(service, SKINWINDOWDIALOGS_MAGIC);
    SkinWindowDialogRequest *request =
        SkinWindowDialogs_NewRequest(SKINWINDOWDIALOGS_MESSAGEBOX, text);
    String_Copy(request->Caption, caption ? caption : "", sizeof(request->Caption));
    request->Type = type;
    return SkinWindowDialogs_Queue(service, request);
}

// Life cycle -------------------------------------------------------------------------------

int SkinWindowDialogs_Stop(SkinWindowDialogs *service) {
    CLASS_CHECK(service, SKINWINDOWDIALOGS_MAGIC);
    CriticalSection_Enter(service->Lock);
    // Set in the same lock hold that detaches the list, so the worker can neither take another
    // request nor have one freed under it.
    service->Stopping = 1;
    SkinWindowDialogRequest *request = service->Queue.First;
    service->Queue.First = service->Queue.Last = NULL;
    service->Queue.Count = 0;
    CriticalSection_Leave(service->Lock);
    while (request != NULL) {
        SkinWindowDialogRequest *next = request->Next;
        SkinWindowDialogs_FreeRequest(request);
        request = next;
    }
    // Both calls are needed before the join: the cancel ends an open dialog, the signal wakes a
    // worker waiting on an empty list. Either way it comes round to the Stopping test and leaves.
    PlatformDialogCancel_Cancel(service->Cancel);
    Signal_Set(service->Wake, 1, __FILE__, __LINE__);
    if (service->Worker != NULL)
        Thread_Join(-1, &service->Worker);
    // Comes after the join, when no worker is left to post; a queued answer would otherwise be
    // delivered to a service that is gone.
    if (GlobalEventQueue != NULL)
        EventQueue_RemoveInstance(NULL, service);
    return 1;
}

// Run through the class header when the service is destroyed. The stop must come first, because
// the worker uses the token, the signal and the lock until it has been joined.
static int SkinWindowDialogs_Destroy(SkinWindowDialogs **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, SKINWINDOWDIALOGS_MAGIC);
    SkinWindowDialogs *service = *handle;
    SkinWindowDialogs_Stop(service);
    PlatformDialogCancel_Delete(&service->Cancel);
    Signal_Delete(&service->Wake);
    CriticalSection_Delete(&service->Lock);
    return Class_End(handle, sizeof(SkinWindowDialogs), memoryFlags, __FILE__, __LINE__);
}

int SkinWindowDialogs_Create(SkinWindowDialogs **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    SkinWindowDialogs *service =
        (SkinWindowDialogs *)MEMORY_ALLOC(sizeof(SkinWindowDialogs), MEMORY_HEAP);
    Class_Begin(service, SKINWINDOWDIALOGS_MAGIC, (ClassDeleteFunctionEx)SkinWindowDialogs_Destroy);
    service->OwnedByWindow = 1;
    service->Queue.Magic = SKINWINDOWDIALOGS_QUEUE_MAGIC;
    CriticalSection_Create(&service->Lock);
    Signal_Create(&service->Wake);
    // One wait consumes the signal. If it stayed set, an idle worker would spin through its loop
    // instead of sleeping.
    Signal_SetAutoReset(service->Wake);
    PlatformDialogCancel_Create(&service->Cancel);
    *out = service;
    return 1;
}

// Gives up one reference; the return value does not tell whether the service was destroyed.
int SkinWindowDialogs_Delete(SkinWindowDialogs **service) {
    CLASS_CHECK_HANDLE(service, SKINWINDOWDIALOGS_MAGIC);
    Class_Release(service);
    return 1;
}

// Affects later requests only and starts no thread itself; there is no call to switch back.
int SkinWindowDialogs_SetThreaded(SkinWindowDialogs *service) {
    CLASS_CHECK(service, SKINWINDOWDIALOGS_MAGIC);
    service->Threaded = 1;
    return 1;
}

// With NULL, later answers fire under the service's own instance id, while requests already queued
// keep the owner handle they took.
int SkinWindowDialogs_SetWindow(SkinWindowDialogs *service, SkinWindow *window) {
    CLASS_CHECK(service, SKINWINDOWDIALOGS_MAGIC);
    service->Window = window;
    return 1;
}
