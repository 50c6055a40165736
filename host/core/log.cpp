// log.cpp - debug options, the developer log, the printers, the fatal path,
// verbose categories, trace contexts and the hex dump.
//
// The log has no file until the host hands down its path (Debug_SetFlags
// with a path, once the platform can name the folder); texts written
// before that are kept in memory and written first when the file opens.
#include "core/core.h"

#include <string.h>

#include <atomic>

#include "core/cmdline.h"
#include "core/core-private.h"
#include "core/datetime.h"
#include "core/sysfile.h"
#include "core/system.h"
#include "core/text.h"
#include "core/ticks.h"

// Carries program text to a console, a log file or both, and holds the fatal exit, the verbose
// list and the trace printers built on it. The printers format into core's PrintBuffer or a stack
// buffer and hand the text to Debug_Output, which picks the destinations and lets
// Debug_OpenLogFile choose and open the file. Flags, path, kept texts and the one file handle live
// in GlobalCore under the core lock. Shown callers take that lock again while holding it, so it
// must allow nesting. Debug_SetLocation keeps the lock until Debug_Abort releases it, so the two
// belong together.
#define DEBUG_LOGRETRYSECONDS 5.0
// Holds the whole comma-separated value of the verbose option, before Debug_ParseVerbose splits it
// into entries.
#define DEBUG_VERBOSEVALUESIZE 240
#define DEBUG_VERBOSENAMESIZE 40
// Includes the terminator, so a trace line is indented by at most 79 blanks.
#define DEBUG_TRACEINDENTSIZE 80
#define DEBUG_TRACEMESSAGESIZE 2048

// One item of the verbose option. The entries form a list in the order they were given, and that
// order matters: Debug_IsVerbose lets a later match override an earlier one.
struct VerboseEntry {
    char Name[DEBUG_VERBOSENAMESIZE];  // pattern, at most 39 characters
    uint32_t Negated;
    int32_t Level;
    VerboseEntry *Next;
};

// The location of the next fatal message, per thread, so two threads that
// fail at once do not swap their locations.
static thread_local const char *DebugMessageFile = NULL;
// Set together with DebugMessageFile and read by Debug_Abort when it builds the "(file/line)" tail
// of the message.
static thread_local int32_t DebugMessageLine = 0;
// Counts the core locks this thread still holds from Debug_SetLocation. Debug_Abort gives back
// exactly that many.
static thread_local int DebugLocationLocked = 0;
// Set once this thread enters Debug_Abort, so a second failure inside the fatal path exits at once
// instead of recursing.
static thread_local int DebugAborting = 0;
// Atomic because one thread may install the hook while another is already aborting.
static std::atomic<DebugAbortHook> DebugAbortHookFunction{nullptr};

// Written after a text that filled, or nearly filled, the print buffer, so a reader of the log
// knows that its end may be missing.
static const char kTooLargeText[] = "\n\n***** Last string too large for debug buffer\n\n";

// Reads the flags without the lock, so callers can test them cheaply before they format anything.
// Without a core the answer is 0, which turns the outputs off.
uint32_t Debug_Flags(void) {
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    return __atomic_load_n(&core->Flags, __ATOMIC_RELAXED);
}

// --- Options ---------------------------------------------------------------

struct DebugOption {
    const char *Name;
    uint32_t Flags;
};

// Each option stands for a set of flags. "perthread" and "perprocess" bring DEBUG_APPEND with
// them, because Debug_SetFlags aborts when either is set without it.
static const DebugOption kDebugOptions[] = {
    {"window", DEBUG_CONSOLE | DEBUG_MEMORY},
    {"debug", DEBUG_FILE | DEBUG_MEMORY},
    {"debugfile", DEBUG_FILE | DEBUG_MEMORY},
    {"perday", DEBUG_FILE | DEBUG_MEMORY | DEBUG_APPEND | DEBUG_PERDAY},
    {"perthread", DEBUG_FILE | DEBUG_MEMORY | DEBUG_APPEND | DEBUG_PERTHREAD},
    {"perprocess", DEBUG_FILE | DEBUG_MEMORY | DEBUG_APPEND | DEBUG_PERPROCESS},
    {"append", DEBUG_APPEND},
    {"cmdline", DEBUG_CMDLINE},
    {"memoryreport", DEBUG_MEMORYREPORT},
    {"externalprint", DEBUG_EXTERNALPRINT},
    {"memorytest", DEBUG_MEMORYTEST},
    {"commit", DEBUG_COMMIT},
    {"memorytracking", DEBUG_MEMORYTRACKING},
};

// Joins the flags of the options found. With "append" and "cmdline" both present the result is
// DEBUG_APPEND | DEBUG_CMDLINE, and with none it is 0. The flags are only returned here;
// Debug_SetFlags puts them in force.
int Debug_ParseCommandLine(uint32_t *flags, const char *commandLine) {
    CLASS_CHECK_POINTER(flags);
    CLASS_CHECK_POINTER(commandLine);
    uint32_t result = 0;
    for (const DebugOption &option : kDebugOptions)
        if (CmdLine_HasOption(commandLine, option.Name))
            result |= option.Flags;
    *flags = result;
    return 1;
}

