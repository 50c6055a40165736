// task-arguments.cpp - the readers handlers use for their arguments: the
// entries of the task's definition, macro-expanded where they are texts.
#include "core/macro.h"
#include "core/text.h"
#include "workflow/task-private.h"
#include "workflow/task.h"

// The value text of an argument ("null", "true"/"false", a string or a
// number); lists and objects have none.
static int Task_GetValueText(Task *task, const char *name, const char **text) {
    *text = "";
    // Read into a local, so that *text keeps its empty string when nothing is found. The callers
    // that expand macros copy the text first, because expansion works in place and must not alter
    // the definition.
    const char *value = NULL;
    if (task->Definition == NULL || !Dictionary_GetValue(task->Definition, name, &value, NULL) ||
        value == NULL)
        return 0;
    *text = value;
    return 1;
}

// Tests the key alone. A list counts as present here although Task_GetValueText has no text for
// it.
int Task_HasArgument(Task *task, const char *name) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(name);
    return task->Definition != NULL && Dictionary_HasKey(task->Definition, name);
}

// The text comes back with its macros unexpanded, and as an empty string together with 0 when
// there is no value.
int Task_GetArgumentRaw(Task *task, const char *name, const char **text) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(text);
    return Task_GetValueText(task, name, text);
}

int Task_GetArgumentType(Task *task, const char *name, int32_t *type) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(type);
    *type = DICTIONARY_TYPE_UNKNOWN;
    return Dictionary_GetType(task->Definition, name, type);
}

// Copy and expansion both happen within size bytes of out, and the answer is 1 whether or not the
// expansion succeeded. Where a shortened text would do harm, as in a path, use
// Task_GetPathArgument.
int Task_GetStringArgument(Task *task, const char *name, char *out, int32_t size) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(out);
    if (size > 0)
        out[0] = 0;
    const char *text = NULL;
    if (!Task_GetValueText(task, name, &text))
        return 0;
    String_Copy(out, text, size);
    Task_ExpandString(task, out, size);
    return 1;
}

// Gives the whole text or none. A missing argument answers 0 silently, while one that does not fit
// answers 0 and adds an error to the task; out is empty in both cases when size is above 0.
int Task_GetPathArgument(Task *task, const char *name, char *out, int32_t size) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(out);
    if (size > 0)
        out[0] = 0;
    const char *text = NULL;
    if (!Task_GetValueText(task, name, &text))
        return 0;
    // Expanded in the macro engine's whole work area, so a result that
    // would be cut is seen instead of cut.
    char *work = (char *)MEMORY_ALLOC(STRING_EXPAND_SIZE, MEMORY_HEAP);
    int fits = String_Length(text) < STRING_EXPAND_SIZE;
    if (fits) {
        String_Copy(work, text, STRING_EXPAND_SIZE);
        // Measured after expansion, with room for the terminator: for a size of 120, 119 bytes fit
        // and 120 do not.
        fits = Task_ExpandString(task, work, STRING_EXPAND_SIZE) && String_Length(work) < size;
    }
    if (fits)
        String_Copy(out, work, size);
    // Freed ahead of the error branch, so both outcomes release the buffer.
    MEMORY_FREE(work, STRING_EXPAND_SIZE, MEMORY_HEAP);
    if (!fits) {
        Task_Print(task, "Argument %s does not fit in %d bytes", name, size);
        Task_AddError(task, "Task_Error_InvalidArg");
        return 0;
    }
    return 1;
}

int Task_GetArgumentList(Task *task, const char *name, char *out, int32_t size) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(out);
    if (size > 0)
        out[0] = 0;
    Dictionary *list = NULL;
    int32_t count = 0;
    // Without a filled list the argument is read as a plain text and gets no quotes added.
    if (!Dictionary_GetList(task->Definition, name, &list) || list == NULL ||
        !Dictionary_GetCount(list, &count) || count < 1)
        return Task_GetStringArgument(task, name, out, size);
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    for (; node != NULL; Dictionary_GetNextNode(list, node, &node)) {
        const char *text = NULL;
        if (!Dictionary_GetNodeValue(list, node, &text, NULL))
            continue;
        char item[TASK_LISTITEMSIZE];
        String_Copy(item, text, sizeof(item));
        Task_ExpandString(task, item, sizeof(item));
        // Every element is wrapped and followed by a space: the elements a and b c become "a" "b
        // c" with a trailing space.
        String_Append(out, "\"", size);
        String_Append(out, item, size);
        String_Append(out, "\" ", size);
    }
    return 1;
}

// The answer tells whether the argument has a value, not what the value is; the flag carries that.
// The result of String_ParseBool is not looked at.
int Task_GetBooleanArgument(Task *task, const char *name, int32_t *flag) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(flag);
    *flag = 0;
    const char *text = NULL;
    if (!Task_GetValueText(task, name, &text))
        return 0;
    char value[TASK_SCALARSIZE];
    String_Copy(value, text, sizeof(value));
    Task_ExpandString(task, value, sizeof(value));
    String_ParseBool(value, flag, 0);
    return 1;
}

int Task_GetNumberArgument(Task *task, const char *name, double *value) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(value);
    *value = 0;
    const char *text = NULL;
    if (!Task_GetValueText(task, name, &text))
        return 0;
    char number[TASK_SCALARSIZE];
    String_Copy(number, text, sizeof(number));
    Task_ExpandString(task, number, sizeof(number));
    // Tested after expansion, so a macro may supply the number. Unlike the boolean reader, a text
    // that is no number answers 0, with *value left at 0.
    if (!String_IsNumeric(number))
        return 0;
    *value = String_ParseDouble(number);
    return 1;
}
