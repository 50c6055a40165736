// dialog.cpp - message boxes, pickers, notifications, the single-instance
// lock, privileges, the idle timer and restarts: the backend table and
// everything that does not depend on the OS. Programs, capabilities and the
// inhibitor are in linux/dialog-linux.cpp.
#include "platform/dialog.h"

#include <stdarg.h>

#include "core/core.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/utf16.h"
#include "platform/filequery.h"
#include "platform/filesystem.h"
#include "platform/nativewindow.h"
#include "platform/path.h"
#include "platform/platform.h"

// Asks the user through one of four interchangeable backends: a test script, zenity, kdialog, or a
// headless one that answers by itself. A caller fills a PlatformDialogRequest,
// Platform_GetDialogBackend picks the backend anew for each question, and its Ask function turns
// the request into program arguments and the exit code back into a button or path. A message box
// that could not be asked gets its default button, while a picker that could not be asked counts
// as cancelled. The rest keeps process-wide state: the hooks, the program paths and a counted
// single-instance lock, which PlatformDialog_Deinit gives up.
#define DIALOG_ZENITY "/usr/bin/zenity"
#define DIALOG_KDIALOG "/usr/bin/kdialog"
#define DIALOG_NOTIFYSEND "/usr/bin/notify-send"
// The longest fixed list is kdialog's three-button box with 11 entries, program name included. A
// zenity picker adds one entry per filter, and that can be PLATFORM_DIALOG_MAXFILTERS plus the
// "All Files" one.
#define DIALOG_MAXARGS (12 + PLATFORM_DIALOG_MAXFILTERS)
// The limit covers the whole argument with its option prefix and the terminating NUL, so 1279
// bytes of text at most.
#define DIALOG_ARGSIZE 1280

static PlatformMessageBoxCallback DialogCallback = NULL;
static PlatformDialogScript DialogScript = NULL;
// This and the other two program paths override the built-in ones; empty means the default path is
// used.
static char DialogZenity[PATH_CAPACITY] = "";
static char DialogKdialog[PATH_CAPACITY] = "";
static uint32_t DialogNoProgramWarned = 0;  // the warning is given once
static char DialogNotifySend[PATH_CAPACITY] = "";
static PlatformRebootHook DialogRebootHook = NULL;
// Created by the first Platform_LockExclusive and kept, with the name given then, until
// Platform_UnlockExclusive.
static NamedMutex *DialogExclusiveLock = NULL;
static int32_t DialogExclusiveCount = 0;  // ownerships taken

// --- Buttons -------------------------------------------------------------------

// The buttons of a box type. The "cancel" button is the one closing the
// window means; zenity shows Ok, Cancel and one extra button.
typedef struct DialogButtons {
    int32_t Count;
    // Platform_GetDefaultButton indexes this array, so it must list Count buttons from the front;
    // the unused places are 0.
    int32_t Order[3];  // as Windows places them; the default counts in this order
    int32_t Ok;        // zenity's buttons
    int32_t Cancel;
    int32_t Extra;  // 0 when there is none
} DialogButtons;

// The row number is the box type taken from the request's low bits, so the order of the rows must
// not change. In the third row zenity's Cancel place holds Ignore, so closing an
// abort/retry/ignore window answers Ignore. The one-button row names OK twice, which makes closing
// that window an OK as well.
static const DialogButtons DialogButtonTable[] = {
    {1, {PLATFORM_ID_OK, 0, 0}, PLATFORM_ID_OK, PLATFORM_ID_OK, 0},
    {2, {PLATFORM_ID_OK, PLATFORM_ID_CANCEL, 0}, PLATFORM_ID_OK, PLATFORM_ID_CANCEL, 0},
    {3,
     {PLATFORM_ID_ABORT, PLATFORM_ID_RETRY, PLATFORM_ID_IGNORE},
     PLATFORM_ID_ABORT,
     PLATFORM_ID_IGNORE,
     PLATFORM_ID_RETRY},
    {3,
     {PLATFORM_ID_YES, PLATFORM_ID_NO, PLATFORM_ID_CANCEL},
     PLATFORM_ID_YES,
     PLATFORM_ID_CANCEL,
     PLATFORM_ID_NO},
    {2, {PLATFORM_ID_YES, PLATFORM_ID_NO, 0}, PLATFORM_ID_YES, PLATFORM_ID_NO, 0},
    {2, {PLATFORM_ID_RETRY, PLATFORM_ID_CANCEL, 0}, PLATFORM_ID_RETRY, PLATFORM_ID_CANCEL, 0},
};

// Indexed by the PLATFORM_ID_* values, so the order must follow them. The texts are also compared
// with what zenity prints for its extra button, so label and answer have to come from this one
// table.
static const char *const DialogButtonLabels[] = {"",      "OK",     "Cancel", "Abort",
                                                 "Retry", "Ignore", "Yes",    "No"};

static const DialogButtons *Dialog_GetButtons(uint32_t type) {
    uint32_t index = type & PLATFORM_MB_TYPEMASK;
    // An unknown box type is shown as a plain OK box rather than reading past the table.
    if (index >= sizeof(DialogButtonTable) / sizeof(DialogButtonTable[0]))
        index = 0;
    return &DialogButtonTable[index];
}

int32_t Platform_GetDefaultButton(uint32_t type) {
    const DialogButtons *buttons = Dialog_GetButtons(type);
    // The default's number starts at bit 8: 0x100 gives index 1, which in a yes/no box is No.
    int32_t index = (int32_t)((type & PLATFORM_MB_DEFMASK) >> 8);
    if (index >= buttons->Count)
        index = 0;  // a default beyond the buttons is the first one
    return buttons->Order[index];
}

// --- Argument vectors ------------------------------------------------------------

typedef struct DialogArgs {
    // The entries point into Storage of the same struct, so a DialogArgs must not be copied and
    // has to live until the program has run. The extra place is for the closing NULL.
    const char *Values[DIALOG_MAXARGS + 1];
    char Storage[DIALOG_MAXARGS][DIALOG_ARGSIZE];
    // Must be set to 0 before the first DialogArgs_Add; nothing else in the struct needs a start
    // value.
    int32_t Count;
} DialogArgs;

