// task-status.cpp - a task's status dictionary: status texts and progress,
// and the errors and warnings that accumulate in its "errors" and
// "warnings" lists. Infos are built as Dictionaries, never by pasting ids
// into JSON text, so an id may hold any character.
#include "core/text.h"
#include "runtime/notification.h"
#include "workflow/task-private.h"
#include "workflow/task.h"

// ---------------------------------------------------------------------------
// The status observer

int Task_AppendStatusList(Dictionary *status, Dictionary *source, const char *key) {
    // A NULL source counts as one without the list and answers 0; status must be a real
    // Dictionary.
    CLASS_CHECK(status, DICTIONARY_MAGIC);
    if (source == NULL)
        return 0;
    Dictionary *from = NULL;
    if (!Dictionary_GetList(source, key, &from) || from == NULL)
        return 0;
    // The target list is made only once source is known to have one, so a status without issues
    // gains no key. An empty source list still creates it and answers 1.
    Dictionary *to = NULL;
    if (!Dictionary_GetList(status, key, &to) || to == NULL)
        Dictionary_SetList(status, key, NULL, &to);
    if (to == NULL)
        return 0;
    // The items go behind those already there: ["A"] in status and ["B", "C"] in source give ["A",
    // "B", "C"]. The two lists must differ, or the loop would append to the list it is walking.
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(from, &node);
    for (; node != NULL; Dictionary_GetNextNode(from, node, &node))
        Dictionary_MergeNode(to, from, node, 0);
    return 1;
}

// This is how a fired status reaches task->Status. Task_Start registers the observer and
// Task_FinishCompletion removes it, so what is fired outside that span is not merged through that
// registration.
int Task_OnStatus(void *context, const char *, const char *, const char *, Dictionary *info) {
    Task *task = (Task *)context;
    TASK_CHECK(task);
    // Its own status fired back would only append to itself while walked.
    if (info == NULL || info == task->Status)
        return 1;
    // With {"errors": ["A"], "progress": 20} stored, an info of {"errors": ["B"], "progress": 50}
    // leaves errors ["A", "B"] and progress 50.
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(info, &node);
    for (; node != NULL; Dictionary_GetNextNode(info, node, &node)) {
        const char *key = NULL;
        Dictionary_GetNodeKeyPtr(info, node, &key);
        // Errors and warnings add up; every other key takes the latest value.
        if (key != NULL && (String_Equals(key, "errors") || String_Equals(key, "warnings")) &&
            Dictionary_IsNodeType(info, node, DICTIONARY_TYPE_LIST)) {
            Task_AppendStatusList(task->Status, info, key);
            continue;
        }
        // An "errors" or "warnings" entry that is not a list also comes here and replaces the
        // stored value.
        Dictionary_MergeNode(task->Status, info, node, DICTIONARY_MERGE_OVERWRITE);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Status

int Task_FireStatus(Task *task, Dictionary *status) {
    TASK_CHECK(task);
    // Nothing is written to task->Status directly. The change goes out under the task's instance
    // id, and Task_OnStatus merges it beside whoever else observes that id.
    return NotificationCenter_Fire("Task", "Status", task->Class.InstanceId, status);
}

// Wraps the text in a dictionary of one entry that lives only until the firing returns; the answer
// is that of the firing.
int Task_SetStatusString(Task *task, const char *key, const char *text) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(key);
    CLASS_CHECK_POINTER(text);
    Dictionary *status = NULL;
    Dictionary_Create(&status);
    DictionaryNode *node = NULL;
    Dictionary_AddString(status, key, text, &node);
    int result = Task_FireStatus(task, status);
    Dictionary_Delete(&status);
    return result;
}

// The "status" key holds one text, so each call replaces the one before.
int Task_SetStatus(Task *task, const char *text) {
    return Task_SetStatusString(task, "status", text);
}

int Task_SetStatusNumber(Task *task, const char *key, double value) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(key);
    Dictionary *status = NULL;
    Dictionary_Create(&status);
    DictionaryNode *node = NULL;
    // "%g" keeps six significant digits: 0.123456789 is held as 0.123457 and 1234567 as
    // 1.23457e+06.
    Dictionary_AddFloat64(status, key, value, &node);  // held as "%g" text
    int result = Task_FireStatus(task, status);
    Dictionary_Delete(&status);
    return result;
}

// The value passes through as given, with no range check and no clamping.
int Task_SetProgress(Task *task, double progress) {
    return Task_SetStatusNumber(task, "progress", progress);
}

// Lends the task's own dictionary, not a copy: the caller must not delete it, and it changes as
// further statuses are merged.
int Task_GetStatus(Task *task, Dictionary **status) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(status);
    *status = task->Status;
    return task->Status != NULL;
}

// ---------------------------------------------------------------------------
// Errors and warnings