// Closes the handle but keeps OpenLogName, so the next text for the same name finds no open file
// and opens it again.
int Debug_CloseLog(void) {
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    Core_Lock();
    SysFile_Close(&core->LogFile);
    Core_Unlock();
    return 1;
}

static int Debug_OpenLogFile(Core *core, uint32_t flags, uint32_t tid, int errorTwin);

// Puts a new flag set in force and brings the console and the log file in line with it. A NULL
// logPath keeps the present path. The order matters: the path is stored before the kept texts are
// flushed, because the flush composes the file name from it.
int Debug_SetFlags(const char *logPath, uint32_t flags) {
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    Core_Lock();
    // An atomic store, since Debug_Flags reads the field without taking the lock.
    __atomic_store_n(&core->Flags, flags, __ATOMIC_RELAXED);
    if (core->Console >= 0 && !(flags & DEBUG_CONSOLE)) {
        Platform_FreeConsole();
        __atomic_store_n(&core->Console, -1, __ATOMIC_RELAXED);
    }
    if (logPath != NULL) {
        String_Copy(core->LogPath, logPath, sizeof(core->LogPath));
        core->LogRetryAfter = 0;  // a new place deserves a fresh attempt
    }
    // A log switched off is closed whatever else the flags say, and the
    // texts kept for it are dropped.
    if (!(flags & DEBUG_FILE)) {
        // Takes the core lock a second time on this thread.
        Debug_CloseLog();
        core->PendingLength = 0;
    } else if (core->PendingLength > 0 && core->LogPath[0] != 0) {
        // Opening is enough to write the kept texts, because Debug_OpenLogFile puts them first
        // into a newly opened main log. If the open fails they stay in memory for a later attempt.
        Debug_OpenLogFile(core, flags, Platform_GetCurrentThreadId(), 0);
    }
    if (flags != 0) {
        // Allocates a console only when none is held, so repeated calls with DEBUG_CONSOLE do not
        // stack up consoles.
        if ((flags & DEBUG_CONSOLE) && core->Console < 0) {
            if (Platform_AllocConsole()) {
                __atomic_store_n(&core->Console, (int)(intptr_t)Platform_GetStdOutput(),
                                 __ATOMIC_RELAXED);
                Core_InstallConsoleCtrlHandler();
                Platform_SetConsoleTitle(core->LogPath);
            }
        }
        // There is one file handle for the threads. When another thread writes, Debug_OpenLogFile
        // closes the current file and opens that thread's file, and without append each such
        // reopening would empty it.
        if ((flags & DEBUG_PERTHREAD) && !(flags & DEBUG_APPEND)) {
            Debug_SetLocation(__FILE__, __LINE__);
            Debug_Abort("Threaded logging requires append to be on\n");
        }
        if ((flags & DEBUG_PERPROCESS) && !(flags & DEBUG_APPEND)) {
            Debug_SetLocation(__FILE__, __LINE__);
            Debug_Abort("Process logging requires append to be on\n");
        }
    }
    Core_Unlock();
    return 1;
}

// Without a core the outputs are still set, to an empty path and flags 0, and the answer is 0. The
// flags pointer may be NULL; a size of 0 or less leaves out untouched in that case.
int Debug_GetLogPath(char *out, int32_t size, uint32_t *flags) {
    CLASS_CHECK_POINTER(out);
    Core *core = GlobalCore;
    if (core == NULL) {
        if (size > 0)
            out[0] = 0;
        if (flags != NULL)
            *flags = 0;
        return 0;
    }
    Core_Lock();
    String_Copy(out, core->LogPath, size);
    if (flags != NULL)
        *flags = Debug_Flags();
    Core_Unlock();
    return 1;
}

// Sets a word that Debug_ComposeLogName adds to the log name. The next text written composes the
// new name and so moves to the new file.
int Debug_SetFileId(const char *id) {
    CLASS_CHECK_POINTER(id);
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    Core_Lock();
    String_Copy(core->DebugFileId, id, sizeof(core->DebugFileId));
    // A separator in the id would turn part of the file name into a folder, so "a/b" becomes
    // "a_b". The cast keeps bytes from 0x80 up, which may be negative as char, from being taken
    // for control characters.
    for (char *p = core->DebugFileId; *p != 0; p++)
        if (*p == '/' || *p == '\\' || (unsigned char)*p < 0x20)
            *p = '_';
    Core_Unlock();
    return 1;
}

int Debug_GetFileId(char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    Core *core = GlobalCore;
    if (core == NULL) {
        if (size > 0)
            out[0] = 0;
        return 0;
    }
    Core_Lock();
    String_Copy(out, core->DebugFileId, size);
    Core_Unlock();
    return 1;
}

// --- Writing ---------------------------------------------------------------

