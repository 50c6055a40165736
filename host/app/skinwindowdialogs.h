// skinwindowdialogs.h - a skin window's dialog service: the folder and file
// pickers and the message boxes its page asks for. System dialogs block
// the thread that shows them, so requests are queued and shown one after
// another on a worker thread of the service's own, created with the first
// request, while the main tick goes on. Answers come back as "SkinWindow"
// events of the window ("BrowseForFolderResponse", "BrowseForFileResponse",
// "MessageBoxResponse"), posted to the main thread's event queue in the
// order the requests were made; the worker never waits for their delivery.
//
// Owner: the skin window creates and deletes its service. Delete (and
// Stop) end a dialog that is open, drop the answers not yet delivered and
// the requests not yet shown, and join the worker; nothing waits for the
// user.
// Threads: everything on the main thread; the dialogs run on the worker.
#pragma once

#include <stdint.h>

struct SkinWindow;

typedef struct SkinWindowDialogs SkinWindowDialogs;

#define SKINWINDOWDIALOGS_MAGIC 0x9bd062b2u
#define SKINWINDOWDIALOGS_QUEUE_MAGIC 0x8fcb4386u

// Request kinds.
#define SKINWINDOWDIALOGS_FOLDER 1
#define SKINWINDOWDIALOGS_FILE 2
#define SKINWINDOWDIALOGS_MESSAGEBOX 3

// Message-box buttons: bits of "type" and the values of "result".
#define SKINWINDOWDIALOGS_OK 1
#define SKINWINDOWDIALOGS_CANCEL 2
#define SKINWINDOWDIALOGS_YES 4
#define SKINWINDOWDIALOGS_NO 8

int SkinWindowDialogs_Create(SkinWindowDialogs **out);
int SkinWindowDialogs_Delete(SkinWindowDialogs **service);
// Requests run on the worker from now on (without: at once on the caller).
int SkinWindowDialogs_SetThreaded(SkinWindowDialogs *service);
// The window whose events the answers are, and whose native window owns the
// dialogs. Without one the events' sender is the service's instance id.
int SkinWindowDialogs_SetWindow(SkinWindowDialogs *service, struct SkinWindow *window);
// Ends the open dialog, drops what is queued and not delivered, joins the
// worker; later requests are refused (0). The window's close calls it.
int SkinWindowDialogs_Stop(SkinWindowDialogs *service);

// Each copies its texts (cut to their fields) into a new request and queues
// it; 1, or 0 once stopped.
int SkinWindowDialogs_BrowseForFolder(SkinWindowDialogs *service, const char *text,
                                      const char *startPath);
// The picker starts in startPath with startFile filled in.
int SkinWindowDialogs_BrowseForFile(SkinWindowDialogs *service, const char *text,
                                    const char *fileTypeDesc, const char *fileTypeExt,
                                    const char *startPath, const char *startFile);
int SkinWindowDialogs_MessageBox(SkinWindowDialogs *service, const char *text, const char *caption,
                                 int32_t type);

// The platform box type for a button set: OK and Cancel -> OK/Cancel;
// without OK: Yes, No and Cancel -> Yes/No/Cancel, Yes and No -> Yes/No;
// anything else a single OK. And a pressed platform button back to the
// button bits (0 for any other).
uint32_t SkinWindowDialogs_GetBoxType(int32_t type);
int32_t SkinWindowDialogs_MapButton(int32_t platformButton);