// The status change {key: [id]}, then {"message": id} as type/name.
static int Task_FireIssue(Task *task, const char *key, const char *name, const char *id) {
    Dictionary *info = NULL;
    Dictionary_Create(&info);
    Dictionary *list = NULL;
    DictionaryNode *node = NULL;
    Dictionary_SetList(info, key, NULL, &list);
    Dictionary_AddString(list, NULL, id, &node);
    // The list change goes first, so an observer of the "Error" or "Warning" fired below already
    // finds the id through Task_HasError or Task_HasWarning while the task observes its status.
    Task_FireStatus(task, info);
    // The dictionary is reused for the second notification; list pointed into it and must not be
    // used from here on.
    Dictionary_Clear(info);
    Dictionary_AddString(info, "message", id, &node);
    NotificationCenter_Fire("Task", name, task->Class.InstanceId, info);
    Dictionary_Delete(&info);
    return 1;
}

// "ignoreError": a text decides for every id; a list names the ids ignored;
// anything else (an object) ignores nothing.
static int Task_IsErrorIgnored(Task *task, const char *id) {
    const char *text = NULL;
    if (Dictionary_GetValue(task->Definition, "ignoreError", &text, NULL) && text != NULL) {
        int32_t flag = 0;
        String_ParseBool(text, &flag, 0);
        return flag != 0;
    }
    Dictionary *list = NULL;
    if (!Dictionary_GetList(task->Definition, "ignoreError", &list) || list == NULL)
        return 0;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    // Items are compared as they stand in the definition, without macro expansion, while id has
    // already been expanded.
    for (; node != NULL; Dictionary_GetNextNode(list, node, &node)) {
        const char *item = NULL;
        if (Dictionary_GetNodeValue(list, node, &item, NULL) && String_Equals(item, id))
            return 1;
    }
    return 0;
}

static int Task_AddErrorV(Task *task, const char *format, va_list arguments) {
    char id[TASK_TEXTSIZE];
    // Formatting comes before expansion, so macros inside the arguments are expanded too, and the
    // ignore check then sees the final id.
    String_PrintV(id, sizeof(id), format, arguments);
    Task_ExpandString(task, id, sizeof(id));
    int ignored = Task_IsErrorIgnored(task, id);
    Task_Print(task, "Error - %s%s", id, ignored ? " (Ignored)" : "");
    // An ignored error is printed but enters no list. Task_GetErrorCount does not see it, so it
    // cannot turn the completion into a failure; the caller still gets 1.
    if (ignored)
        return 1;
    return Task_FireIssue(task, "errors", "Error", id);
}

int Task_AddError(Task *task, const char *format, ...) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(format);
    va_list arguments;
    va_start(arguments, format);
    int result = Task_AddErrorV(task, format, arguments);
    va_end(arguments);
    return result;
}

// An "errorMap" in the definition has the last word. With {"5": "Busy"}, code 5 adds "Busy" and
// code 6 adds nothing, even when defaultId is given. Only a task without a map falls back to
// defaultId.
int Task_AddErrorCode(Task *task, int32_t code, const char *defaultId) {
    TASK_CHECK(task);
    Dictionary *map = NULL;
    if (Dictionary_GetDictionary(task->Definition, "errorMap", &map) && map != NULL) {
        // The longest code, -2147483648, takes 11 characters and a terminator, so 16 bytes are
        // enough.
        char key[16];
        String_Print(key, sizeof(key), "%d", code);
        const char *id = NULL;
        if (Dictionary_GetStringPtr(map, key, &id) && id != NULL && id[0] != 0)
            return Task_AddError(task, "%s", id);
        return 1;
    }
    // The id is passed through "%s" so that a percent sign in it is not read as a format.
    if (defaultId != NULL)
        return Task_AddError(task, "%s", defaultId);
    return 1;
}

// Works like Task_AddErrorV but never consults "ignoreError". Warnings do not count against
// success in Task_Complete.
int Task_AddWarning(Task *task, const char *format, ...) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(format);
    char id[TASK_TEXTSIZE];
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(id, sizeof(id), format, arguments);
    va_end(arguments);
    Task_ExpandString(task, id, sizeof(id));
    Task_Print(task, "Warning - %s", id);
    return Task_FireIssue(task, "warnings", "Warning", id);
}

// The list returned belongs to task->Status and must not be kept across Task_ClearErrors or
// Task_ClearWarnings. NULL means that no such list exists.
static Dictionary *Task_GetIssueList(Task *task, const char *key) {
    Dictionary *list = NULL;
    if (task->Status == NULL || !Dictionary_GetList(task->Status, key, &list))
        return NULL;
    return list;
}

