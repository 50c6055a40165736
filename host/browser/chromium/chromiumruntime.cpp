// chromiumruntime.cpp - the browser process record and its start and end.
#include "browser/chromium/chromiumruntime.h"

#include <string.h>

#include "browser/chromium/chromiumprocess.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/fileops.h"

// The fixed part of the launch line; the profile, proxy switches, the
// sandbox switch and the start page come around it.
static const char *const FixedSwitches[] = {
    "--headless",
    "--remote-debugging-pipe",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-extensions",
    "--disable-default-apps",
    "--mute-audio",
};

// The whole state of the one browser process. Between runs it is all zero except Watched, which
// has to be -1 because 0 is a valid descriptor number; each memset of the record is therefore
// followed by setting Watched again.
static struct {
    ChromiumProcess *Process;
    DevToolsClient *Client;
    char Profile[CORE_PATHSIZE];
    int32_t PrivateProfile;  // the profile is ours to remove
    // Set by Runtime_OnEnd while Process and Client stay non-NULL, so a set pointer alone does not
    // mean the browser still answers.
    int32_t Ended;
    int32_t Watched;  // the read descriptor, while the loop watches it; else -1
} Runtime = {NULL, NULL, {0}, 0, 0, -1};

// Kept outside Runtime so that the memsets in start and shutdown do not lose the host loop's
// functions.
static ChromiumWatchFdFunction WatchFd = NULL;
static ChromiumUnwatchFdFunction UnwatchFd = NULL;

// The watch function is consulted only in ChromiumRuntime_Start, so a watcher set after that does
// not pick up a browser already running.
int ChromiumRuntime_SetFdWatcher(ChromiumWatchFdFunction watch, ChromiumUnwatchFdFunction unwatch) {
    WatchFd = watch;
    UnwatchFd = unwatch;
    return 1;
}

// An ended pipe polls readable for ever: the loop stops watching it.
static void Runtime_Unwatch(void) {
    if (Runtime.Watched >= 0 && UnwatchFd != NULL)
        UnwatchFd(Runtime.Watched);
    // Cleared even without an unwatch function, which makes a second call harmless: Runtime_OnEnd
    // and ChromiumRuntime_Shutdown may both get here for the same browser.
    Runtime.Watched = -1;
}

// Joins first and second into one argument at the end of Storage and points Argv at it. Since Argv
// points into the same struct, a filled ChromiumArguments must not be copied by value or freed
// while Argv is in use. Argv has one slot more than CHROMIUM_MAXARGUMENTS, so the closing NULL
// fits even after the last allowed argument.
static int Arguments_Add(ChromiumArguments *out, const char *first, const char *second) {
    int32_t length = String_Length(first) + (second != NULL ? String_Length(second) : 0);
    if (out->Count >= CHROMIUM_MAXARGUMENTS || out->Used + length + 1 > CHROMIUM_ARGUMENTSIZE)
        return 0;
    char *text = out->Storage + out->Used;
    String_Print(text, length + 1, "%s%s", first, second != NULL ? second : "");
    out->Used += length + 1;
    out->Argv[out->Count++] = text;
    out->Argv[out->Count] = NULL;
    return 1;
}

int ChromiumRuntime_BuildArguments(const char *path, const char *profile,
                                   const char *const *proxySwitches, int32_t proxySwitchCount,
                                   int32_t asRoot, ChromiumArguments *out) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(profile);
    CLASS_CHECK_OUT(out);
    memset(out, 0, sizeof(*out));
    // ok carries the first failure through to the end: once an argument does not fit, the later
    // ones are skipped and 0 is returned, with out left partly filled.
    int ok = Arguments_Add(out, path, NULL);
    for (int32_t i = 0; ok && i < (int32_t)(sizeof(FixedSwitches) / sizeof(FixedSwitches[0]));
         i++) {
        ok = Arguments_Add(out, FixedSwitches[i], NULL);
        // The profile switch goes in right after the second fixed switch, so reordering
        // FixedSwitches moves its place in the line.
        if (ok && i == 1)
            ok = Arguments_Add(out, "--user-data-dir=", profile);
    }
    for (int32_t i = 0; ok && i < proxySwitchCount; i++)
        ok = Arguments_Add(out, proxySwitches[i], NULL);
    if (ok && asRoot)
        ok = Arguments_Add(out, "--no-sandbox", NULL);
    // Our own targets carry the pages; the start page stays blank.
    if (ok)
        ok = Arguments_Add(out, "about:blank", NULL);
    return ok;
}