static void Debug_AppendDecimal(char *out, int32_t size, uint32_t value) {
    // The largest value, 4294967295, has ten digits, so twelve bytes hold it with its terminator.
    // The do loop runs at least once, so 0 gives "0".
    char digits[12];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[12];
    // The digits were produced lowest first: 120 is stored as '0', '2', '1' and turned round here.
    for (int i = 0; i < n; i++) text[i] = digits[n - 1 - i];
    text[n] = 0;
    String_Append(out, text, size);
}

// The position of the last component's last '.', or -1 when it has none.
static int32_t Debug_FindExtension(const char *path) {
    // Searches backwards and gives up at a separator, so a point in a folder name does not count:
    // "logs.d/app" gives -1, while "logs.d/app.txt" gives 10. An empty path gives -1 as well.
    for (int32_t i = (int32_t)strlen(path) - 1; i >= 0; i--) {
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
            return -1;
        if (path[i] == '.')
            return i;
    }
    return -1;
}

// The log file name for a text written now by thread tid; under the core lock.
static void Debug_ComposeLogName(Core *core, uint32_t flags, uint32_t tid, char *out,
                                 int32_t size) {
    // Inserts the parts between the base name and the extension. With path "app.txt", id "web",
    // process 42 and a thread 7 that is not the main one, the per-process and per-thread flags
    // give "app.web.P42.T7.txt". A path without an extension gets ".log".
    String_Copy(out, core->LogPath, size);
    const char *extension = ".log";
    char kept[CORE_PATHSIZE];
    int32_t dot = Debug_FindExtension(out);
    if (dot >= 0) {
        // The extension needs its own copy, because out is cut at the point and the parts appended
        // next overwrite it.
        String_Copy(kept, out + dot, sizeof(kept));
        extension = kept;
        out[dot] = 0;
    }
    if (flags & DEBUG_PERDAY) {
        char date[16];
        if (Time_Format(TIME_FORMAT_YEAR | TIME_FORMAT_MONTH | TIME_FORMAT_DAY, date, sizeof(date),
                        Time_GetCurrentLocal())) {
            // The formatted date may hold slashes, which would be read as folders in a file name.
            for (char *p = date; *p != 0; p++)
                if (*p == '/')
                    *p = '.';
            String_Append(out, ".", size);
            String_Append(out, date, size);
        }
    }
    // The id is added whatever the flags are; an empty id adds nothing, not even the point.
    if (core->DebugFileId[0] != 0) {
        String_Append(out, ".", size);
        String_Append(out, core->DebugFileId, size);
    }
    if (flags & DEBUG_PERPROCESS) {
        String_Append(out, ".P", size);
        Debug_AppendDecimal(out, size, core->ProcessId);
    }
    // The main thread keeps the name without ".T", so its log stays under the plain name when
    // other threads have their own files.
    if ((flags & DEBUG_PERTHREAD) && tid != core->MainThreadId) {
        String_Append(out, ".T", size);
        Debug_AppendDecimal(out, size, tid);
    }
    String_Append(out, extension, size);
}

// Answers the name the calling thread's next ordinary text would go to; error texts sent to the
// ".error" file are not covered. The output is emptied first, so a 0 answer leaves an empty string
// when size is positive.
int Debug_GetLogFileName(char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    if (size > 0)
        out[0] = 0;
    Core *core = GlobalCore;
    uint32_t flags = Debug_Flags();
    if (core == NULL || !(flags & DEBUG_FILE) || core->LogPath[0] == 0)
        return 0;
    Core_Lock();
    Debug_ComposeLogName(core, flags, Platform_GetCurrentThreadId(), out, size);
    Core_Unlock();
    return 1;
}

// The stamp every text begins with in the file: the local date and time.
static void Debug_FormatStamp(char *stamp, int32_t size) {
    const uint32_t stampFields = TIME_FORMAT_YEAR | TIME_FORMAT_MONTH | TIME_FORMAT_DAY |
                                 TIME_FORMAT_HOUR | TIME_FORMAT_MINUTE | TIME_FORMAT_SECOND;
    // Formats into one byte less than the buffer, which leaves room for the blank appended after
    // it. If the time cannot be formatted the stamp is empty and the text is written without one.
    if (Time_Format(stampFields, stamp, size - 1, Time_GetCurrentLocal()))
        String_Append(stamp, " ", size);
    else
        stamp[0] = 0;
}

// Keeps a stamped text until the log has a path; what does not fit is lost.
static void Debug_KeepPending(Core *core, const char *stamp, const char *text, size_t length) {
    // Pending holds no terminators; PendingLength alone says how much of it is in use. A text goes
    // in whole or not at all, so a long one can be dropped while a later, shorter one still fits.
    size_t stampLength = strlen(stamp);
    size_t room = sizeof(core->Pending) - (size_t)core->PendingLength;
    if (stampLength + length > room)
        return;
    memcpy(core->Pending + core->PendingLength, stamp, stampLength);
    memcpy(core->Pending + core->PendingLength + stampLength, text, length);
    core->PendingLength += (int32_t)(stampLength + length);
}

