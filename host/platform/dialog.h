// dialog.h - what the host shows the user and asks of the machine: message
// boxes, the folder and file pickers, desktop notifications (balloons), the
// single-instance lock, process privileges, keeping the machine awake and
// restarting it.
//
// Dialogs go through one backend table, chosen per call:
// - scripted: a test has installed an answering script
//   (Platform_SetDialogScript);
// - zenity: a display is there (DISPLAY or WAYLAND_DISPLAY) and
//   /usr/bin/zenity exists, and CI is not set. Started with an argument
//   vector (never through a shell) and --no-markup, so no text is
//   interpreted;
// - kdialog: the same, without zenity and with /usr/bin/kdialog. The text
//   goes as escaped rich text, so no text is interpreted either;
// - headless: otherwise. A box's caption and text go to the developer log
//   and stderr and the default button is the answer; pickers answer
//   "cancelled". Nothing waits for input. When a display is there and
//   neither program is, one warning line says so (once per process).
// Every box and picker blocks its calling thread until answered.
//
// Threads: boxes and pickers from any thread; the exclusive lock, the idle
// timer and the hooks from the main thread.
#pragma once

#include <stdint.h>

// Box types (the low four bits pick the buttons) and flags.
#define PLATFORM_MB_OK 0x0u
#define PLATFORM_MB_OKCANCEL 0x1u
#define PLATFORM_MB_ABORTRETRYIGNORE 0x2u
#define PLATFORM_MB_YESNOCANCEL 0x3u
#define PLATFORM_MB_YESNO 0x4u
#define PLATFORM_MB_RETRYCANCEL 0x5u
#define PLATFORM_MB_TYPEMASK 0xFu
#define PLATFORM_MB_ICONERROR 0x10u
#define PLATFORM_MB_ICONQUESTION 0x20u
#define PLATFORM_MB_ICONWARNING 0x30u
#define PLATFORM_MB_ICONINFORMATION 0x40u
#define PLATFORM_MB_ICONMASK 0xF0u
#define PLATFORM_MB_DEFBUTTON2 0x100u
#define PLATFORM_MB_DEFBUTTON3 0x200u
#define PLATFORM_MB_DEFMASK 0xF00u
#define PLATFORM_MB_TASKMODAL 0x2000u

// Pressed buttons.
#define PLATFORM_ID_OK 1
#define PLATFORM_ID_CANCEL 2
#define PLATFORM_ID_ABORT 3
#define PLATFORM_ID_RETRY 4
#define PLATFORM_ID_IGNORE 5
#define PLATFORM_ID_YES 6
#define PLATFORM_ID_NO 7

// Balloon kinds.
#define PLATFORM_BALLOON_WARNING 1
#define PLATFORM_BALLOON_ERROR 2

// Privilege kinds: 1 debugging other processes (CAP_SYS_PTRACE, CAP_KILL),
// 2 restarting the machine (CAP_SYS_BOOT).
#define PLATFORM_PRIVILEGE_DEBUG 1
#define PLATFORM_PRIVILEGE_SHUTDOWN 2

// File picker flags.
#define PLATFORM_BROWSE_ALLFILES 0x1u     // adds "All Files (*.*)"
#define PLATFORM_BROWSE_MULTISELECT 0x2u  // still one file here
#define PLATFORM_BROWSE_NOOVERWRITE 0x4u

#define PLATFORM_BROWSE_PATHSIZE 1024
#define PLATFORM_DIALOG_MAXFILTERS 16

// A window handle of the host's windows; only passed along.
typedef void *PlatformWindow;

// The host's localizing box: text and caption are localization keys.
typedef int (*PlatformMessageBoxCallback)(PlatformWindow owner, const char *text,
                                          const char *caption, uint32_t type);

// What a backend is asked to show.
enum PlatformDialogKind {
    PLATFORM_DIALOG_MESSAGEBOX = 1,
    PLATFORM_DIALOG_FOLDER = 2,
    PLATFORM_DIALOG_FILE = 3,
};