int ChromiumRuntime_BuildProxySwitches(const char *httpProxy, const char *httpsProxy,
                                       const char *bypass, char *server, int32_t serverSize,
                                       char *bypassSwitch, int32_t bypassSize) {
    CLASS_CHECK_POINTER(server);
    CLASS_CHECK_POINTER(bypassSwitch);
    if (serverSize < 1 || bypassSize < 1)
        return 0;
    server[0] = bypassSwitch[0] = 0;
    const char *http = httpProxy != NULL ? httpProxy : "";
    const char *https = httpsProxy != NULL ? httpsProxy : "";
    const char *list = bypass != NULL ? bypass : "";
    if (http[0] == 0 && https[0] == 0)
        return 0;
    int32_t length =
        String_Print(server, serverSize, "--proxy-server=%s%s%s%s%s", http[0] ? "http=" : "", http,
                     http[0] && https[0] ? ";" : "", https[0] ? "https=" : "", https);
    int32_t listLength = String_Length(list);
    int32_t bypassLength =
        String_Print(bypassSwitch, bypassSize, "--proxy-bypass-list=%s%slocalhost;127.0.0.1", list,
                     listLength > 0 && list[listLength - 1] != ';' ? ";" : "");
    // The printed length is held against both the buffer and the text really stored, so a cut
    // switch is never handed out. The test wants one byte beyond the terminator: a 33 character
    // server switch needs serverSize 35.
    if (length < 0 || length >= serverSize - 1 || bypassLength < 0 ||
        bypassLength >= bypassSize - 1 || String_Length(server) != length ||
        String_Length(bypassSwitch) != bypassLength) {
        server[0] = bypassSwitch[0] = 0;
        return 0;
    }
    return 1;
}

static void Runtime_OnVersion(void *context, const DevToolsReply *reply) {
    (void)context;
    const char *product = NULL;
    if (reply->Result != NULL && Dictionary_GetStringPtr(reply->Result, "product", &product) &&
        product != NULL)
        Debug_Printf("Chromium %s\n", product);
}

// Only marks the end and stops the watching; the client and process are kept until
// ChromiumRuntime_Shutdown releases them.
static void Runtime_OnEnd(void *context, const char *reason) {
    (void)context;
    Runtime.Ended = 1;
    Debug_Printf("Chromium ended: %s\n", reason);
    Runtime_Unwatch();
}