// Opens the file the next text goes to unless it is open already; under the
// core lock. A new main log first receives the texts kept while it had no
// path. 1 when the file is open.
static int Debug_OpenLogFile(Core *core, uint32_t flags, uint32_t tid, int errorTwin) {
    // Each text composes its file name anew, so a new day, another thread or a changed id is
    // noticed here without any event. The one handle then moves to the new name.
    char name[CORE_PATHSIZE];
    int append = (flags & DEBUG_APPEND) != 0;
    // Error texts share one file, the log path with ".error" added, without the day, process or
    // thread parts. It is opened for append whatever the flags say.
    if (errorTwin) {
        String_Copy(name, core->LogPath, sizeof(name));
        String_Append(name, ".error", sizeof(name));
        append = 1;
    } else {
        Debug_ComposeLogName(core, flags, tid, name, sizeof(name));
    }
    // A different name means the open file is the wrong one. Closing it leaves the handle for the
    // test below to find empty, which leads to the open.
    if (!String_EqualsNoCase(name, core->OpenLogName)) {
        String_Copy(core->OpenLogName, name, sizeof(core->OpenLogName));
        SysFile_Close(&core->LogFile);
        if (flags & DEBUG_CONSOLE)
            Platform_SetConsoleTitle(core->OpenLogName);
    }
    if (core->LogFile != SYSFILE_NONE)
        return 1;
    // A failed open is not retried for a while: every allocation waits on
    // this lock, and an unwritable folder stays unwritable.
    double now = Time_GetTickSeconds();
    // A LogRetryAfter of 0 means no failure is pending. Otherwise texts are refused until the time
    // is reached: a failure at tick 100.0 blocks attempts until 105.0. Debug_SetFlags clears the
    // wait when it gets a path.
    if (core->LogRetryAfter != 0 && now < core->LogRetryAfter)
        return 0;
    uint32_t error = 0;
    // Without append an existing file is emptied when it is opened.
    uint32_t how = SYSFILE_CREATE | (append ? SYSFILE_APPEND : SYSFILE_EMPTY);
    if (!SysFile_Open(core->OpenLogName, FILE_WRITE, how, 0644, &core->LogFile, &error)) {
        core->LogRetryAfter = now + DEBUG_LOGRETRYSECONDS;
        return 0;
    }
    core->LogRetryAfter = 0;
    // The kept texts already carry the stamps of the time they were made. They are flushed only to
    // a main log, and the buffer is emptied whether or not the write succeeded, so they are not
    // written twice.
    if (!errorTwin && core->PendingLength > 0) {
        SysFileBuffer kept = {core->Pending, core->PendingLength};
        SysFile_Write(core->LogFile, &kept, 1, &error);
        core->PendingLength = 0;
    }
    return 1;
}

// Sends one finished text to the console and the file, each according to the flags. The answer is
// 0 for a missing core, a NULL text or a file that could not be opened; a switched-off output is
// not a failure. The console gets the text without a stamp.
int Debug_Output(const char *text, int isError) {
    Core *core = GlobalCore;
    if (core == NULL || text == NULL)
        return 0;
    uint32_t flags = Debug_Flags();
    uint32_t tid = Platform_GetCurrentThreadId();
    size_t length = strlen(text);
    if (length == 0)
        return 1;  // nothing to write, not even a stamp

    int console = __atomic_load_n(&core->Console, __ATOMIC_RELAXED);
    // With per-thread logs the console shows the main thread only, so the texts of the other
    // threads do not mix into it.
    if ((flags & DEBUG_CONSOLE) && console >= 0 &&
        (!(flags & DEBUG_PERTHREAD) || tid == core->MainThreadId)) {
        uint32_t written = 0;
        Platform_WriteConsole((PlatformConsole)(intptr_t)console, text, (uint32_t)length, &written);
    }

    // With DEBUG_ERRORFILE an error goes to the ".error" file in place of the main log, and it
    // does so even when DEBUG_FILE is off.
    int errorTwin = isError && (flags & DEBUG_ERRORFILE);
    if (!errorTwin && !(flags & DEBUG_FILE))
        return 1;

    Core_Lock();
    char stamp[32];
    Debug_FormatStamp(stamp, sizeof(stamp));
    // Without a path an ordinary text is kept for later. One bound for the error file is not kept,
    // because the kept texts are flushed into the main log.
    if (core->LogPath[0] == 0) {
        if (!errorTwin)
            Debug_KeepPending(core, stamp, text, length);
        Core_Unlock();
        return 1;
    }
    if (!Debug_OpenLogFile(core, flags, tid, errorTwin)) {
        Core_Unlock();
        return 0;
    }
    // A full disk loses the text; there is nothing better to do here.
    uint32_t error = 0;
    // Stamp and text go out as two parts of one write, so they need not be joined in a buffer
    // first.
    SysFileBuffer parts[2] = {{stamp, (int32_t)strlen(stamp)}, {text, (int32_t)length}};
    SysFile_Write(core->LogFile, parts, 2, &error);
    // Errors are synced at once whatever the flags say, because Debug_Abort ends the process soon
    // after writing its message.
    if ((flags & DEBUG_COMMIT) || isError)
        SysFile_Sync(core->LogFile, &error);
    Core_Unlock();
    return 1;
}

