// skinapp-instance.cpp - one instance per application name. The holder of
// the named lock "<Name>-EXCLUSIVE" listens on a local pipe named from the
// lock; a second instance asks it to "activate" and learns whether it
// brought a window forward. There is no system-wide window list to walk
// here, so the holder activates its own windows when asked.
#include "app/skinapp-private.h"
#include "core/sync.h"
#include "core/system.h"
#include "core/text.h"
#include "platform/pipe.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/registry.h"

// Guards start-up with a named lock and lets a second start hand over to the first.
// SkinApp_EnforceSingleInstance tries the lock; the winner also opens a listener, which
// SkinApp_ServeActivation must then poll. The loser either ends processes of the same executable
// and tries again, or connects to the listener and waits for a one-character answer. Both sides
// derive the lock and pipe names from the application name through the same two helpers, so those
// formats must stay in step. The lock, its held flag and the listener live in the SkinApp record
// until SkinApp_ReleaseInstanceLock.
#define SKINAPP_ACTIVATE "activate\n"
#define SKINAPP_ACTIVATEWAITMS 2000
#define SKINAPP_PIPEBUFFER 256
#define SKINAPP_MESSAGEBOX_PLAIN 0x0u

static void SkinApp_FormatLockName(const char *name, char *out, int32_t size) {
    String_Print(out, size, "%s-EXCLUSIVE", name);
}

// The pipe's name stands for the lock's: any name, one short component.
static void SkinApp_FormatListenerName(const char *lockName, char *out, int32_t size) {
    // The checksum covers the whole lock name, suffix included. The result is always 11 characters
    // of prefix plus 8 hex digits, so 19 characters fit the 64-byte name buffers however long the
    // application name is.
    uint32_t crc = Registry_Crc32(0, lockName, (uint32_t)String_Length(lockName));
    String_Print(out, size, "orbskinapp-%08x", crc);
}

static int SkinApp_OpenListener(SkinApp *app) {
    PlatformPipe *pipe = NULL;
    if (!Platform_PipeOpen(&pipe, app->ListenerName, SKINAPP_PIPEBUFFER, 0)) {
        Debug_Printf("Unable to listen for activation (%s)\n", app->ListenerName);
        return 0;
    }
    // Set only on success. Callers that replace a listener clear the field first, so a failed open
    // leaves NULL there and not a pipe about to be closed.
    app->Listener = pipe;
    return 1;
}

static int SkinApp_TakeLock(SkinApp *app, int32_t timeoutSeconds) {
    // Zero or a negative timeout becomes 0 ms. The product fits 32 bits only because
    // SkinApp_EnforceSingleInstance caps the seconds first.
    int32_t timeoutMs = timeoutSeconds > 0 ? timeoutSeconds * 1000 : 0;
    if (!NamedMutex_Lock(app->InstanceLock, timeoutMs))
        return 0;
    app->InstanceLockHeld = 1;
    // The result is ignored on purpose of the return value: holding the lock is what counts, and
    // without a listener SkinApp_ServeActivation simply does nothing.
    SkinApp_OpenListener(app);
    return 1;
}

int SkinApp_EnforceSingleInstance(SkinApp *app, int killOthers, int32_t timeoutSeconds) {
    char lockName[NAMEDMUTEX_NAME_SIZE];
    SkinApp_FormatLockName(app->Name, lockName, sizeof(lockName));
    SkinApp_FormatListenerName(lockName, app->ListenerName, sizeof(app->ListenerName));
    // A lock object left from an earlier call is used again, name and all. It also stays in the
    // record when this function answers 0, until SkinApp_ReleaseInstanceLock deletes it.
    if (app->InstanceLock == NULL) {
        if (!NamedMutex_Create(&app->InstanceLock))
            return 0;
        NamedMutex_SetName(app->InstanceLock, lockName);
    }
    // 0x7fffffff / 1000 is 2147483, and 2147483 seconds give 2147483000 ms, just under the 32-bit
    // limit of 2147483647.
    if (timeoutSeconds > 0x7fffffff / 1000)
        timeoutSeconds = 0x7fffffff / 1000;
    if (SkinApp_TakeLock(app, timeoutSeconds))
        return 1;
    if (killOthers) {
        SkinApp_KillOtherInstances(NULL);
        // The second try waits the full timeout again, so this path can take twice timeoutSeconds
        // before the message appears.
        if (SkinApp_TakeLock(app, timeoutSeconds))
            return 1;
        SkinApp_ShowMessageBox("Host_SingleInstance", SKINAPP_MESSAGEBOX_PLAIN);
        return 0;
    }
    // A window brought forward is answer enough for the user, so the message box below shows only
    // when the holder could not be reached, did not answer in time or had no window to raise.
    if (SkinApp_ActivateOtherInstance(app->Name))
        return 0;
    SkinApp_ShowMessageBox("Host_SingleInstance", SKINAPP_MESSAGEBOX_PLAIN);
    return 0;
}

int SkinApp_ReleaseInstanceLock(SkinApp *app) {
    // The listener goes before the lock, so whoever takes the lock next does not find this
    // instance still answering under the same pipe name.
    if (app->Listener != NULL)
        Platform_PipeClose(&app->Listener);
    if (app->InstanceLock != NULL) {
        // An instance that lost the race has a lock object but never held it; it must delete the
        // object without releasing it.
        if (app->InstanceLockHeld)
            NamedMutex_Release(app->InstanceLock);
        app->InstanceLockHeld = 0;
        NamedMutex_Delete(&app->InstanceLock);
    }
    return 1;
}

