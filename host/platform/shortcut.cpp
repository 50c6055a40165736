// shortcut.cpp - Desktop Entry shortcuts: splitting the parameter, quoting
// and escaping every value, the file path and its atomic save.
#include "platform/shortcut.h"

#include "core/core.h"
#include "core/stream.h"
#include "core/text.h"
#include "platform/filequery.h"
#include "platform/filesystem.h"
#include "platform/path.h"
#include "platform/safesave.h"

// Builds the text of a desktop entry from a command, its parameter string and a description, and
// saves or deletes the matching ".desktop" file. The parameter is split into arguments, each is
// quoted for the Exec line, and that line is escaped once more as a key-file value. All text goes
// through ShortcutWriter, which records an overflow instead of reporting it at once, so its Fits
// flag has to be read at the end. Creation and removal apply the same description check, because
// the description becomes the file name.
#define SHORTCUT_ENTRYSIZE 16384
#define SHORTCUT_ARGSSIZE 8192

// --- Splitting -------------------------------------------------------------------

typedef struct ShortcutWriter {
    char *Out;
    int32_t Capacity;
    int32_t Length;
    // Turns 0 at the first character that finds no room and stays 0, so one check after all the
    // writing is enough.
    int Fits;
} ShortcutWriter;

// Keeps one byte back for the NUL, so the text is terminated after every call, even when the
// character was dropped. Capacity must be at least 1.
static void Shortcut_Put(ShortcutWriter *writer, char c) {
    if (writer->Length < writer->Capacity - 1)
        writer->Out[writer->Length++] = c;
    else
        writer->Fits = 0;
    writer->Out[writer->Length] = 0;
}

static void Shortcut_PutText(ShortcutWriter *writer, const char *text) {
    for (; *text; text++) Shortcut_Put(writer, *text);
}

static void Shortcut_PutBackslashes(ShortcutWriter *writer, int32_t count) {
    for (int32_t i = 0; i < count; i++) Shortcut_Put(writer, '\\');
}

// Stores the arguments back to back in out, each with its NUL, and their starts in offsets: a "" b
// gives offsets 0, 2 and 3. A blank command line succeeds with a count of 0; too many arguments or
// too little room returns 0.
int Shortcut_SplitArguments(const char *commandLine, char *out, int32_t capacity, int32_t *offsets,
                            int32_t maxCount, int32_t *count) {
    CLASS_CHECK_POINTER(commandLine);
    CLASS_CHECK_POINTER(out);
    CLASS_CHECK_POINTER(offsets);
    CLASS_CHECK_POINTER(count);
    *count = 0;
    if (capacity < 1)
        return 0;
    ShortcutWriter writer = {out, capacity, 0, 1};
    out[0] = 0;
    const char *p = commandLine;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == 0)
            break;
        if (*count >= maxCount)
            return 0;
        offsets[(*count)++] = writer.Length;
        int quoted = 0;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            // Backslashes are special only in front of a quote, so the run is counted before
            // anything is written.
            int32_t backslashes = 0;
            while (*p == '\\') backslashes++, p++;
            if (*p == '"') {
                // Each pair before a quote yields one backslash, and an odd one left over makes
                // the quote literal: three backslashes and a quote give one backslash and a quote
                // character.
                Shortcut_PutBackslashes(&writer, backslashes / 2);
                if (backslashes % 2 == 1) {
                    Shortcut_Put(&writer, '"');
                } else if (quoted && p[1] == '"') {
                    // Inside quotes a doubled quote stands for one and the quoting goes on, so
                    // "a""b" is the single argument a"b.
                    Shortcut_Put(&writer, '"');
                    p++;
                } else {
                    quoted = !quoted;
                }
                p++;
            } else {
                Shortcut_PutBackslashes(&writer, backslashes);
                if (*p && (quoted || (*p != ' ' && *p != '\t')))
                    Shortcut_Put(&writer, *p++);
            }
        }
        // Each argument ends with its own NUL.
        if (writer.Length >= writer.Capacity - 1)
            return 0;
        // Steps over the NUL so that the next argument starts behind it. An empty argument
        // therefore still takes one byte and has its own offset.
        writer.Length++;
        writer.Out[writer.Length] = 0;
    }
    return writer.Fits;
}

// --- Escaping --------------------------------------------------------------------

static int Shortcut_HasControl(const char *text) {
    // Read as unsigned, since with a signed char the bytes of UTF-8 text would be negative and
    // count as control characters.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return 1;
    return 0;
}