// Formats one text the way Debug_OutputFormatV lays it out; returns its length.
static int32_t Debug_FormatText(char *buffer, int32_t size, int isError, const char *prefix,
                                const char *file, int32_t line, const char *format,
                                va_list arguments) {
    if (!isError)
        return String_PrintV(buffer, size, format, arguments);
    // Debug_Abort relies on these two leading newlines and skips them for the message box and
    // standard error.
    String_Copy(buffer, "\n\n", size);
    if (prefix != NULL)
        String_Append(buffer, prefix, size);
    int32_t used = (int32_t)strlen(buffer);
    used += String_PrintV(buffer + used, size - used, format, arguments);
    String_Append(buffer, "       (", size);
    String_Append(buffer, file != NULL ? file : "Unknown", size);
    String_Append(buffer, "/", size);
    char number[16] = "";
    if (line < 0) {
        // The number is widened to 64 bits before its sign is turned, since the lowest 32-bit
        // value has no positive counterpart in 32 bits.
        String_Copy(number, "-", sizeof(number));
        Debug_AppendDecimal(number, sizeof(number), (uint32_t)(-(int64_t)line));
    } else {
        Debug_AppendDecimal(number, sizeof(number), (uint32_t)line);
    }
    String_Append(buffer, number, size);
    String_Append(buffer, ")\n", size);
    return (int32_t)strlen(buffer);
}

static int Debug_WriteFormatted(const char *buffer, int32_t length, int isError) {
    if (length <= 0)
        return 1;  // an empty text is not written
    Debug_Output(buffer, isError);
    // A length within ten bytes of the buffer size is taken as cut and gets the notice as a second
    // text. The test is cautious, so a text that just fitted can get it too.
    if (length > CORE_PRINTBUFFERSIZE - 10)
        Debug_Output(kTooLargeText, isError);
    return 1;
}

// Formats into the core's shared PrintBuffer, so the lock is held from formatting until the text
// is written. Debug_Abort reads the same buffer afterwards and therefore holds the lock around
// this call.
int Debug_OutputFormatV(int isError, const char *prefix, const char *file, int32_t line,
                        const char *format, va_list arguments) {
    Core *core = GlobalCore;
    if (core == NULL || format == NULL)
        return 0;
    Core_Lock();
    int32_t length = Debug_FormatText(core->PrintBuffer, sizeof(core->PrintBuffer), isError, prefix,
                                      file, line, format, arguments);
    Debug_WriteFormatted(core->PrintBuffer, length, isError);
    Core_Unlock();
    return 1;
}

// Tests the flags before formatting, so a print costs little while the log has no output. The
// answer is then 0.
int Debug_PrintfV(const char *format, va_list arguments) {
    if (GlobalCore == NULL)
        return 0;
    if (!(Debug_Flags() & (DEBUG_CONSOLE | DEBUG_FILE | DEBUG_EXTERNALPRINT)))
        return 0;
    return Debug_OutputFormatV(0, NULL, NULL, 0, format, arguments);
}

int Debug_Printf(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = Debug_PrintfV(format, arguments);
    va_end(arguments);
    return result;
}

// Skips the flag test of Debug_PrintfV and formats in each case; Debug_Output still decides where
// the text goes, so without a console or file flag nothing is written.
int Debug_PrintfAlways(const char *format, ...) {
    // Its own buffer on the stack: callers may hold the core lock or run
    // inside the allocator, and two threads must not share one buffer.
    if (GlobalCore == NULL || format == NULL)
        return 0;
    char buffer[CORE_PRINTBUFFERSIZE];
    va_list arguments;
    va_start(arguments, format);
    int32_t length = Debug_FormatText(buffer, sizeof(buffer), 0, NULL, NULL, 0, format, arguments);
    va_end(arguments);
    return Debug_WriteFormatted(buffer, length, 0);
}

// Writes the text as it stands, so a '%' in it has no special meaning and its length is not bound
// by the print buffer.
int Debug_Print(const char *text) {
    if (GlobalCore == NULL || text == NULL || Debug_Flags() == 0)
        return 0;
    Core_Lock();
    Debug_Output(text, 0);
    Core_Unlock();
    return 1;
}

int Debug_PrintSeparator(void) {
    // 79 signs, the newline and the terminator.
    char line[81];
    memset(line, '=', 79);
    line[79] = '\n';
    line[80] = 0;
    return Debug_Print(line);
}

// --- Fatal path ------------------------------------------------------------

int Debug_SetLocation(const char *file, int32_t line) {
    // The lock is taken and deliberately kept, so the location and the message that follows stay
    // together. A call that is not followed by Debug_Abort leaves the lock held by this thread.
    Core_Lock();
    // Counted only when a lock exists, so that Debug_Abort does not release one that was not
    // taken.
    if (GlobalCore != NULL && GlobalCore->Lock != NULL)
        DebugLocationLocked++;
    return Debug_SetLocationUnlocked(file, line);
}