// Adds one formatted argument; 0 when it would be cut or there is no room.
static int DialogArgs_Add(DialogArgs *args, const char *format, ...) {
    if (args->Count >= DIALOG_MAXARGS)
        return 0;
    va_list arguments;
    va_start(arguments, format);
    char *slot = args->Storage[args->Count];
    // The text is measured before anything is stored, so a refused argument leaves Count and the
    // vector as they were. Measuring uses up the argument list, which is why it is started a
    // second time for the printing.
    int32_t needed = String_GetFormattedLengthV(format, arguments);
    va_end(arguments);
    if (needed < 0 || needed >= DIALOG_ARGSIZE)
        return 0;
    va_start(arguments, format);
    String_PrintV(slot, DIALOG_ARGSIZE, format, arguments);
    va_end(arguments);
    args->Values[args->Count++] = slot;
    // The terminator moves along with each argument, so the vector can be run after any number of
    // additions.
    args->Values[args->Count] = NULL;
    return 1;
}

// --- Backends ----------------------------------------------------------------------

static int Dialog_AskScripted(const PlatformDialogRequest *request, int32_t *button, char *path,
                              int32_t capacity) {
    // Loaded again here because the script may have been removed after the backend was chosen; the
    // question then counts as not asked.
    PlatformDialogScript script = __atomic_load_n(&DialogScript, __ATOMIC_ACQUIRE);
    if (script == NULL)
        return 0;
    return script(request, button, path, capacity);
}

// Answers without a user: a message box gets its default button and its text goes to the debug log
// and to standard error, a picker is refused. The path is never touched, so NULL is fine for it.
static int Dialog_AskHeadless(const PlatformDialogRequest *request, int32_t *button, char *path,
                              int32_t capacity) {
    (void)path;
    (void)capacity;
    if (request->Kind != PLATFORM_DIALOG_MESSAGEBOX) {
        Debug_Printf("No dialogs here: picker \"%s\" cancelled\n", request->Text);
        return 0;
    }
    *button = Platform_GetDefaultButton(request->Type);
    Debug_Printf("%s: %s\n", request->Caption, request->Text);
    System_WriteStandardError(request->Caption);
    System_WriteStandardError("\n");
    System_WriteStandardError(request->Text);
    // A newline is added only when the text does not end in one. The test for length 0 comes first
    // because there is no last character to look at then.
    int32_t length = String_Length(request->Text);
    if (length == 0 || request->Text[length - 1] != '\n')
        System_WriteStandardError("\n");
    return 1;
}

static const char *Dialog_GetZenity(void) {
    return DialogZenity[0] ? DialogZenity : DIALOG_ZENITY;
}

// Adds the options after the program name. Failures are gathered in ok instead of returning at
// once, so one argument that does not fit makes the whole box fail and no shortened text is shown.
static int Dialog_BuildBoxArgs(const PlatformDialogRequest *request, DialogArgs *args) {
    const DialogButtons *buttons = Dialog_GetButtons(request->Type);
    uint32_t icon = request->Type & PLATFORM_MB_ICONMASK;
    const char *iconName = icon == PLATFORM_MB_ICONERROR      ? "dialog-error"
                           : icon == PLATFORM_MB_ICONWARNING  ? "dialog-warning"
                           : icon == PLATFORM_MB_ICONQUESTION ? "dialog-question"
                                                              : "dialog-information";
    int ok = 1;
    // zenity's one-button boxes bring their own icon through the option itself. A question icon on
    // a one-button box ends up as --info.
    if (buttons->Count == 1) {
        ok &= DialogArgs_Add(args, "%s",
                             icon == PLATFORM_MB_ICONERROR     ? "--error"
                             : icon == PLATFORM_MB_ICONWARNING ? "--warning"
                                                               : "--info");
    } else {
        // Only the question form has several buttons, so it serves every larger box and takes the
        // icon by name.
        ok &= DialogArgs_Add(args, "--question");
        ok &= DialogArgs_Add(args, "--icon-name=%s", iconName);
    }
    ok &= DialogArgs_Add(args, "--title=%s", request->Caption);
    ok &= DialogArgs_Add(args, "--text=%s", request->Text);
    // Without this zenity would read '&' and '<' in the text as markup.
    ok &= DialogArgs_Add(args, "--no-markup");
    if (buttons->Count > 1) {
        ok &= DialogArgs_Add(args, "--ok-label=%s", DialogButtonLabels[buttons->Ok]);
        ok &= DialogArgs_Add(args, "--cancel-label=%s", DialogButtonLabels[buttons->Cancel]);
        if (buttons->Extra != 0)
            ok &= DialogArgs_Add(args, "--extra-button=%s", DialogButtonLabels[buttons->Extra]);
        // In a yes/no box whose second button is the default, No sits in zenity's Cancel place, so
        // the option is passed and Enter answers No.
        if (Platform_GetDefaultButton(request->Type) == buttons->Cancel)
            ok &= DialogArgs_Add(args, "--default-cancel");
    }
    return ok;
}

static int Dialog_BuildPickerArgs(const PlatformDialogRequest *request, DialogArgs *args) {
    int ok = DialogArgs_Add(args, "--file-selection");
    if (request->Kind == PLATFORM_DIALOG_FOLDER)
        ok &= DialogArgs_Add(args, "--directory");
    // Pickers carry their title in Text; their Caption is empty.
    ok &= DialogArgs_Add(args, "--title=%s", request->Text);
    if (request->Initial[0])
        ok &= DialogArgs_Add(args, "--filename=%s", request->Initial);
    for (int32_t i = 0; i < request->FilterCount; i++) {
        // Patterns are separated by ';' in the callers' lists, by blanks here.
        char patterns[DIALOG_ARGSIZE];
        // A copy that fills the buffer counts as cut, since the length alone cannot tell an exact
        // fit from a shortened list.
        if (String_Copy(patterns, request->Filters[i].Pattern, sizeof(patterns)) >=
            (int32_t)sizeof(patterns) - 1)
            return 0;
        // A filter named "Images" with "*.jpg;*.png" becomes "--file-filter=Images | *.jpg *.png".
        String_ReplaceChar(';', ' ', patterns);
        ok &= DialogArgs_Add(args, "--file-filter=%s | %s", request->Filters[i].Name, patterns);
    }
    return ok;
}