// Restores, shows or raises every window of ours; 1 when one was.
static int SkinApp_ActivateWindows(SkinApp *app) {
    if (app->WindowInterface == NULL || app->WindowInterface->Activate == NULL)
        return 0;
    int activated = 0;
    // The loop does not stop at the first success: each window in the list is asked, and one that
    // answers is enough for a 1.
    for (SkinAppWindowNode *node = (SkinAppWindowNode *)app->Windows.First; node != NULL;
         node = node->Next) {
        if (app->WindowInterface->Activate(node->Window))
            activated = 1;
    }
    return activated;
}

int SkinApp_ServeActivation(SkinApp *app) {
    if (app->Listener == NULL)
        return 1;
    int32_t waiting = 0;
    if (!Platform_PipePeek(app->Listener, NULL, 0, &waiting)) {
        // The last client left: a fresh end for the next one.
        PlatformPipe *old = app->Listener;
        app->Listener = NULL;
        SkinApp_OpenListener(app);
        Platform_PipeClose(&old);
        return 1;
    }
    // "activate\n" is 9 bytes. The peek above takes nothing out of the pipe, so a request that has
    // only partly arrived stays there for the next poll.
    if (waiting < (int32_t)(sizeof(SKINAPP_ACTIVATE) - 1))
        return 1;
    char request[SKINAPP_PIPEBUFFER];
    int32_t count = 0;
    // One byte is held back for the terminator written below, so at most 255 are read; a failed
    // read is treated as an empty request.
    if (!Platform_PipeRead(app->Listener, request, sizeof(request) - 1, &count))
        count = 0;
    request[count] = 0;
    const char *found = NULL;
    if (String_Find(request, SKINAPP_ACTIVATE, &found)) {
        int activated = SkinApp_ActivateWindows(app);
        Debug_Printf("Activation requested by another instance (%s)\n",
                     activated ? "activated" : "no window");
        int32_t written = 0;
        // Two bytes, of which the asking side looks only at the first. Text without the request
        // gets no answer, but its connection is ended below all the same.
        Platform_PipeWrite(app->Listener, activated ? "1\n" : "0\n", 2, &written);
        Platform_PipeFlush(app->Listener);
    }
    // One request per connection; the next client gets a fresh end.
    PlatformPipe *old = app->Listener;
    app->Listener = NULL;
    SkinApp_OpenListener(app);
    Platform_PipeClose(&old);
    return 1;
}

int SkinApp_ActivateOtherInstance(const char *name) {
    if (name == NULL)
        return 0;
    char lockName[NAMEDMUTEX_NAME_SIZE];
    char pipeName[64];
    SkinApp_FormatLockName(name, lockName, sizeof(lockName));
    SkinApp_FormatListenerName(lockName, pipeName, sizeof(pipeName));
    PlatformPipe *pipe = NULL;
    // Connects to a pipe that exists already and does not create one; when that fails there is
    // nobody to ask and the answer is 0.
    if (!Platform_PipeOpen(&pipe, pipeName, SKINAPP_PIPEBUFFER, PLATFORMPIPE_OPENEXISTING))
        return 0;
    int activated = 0;
    int32_t written = 0;
    if (Platform_PipeWrite(pipe, SKINAPP_ACTIVATE, sizeof(SKINAPP_ACTIVATE) - 1, &written) &&
        Platform_PipeFlush(pipe)) {
        // The holder answers from its next step.
        for (int32_t waited = 0; waited < SKINAPP_ACTIVATEWAITMS; waited += 5) {
            char answer[8];
            int32_t count = 0;
            // Reading nothing means the holder has not polled yet, while a failed read ends the
            // wait. With 5 ms between tries, 2000 ms allow up to 400 reads, and the caller is
            // blocked meanwhile.
            if (!Platform_PipeRead(pipe, answer, sizeof(answer), &count))
                break;
            if (count > 0) {
                activated = answer[0] == '1';
                break;
            }
            Platform_Sleep(5);
        }
    }
    Platform_PipeClose(&pipe);
    return activated;
}

int SkinApp_KillOtherInstances(int32_t *killed) {
    if (killed != NULL)
        *killed = 0;
    char own[PLATFORM_PROCESS_PATHSIZE] = "";
    // Without its own path there is nothing to compare with, so no process is touched and the
    // answer is 0.
    if (!Platform_GetModuleFileName(NULL, own, sizeof(own)) || own[0] == 0)
        return 0;
    uint32_t self = Platform_GetCurrentProcessId();
    ProcessEntry entry;
    PlatformProcessSnapshot *snapshot = NULL;
    for (int more = Platform_ProcessEnumFirst(&entry, &snapshot); more;
         more = Platform_ProcessEnumNext(snapshot, &entry)) {
        // The same executable, not one whose path merely contains ours
        // (".../host" must spare ".../host2").
        if (entry.ProcessId == self || entry.ProcessId == 0)
            continue;
        char image[PLATFORM_PROCESS_PATHSIZE] = "";
        // The match is by executable path, not by application name or lock. A process whose path
        // cannot be read is passed over.
        if (!Platform_ProcessGetImagePath(entry.ProcessId, image) || !String_Equals(image, own))
            continue;
        if (Platform_ProcessTerminate(entry.ProcessId, 0)) {
            Debug_Printf("Ended other instance (%u)\n", entry.ProcessId);
            if (killed != NULL)
                (*killed)++;
        }
    }
    if (snapshot != NULL)
        Platform_ProcessEnumClose(&snapshot);
    // Answers 1 even when nothing matched or a process could not be ended; the count in killed
    // tells these apart, and SkinApp_EnforceSingleInstance finds out by trying the lock again.
    return 1;
}