// Stores the location twice: per thread, which is what Debug_Abort prints, and in the core, where
// the last caller wins. It takes no lock, so a caller without one can have the core's copy
// overwritten by another thread.
int Debug_SetLocationUnlocked(const char *file, int32_t line) {
    DebugMessageFile = file;
    DebugMessageLine = line;
    Core *core = GlobalCore;
    if (core != NULL) {
        core->MessageFile = file;
        core->MessageLine = (uint32_t)line;
    }
    return 1;
}

// Writes the message to the log, shows it to the user, runs the hook and exits with code 1; it
// does not return. The location comes from the last Debug_SetLocation on this thread, and
// "Unknown" stands in when no file was set.
void Debug_Abort(const char *format, ...) {
    if (DebugAborting) {
        // A check failed while the fatal path itself ran: end without it.
        System_WriteStandardError("ABORT: failure while aborting\n");
        System_Exit(1);
    }
    DebugAborting = 1;
    char text[CORE_PRINTBUFFERSIZE];
    uint32_t flags = Debug_Flags();
    Core *core = GlobalCore;
    va_list arguments;
    va_start(arguments, format);
    if (core != NULL) {
        Core_Lock();
        Debug_OutputFormatV(1, "ABORT: ", DebugMessageFile, DebugMessageLine, format, arguments);
        const char *written = core->PrintBuffer;
        if (written[0] == '\n' && written[1] == '\n')
            written += 2;
        // The text is copied to the stack while the lock is still held, because another thread may
        // reuse PrintBuffer as soon as it is free.
        String_Copy(text, written, sizeof(text));
        Core_Unlock();
        // Releases the locks kept by Debug_SetLocation before the message box, which may stay open
        // for long and would otherwise block other threads that need the core.
        while (DebugLocationLocked > 0) {
            DebugLocationLocked--;
            Core_Unlock();
        }
    } else {
        // Without a core there is neither a log nor a shared buffer. The message is built on the
        // stack, and the two leading newlines are skipped by the offset below.
        char buffer[CORE_PRINTBUFFERSIZE];
        Debug_FormatText(buffer, sizeof(buffer), 1, "ABORT: ", DebugMessageFile, DebugMessageLine,
                         format, arguments);
        String_Copy(text, buffer + 2, sizeof(text));
    }
    va_end(arguments);

    if (!(flags & DEBUG_CMDLINE))
        System_MessageBox(text, "Internal error...");
    else if (!(flags & DEBUG_CONSOLE))
        System_WriteStandardError(text);  // the console showed it already otherwise
    if ((flags & DEBUG_BREAKONABORT) && System_IsDebuggerAttached())
        System_BreakIntoDebugger();
    // The hook runs after the message is out and as the last step before the exit, so it must not
    // count on the core lock being held.
    DebugAbortHook hook = DebugAbortHookFunction.load();
    if (hook != nullptr)
        hook();
    System_Exit(1);
}

// Replaces the earlier hook; nullptr removes it. There is one slot, not a list.
int Debug_SetAbortHook(DebugAbortHook hook) {
    DebugAbortHookFunction.store(hook);
    return 1;
}

// Debug_SetLocation takes the lock that Debug_Abort gives back. The promise not to return holds
// because Debug_Abort ends in System_Exit.
[[noreturn]] void Class_FailNull(const char *file, int32_t line) {
    Debug_SetLocation(file, line);
    Debug_Abort("Pointer is NULL\n");
}

// Prints both class marks, so the log shows whether the object is of another class or its memory
// holds something else.
[[noreturn]] void Class_FailMismatch(const void *object, uint32_t expected, uint32_t found,
                                     const char *file, int32_t line) {
    Debug_SetLocation(file, line);
    Debug_Abort("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)\n", object, expected,
                found);
}

// --- Verbose categories ----------------------------------------------------

int Debug_ParseVerbose(const char *commandLine) {
    // Turns "3Http,!Disk" into two entries: Http at level 3, and Disk negated at level 1. A
    // missing option is no error and answers 1. New entries go behind those already there, so a
    // second call adds to the list and does not replace it.
    Core *core = GlobalCore;
    if (core == NULL || commandLine == NULL)
        return 0;
    char value[DEBUG_VERBOSEVALUESIZE];
    if (!CmdLine_GetOptionValue(commandLine, "verbose", value, sizeof(value)))
        return 1;
    Core_Lock();
    VerboseEntry **tail = &core->VerboseList;
    while (*tail != NULL) tail = &(*tail)->Next;
    const char *item = value;
    for (;;) {
        const char *end = strchr(item, ',');
        if (end == NULL)
            end = item + strlen(item);
        VerboseEntry *entry = (VerboseEntry *)MEMORY_ALLOC(sizeof(VerboseEntry), MEMORY_HEAP);
        entry->Level = 1;
        const char *p = item;
        // The order within an item is fixed: first '!', then the digits, then the name. A '!'
        // after the digits would become part of the name.
        if (p < end && *p == '!') {
            entry->Negated = 1;
            p++;
        }
        if (p < end && *p >= '0' && *p <= '9') {
            int32_t level = 0;
            while (p < end && *p >= '0' && *p <= '9') {
                // Further digits are skipped once the level has nine, so the largest value is
                // 999999999 and the multiplication cannot overflow 32 bits.
                if (level < 100000000)
                    level = level * 10 + (*p - '0');
                p++;
            }
            entry->Level = level;
        }
        size_t length = (size_t)(end - p);
        // Longer names are cut to 39 characters, not refused.
        if (length > DEBUG_VERBOSENAMESIZE - 1)
            length = DEBUG_VERBOSENAMESIZE - 1;
        memcpy(entry->Name, p, length);
        entry->Name[length] = 0;
        __atomic_store_n(tail, entry, __ATOMIC_RELEASE);  // whole before it is seen
        tail = &entry->Next;
        if (*end == 0)
            break;
        item = end + 1;
    }
    Core_Unlock();
    return 1;
}