static int Task_HasIssue(Task *task, const char *key, const char *id) {
    Dictionary *list = Task_GetIssueList(task, key);
    if (list == NULL)
        return 0;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    // A NULL id asks whether there is any entry at all.
    if (id == NULL)
        return node != NULL;
    for (; node != NULL; Dictionary_GetNextNode(list, node, &node)) {
        const char *text = NULL;
        if (Dictionary_GetNodeValue(list, node, &text, NULL) && String_Equals(text, id))
            return 1;
    }
    return 0;
}

static int32_t Task_CountIssues(Task *task, const char *key) {
    Dictionary *list = Task_GetIssueList(task, key);
    int32_t count = 0;
    if (list != NULL)
        Dictionary_GetCount(list, &count);
    return count;
}

static int Task_GetIssue(Task *task, const char *key, int32_t index, char *out, int32_t size) {
    // The buffer is emptied first, so a caller that ignores a 0 answer reads an empty text.
    if (size > 0)
        out[0] = 0;
    Dictionary *list = Task_GetIssueList(task, key);
    if (list == NULL || index < 0)
        return 0;
    // Index 2 becomes the path "[2]". The longest, "[2147483647]", needs 13 bytes with its
    // terminator. An index past the end finds no node and answers 0.
    char path[24];
    String_Print(path, sizeof(path), "[%d]", index);
    Dictionary *owner = NULL;
    DictionaryNode *node = NULL;
    const char *text = NULL;
    if (!Dictionary_FindNodeByPath(list, path, &owner, &node) || node == NULL ||
        !Dictionary_GetNodeValue(owner, node, &text, NULL))
        return 0;
    String_Copy(out, text, size);
    return 1;
}

int Task_HasError(Task *task, const char *id) {
    TASK_CHECK(task);
    return Task_HasIssue(task, "errors", id);
}

int Task_HasWarning(Task *task, const char *id) {
    TASK_CHECK(task);
    return Task_HasIssue(task, "warnings", id);
}

int32_t Task_GetErrorCount(Task *task) {
    TASK_CHECK(task);
    return Task_CountIssues(task, "errors");
}

int32_t Task_GetWarningCount(Task *task) {
    TASK_CHECK(task);
    return Task_CountIssues(task, "warnings");
}

int Task_GetError(Task *task, int32_t index, char *out, int32_t size) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(out);
    return Task_GetIssue(task, "errors", index, out, size);
}

int Task_GetWarning(Task *task, int32_t index, char *out, int32_t size) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(out);
    return Task_GetIssue(task, "warnings", index, out, size);
}

// Edits the status directly, so no "Status" notification tells observers. A recorded cancellation
// goes too, since Task_IsCancelled looks for its id in this list. The next error makes the list
// anew.
int Task_ClearErrors(Task *task) {
    TASK_CHECK(task);
    Dictionary_RemoveKey(task->Status, "errors");
    return 1;
}

int Task_ClearWarnings(Task *task) {
    TASK_CHECK(task);
    Dictionary_RemoveKey(task->Status, "warnings");
    return 1;
}

// Ids that come back from elsewhere are texts, never formats.
static int Task_AddIssuesFrom(Task *task, Dictionary *status, const char *key, int isError) {
    CLASS_CHECK(status, DICTIONARY_MAGIC);
    Dictionary *list = NULL;
    if (!Dictionary_GetList(status, key, &list) || list == NULL)
        return 1;
    // The task's own lists grow as they are added: walk a copy of them.
    Dictionary *snapshot = NULL;
    // With own errors ["A", "B"] the loop adds exactly those two again and ends; on the live list
    // each addition would give it another item to visit.
    if (status == task->Status) {
        Dictionary_Create(&snapshot);
        Dictionary_Merge(snapshot, status, 1);
        Dictionary_GetList(snapshot, key, &list);
    }
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    for (; node != NULL; Dictionary_GetNextNode(list, node, &node)) {
        const char *text = NULL;
        // Entries that are not strings are skipped.
        if (!Dictionary_IsNodeType(list, node, DICTIONARY_TYPE_STRING) ||
            !Dictionary_GetNodeStringPtr(list, node, &text))
            continue;
        // Going through Task_AddError and Task_AddWarning means that ids are expanded, printed and
        // fired as notifications, and that errors pass the "ignoreError" check.
        // Task_AppendStatusList does none of this.
        if (isError)
            Task_AddError(task, "%s", text);
        else
            Task_AddWarning(task, "%s", text);
    }
    // Deleted only after the walk, because list and node point into the copy.
    if (snapshot != NULL)
        Dictionary_Delete(&snapshot);
    return 1;
}

int Task_AddErrorsFrom(Task *task, Dictionary *status) {
    TASK_CHECK(task);
    return Task_AddIssuesFrom(task, status, "errors", 1);
}

int Task_AddWarningsFrom(Task *task, Dictionary *status) {
    TASK_CHECK(task);
    return Task_AddIssuesFrom(task, status, "warnings", 0);
}