// One Exec argument: in double quotes, with '"', '`', '$' and '\' behind a
// backslash, and '%' doubled (field codes are expanded before unquoting).
static void Shortcut_PutExecArgument(ShortcutWriter *writer, const char *argument) {
    // Quotes are written even around an empty argument, which would otherwise vanish from the
    // command line.
    Shortcut_Put(writer, '"');
    for (const char *p = argument; *p; p++) {
        if (*p == '"' || *p == '`' || *p == '$' || *p == '\\')
            Shortcut_Put(writer, '\\');
        else if (*p == '%')
            Shortcut_Put(writer, '%');
        Shortcut_Put(writer, *p);
    }
    Shortcut_Put(writer, '"');
}

// A value as a key-file string: '\' doubled, a leading blank as "\s".
// Control characters never reach here.
static void Shortcut_PutValue(ShortcutWriter *writer, const char *key, const char *value) {
    Shortcut_PutText(writer, key);
    Shortcut_Put(writer, '=');
    for (const char *p = value; *p; p++) {
        // This comes on top of the Exec quoting: the argument a$b is "a\$b" in the Exec line and
        // "a\\$b" in the file.
        if (*p == '\\')
            Shortcut_Put(writer, '\\');
        if (*p == ' ' && p == value) {
            Shortcut_PutText(writer, "\\s");
            continue;
        }
        Shortcut_Put(writer, *p);
    }
    Shortcut_Put(writer, '\n');
}

// A NULL or empty path, or one with another extension, merely leaves the Icon key out; the entry
// is still built.
static int Shortcut_IsImage(const char *path) {
    static const char *const extensions[] = {".png", ".svg", ".svgz", ".xpm"};
    char extension[PATH_EXTENSIONCAPACITY];
    if (path == NULL || path[0] == 0 || !Path_GetExtension(path, extension))
        return 0;
    for (const char *known : extensions)
        if (String_EqualsNoCase(extension, known))
            return 1;
    return 0;
}

// The description is used as a file name and as a value on a single line, so it may hold no
// separator or control character and may not be a folder reference.
static int Shortcut_IsDescriptionValid(const char *description) {
    if (description[0] == 0 || String_Equals(description, ".") ||
        String_Equals(description, "..") || Shortcut_HasControl(description))
        return 0;
    for (const char *p = description; *p; p++)
        if (*p == '/' || *p == '\\')
            return 0;
    return 1;
}

// parameter and iconLocation may be NULL. When it returns 0, out may be untouched or hold a
// partial entry, so its text must not be used.
int Shortcut_BuildEntry(const char *executable, const char *parameter, const char *description,
                        const char *iconLocation, uint32_t flags, char *out, int32_t capacity) {
    CLASS_CHECK_POINTER(executable);
    CLASS_CHECK_POINTER(description);
    CLASS_CHECK_POINTER(out);
    if (!Shortcut_IsDescriptionValid(description)) {
        Debug_Printf("Shortcut description refused (%s)\n", description);
        return 0;
    }
    // A line feed in the command would end the Exec line early and let the rest be read as further
    // keys.
    if (executable[0] == 0 || Shortcut_HasControl(executable) ||
        (parameter != NULL && Shortcut_HasControl(parameter))) {
        Debug_Printf("Shortcut command refused (%s)\n", executable);
        return 0;
    }
    char arguments[SHORTCUT_ARGSSIZE];
    int32_t offsets[PLATFORM_SHORTCUT_MAXARGS];
    int32_t count = 0;
    if (parameter != NULL && !Shortcut_SplitArguments(parameter, arguments, sizeof(arguments),
                                                      offsets, PLATFORM_SHORTCUT_MAXARGS, &count))
        return 0;
    char exec[SHORTCUT_ENTRYSIZE];
    ShortcutWriter line = {exec, sizeof(exec), 0, 1};
    if (flags & PLATFORM_SHORTCUT_RUNASADMIN) {
        // pkexec becomes the program, and the executable with its arguments follows as pkexec's
        // own arguments.
        Shortcut_PutExecArgument(&line, "/usr/bin/pkexec");
        Shortcut_Put(&line, ' ');
    }
    Shortcut_PutExecArgument(&line, executable);
    for (int32_t i = 0; i < count; i++) {
        Shortcut_Put(&line, ' ');
        Shortcut_PutExecArgument(&line, arguments + offsets[i]);
    }
    // The executable's folder becomes the entry's Path, the working directory; the key is left out
    // when no folder remains.
    char folder[PATH_CAPACITY];
    String_Copy(folder, executable, sizeof(folder));
    Path_RemoveFileName(folder);

    ShortcutWriter writer = {out, capacity, 0, 1};
    Shortcut_PutText(&writer, "[Desktop Entry]\nType=Application\n");
    Shortcut_PutValue(&writer, "Name", description);
    Shortcut_PutValue(&writer, "Comment", description);
    Shortcut_PutValue(&writer, "Exec", exec);
    if (folder[0])
        Shortcut_PutValue(&writer, "Path", folder);
    if (Shortcut_IsImage(iconLocation) && !Shortcut_HasControl(iconLocation))
        Shortcut_PutValue(&writer, "Icon", iconLocation);
    Shortcut_PutText(&writer, "Terminal=false\n");
    // Both flags count, as escaping can outgrow either buffer: 8000 '$' take 16000 characters in
    // exec, which fits, but 24000 in out, which does not.
    return line.Fits && writer.Fits;
}