// Goes through the whole list and lets the last match decide. With "3Http,!Http" the name Http
// first gives 1 and level 3, then the negated entry turns that into 0 and level 1. A name without
// a match gives 0 and level 0.
int Debug_IsVerbose(const char *name, int32_t *level) {
    if (level != NULL)
        *level = 0;
    Core *core = GlobalCore;
    if (core == NULL || name == NULL)
        return 0;
    // Most runs name no category: asked per request by servers, the answer
    // then needs no lock.
    if (__atomic_load_n(&core->VerboseList, __ATOMIC_ACQUIRE) == NULL)
        return 0;
    int result = 0;
    Core_Lock();
    for (VerboseEntry *entry = core->VerboseList; entry != NULL; entry = entry->Next) {
        if (!String_MatchPatternNoCase(name, entry->Name))
            continue;
        if (level != NULL)
            *level = entry->Level;
        result = entry->Negated ? 0 : 1;
    }
    Core_Unlock();
    return result;
}

// Takes the list off the core before freeing it, so the unlocked test in Debug_IsVerbose sees an
// empty list. Trace contexts that have looked up already keep their cached answer.
int Debug_FreeVerbose(void) {
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    Core_Lock();
    VerboseEntry *entry = core->VerboseList;
    __atomic_store_n(&core->VerboseList, (VerboseEntry *)NULL, __ATOMIC_RELEASE);
    while (entry != NULL) {
        VerboseEntry *next = entry->Next;
        MEMORY_FREE(entry, sizeof(VerboseEntry), MEMORY_HEAP);
        entry = next;
    }
    Core_Unlock();
    return 1;
}

// --- Trace contexts --------------------------------------------------------

void Trace_DefaultPrint(void *context, const char *format, ...) {
    (void)context;
    // Passes through Debug_PrintfV, so a trace is subject to the same flags and print buffer as
    // other texts.
    va_list arguments;
    va_start(arguments, format);
    Debug_PrintfV(format, arguments);
    va_end(arguments);
}

// Fills only the fields that are still NULL, so what the owner set before the call stays. The
// print context is cleared together with setting the default printer, since a context belongs to
// its own printer.
int Trace_SetDefaults(TraceContext *trace, const char *typeName, const void *object) {
    CLASS_CHECK_POINTER(trace);
    if (trace->TypeName == NULL)
        trace->TypeName = typeName;
    if (trace->Object == NULL)
        trace->Object = object;
    if (trace->PrintFunction == NULL) {
        trace->PrintFunction = Trace_DefaultPrint;
        trace->PrintContext = NULL;
    }
    return 1;
}

// Objects on the I/O workers trace too: the lookup's cache is published
// with atomics, so two threads that look up at once store the same answer
// and a reader sees Enabled and Level before LookedUp.
int Trace_IsEnabled(TraceContext *trace, int32_t level) {
    // Asks the verbose list once and then answers from the trace itself, so later changes to the
    // list are not seen while LookedUp stays set. With a found level of 3, calls at level 2 or 3
    // pass and level 4 does not. Forced lifts the need for a match, but the level is still
    // compared.
    CLASS_CHECK_POINTER(trace);
    if (!__atomic_load_n(&trace->LookedUp, __ATOMIC_ACQUIRE)) {
        int32_t found = 0;
        uint32_t enabled =
            (uint32_t)Debug_IsVerbose(trace->TypeName ? trace->TypeName : "", &found);
        __atomic_store_n(&trace->Enabled, enabled, __ATOMIC_RELAXED);
        __atomic_store_n(&trace->Level, found, __ATOMIC_RELAXED);
        __atomic_store_n(&trace->LookedUp, (uint8_t)1, __ATOMIC_RELEASE);
    }
    if (!__atomic_load_n(&trace->Forced, __ATOMIC_RELAXED) &&
        !__atomic_load_n(&trace->Enabled, __ATOMIC_RELAXED))
        return 0;
    return level <= __atomic_load_n(&trace->Level, __ATOMIC_RELAXED);
}

// A trace printing through the default printer is heard only while the log
// has an output; one routed elsewhere is heard by its owner.
static int Trace_IsHeard(const TraceContext *trace) {
    // The trace's own printer may write anywhere, so the log flags say nothing about it.
    if (trace->PrintFunction != NULL && trace->PrintFunction != Trace_DefaultPrint)
        return 1;
    return (Debug_Flags() & (DEBUG_CONSOLE | DEBUG_FILE | DEBUG_EXTERNALPRINT)) != 0;
}