// Both programs answer a picker with exit 0 and the chosen path on stdout;
// a path that does not fit is no answer.
static int Dialog_TakePickedPath(int32_t exitCode, const char *output, char *path,
                                 int32_t capacity) {
    // Exit 0 without any output is treated as a cancelled picker.
    if (exitCode != 0 || output[0] == 0)
        return 0;
    // The copied length is compared with the full one, so a shortened path, which would name
    // something else, is refused.
    return String_Copy(path, output, capacity) == String_Length(output);
}

// zenity's answers: exit 0 is the Ok button (or a chosen path), 1 the
// Cancel button, a closed window, or the extra button, which it names on
// stdout. Anything else (5 time-out, 255 failure) means it could not ask.
static int Dialog_AskZenity(const PlatformDialogRequest *request, int32_t *button, char *path,
                            int32_t capacity) {
    // Each argument has a 1280-byte slot, so this takes more than 15 KB of the stack.
    DialogArgs args;
    args.Count = 0;
    DialogArgs_Add(&args, "%s", Dialog_GetZenity());
    int built = request->Kind == PLATFORM_DIALOG_MESSAGEBOX
                    ? Dialog_BuildBoxArgs(request, &args)
                    : Dialog_BuildPickerArgs(request, &args);
    if (!built) {
        Debug_Printf("Dialog texts too long for zenity\n");
        return 0;
    }
    // The two extra bytes leave room for the newline the program prints after the path.
    char output[PLATFORM_BROWSE_PATHSIZE + 2];
    int32_t exitCode = -1;
    // Returning 0 means "not asked", which is different from a Cancel answer: Platform_MessageBox
    // then falls back to the default button.
    if (!PlatformOS_RunProgram(args.Values, output, sizeof(output), &exitCode) ||
        (exitCode != 0 && exitCode != 1)) {
        Debug_Printf("zenity failed (%d)\n", (int)exitCode);
        return 0;
    }
    // The trailing newline has to go before the output is used, or neither the path nor the extra
    // button's label would match.
    String_TrimRightChars(output, "\n");
    if (request->Kind != PLATFORM_DIALOG_MESSAGEBOX)
        return Dialog_TakePickedPath(exitCode, output, path, capacity);
    const DialogButtons *buttons = Dialog_GetButtons(request->Type);
    // For abort/retry/ignore, exit 0 is Abort, exit 1 with "Retry" on stdout is Retry, and exit 1
    // with no output is Ignore.
    if (exitCode == 0)
        *button = buttons->Ok;
    else if (buttons->Extra != 0 && String_Equals(output, DialogButtonLabels[buttons->Extra]))
        *button = buttons->Extra;
    else
        *button = buttons->Cancel;
    return 1;
}

static const char *Dialog_GetKdialog(void) {
    return DialogKdialog[0] ? DialogKdialog : DIALOG_KDIALOG;
}

// kdialog has no switch against markup and shows a text that looks like
// HTML as HTML: the text goes as escaped rich text, so that it is shown as
// written.
static int Dialog_KdialogText(const char *text, char *out, int32_t capacity) {
    String_Copy(out, "<qt>", capacity);
    // Works byte by byte, which suits UTF-8 because the replaced characters are all ASCII. "a<b"
    // becomes "<qt>a&lt;b</qt>"; a line break becomes "<br>" because rich text ignores plain ones.
    for (const char *p = text; *p && String_Length(out) < capacity - 1; p++) {
        char single[2] = {*p, 0};
        const char *piece = *p == '&'    ? "&amp;"
                            : *p == '<'  ? "&lt;"
                            : *p == '>'  ? "&gt;"
                            : *p == '\n' ? "<br>"
                                         : single;
        String_Append(out, piece, capacity);
    }
    String_Append(out, "</qt>", capacity);
    // A result that fills the buffer may have lost its end, perhaps even the closing tag, so it is
    // reported as not fitting.
    return String_Length(out) < capacity - 1;
}

// One button: a message box of the icon's kind; two: yes and no; three: yes,
// no and cancel, with the buttons' labels; a warning or error icon asks with
// the warning's look.
static int Dialog_BuildKdialogBoxArgs(const PlatformDialogRequest *request, DialogArgs *args) {
    const DialogButtons *buttons = Dialog_GetButtons(request->Type);
    uint32_t icon = request->Type & PLATFORM_MB_ICONMASK;
    int warning = icon == PLATFORM_MB_ICONERROR || icon == PLATFORM_MB_ICONWARNING;
    // It is the escaped text that has to fit one argument, so a text with many '&' or '<' reaches
    // the limit sooner than its own length suggests.
    char text[DIALOG_ARGSIZE];
    if (!Dialog_KdialogText(request->Text, text, sizeof(text)))
        return 0;
    // kdialog takes an option and its value as two arguments, unlike zenity's "--title=..." form.
    int ok = DialogArgs_Add(args, "--title");
    ok &= DialogArgs_Add(args, "%s", request->Caption);
    if (buttons->Count == 1)
        ok &= DialogArgs_Add(args, "%s",
                             icon == PLATFORM_MB_ICONERROR     ? "--error"
                             : icon == PLATFORM_MB_ICONWARNING ? "--sorry"
                                                               : "--msgbox");
    else if (buttons->Count == 2)
        ok &= DialogArgs_Add(args, "%s", warning ? "--warningyesno" : "--yesno");
    else
        ok &= DialogArgs_Add(args, "%s", warning ? "--warningyesnocancel" : "--yesnocancel");
    ok &= DialogArgs_Add(args, "%s", text);
    if (buttons->Count > 1) {
        ok &= DialogArgs_Add(args, "--yes-label");
        ok &= DialogArgs_Add(args, "%s", DialogButtonLabels[buttons->Ok]);
        ok &= DialogArgs_Add(args, "--no-label");
        // kdialog's "no" is the second button. With two buttons that is the Cancel entry
        // (retry/cancel shows Cancel), with three it is the Extra entry (yes/no/cancel shows No),
        // and the third then takes --cancel-label. Dialog_AskKdialog maps exit code 1 back by the
        // same rule, so the two must change together.
        ok &= DialogArgs_Add(
            args, "%s", DialogButtonLabels[buttons->Count == 2 ? buttons->Cancel : buttons->Extra]);
    }
    if (buttons->Count > 2) {
        ok &= DialogArgs_Add(args, "--cancel-label");
        ok &= DialogArgs_Add(args, "%s", DialogButtonLabels[buttons->Cancel]);
    }
    return ok;
}