// --- Files -----------------------------------------------------------------------

// "<location>/<description>.desktop" within the shortcut path size.
static int Shortcut_GetPath(const char *location, const char *description, char *path) {
    char folder[PLATFORM_SHORTCUT_PATHSIZE];
    // A copied length that differs from the source's means the location was cut short, and a
    // shortened folder would be the wrong one.
    if (String_Copy(folder, location, sizeof(folder)) != String_Length(location) ||
        !Path_Normalize(folder, sizeof(folder), 1, '/'))
        return 0;
    int32_t needed =
        String_Print(path, PLATFORM_SHORTCUT_PATHSIZE, "%s%s.desktop", folder, description);
    // A path of exactly PLATFORM_SHORTCUT_PATHSIZE - 1 characters is refused along with longer
    // ones, so a clipped name is not taken for a whole one.
    return needed < PLATFORM_SHORTCUT_PATHSIZE - 1;
}

// context is the finished, NUL-terminated entry text.
static int Shortcut_WriteEntry(void *context, Stream *stream) {
    int32_t written = 0;
    return Stream_WriteString(stream, (const char *)context, &written);
}

int Platform_CreateShortcut(const char *executable, const char *parameter, int32_t iconIndex,
                            const char *location, const char *description, const char *iconLocation,
                            uint32_t flags) {
    (void)iconIndex;
    CLASS_CHECK_POINTER(executable);
    CLASS_CHECK_POINTER(location);
    CLASS_CHECK_POINTER(description);
    if (executable[0] == 0 || description[0] == 0)
        return 0;
    char *entry = (char *)Memory_Alloc(SHORTCUT_ENTRYSIZE, MEMORY_HEAP, __FILE__, __LINE__);
    char expanded[PATH_CAPACITY], path[PLATFORM_SHORTCUT_PATHSIZE];
    // The order matters: path is filled only by the last call, so it may be used only when ok is
    // set.
    int ok = Shortcut_BuildEntry(executable, parameter, description, iconLocation, flags, entry,
                                 SHORTCUT_ENTRYSIZE) &&
             Path_Expand(location, expanded, sizeof(expanded)) &&
             Shortcut_GetPath(expanded, description, path);
    if (ok) {
        uint32_t folderError = 0;
        File_CreateDirectory(path, 1, &folderError);
        // The mode is set second because a new shortcut does not exist at path until the save has
        // renamed it into place.
        ok = File_SaveAtomically(path, Shortcut_WriteEntry, entry, NULL) &&
             Platform_SetFileMode(path, 0755);
        if (!ok)
            Debug_Printf("Cannot save shortcut '%s' [LE: %d]\n", path, (int)folderError);
    }
    // Reached on success and failure alike; a return between the allocation and here would leak
    // the entry.
    Memory_Free(entry, SHORTCUT_ENTRYSIZE, MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

// Rebuilds the file name from the description, so it must be the one used at creation. The result
// is that of the deletion.
int Platform_RemoveShortcut(const char *location, const char *description) {
    CLASS_CHECK_POINTER(location);
    CLASS_CHECK_POINTER(description);
    if (description[0] == 0)
        return 0;
    // The same refusals as on creation: a separator would delete another file.
    char path[PLATFORM_SHORTCUT_PATHSIZE];
    if (!Shortcut_IsDescriptionValid(description) ||
        !Shortcut_GetPath(location, description, path)) {
        Debug_Printf("Shortcut description refused (%s)\n", description);
        return 0;
    }
    return Platform_DeleteFile(NULL, path);
}
