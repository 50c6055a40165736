// shortcuttasks.cpp - ShortcutCreate and ShortcutDelete.
#include "workflow/shortcuttasks.h"

#include <string.h>

#include "core/text.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/shortcut.h"
#include "runtime/notification.h"
#include "workflow/task-private.h"

// Each handler waits for its own task's "Start" notification, does the whole job inside that
// callback and completes the task there. Creation allocates the handler, stamps it with its type's
// magic and subscribes it; both types share one struct, so the magic and the delete function tell
// them apart. On start the required arguments are read and checked before the platform is asked to
// write or remove an entry. Failures are added to the task as errors, and the task is then
// completed in the same way as after a success. Destroying a handler must unsubscribe it before
// its memory goes.
#define SHORTCUTTASK_PATHSIZE 320
#define SHORTCUTTASK_NAMESIZE 120
#define SHORTCUTTASK_LOCATIONSIZE PATH_CAPACITY  // the entry path itself is bounded by the writer
#define SHORTCUTTASK_ARGUMENTSSIZE 1024

int ShortcutTask_IsNameSafe(const char *name) {
    // Only a whole name of "." or ".." is refused here. Something like "a..b" passes, because
    // without separators it is still one plain file name.
    if (name == NULL || name[0] == 0 || String_Equals(name, ".") || String_Equals(name, ".."))
        return 0;
    // Read as unsigned, so UTF-8 bytes from 0x80 up are not negative and do not fall under the
    // 0x20 test; accented names pass.
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f)
            return 0;
    return 1;
}

// Appends at the current end of out, so out must hold a terminated string on entry. An empty text
// still yields a pair of quotes, which keeps its place in the argument list. On 0 the buffer may
// hold a partial argument without a terminator, so the caller must discard it.
int ShortcutTask_AppendArgument(char *out, int32_t size, const char *text) {
    int32_t length = String_Length(out);
    // The last byte is kept for the terminator; the put macro below leaves the whole function with
    // 0 when p reaches it.
    char *end = out + size - 1;
    char *p = out + length;
#define SHORTCUTTASK_PUT(c) \
    do {                    \
        if (p >= end)       \
            return 0;       \
        *p++ = (c);         \
    } while (0)
    SHORTCUTTASK_PUT('"');
    for (const char *s = text;;) {
        int32_t backslashes = 0;
        while (*s == '\\') backslashes++, s++;
        if (*s == 0) {
            // Doubled: the closing quote must stay a quote.
            for (int32_t i = 0; i < backslashes * 2; i++) SHORTCUTTASK_PUT('\\');
            break;
        }
        // The run is doubled and one more is added for the quote itself: a\"b is written as
        // "a\\\"b".
        if (*s == '"') {
            for (int32_t i = 0; i < backslashes * 2 + 1; i++) SHORTCUTTASK_PUT('\\');
        } else {
            for (int32_t i = 0; i < backslashes; i++) SHORTCUTTASK_PUT('\\');
        }
        SHORTCUTTASK_PUT(*s++);
    }
    SHORTCUTTASK_PUT('"');
    // The space separates this argument from the next one; the last argument keeps it as well.
    SHORTCUTTASK_PUT(' ');
#undef SHORTCUTTASK_PUT
    *p = 0;
    return 1;
}

// "arguments": a list becomes one quoted argument per element; a text is
// the command line as written.
static int ShortcutTask_ReadArguments(Task *task, char *out, int32_t size) {
    // Must be empty before the loop, because each element is appended behind what out already
    // holds.
    out[0] = 0;
    Dictionary *list = NULL;
    int32_t count = 0;
    // An empty list takes the same way as a missing one or a plain text.
    if (!Dictionary_GetList(task->Definition, "arguments", &list) || list == NULL ||
        !Dictionary_GetCount(list, &count) || count < 1) {
        Task_GetStringArgument(task, "arguments", out, size);  // absent: no arguments
        return 1;
    }
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    for (; node != NULL; Dictionary_GetNextNode(list, node, &node)) {
        const char *text = NULL;
        if (!Dictionary_GetNodeValue(list, node, &text, NULL))
            continue;
        char item[TASK_LISTITEMSIZE];
        String_Copy(item, text, sizeof(item));
        // Expanded before quoting, so quotes and backslashes that come out of a macro are escaped
        // too and the element stays one argument.
        Task_ExpandString(task, item, sizeof(item));
        if (!ShortcutTask_AppendArgument(out, size, item))
            return 0;
    }
    return 1;
}