// Filters in KDE's form: "patterns|name" lines.
static int Dialog_BuildKdialogPickerArgs(const PlatformDialogRequest *request, DialogArgs *args) {
    int ok = DialogArgs_Add(args, "--title");
    ok &= DialogArgs_Add(args, "%s", request->Text);
    // The folder picker takes no filters, so it is complete after the start folder.
    if (request->Kind == PLATFORM_DIALOG_FOLDER) {
        ok &= DialogArgs_Add(args, "--getexistingdirectory");
        ok &= DialogArgs_Add(args, "%s", request->Initial);
        return ok;
    }
    ok &= DialogArgs_Add(
        args, "%s",
        request->Type & PLATFORM_BROWSE_NOOVERWRITE ? "--getsavefilename" : "--getopenfilename");
    // Passed even when empty, because the arguments go by position: without it the filter list
    // would be taken for the start path.
    ok &= DialogArgs_Add(args, "%s", request->Initial);
    char filters[DIALOG_ARGSIZE] = "";
    for (int32_t i = 0; i < request->FilterCount; i++) {
        char patterns[DIALOG_ARGSIZE];
        if (String_Copy(patterns, request->Filters[i].Pattern, sizeof(patterns)) >=
            (int32_t)sizeof(patterns) - 1)
            return 0;
        String_ReplaceChar(';', ' ', patterns);
        // Two filters give "*.jpg *.png|Images", a newline and "*.txt|Text", all in one argument.
        // The newline goes before each filter but the first, so the list does not end in an empty
        // line.
        String_AppendPrint(filters, sizeof(filters), "%s%s|%s", i > 0 ? "\n" : "", patterns,
                           request->Filters[i].Name);
        if (String_Length(filters) >= (int32_t)sizeof(filters) - 1)
            return 0;
    }
    if (filters[0])
        ok &= DialogArgs_Add(args, "%s", filters);
    return ok;
}

// kdialog's answers: 0 the yes (Ok) button or a chosen path, 1 the no
// button (or a cancelled picker), 2 cancel of a three-button box. Anything
// else means it could not ask.
static int Dialog_AskKdialog(const PlatformDialogRequest *request, int32_t *button, char *path,
                             int32_t capacity) {
    DialogArgs args;
    args.Count = 0;
    DialogArgs_Add(&args, "%s", Dialog_GetKdialog());
    int built = request->Kind == PLATFORM_DIALOG_MESSAGEBOX
                    ? Dialog_BuildKdialogBoxArgs(request, &args)
                    : Dialog_BuildKdialogPickerArgs(request, &args);
    if (!built) {
        Debug_Printf("Dialog texts too long for kdialog\n");
        return 0;
    }
    const DialogButtons *buttons = Dialog_GetButtons(request->Type);
    // Exit code 2 is an answer only from a three-button box; from a picker or a smaller box it
    // counts as a failure.
    int32_t highest = request->Kind == PLATFORM_DIALOG_MESSAGEBOX && buttons->Count > 2 ? 2 : 1;
    char output[PLATFORM_BROWSE_PATHSIZE + 2];
    int32_t exitCode = -1;
    // exitCode starts at -1, so a program that never ran is caught by the range test too.
    if (!PlatformOS_RunProgram(args.Values, output, sizeof(output), &exitCode) || exitCode < 0 ||
        exitCode > highest) {
        Debug_Printf("kdialog failed (%d)\n", (int)exitCode);
        return 0;
    }
    String_TrimRightChars(output, "\n");
    if (request->Kind != PLATFORM_DIALOG_MESSAGEBOX)
        return Dialog_TakePickedPath(exitCode, output, path, capacity);
    // A one-button box answers OK for exit 1 as well, since closing it leaves no other choice.
    if (buttons->Count == 1 || exitCode == 0)
        *button = buttons->Ok;
    else if (exitCode == 1)
        *button = buttons->Count == 2 ? buttons->Cancel : buttons->Extra;
    else
        *button = buttons->Cancel;
    return 1;
}

// Platform_GetDialogBackend returns these by position, so a new backend goes in together with a
// change of the indexes there.
static const PlatformDialogBackend DialogBackends[] = {
    {"scripted", Dialog_AskScripted},
    {"zenity", Dialog_AskZenity},
    {"kdialog", Dialog_AskKdialog},
    {"headless", Dialog_AskHeadless},
};

// A variable that is set but empty counts as missing.
static int Dialog_HasEnvironment(const char *name) {
    char value[8];
    value[0] = 0;
    Platform_GetEnvironmentVariable(name, value, sizeof(value));
    return value[0] != 0;
}