typedef struct PlatformFileFilter {
    const char *Name;     // "Images"
    const char *Pattern;  // "*.png;*.jpg"
} PlatformFileFilter;

typedef struct PlatformDialogRequest {
    int32_t Kind;
    const char *Text;     // the box's text; a picker's title
    const char *Caption;  // the box's caption; "" for pickers
    uint32_t Type;        // box type and flags
    const char *Initial;  // the picker's starting folder or file; "" for boxes
    const PlatformFileFilter *Filters;
    int32_t FilterCount;
} PlatformDialogRequest;

// A backend: each call answers 1 when the user answered (a button in
// *button, a path in path for pickers), 0 when a picker was cancelled or the
// backend could not ask (then a box falls back to the headless answer).
typedef struct PlatformDialogBackend {
    const char *Name;  // "scripted", "zenity", "kdialog", "headless"
    int (*Ask)(const PlatformDialogRequest *request, int32_t *button, char *path, int32_t capacity);
} PlatformDialogBackend;

// A test's answering script, with the same contract as PlatformDialogBackend.Ask.
typedef int (*PlatformDialogScript)(const PlatformDialogRequest *request, int32_t *button,
                                    char *path, int32_t capacity);

// Restarts the machine: argv of the restarting program; answers its exit
// code (-1 when it could not run).
typedef int32_t (*PlatformRebootHook)(const char *const *argv);

// Message boxes ------------------------------------------------------------
// Installs the host's localizing box; always 1 (NULL removes it).
int Platform_SetMessageBoxCallback(PlatformMessageBoxCallback callback);
// The pressed button. With allowHook 1 and a callback installed the callback
// shows it; otherwise the backend shows the texts unchanged.
int32_t Platform_MessageBox(PlatformWindow owner, const char *text, const char *caption,
                            uint32_t type, int allowHook);
// The button a box answers without asking: its default button.
int32_t Platform_GetDefaultButton(uint32_t type);

// Backends -------------------------------------------------------------------
const PlatformDialogBackend *Platform_GetDialogBackend(void);
// Test aids: answering script (NULL: the machine's own backend again), and
// the programs used for boxes and notifications (NULL: /usr/bin/zenity,
// /usr/bin/kdialog and /usr/bin/notify-send). With a zenity or kdialog set
// here the backends are chosen as with a display and without CI; a call
// lets the missing-program warning be given again.
int Platform_SetDialogScript(PlatformDialogScript script);
int Platform_SetDialogPrograms(const char *zenity, const char *kdialog, const char *notifySend);

// Notification area ------------------------------------------------------------
// The notification-area icon (id 128) of a native window on the chosen
// desktop (nativewindow.h), with the window's title (128 units) as tip;
// icon is a NativeIcon or NULL. 0 and NotSupported (50) without a window or
// when the desktop has no tray.
int Platform_AddTrayIcon(PlatformWindow window, void *icon);
int Platform_RemoveTrayIcon(PlatformWindow window);
int Platform_SetTrayIcon(PlatformWindow window, void *icon, uint32_t message, uint32_t operation);
// A desktop notification (notify-send) with the kind's icon; title cut at
// 64 and text at 256 characters, HTML entities decoded. 1 when shown.
int Platform_ShowTrayBalloon(PlatformWindow window, uint32_t id, void *icon, int32_t kind,
                             const char *title, const char *text);

// Pickers ------------------------------------------------------------------------
// path: PLATFORM_BROWSE_PATHSIZE bytes. A missing initial folder is created
// for the picker and what was created is removed again unless the chosen
// folder lies in it (Platform_BrowseFolderCleanup). 1 when a folder was
// chosen; path then holds it with a trailing '/'.
int Platform_BrowseForFolder(PlatformWindow owner, const char *title, char *path, void *reserved,
                             const char *initialPath);