int ChromiumRuntime_Start(const ChromiumRuntimeOptions *options) {
    CLASS_CHECK_POINTER(options);
    // A browser that has ended still counts here until ChromiumRuntime_Shutdown clears Process;
    // ChromiumRuntime_IsRunning tells the two apart.
    if (Runtime.Process != NULL)
        return 1;
    const char *path = options->BrowserPath != NULL && options->BrowserPath[0] != 0
                           ? options->BrowserPath
                           : CHROMIUM_DEFAULTPATH;
    char reason[256];
    if (!ChromiumProcess_CheckBinary(path, reason, sizeof(reason))) {
        Debug_Printf("Chromium binary refused (%s): %s\n", path, reason);
        return 0;
    }
    if (options->DeveloperTools)
        Debug_Printf("CEF.EnableDeveloperTools is not supported\n");
    memset(&Runtime, 0, sizeof(Runtime));
    Runtime.Watched = -1;
    // A given cache path leaves PrivateProfile at 0, which is what keeps shutdown from erasing the
    // caller's folder.
    if (options->CachePath != NULL && options->CachePath[0] != 0) {
        String_Copy(Runtime.Profile, options->CachePath, sizeof(Runtime.Profile));
    } else if (ChromiumProcess_MakeProfileFolder(Runtime.Profile, sizeof(Runtime.Profile))) {
        Runtime.PrivateProfile = 1;
    } else {
        Debug_Printf("Chromium profile folder could not be made\n");
        return 0;
    }
    int asRoot = ChromiumProcess_IsRoot();
    if (asRoot)
        Debug_Printf("Chromium runs without its sandbox (as root)\n");
    // Over 8 KB because of Storage, hence the heap; it is freed only after the start attempt,
    // since Argv points into it.
    ChromiumArguments *arguments =
        (ChromiumArguments *)MEMORY_ALLOC(sizeof(ChromiumArguments), MEMORY_HEAP);
    int ok = arguments != NULL &&
             ChromiumRuntime_BuildArguments(path, Runtime.Profile, options->ProxySwitches,
                                            options->ProxySwitchCount, asRoot, arguments) &&
             ChromiumProcess_Start(path, arguments->Argv, &Runtime.Process);
    if (arguments != NULL)
        MEMORY_FREE(arguments, sizeof(ChromiumArguments), MEMORY_HEAP);
    if (!ok) {
        Debug_Printf("Chromium could not be started (%s)\n", path);
        // Shutdown doubles as the cleanup of a half-made start: it removes a private profile
        // folder and resets the record, so a later start begins afresh.
        ChromiumRuntime_Shutdown();
        return 0;
    }
    DevToolsTransport transport = {ChromiumProcess_Write, ChromiumProcess_Read, Runtime.Process};
    if (!DevToolsClient_Create(&transport, &Runtime.Client)) {
        ChromiumRuntime_Shutdown();
        return 0;
    }
    DevToolsClient_SetEndCallback(Runtime.Client, NULL, Runtime_OnEnd);
    int32_t fd = ChromiumProcess_GetReadFd(Runtime.Process);
    // If the loop does not take the descriptor, Watched stays -1 and there is nothing to unwatch
    // later.
    if (WatchFd != NULL && WatchFd(fd, NULL, ChromiumRuntime_OnReadable))
        Runtime.Watched = fd;
    DevToolsClient_Send(Runtime.Client, NULL, "Browser.getVersion", NULL, NULL, Runtime_OnVersion,
                        NULL);
    return 1;
}

int ChromiumRuntime_IsRunning(void) {
    return Runtime.Client != NULL && !Runtime.Ended;
}

DevToolsClient *ChromiumRuntime_GetClient(void) {
    return Runtime.Client;
}

int ChromiumRuntime_GetReadFd(void) {
    return Runtime.Process != NULL ? ChromiumProcess_GetReadFd(Runtime.Process) : -1;
}

int ChromiumRuntime_GetProcessId(void) {
    return Runtime.Process != NULL ? ChromiumProcess_GetId(Runtime.Process) : 0;
}

// Points into the static record, so the text becomes empty at shutdown; copy it to keep it longer.
const char *ChromiumRuntime_GetProfile(void) {
    return Runtime.Profile;
}

int ChromiumRuntime_OnReadable(void *context, int32_t fd) {
    (void)context;
    (void)fd;
    if (Runtime.Client == NULL)
        return 0;
    return DevToolsClient_OnReadable(Runtime.Client);
}

// The order matters: the loop lets go of the descriptor before it is closed, and the client is
// deleted before the process that its transport uses as context.
int ChromiumRuntime_Shutdown(void) {
    Runtime_Unwatch();
    if (Runtime.Client != NULL && !Runtime.Ended) {
        DevToolsClient_Send(Runtime.Client, NULL, "Browser.close", NULL, NULL, NULL, NULL);
        // Pushes the close command out now, because the wait below does not return to the loop.
        DevToolsClient_Flush(Runtime.Client);
    }
    if (Runtime.Process != NULL &&
        !ChromiumProcess_WaitOrKill(Runtime.Process, CHROMIUM_SHUTDOWNMS))
        Debug_Printf("Chromium did not close within %d ms and was killed\n", CHROMIUM_SHUTDOWNMS);
    DevToolsClient_Delete(&Runtime.Client);
    ChromiumProcess_Delete(&Runtime.Process);
    // Comes after the process is gone, as a running browser would still be writing into its
    // profile.
    if (Runtime.PrivateProfile && Runtime.Profile[0] != 0) {
        uint32_t error = 0;
        if (!File_EraseTree(Runtime.Profile, 3, &error))
            Debug_Printf("Chromium profile %s not removed (%u)\n", Runtime.Profile, error);
    }
    memset(&Runtime, 0, sizeof(Runtime));
    Runtime.Watched = -1;
    return 1;
}