// Lets a caller skip costly preparation of a trace text. A negative level passes without the
// verbose lookup, provided that the output is heard.
int Trace_Wants(TraceContext *trace, int32_t level) {
    if (trace == NULL || !Trace_IsHeard(trace))
        return 0;
    return level < 0 || Trace_IsEnabled(trace, level);
}

// Prints the message line by line, each line with the same head of type name, object and sub name,
// so a search for an object finds its lines. A trace that nobody hears answers 1, because silence
// is not a failure.
int Trace_PrintV(TraceContext *trace, int32_t indent, const char *format, va_list arguments) {
    CLASS_CHECK_POINTER(trace);
    CLASS_CHECK_POINTER(format);
    if (!Trace_IsHeard(trace))
        return 1;
    char indentText[DEBUG_TRACEINDENTSIZE];
    int32_t blanks = indent > 0 ? indent * 4 : 0;
    // Four blanks per step, up to the buffer: an indent of 3 gives 12 blanks, while 20 would need
    // 80 and is held at 79.
    if (indent > DEBUG_TRACEINDENTSIZE || blanks > DEBUG_TRACEINDENTSIZE - 1)
        blanks = DEBUG_TRACEINDENTSIZE - 1;
    memset(indentText, ' ', (size_t)blanks);
    indentText[blanks] = 0;

    char message[DEBUG_TRACEMESSAGESIZE];
    String_PrintV(message, sizeof(message), format, arguments);

    TracePrintFunction print = trace->PrintFunction ? trace->PrintFunction : Trace_DefaultPrint;
    const char *typeName = trace->TypeName ? trace->TypeName : "";
    // Only the low 32 bits of the address are printed, enough to tell objects apart in a log but
    // not a full pointer.
    uint32_t object = (uint32_t)(uintptr_t)trace->Object;
    const char *dot = trace->SubName ? "." : "";
    const char *subName = trace->SubName ? trace->SubName : "";
    static const char kLine[] = "%s.%08X%s%s - %s%s\n";
    // An empty message still prints its head. A message made up of line breaks only gets past this
    // test and prints nothing.
    if (message[0] == 0) {
        print(trace->PrintContext, kLine, typeName, object, dot, subName, indentText, "");
        return 1;
    }
    // Cuts the message in place by putting a terminator at each line end and restoring the
    // character afterwards. Runs of breaks count as one, so "a\r\n\nb" prints two lines. The line
    // is passed as an argument of the fixed format, so a '%' in it is harmless to the printer.
    char *p = message;
    while (*p != 0) {
        char *start = p;
        while (*p != 0 && *p != '\r' && *p != '\n') p++;
        char stop = *p;
        *p = 0;
        if (p > start)
            print(trace->PrintContext, kLine, typeName, object, dot, subName, indentText, start);
        *p = stop;
        while (*p == '\r' || *p == '\n') p++;
    }
    return 1;
}

int Trace_Print(TraceContext *trace, int32_t indent, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = Trace_PrintV(trace, indent, format, arguments);
    va_end(arguments);
    return result;
}

// --- Hex dump --------------------------------------------------------------

int Debug_PrintHexDump(void *context, DebugPrintLineFunction printLine, const void *data,
                       int32_t length) {
    // A length of 0 or less is settled before data is checked, so an empty dump may come with a
    // NULL pointer.
    if (printLine == NULL)
        return 0;
    if (length <= 0)
        return 1;
    CLASS_CHECK_POINTER(data);
    static const char kHex[] = "0123456789ABCDEF";
    const uint8_t *bytes = (const uint8_t *)data;
    for (int32_t offset = 0; offset < length; offset += 16) {
        // A line needs 80 bytes: 10 for the offset and its colon, 48 for the hex pairs, 2 for the
        // opening bracket, 16 characters, 3 for the end and the terminator.
        char line[96];
        char *out = line;
        for (int shift = 28; shift >= 0; shift -= 4)
            *out++ = kHex[((uint32_t)offset >> shift) & 15];
        *out++ = ':';
        *out++ = ' ';
        for (int i = 0; i < 16; i++) {
            // The last line is filled with 00 pairs to keep the columns straight, so the dump
            // alone does not show where the data ends.
            uint8_t b = offset + i < length ? bytes[offset + i] : 0;
            *out++ = kHex[b >> 4];
            *out++ = kHex[b & 15];
            *out++ = ' ';
        }
        *out++ = '[';
        *out++ = ' ';
        for (int i = 0; i < 16; i++) {
            char c = '.';
            if (offset + i < length) {
                uint8_t b = bytes[offset + i];
                // '%' is shown as a point as well, so the line stays unchanged if the printer
                // treats it as a format.
                if (b >= 0x20 && b <= 0x7E && b != '%')
                    c = (char)b;
            }
            *out++ = c;
        }
        *out++ = ' ';
        *out++ = ']';
        *out++ = '\n';
        *out = 0;
        printLine(context, line);
    }
    return 1;
}