// The order of the tests is the priority: a script beats everything, then the surroundings decide
// whether someone can answer, and only then are the programs looked for, zenity before kdialog.
// Nothing is cached, so a changed script, path or environment counts from the next question on.
const PlatformDialogBackend *Platform_GetDialogBackend(void) {
    if (__atomic_load_n(&DialogScript, __ATOMIC_ACQUIRE) != NULL)
        return &DialogBackends[0];
    // A program named by a test counts as a display with someone at it.
    int named = DialogZenity[0] || DialogKdialog[0];
    // CI machines have no one to answer, whatever display they have.
    if (!named && Dialog_HasEnvironment("CI"))
        return &DialogBackends[3];
    // Either display variable is enough, so both X11 and Wayland sessions qualify.
    if (!named && !Dialog_HasEnvironment("DISPLAY") && !Dialog_HasEnvironment("WAYLAND_DISPLAY"))
        return &DialogBackends[3];
    if (PlatformOS_IsProgramPresent(Dialog_GetZenity()))
        return &DialogBackends[1];
    if (PlatformOS_IsProgramPresent(Dialog_GetKdialog()))
        return &DialogBackends[2];
    // The exchange lets just one of several threads see the old 0, so the warning comes once until
    // Platform_SetDialogPrograms resets the flag.
    if (!__atomic_exchange_n(&DialogNoProgramWarned, 1u, __ATOMIC_ACQ_REL))
        Debug_Printf(
            "Warning: neither %s nor %s is installed: message boxes answer their default "
            "button and pickers cancel\n",
            Dialog_GetZenity(), Dialog_GetKdialog());
    return &DialogBackends[3];
}

// NULL takes the script away and brings the normal choice back. The release store pairs with the
// acquire loads, so a thread that sees the script also sees what was set up before it.
int Platform_SetDialogScript(PlatformDialogScript script) {
    __atomic_store_n(&DialogScript, script, __ATOMIC_RELEASE);
    return 1;
}

// NULL for a program restores its default path. The paths are plain buffers written without a
// lock, so no other thread may be opening a dialog or notification during the call.
int Platform_SetDialogPrograms(const char *zenity, const char *kdialog, const char *notifySend) {
    String_Copy(DialogZenity, zenity != NULL ? zenity : "", sizeof(DialogZenity));
    String_Copy(DialogKdialog, kdialog != NULL ? kdialog : "", sizeof(DialogKdialog));
    __atomic_store_n(&DialogNoProgramWarned, 0u, __ATOMIC_RELEASE);  // new programs, new warning
    String_Copy(DialogNotifySend, notifySend != NULL ? notifySend : "", sizeof(DialogNotifySend));
    return 1;
}

// --- Message boxes ---------------------------------------------------------------

int Platform_SetMessageBoxCallback(PlatformMessageBoxCallback callback) {
    __atomic_store_n(&DialogCallback, callback, __ATOMIC_RELEASE);
    return 1;
}

int32_t Platform_MessageBox(PlatformWindow owner, const char *text, const char *caption,
                            uint32_t type, int allowHook) {
    // Also the fatal path's box: a missing text is shown empty, never fatal.
    text = text != NULL ? text : "";
    caption = caption != NULL ? caption : "";
    PlatformMessageBoxCallback callback = __atomic_load_n(&DialogCallback, __ATOMIC_ACQUIRE);
    // The callback replaces the whole box: it comes before the cancel test, and its result is
    // returned as it is, even 0.
    if (allowHook && callback != NULL)
        return callback(owner, text, caption, type);
    PlatformDialogRequest request = {PLATFORM_DIALOG_MESSAGEBOX, text, caption, type, "", NULL, 0};
    int32_t button = 0;
    // A cancelled thread gets 0, which is no button id, and no window is opened.
    if (Platform_IsThreadDialogCancelled())
        return 0;
    // An Ask that reports success but leaves the button at 0 is treated as not asked. The path is
    // NULL with capacity 0, so a script must not write one for a message box.
    if (Platform_GetDialogBackend()->Ask(&request, &button, NULL, 0) && button != 0)
        return button;
    // Asked a second time because the cancellation may have come while the program was running and
    // be the reason it failed. Without this the default button would pass for the user's answer.
    if (Platform_IsThreadDialogCancelled())
        return 0;  // ended by its owner: no one to answer
    // Not every failure is known in advance: an installed zenity may fail to open the display. The
    // text then still reaches standard error and the caller gets a real button.
    Dialog_AskHeadless(&request, &button, NULL, 0);
    return button;
}

// The core's fatal box ("Internal error...") goes through the backends.
static int Dialog_FatalBox(const char *text, const char *caption) {
    // The last argument is 0, so a fatal error does not run the installed callback.
    return Platform_MessageBox(NULL, text, caption,
                               PLATFORM_MB_OK | PLATFORM_MB_ICONERROR | PLATFORM_MB_TASKMODAL, 0);
}

// --- Notification area -----------------------------------------------------------

static int Dialog_TrayNotSupported(void) {
    Debug_Printf("Notification-area icons are not supported here\n");
    Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
    return 0;
}

int Platform_AddTrayIcon(PlatformWindow window, void *icon) {
    return Platform_SetTrayIcon(window, icon, 1026, 0);
}

int Platform_RemoveTrayIcon(PlatformWindow window) {
    return Platform_SetTrayIcon(window, NULL, 0, 2);
}

// The icon of a native window (id 128) on the chosen desktop, the window's
// title as tip; the desktop answers NotSupported when it has no tray.
int Platform_SetTrayIcon(PlatformWindow window, void *icon, uint32_t message, uint32_t operation) {
    if (window == NULL)
        return Dialog_TrayNotSupported();
    const NativeWindowBackend *backend = NativeWindow_GetBackend();
    NativeWindow *native = (NativeWindow *)window;
    char title[512], tip[512];
    char16_t wide[129];
    if (!backend->GetTitle(native, title, sizeof(title)))
        title[0] = 0;
    // Passing the title through UTF-16 is what cuts it at the tip's limit. 128 units take at most
    // 384 bytes in UTF-8, so the way back fits in tip.
    StringUtf16_FromUtf8(wide, title, 129);  // 128 units
    StringUtf16_ToUtf8(tip, wide, sizeof(tip));
    return backend->TrayIcon(native, operation, 128, message, (const NativeIcon *)icon, tip);
}