// Folder preparation and clean-up of the picker, each path with a trailing
// '/'. Prepare creates initialPath when missing and gives the first level it
// created (createdRoot, PLATFORM_BROWSE_PATHSIZE bytes, "" when none).
// Cleanup erases what was created and not chosen.
int Platform_BrowseFolderPrepare(const char *initialPath, char *createdRoot);
int Platform_BrowseFolderCleanup(const char *initialPath, const char *createdRoot,
                                 const char *chosenPath);
// The (name, pattern) pairs are pairCount pairs of const char *. 1 when a
// file was chosen: directory gets its folder (trailing '/'), fileName its
// name; 0 (buffers unchanged) when cancelled or a result does not fit.
int Platform_BrowseForFile(PlatformWindow owner, const char *title, char *directory,
                           int32_t directoryCapacity, char *fileName, int32_t nameCapacity,
                           uint32_t flags, int32_t pairCount, ...);

// Single instance -------------------------------------------------------------
// 0 when this process now holds the lock "<name>-EXCLUSIVE", 1 when another
// process holds it (after waiting timeoutMs).
int Platform_LockExclusive(const char *name, void *reserved, int32_t timeoutMs);
int Platform_UnlockExclusive(void);  // always 1

// Machine --------------------------------------------------------------------
// Makes the kind's capabilities effective (they must be permitted). 1 on
// success, 0 for other kinds or when they are not permitted.
int Platform_EnablePrivilege(int32_t kind);
// Keeps the machine from idling into sleep for the next minute
// (systemd-inhibit). Always 1.
int Platform_ResetSystemIdleTimer(void);
// Restarts the machine through the reboot hook (default: /usr/bin/systemctl
// reboot). 1 when the restart was started.
int Platform_Reboot(void);
int Platform_SetRebootHook(PlatformRebootHook hook);  // NULL: the default

// Ending a thread's dialogs -----------------------------------------------------
// A thread that shows dialogs for an owner that may go away installs a
// cancel token on itself. Cancelling the token (from any thread) ends the
// dialog program running on that thread now, and every later box or picker
// of that thread answers at once without asking: boxes with 0, pickers as
// cancelled. The token outlives its installation; uninstall (NULL) before
// deleting it.
typedef struct PlatformDialogCancel PlatformDialogCancel;
int PlatformDialogCancel_Create(PlatformDialogCancel **out);
int PlatformDialogCancel_Delete(PlatformDialogCancel **token);
int PlatformDialogCancel_Cancel(PlatformDialogCancel *token);
int Platform_SetThreadDialogCancel(PlatformDialogCancel *token);  // NULL removes it
int Platform_IsThreadDialogCancelled(void);

// The platform's start-up and shutdown: the core's fatal box then goes
// through Platform_MessageBox; the lock and the idle inhibitor end.
int PlatformDialog_Init(void);
int PlatformDialog_Deinit(void);

// OS half (host/linux) ---------------------------------------------------------
// Runs argv[0] (a full path) with stdin on /dev/null, stderr discarded, and
// waits. output (may be NULL) gets stdout, cut at capacity. exitCode is -1
// when the program did not start or ended by a signal. 1 when it ran.
int PlatformOS_RunProgram(const char *const *argv, char *output, int32_t capacity,
                          int32_t *exitCode);
int PlatformOS_IsProgramPresent(const char *path);  // an executable file
// Makes the permitted capabilities effective; 0 (last error 5) when one is
// not permitted.
int PlatformOS_EnableCapabilities(const int32_t *capabilities, int32_t count);
#define PLATFORMOS_CAP_KILL 5
#define PLATFORMOS_CAP_SYS_PTRACE 19
#define PLATFORMOS_CAP_SYS_BOOT 22
// Holds an idle and sleep inhibitor for the next minute: a running one is
// replaced once it is older than 30 s. End stops it.
int PlatformOS_HoldIdleInhibitor(void);
int PlatformOS_EndIdleInhibitor(void);
