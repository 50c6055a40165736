// msinstaller.h - runs one Windows Installer package on a thread of its own
// (the install call blocks for the whole installation), turns the
// installer's user-interface messages into progress arithmetic and fires
// "MSInstaller"/"Event" and "MSInstaller"/"Complete" on the main thread.
//
// The installer itself is reached through an InstallerService table of its
// four calls. This platform has no Windows Installer: the default service
// answers every install with 1601 (service not available) and never calls
// the message handler. Tests hand in a scripted service.
//
// Owner: whoever created the runner; MSInstaller_Delete stops the thread
// first. Threads: every MSInstaller_* function on the main thread; the
// service's calls and the message handler on the runner's thread. The
// runner's notifications are posted to the main event queue without
// waiting for their delivery, so a stop (which waits for the thread) on the
// main thread only waits for the next installer message.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "platform/thread.h"

#define MSINSTALLER_MAGIC 0x3d5a91c4u
#define MSINSTALLER_LOGPATHSIZE 320
#define MSINSTALLER_PACKAGESIZE 1024
#define MSINSTALLER_PROPERTIESSIZE 4098
#define MSINSTALLER_MESSAGESIZE 2048

// Installer message kinds: the top byte of the message type.
#define INSTALLMESSAGE_FATALEXIT 0x00000000u
#define INSTALLMESSAGE_ERROR 0x01000000u
#define INSTALLMESSAGE_WARNING 0x02000000u
#define INSTALLMESSAGE_USER 0x03000000u
#define INSTALLMESSAGE_INFO 0x04000000u
#define INSTALLMESSAGE_FILESINUSE 0x05000000u
#define INSTALLMESSAGE_RESOLVESOURCE 0x06000000u
#define INSTALLMESSAGE_OUTOFDISKSPACE 0x07000000u
#define INSTALLMESSAGE_ACTIONSTART 0x08000000u
#define INSTALLMESSAGE_ACTIONDATA 0x09000000u
#define INSTALLMESSAGE_PROGRESS 0x0A000000u
#define INSTALLMESSAGE_COMMONDATA 0x0B000000u
#define INSTALLMESSAGE_INITIALIZE 0x0C000000u
#define INSTALLMESSAGE_TERMINATE 0x0D000000u
#define INSTALLMESSAGE_SHOWDIALOG 0x0E000000u
#define INSTALLMESSAGE_KINDMASK 0xFF000000u

#define INSTALLUILEVEL_DEFAULT 1
#define INSTALLUILEVEL_NONE 2
#define INSTALLLOGMODE_VERBOSE 0x1000u
#define INSTALLLOGATTRIBUTES_APPEND 1u
// Every message kind but files-in-use.
#define MSINSTALLER_MESSAGEFILTER 0x7FDFu

#define MSINSTALLER_ANSWER_NONE 0  // the installer handles the message itself
#define MSINSTALLER_ANSWER_OK 1
#define MSINSTALLER_ANSWER_CANCEL 2

// Installer results the runner and its users name.
#define MSINSTALLER_RESULT_SUCCESS 0
#define MSINSTALLER_RESULT_USEREXIT 1602
#define MSINSTALLER_RESULT_FAILURE 1603
#define MSINSTALLER_RESULT_SERVICEFAILURE 1601

// The external UI handler: the message type (kind in the top byte) and its
// text in UTF-8 (NULL when the message has none); answers as above.
typedef int32_t (*InstallerUIHandler)(void *context, uint32_t messageType, const char *message);

// The installer's four calls. The context is the one given with the table.
typedef struct InstallerService {
    const char *Name;
    uint32_t Available;  // 0: nothing on this system installs such packages
    int32_t (*SetInternalUI)(void *context, int32_t level);
    int32_t (*EnableLog)(void *context, uint32_t mode, const char *path, uint32_t attributes);
    int32_t (*SetExternalUI)(void *context, InstallerUIHandler handler, uint32_t filter,
                             void *handlerContext);
    // Blocks for the whole installation; returns the installer's result.
    int32_t (*InstallProduct)(void *context, const char *package, const char *properties);
} InstallerService;

// This platform's service: no installer, every install answers 1601.
extern const InstallerService PlatformInstallerService;

typedef struct MSInstaller {
    ClassHeader Class;
    TraceContext Trace;    // "MSInstaller"
    ThreadRecord *Thread;  // none while idle
    uint32_t Quiet;        // 1: no installer user interface
    uint32_t LogEnabled;
    char LogPath[MSINSTALLER_LOGPATHSIZE];
    char PackagePath[MSINSTALLER_PACKAGESIZE];
    char Properties[MSINSTALLER_PROPERTIESSIZE];
    // Progress state, touched only on the runner's thread.
    int32_t ProgressTicks;
    int32_t Total;
    uint32_t ScriptInProgress;
    uint32_t Forward;  // 1: ticks count up
    uint32_t ActionDataEnabled;
    int32_t ActionDataStep;
    const InstallerService *Service;
    void *ServiceContext;
} MSInstaller;

// New runners take this service (tests); NULL restores the platform's.
// Main thread, while no runner starts.
int MSInstaller_SetDefaultService(const InstallerService *service, void *context);

int MSInstaller_Create(MSInstaller **out);
int MSInstaller_Delete(MSInstaller **runner);  // stops the thread first; clears *runner
int MSInstaller_SetService(MSInstaller *runner, const InstallerService *service, void *context);
int MSInstaller_IsServiceAvailable(MSInstaller *runner);  // 1 when an installer exists
// Texts that do not fit are refused (0): a cut path names another file.
int MSInstaller_SetPackagePath(MSInstaller *runner, const char *path);
int MSInstaller_SetProperties(MSInstaller *runner, const char *text);
int MSInstaller_EnableLog(MSInstaller *runner);
int MSInstaller_SetLogPath(MSInstaller *runner, const char *path);
int MSInstaller_SetQuiet(MSInstaller *runner, int32_t flag);
// 0 when a thread record exists (running or finished) or none can be made.
int MSInstaller_Start(MSInstaller *runner);
// Asks the thread to stop (the next installer message is cancelled) and
// waits for its end. 1 also when there was no thread.
int MSInstaller_Stop(MSInstaller *runner);

// The name of a message kind as the log writes it; "Unknown" otherwise.
const char *MSInstaller_MessageTypeName(uint32_t messageType);
// The numbered fields "1:".."4:" of a progress message; *count is how many
// were read. 0 when the text does not parse (field 1 is a single digit,
// every field a decimal number).
int MSInstaller_ParseProgress(const char *text, int32_t fields[4], int32_t *count);
// The handler the runner installs (exposed for tests of the arithmetic).
int32_t MSInstaller_ExternalUIHandler(void *context, uint32_t messageType, const char *message);