// Entities decoded, then cut at maxUnits UTF-16 units (a character is not
// split), then '&', '<' and '>' written as entities: notification servers
// read the body as markup, and the text is to be shown as it is.
static void Dialog_BalloonText(const char *text, int32_t maxUnits, int escape, char *out,
                               int32_t capacity) {
    char decoded[1024];
    char16_t wide[260];
    StringUtf16_DecodeHtmlEntitiesUtf8(text != NULL ? text : "", decoded, sizeof(decoded));
    // maxUnits + 1 counts the terminator and must not exceed the size of wide; the callers' 64 and
    // 256 need 65 and 257 units.
    StringUtf16_FromUtf8(wide, decoded, maxUnits + 1);
    // Reuses the buffer, which is large enough: 256 units are at most 768 bytes.
    StringUtf16_ToUtf8(decoded, wide, sizeof(decoded));
    out[0] = 0;
    // Escaping comes after decoding and cutting, so an entity counts as one character against the
    // limit and is never cut in half. "a &lt; b" is decoded to "a < b", and with escape set it
    // goes out as "a &lt; b" again.
    for (const char *p = decoded; *p; p++) {
        const char *piece = NULL;
        char single[2] = {*p, 0};
        if (escape && *p == '&')
            piece = "&amp;";
        else if (escape && *p == '<')
            piece = "&lt;";
        else if (escape && *p == '>')
            piece = "&gt;";
        String_Append(out, piece != NULL ? piece : single, capacity);
    }
}

int Platform_ShowTrayBalloon(PlatformWindow window, uint32_t id, void *icon, int32_t kind,
                             const char *title, const char *text) {
    (void)window;
    (void)id;
    (void)icon;
    char titleText[512], bodyText[DIALOG_ARGSIZE];
    // The title is sent unescaped because only the body is read as markup; entities written in it
    // would show up literally.
    Dialog_BalloonText(title, 64, 0, titleText, sizeof(titleText));
    // bodyText is as large as one argument slot, so whatever it holds can be added below without
    // being refused.
    Dialog_BalloonText(text, 256, 1, bodyText, sizeof(bodyText));
    const char *iconName = kind == PLATFORM_BALLOON_WARNING ? "dialog-warning"
                           : kind == PLATFORM_BALLOON_ERROR ? "dialog-error"
                                                            : "dialog-information";
    DialogArgs args;
    args.Count = 0;
    DialogArgs_Add(&args, "%s", DialogNotifySend[0] ? DialogNotifySend : DIALOG_NOTIFYSEND);
    DialogArgs_Add(&args, "--icon=%s", iconName);
    DialogArgs_Add(&args, "--");  // a title that starts with '-' is no option
    DialogArgs_Add(&args, "%s", titleText);
    DialogArgs_Add(&args, "%s", bodyText);
    int32_t exitCode = -1;
    return PlatformOS_RunProgram(args.Values, NULL, 0, &exitCode) && exitCode == 0;
}

// --- Pickers ---------------------------------------------------------------------

// Removes a tree we created; links are removed, never followed.
static int Dialog_EraseTree(const char *directory) {
    // The folder name must end in '/', because the '*' is appended directly. The recursion keeps
    // this up by adding '/' to each subfolder.
    char pattern[PATH_CAPACITY];
    if (String_Print(pattern, sizeof(pattern), "%s*", directory) >= (int32_t)sizeof(pattern) - 1)
        return 0;
    PlatformFind *find = NULL;
    PlatformFindEntry entry;
    int ok = 1;
    if (Platform_FindFirstFile(pattern, &entry, &find)) {
        do {
            // Following "." or ".." would restart on this folder or climb out of it. In a do-while
            // loop, continue goes to the condition, so the next entry is still fetched.
            if (String_Equals(entry.Name, ".") || String_Equals(entry.Name, ".."))
                continue;
            char child[PATH_CAPACITY];
            // A link to a folder carries both attributes. Treating it as a file removes the link
            // and leaves its target alone.
            int isDirectory = (entry.Attributes & PLATFORM_FILE_ATTRIBUTE_DIRECTORY) &&
                              !(entry.Attributes & PLATFORM_FILE_ATTRIBUTE_REPARSE);
            if (String_Print(child, sizeof(child), "%s%s%s", directory, entry.Name,
                             isDirectory ? "/" : "") >= (int32_t)sizeof(child) - 1) {
                ok = 0;
                continue;
            }
            // A failure is remembered but does not stop the loop, so as much as possible is
            // removed.
            ok &= isDirectory ? Dialog_EraseTree(child) : Platform_DeleteFile(NULL, child);
        } while (Platform_FindNextFile(find, &entry));
        Platform_FindClose(&find);
    }
    // The folder itself is tried only when everything inside went; otherwise it stays and the
    // failure is passed up.
    return ok && Platform_RemoveDirectory(directory);
}

int Platform_BrowseFolderPrepare(const char *initialPath, char *createdRoot) {
    CLASS_CHECK_POINTER(initialPath);
    CLASS_CHECK_POINTER(createdRoot);
    // Set first, so that each early return tells Platform_BrowseFolderCleanup that there is
    // nothing to erase.
    createdRoot[0] = 0;
    if (initialPath[0] == 0 || File_ExistsAsDirectory(initialPath))
        return 1;
    // The first level that does not exist yet is where our folders begin.
    int32_t length = String_Length(initialPath);
    for (int32_t i = 1; i < length && i < PLATFORM_BROWSE_PATHSIZE - 1; i++) {
        // A level ends at a '/' or at the last character, so a path without a trailing separator
        // has its last folder tested too.
        if (initialPath[i] != '/' && initialPath[i + 1] != 0)
            continue;
        char prefix[PLATFORM_BROWSE_PATHSIZE];
        // The capacity i + 2 keeps the characters up to index i and the NUL. For "/home/u/a/b/"
        // with only "/home/u/" present, the prefixes tried are "/home/", "/home/u/" and
        // "/home/u/a/"; the last one is missing and becomes createdRoot.
        String_Copy(prefix, initialPath, i + 2);
        if (!File_Exists(prefix)) {
            String_Copy(createdRoot, prefix, PLATFORM_BROWSE_PATHSIZE);
            Path_Normalize(createdRoot, PLATFORM_BROWSE_PATHSIZE, 1, '/');
            break;
        }
    }
    uint32_t lastError = 0;
    // The root had to be found before this call, since afterwards nothing shows which levels are
    // new. When creating fails it is cleared, and the cleanup then erases nothing.
    if (!File_CreateDirectory(initialPath, 0, &lastError))
        createdRoot[0] = 0;
    return 1;
}