// The "name" and "location" both types need; adds the error and answers 0
// when the task cannot go on.
static int ShortcutTask_ReadTarget(Task *task, const char *error, char *name, char *location) {
    // The buffers must hold SHORTCUTTASK_NAMESIZE and PATH_CAPACITY bytes; the sizes are not
    // passed in.
    name[0] = 0;
    location[0] = 0;
    if (!Task_HasArgument(task, "name")) {
        Task_Print(task, "\"name\" argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
        return 0;
    }
    // An empty or cut name is refused like an unsafe one.
    if (!Task_GetPathArgument(task, "name", name, SHORTCUTTASK_NAMESIZE))
        name[0] = 0;
    // A name that was too long has already added Task_Error_InvalidArg in Task_GetPathArgument, so
    // the task then carries both errors.
    if (!ShortcutTask_IsNameSafe(name)) {
        Task_Print(task, "Shortcut name refused (%s)", name);
        Task_AddError(task, "%s", error);
        return 0;
    }
    // The default folder is used only when the key is absent. A location that is given but expands
    // to nothing is an error, so a macro without a value does not quietly put the entry on the
    // desktop.
    if (Task_HasArgument(task, "location")) {
        if (!Task_GetPathArgument(task, "location", location, SHORTCUTTASK_LOCATIONSIZE) ||
            location[0] == 0) {
            Task_AddError(task, "%s", error);
            return 0;
        }
    } else if (!Platform_GetShortcutFolder(location, PATH_CAPACITY)) {
        Task_Print(task, "No desktop folder");
        Task_AddError(task, "%s", error);
        return 0;
    }
    return 1;
}

// The file the writer made, for giving it to the desktop user.
static int ShortcutTask_GetEntryPath(const char *location, const char *name, char *out) {
    char folder[PATH_CAPACITY];
    if (!Path_Expand(location, folder, sizeof(folder)) ||
        !Path_Normalize(folder, sizeof(folder), 1, '/'))
        return 0;
    // Nothing is printed between the two parts, so the normalized folder has to end in its
    // separator. A result that fills the buffer to the last usable byte is treated as cut and
    // refused.
    int32_t needed = String_Print(out, PATH_CAPACITY, "%s%s.desktop", folder, name);
    return needed < PATH_CAPACITY - 1;
}

// Every way out after the class check goes through Task_Complete, failures included; a return
// without it would leave the task uncompleted.
static int ShortcutCreateTask_OnStart(void *context, const char *type, const char *name,
                                      const char *sender, Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    ShortcutTask *handler = (ShortcutTask *)context;
    CLASS_CHECK(handler, SHORTCUTCREATETASK_MAGIC);
    Task *task = handler->Task;
    if (!Task_HasArgument(task, "path")) {
        Task_Print(task, "\"path\" argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
        return Task_Complete(task, NULL);
    }
    char program[SHORTCUTTASK_PATHSIZE], entryName[SHORTCUTTASK_NAMESIZE];
    char location[PATH_CAPACITY], arguments[SHORTCUTTASK_ARGUMENTSSIZE];
    char iconLocation[SHORTCUTTASK_PATHSIZE];
    if (!Task_GetPathArgument(task, "path", program, sizeof(program)) || program[0] == 0) {
        Task_AddError(task, "%s", "Shortcut_Error_Create");
        return Task_Complete(task, NULL);
    }
    if (!ShortcutTask_ReadTarget(task, "Shortcut_Error_Create", entryName, location))
        return Task_Complete(task, NULL);
    if (!ShortcutTask_ReadArguments(task, arguments, sizeof(arguments))) {
        Task_AddError(task, "%s", "Task_Error_InvalidArg");  // a cut list drops arguments
        return Task_Complete(task, NULL);
    }
    double iconIndex = 0;
    // Optional: a missing or non-numeric index leaves 0.
    Task_GetNumberArgument(task, "iconIndex", &iconIndex);
    iconLocation[0] = 0;
    // Optional as well. A path that does not fit leaves iconLocation empty and adds an error, but
    // the shortcut is still written.
    Task_GetPathArgument(task, "iconLocation", iconLocation, sizeof(iconLocation));
    int32_t runAsAdmin = 0;
    Task_GetBooleanArgument(task, "runAsAdmin", &runAsAdmin);
    // Converting a double outside the int32_t range is undefined, so the range is tested first.
    // 12.7 gives 12, 3e9 gives 0, and NaN fails both comparisons and gives 0.
    int32_t index = iconIndex > -2147483648.0 && iconIndex < 2147483647.0 ? (int32_t)iconIndex : 0;
    char entry[PATH_CAPACITY];
    if (!Platform_CreateShortcut(program, arguments[0] ? arguments : NULL, index, location,
                                 entryName, iconLocation,
                                 runAsAdmin ? PLATFORM_SHORTCUT_RUNASADMIN : 0)) {
        Task_AddError(task, "%s", "Shortcut_Error_Create");
    } else if (!ShortcutTask_GetEntryPath(location, entryName, entry) ||
               !Platform_GiveToDesktopUser(entry)) {
        Task_Print(task, "Cannot give shortcut to the desktop user (%s)", entryName);
        Task_AddError(task, "%s", "Shortcut_Error_Create");
    }
    return Task_Complete(task, NULL);
}

static int ShortcutDeleteTask_OnStart(void *context, const char *type, const char *name,
                                      const char *sender, Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    ShortcutTask *handler = (ShortcutTask *)context;
    CLASS_CHECK(handler, SHORTCUTDELETETASK_MAGIC);
    Task *task = handler->Task;
    char entryName[SHORTCUTTASK_NAMESIZE], location[PATH_CAPACITY];
    // ShortcutTask_ReadTarget has added its own error when it answers 0; the removal is then
    // skipped and no second error is added here.
    if (ShortcutTask_ReadTarget(task, "Shortcut_Error_Delete", entryName, location) &&
        !Platform_RemoveShortcut(location, entryName))
        Task_AddError(task, "%s", "Shortcut_Error_Delete");
    return Task_Complete(task, NULL);
}

// Retain and Release are the shared class callbacks. They need no knowledge of the type because
// ShortcutTask_Begin stores the matching Destroy in the handler.
const TaskInterface ShortcutCreateTaskInterface = {
    "ShortcutCreate",
    ShortcutCreateTask_Create,  // Create
    Class_RetainCallback,       // Retain
    Class_ReleaseCallback,      // Release
};

const TaskInterface ShortcutDeleteTaskInterface = {
    "ShortcutDelete",
    ShortcutDeleteTask_Create,  // Create
    Class_RetainCallback,       // Retain
    Class_ReleaseCallback,      // Release
};

// The common part of both Create functions. The destroy function must belong to the same type as
// magic, since each Destroy checks the magic and removes that type's own observer.
static int ShortcutTask_Begin(void **instance, Task *task, uint32_t magic,
                              ClassDeleteFunction destroy) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    ShortcutTask *handler = (ShortcutTask *)MEMORY_ALLOC(sizeof(ShortcutTask), MEMORY_HEAP);
    Class_Begin(handler, magic, NULL);
    Class_SetDeleteFunction(handler, destroy);
    handler->Task = task;
    *instance = handler;
    return 1;
}

int ShortcutCreateTask_Create(void **instance, Task *task) {
    ShortcutTask_Begin(instance, task, SHORTCUTCREATETASK_MAGIC,
                       (ClassDeleteFunction)ShortcutCreateTask_Destroy);
    return ShortcutCreateTask_Subscribe((ShortcutTask *)*instance);
}

// Bound to the instance id of the handler's task, so the start of another task does not run this
// handler.
int ShortcutCreateTask_Subscribe(ShortcutTask *handler) {
    CLASS_CHECK(handler, SHORTCUTCREATETASK_MAGIC);
    return NotificationCenter_AddInstanceObserver("Task", "Start",
                                                  Class_ConvertToInstanceId(handler->Task), handler,
                                                  ShortcutCreateTask_OnStart);
}

// The arguments must match those of the subscription exactly, callback included, for the observer
// to be found.
int ShortcutCreateTask_Unsubscribe(ShortcutTask *handler) {
    CLASS_CHECK(handler, SHORTCUTCREATETASK_MAGIC);
    return NotificationCenter_RemoveInstanceObserver("Task", "Start",
                                                     Class_ConvertToInstanceId(handler->Task),
                                                     handler, ShortcutCreateTask_OnStart);
}

int ShortcutCreateTask_Destroy(ShortcutTask **handle) {
    CLASS_CHECK_HANDLE(handle, SHORTCUTCREATETASK_MAGIC);
    // Comes before Class_End: the notification center holds the handler's address and would
    // otherwise call into freed memory on a later start.
    ShortcutCreateTask_Unsubscribe(*handle);
    return Class_End(handle, (int32_t)sizeof(ShortcutTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int ShortcutDeleteTask_Create(void **instance, Task *task) {
    ShortcutTask_Begin(instance, task, SHORTCUTDELETETASK_MAGIC,
                       (ClassDeleteFunction)ShortcutDeleteTask_Destroy);
    return ShortcutDeleteTask_Subscribe((ShortcutTask *)*instance);
}

int ShortcutDeleteTask_Subscribe(ShortcutTask *handler) {
    CLASS_CHECK(handler, SHORTCUTDELETETASK_MAGIC);
    return NotificationCenter_AddInstanceObserver("Task", "Start",
                                                  Class_ConvertToInstanceId(handler->Task), handler,
                                                  ShortcutDeleteTask_OnStart);
}

int ShortcutDeleteTask_Unsubscribe(ShortcutTask *handler) {
    CLASS_CHECK(handler, SHORTCUTDELETETASK_MAGIC);
    return NotificationCenter_RemoveInstanceObserver("Task", "Start",
                                                     Class_ConvertToInstanceId(handler->Task),
                                                     handler, ShortcutDeleteTask_OnStart);
}

// Takes the handle by address and, as in ShortcutDeleteTask_Create's counterpart, ends the
// subscription while the handler and its Task pointer can still be read.
int ShortcutDeleteTask_Destroy(ShortcutTask **handle) {
    CLASS_CHECK_HANDLE(handle, SHORTCUTDELETETASK_MAGIC);
    ShortcutDeleteTask_Unsubscribe(*handle);
    return Class_End(handle, (int32_t)sizeof(ShortcutTask), MEMORY_HEAP, __FILE__, __LINE__);
}