static int Dialog_StartsWith(const char *text, const char *start) {
    return String_EqualsN(text, start, String_Length(start));
}

int Platform_BrowseFolderCleanup(const char *initialPath, const char *createdRoot,
                                 const char *chosenPath) {
    CLASS_CHECK_POINTER(initialPath);
    CLASS_CHECK_POINTER(createdRoot);
    CLASS_CHECK_POINTER(chosenPath);
    // Paths compare with case: on this system two spellings name two folders.
    if (createdRoot[0] == 0 || String_Equals(chosenPath, initialPath))
        return 1;
    char erase[PLATFORM_BROWSE_PATHSIZE];
    // Starts from everything that was created; the branch below narrows it when part of that has
    // to stay.
    String_Copy(erase, createdRoot, sizeof(erase));
    int32_t chosenLength = String_Length(chosenPath);
    // With createdRoot "/home/u/a/" and the initial "/home/u/a/b/c/", choosing "/home/u/a/" gives
    // the level "/home/u/a/b/", and only that is erased. Choosing "/home/" gives "/home/u/", which
    // was there before, so createdRoot goes instead. An empty choice is kept out because it would
    // be a prefix of any path.
    if (chosenLength > 0 && Dialog_StartsWith(initialPath, chosenPath)) {
        // A folder on the way to the initial one was chosen: the level below
        // it on that way goes, when we created it.
        const char *next = initialPath + chosenLength;
        while (*next && *next != '/') next++;
        char level[PLATFORM_BROWSE_PATHSIZE];
        // The + 2 takes in the '/' that ends the level and the NUL.
        String_Copy(level, initialPath, (int32_t)(next - initialPath) + 2);
        // That level goes when we created it; otherwise all we created.
        if (Dialog_StartsWith(level, createdRoot))
            String_Copy(erase, level, sizeof(erase));
    }
    Dialog_EraseTree(erase);
    return 1;
}

int Platform_BrowseForFolder(PlatformWindow owner, const char *title, char *path, void *reserved,
                             const char *initialPath) {
    (void)owner;
    (void)reserved;
    CLASS_CHECK_POINTER(path);
    if (Platform_IsThreadDialogCancelled())
        return 0;
    char initial[PLATFORM_BROWSE_PATHSIZE] = "", createdRoot[PLATFORM_BROWSE_PATHSIZE] = "";
    if (initialPath != NULL && initialPath[0]) {
        // A path that cannot be expanded or normalised is dropped; the preparation then creates
        // nothing, and the picker starts at the caller's path.
        if (!Path_Expand(initialPath, initial, sizeof(initial)) ||
            !Path_Normalize(initial, sizeof(initial), 1, '/'))
            initial[0] = 0;
        Platform_BrowseFolderPrepare(initial, createdRoot);
    }
    PlatformDialogRequest request = {PLATFORM_DIALOG_FOLDER,
                                     title != NULL ? title : "",
                                     "",
                                     0,
                                     initial[0] ? initial : path,
                                     NULL,
                                     0};
    char chosen[PLATFORM_BROWSE_PATHSIZE] = "";
    int32_t button = 0;
    // Normalised with the same arguments as the initial path, so that the cleanup can compare the
    // two as plain text.
    int picked = Platform_GetDialogBackend()->Ask(&request, &button, chosen, sizeof(chosen)) &&
                 chosen[0] && Path_Normalize(chosen, sizeof(chosen), 1, '/');
    // A cancelled picker leaves the caller's path as it was.
    if (picked)
        String_Copy(path, chosen, PLATFORM_BROWSE_PATHSIZE);
    // Runs after a cancelled picker too, with path still holding the caller's old value, so
    // folders made only for showing the dialog do not stay behind. It has to follow the copy
    // above, because path tells it what was chosen.
    Platform_BrowseFolderCleanup(initial, createdRoot, path);
    return picked;
}

int Platform_BrowseForFile(PlatformWindow owner, const char *title, char *directory,
                           int32_t directoryCapacity, char *fileName, int32_t nameCapacity,
                           uint32_t flags, int32_t pairCount, ...) {
    (void)owner;
    CLASS_CHECK_POINTER(directory);
    CLASS_CHECK_POINTER(fileName);
    if (Platform_IsThreadDialogCancelled())
        return 0;
    // The extra place is for the "All Files" entry, which is added without a test of the count.
    PlatformFileFilter filters[PLATFORM_DIALOG_MAXFILTERS + 1];
    int32_t count = 0;
    va_list pairs;
    va_start(pairs, pairCount);
    for (int32_t i = 0; i < pairCount; i++) {
        // Both values are taken even for a pair that is then skipped, or the following pairs would
        // be read out of step. The caller must pass exactly pairCount pairs of strings.
        const char *name = va_arg(pairs, const char *);
        const char *pattern = va_arg(pairs, const char *);
        if (count < PLATFORM_DIALOG_MAXFILTERS && name != NULL && pattern != NULL)
            filters[count++] = {name, pattern};
    }
    va_end(pairs);
    // "*.*" would leave out names without a dot here.
    if (flags & PLATFORM_BROWSE_ALLFILES)
        filters[count++] = {"All Files (*.*)", "*"};
    char initial[PATH_CAPACITY * 2];
    // "/home/u" and "a.txt" become "/home/u/a.txt". With an empty folder no '/' is put in front,
    // as that would turn the name into a path from the root.
    String_Print(initial, sizeof(initial), "%s%s%s", directory,
                 directory[0] && directory[String_Length(directory) - 1] != '/' ? "/" : "",
                 fileName);
    PlatformDialogRequest request = {
        PLATFORM_DIALOG_FILE, title != NULL ? title : "", "", flags, initial, filters, count};
    char chosen[PLATFORM_BROWSE_PATHSIZE] = "";
    int32_t button = 0;
    if (!Platform_GetDialogBackend()->Ask(&request, &button, chosen, sizeof(chosen)))
        return 0;
    int32_t position = 0;
    Path_FindFileName(chosen, &position);
    // Tested before anything is written, so a refused choice leaves both of the caller's buffers
    // unchanged.
    if (chosen[position] == 0 || String_Length(chosen + position) >= nameCapacity ||
        position >= directoryCapacity)
        return 0;  // a cut name or folder would name another file
    // For "/home/u/a.txt" position is 8: the name "a.txt" is copied first, then the cut at 8
    // leaves "/home/u/" for the folder. The other way round the name would be lost.
    String_Copy(fileName, chosen + position, nameCapacity);
    chosen[position] = 0;
    String_Copy(directory, chosen, directoryCapacity);
    Path_Normalize(directory, directoryCapacity, 1, '/');
    return 1;
}

// --- Single instance -------------------------------------------------------------

int Platform_LockExclusive(const char *name, void *reserved, int32_t timeoutMs) {
    (void)reserved;
    CLASS_CHECK_POINTER(name);
    // The name counts only here: later calls reuse the existing lock, whatever name they pass,
    // until it is given up.
    if (DialogExclusiveLock == NULL) {
        char lockName[PATH_CAPACITY];
        String_Print(lockName, sizeof(lockName), "%s-EXCLUSIVE", name);
        NamedMutex_Create(&DialogExclusiveLock);
        NamedMutex_Close(DialogExclusiveLock);
        NamedMutex_SetName(DialogExclusiveLock, lockName);
    }
    // The result is the reverse of most functions here: 1 means another holder kept the lock until
    // the time-out, 0 means it is now ours.
    if (!NamedMutex_Lock(DialogExclusiveLock, timeoutMs))
        return 1;
    // Each successful call adds an ownership, and Platform_UnlockExclusive must release the same
    // number.
    DialogExclusiveCount++;
    return 0;
}

int Platform_UnlockExclusive(void) {
    // Calling this without a lock does nothing, so PlatformDialog_Deinit can do so whether or not
    // one was taken.
    if (DialogExclusiveLock != NULL) {
        // Every ownership goes, so that a new instance started now (a
        // restart) gets the lock at once.
        for (; DialogExclusiveCount > 0; DialogExclusiveCount--)
            NamedMutex_Release(DialogExclusiveLock);
        NamedMutex_Delete(&DialogExclusiveLock);
    }
    return 1;
}

// --- Machine ---------------------------------------------------------------------

int Platform_EnablePrivilege(int32_t kind) {
    static const int32_t debugCapabilities[] = {PLATFORMOS_CAP_SYS_PTRACE, PLATFORMOS_CAP_KILL};
    static const int32_t shutdownCapabilities[] = {PLATFORMOS_CAP_SYS_BOOT};
    int ok = 0;
    if (kind == PLATFORM_PRIVILEGE_DEBUG)
        ok = PlatformOS_EnableCapabilities(debugCapabilities, 2);
    else if (kind == PLATFORM_PRIVILEGE_SHUTDOWN)
        ok = PlatformOS_EnableCapabilities(shutdownCapabilities, 1);
    else
        return 0;
    // An unknown kind has already returned 0 above, so the log entry stands for a refusal by the
    // system.
    if (!ok)
        Debug_Printf("Failed to adjust token privileges for debug (%d)\n",
                     (int)Platform_GetLastError());
    return ok;
}

int Platform_ResetSystemIdleTimer(void) {
    PlatformOS_HoldIdleInhibitor();
    return 1;
}

static int32_t Dialog_RunReboot(const char *const *argv) {
    // Stays at -1 when the program could not be started, which Platform_Reboot reads as a failure.
    int32_t exitCode = -1;
    PlatformOS_RunProgram(argv, NULL, 0, &exitCode);
    return exitCode;
}

// NULL brings back the real systemctl call. The hook receives the argument vector and answers with
// an exit code, 0 for success.
int Platform_SetRebootHook(PlatformRebootHook hook) {
    DialogRebootHook = hook;
    return 1;
}

int Platform_Reboot(void) {
    // systemd decides through polkit; the capability only matters when
    // it falls back to the kernel.
    Platform_EnablePrivilege(PLATFORM_PRIVILEGE_SHUTDOWN);
    static const char *const argv[] = {"/usr/bin/systemctl", "reboot", NULL};
    PlatformRebootHook hook = DialogRebootHook != NULL ? DialogRebootHook : Dialog_RunReboot;
    int32_t exitCode = hook(argv);
    if (exitCode != 0)
        Debug_Printf("Reboot failed (%d)\n", (int)exitCode);
    // 1 means the request was accepted; the shutdown itself runs on its own, so the caller goes on
    // for a while.
    return exitCode == 0;
}

// --- Start-up --------------------------------------------------------------------

int PlatformDialog_Init(void) {
    // From here on the core's fatal errors open a box; before this call and after
    // PlatformDialog_Deinit they do not come through here.
    System_SetMessageBoxHook(Dialog_FatalBox);
    return 1;
}

int PlatformDialog_Deinit(void) {
    Platform_UnlockExclusive();
    PlatformOS_EndIdleInhibitor();
    System_SetMessageBoxHook(NULL);
    return 1;
}
