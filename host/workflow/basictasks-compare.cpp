// basictasks-compare.cpp - see basictasks.h: the string, number and version
// comparisons and their result branches.
#include <string.h>

#include "core/text.h"
#include "workflow/basictasks-private.h"
#include "workflow/basictasks.h"

// The observer callbacks share one signature, so the macro marks the notification fields as used.
// It names type, name, sender and info literally, so a callback that renames one of them no longer
// compiles.
#define COMPARETASK_UNUSED() \
    do {                     \
        (void)type;          \
        (void)name;          \
        (void)sender;        \
        (void)info;          \
    } while (0)

// Both operand texts, expanded, into two heap blocks of size bytes; 0 (task
// completed) when one is missing.
static int CompareTask_GetTexts(Task *task, const char *first, const char *second, int32_t size,
                                char **one, char **two) {
    *one = NULL;
    *two = NULL;
    // Both out pointers are still NULL when this fails, so the caller has nothing to free. The
    // task has been reported and completed by then, and the caller must not complete it a second
    // time.
    if (!BasicTask_RequireArguments(task, first, second))
        return 0;
    *one = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
    *two = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
    Task_GetStringArgument(task, first, *one, size);
    Task_GetStringArgument(task, second, *two, size);
    return 1;
}

// The size must equal the one given to CompareTask_GetTexts, because MEMORY_FREE receives it along
// with the block. Pointers that are NULL are skipped, and both are reset so that a second call
// does nothing.
static void CompareTask_FreeTexts(int32_t size, char **one, char **two) {
    if (*one != NULL)
        MEMORY_FREE(*one, size, MEMORY_HEAP);
    if (*two != NULL)
        MEMORY_FREE(*two, size, MEMORY_HEAP);
    *one = NULL;
    *two = NULL;
}

// ---------------------------------------------------------------------------
// StringContains

static int StringContainsTask_OnStart(void *context, const char *type, const char *name,
                                      const char *sender, Dictionary *info) {
    COMPARETASK_UNUSED();
    StringContainsTask *handler = (StringContainsTask *)context;
    // The context arrives as an untyped pointer, so the magic is checked before a field of the
    // handler is read.
    CLASS_CHECK(handler, STRINGCONTAINSTASK_MAGIC);
    Task *task = handler->Task;
    char *one = NULL;
    char *two = NULL;
    // On failure the task is already completed with "Task_Error_MissingArg", so the callback just
    // returns.
    if (!CompareTask_GetTexts(task, "stringOne", "stringTwo", STRINGTASK_TEXTSIZE, &one, &two))
        return 1;
    // The preset 0 keeps the search case-sensitive when the call below writes nothing.
    int32_t ignoreCase = 0;
    Task_GetBooleanArgument(task, "ignoreCase", &ignoreCase);
    // The direction matters: stringTwo is looked for inside stringOne. With "Workflow" and "flow"
    // the result is found; with the two swapped it is notFound.
    int found = ignoreCase ? String_ContainsNoCase(one, two) : String_Contains(one, two);
    Task_Print(task, "String %s contains %s = %d", one, two, found ? 1 : 0);
    // The texts are released after the log line, their last use, and before the branch runs. The
    // branch needs nothing but the found flag.
    CompareTask_FreeTexts(STRINGTASK_TEXTSIZE, &one, &two);
    // The task is completed by Task_CompleteAfterSubAction once the branch is done, which is why
    // there is no Task_Complete call here.
    Task_RunSubAction(task, found ? "found" : "notFound", NULL, Task_CompleteAfterSubAction);
    return 1;
}

// The work is driven by the task's "Start" notification; creating the handler starts nothing by
// itself.
int StringContainsTask_Subscribe(StringContainsTask *handler) {
    CLASS_CHECK(handler, STRINGCONTAINSTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, StringContainsTask_OnStart);
}

// Removal passes the same handler, task, name and callback as StringContainsTask_Subscribe. Change
// the two together, or the observer stays registered.
int StringContainsTask_Unsubscribe(StringContainsTask *handler) {
    CLASS_CHECK(handler, STRINGCONTAINSTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, StringContainsTask_OnStart);
}

// The observer holds the bare handler pointer, so it is removed while the object still exists;
// otherwise a later "Start" would reach freed memory.
int StringContainsTask_Destroy(StringContainsTask **handle) {
    CLASS_CHECK_HANDLE(handle, STRINGCONTAINSTASK_MAGIC);
    StringContainsTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(StringContainsTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// BasicTask_Begin stores the task and the delete function first, because subscribing checks the
// magic and reads handler->Task.
int StringContainsTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    StringContainsTask *handler = (StringContainsTask *)BasicTask_Begin(
        sizeof(StringContainsTask), STRINGCONTAINSTASK_MAGIC, task,
        (ClassDeleteFunction)StringContainsTask_Destroy);
    StringContainsTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// StringCompare

static int StringCompareTask_OnStart(void *context, const char *type, const char *name,
                                     const char *sender, Dictionary *info) {
    COMPARETASK_UNUSED();
    StringCompareTask *handler = (StringCompareTask *)context;
    CLASS_CHECK(handler, STRINGCOMPARETASK_MAGIC);
    Task *task = handler->Task;
    char *one = NULL;
    char *two = NULL;
    // The same size constant has to be used here and in the release below.
    if (!CompareTask_GetTexts(task, "stringOne", "stringTwo", STRINGTASK_TEXTSIZE, &one, &two))
        return 1;
    int32_t ignoreCase = 0;
    Task_GetBooleanArgument(task, "ignoreCase", &ignoreCase);
    int32_t order = 0;
    // Both variants put their result into order: 0 means equal, and for other values the sign
    // picks the branch.
    if (ignoreCase)
        String_CompareNoCase(one, two, &order);
    else
        String_Compare(one, two, &order);
    Task_Print(task, "Compare string %s to %s = %d", one, two, order);
    CompareTask_FreeTexts(STRINGTASK_TEXTSIZE, &one, &two);
    // The order is kept in the handler and not in the local variable: the notEqualTo branch gets a
    // pointer to it and reads it when that branch is done, which may be after this function has
    // returned.
    handler->Order = order;
    // For order -1 this runs notEqualTo, then lessThan, and then completes the task; for 0 it runs
    // equalTo and completes.
    BasicTask_RunOrderBranches(task, &handler->Order);
    return 1;
}

int StringCompareTask_Subscribe(StringCompareTask *handler) {
    CLASS_CHECK(handler, STRINGCOMPARETASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, StringCompareTask_OnStart);
}

int StringCompareTask_Unsubscribe(StringCompareTask *handler) {
    CLASS_CHECK(handler, STRINGCOMPARETASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, StringCompareTask_OnStart);
}

// Unsubscribing comes first for the same reason as in StringContainsTask_Destroy: the registered
// observer points at this object.
int StringCompareTask_Destroy(StringCompareTask **handle) {
    CLASS_CHECK_HANDLE(handle, STRINGCOMPARETASK_MAGIC);
    StringCompareTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(StringCompareTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// The delete function given here leads back to StringCompareTask_Destroy, so the end of the object
// also ends its subscription.
int StringCompareTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    StringCompareTask *handler =
        (StringCompareTask *)BasicTask_Begin(sizeof(StringCompareTask), STRINGCOMPARETASK_MAGIC,
                                             task, (ClassDeleteFunction)StringCompareTask_Destroy);
    StringCompareTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// NumberCompare

// A number argument: the engine's reading, and a text that holds digits
// with one point at most ("" and "1.2.3" would read as 0 and 12.3).
static int NumberCompareTask_Read(Task *task, const char *name, double *value) {
    // A value that differs from itself is NaN. It is refused because it is neither above, below
    // nor equal to another number, and would pass as equal in the comparison later.
    if (!Task_GetNumberArgument(task, name, value) || *value != *value)
        return 0;
    char text[64];
    if (!Task_GetStringArgument(task, name, text, (int32_t)sizeof(text)))
        return 0;
    int32_t digits = 0;
    int32_t points = 0;
    // Characters other than digits and points are not counted, so a sign passes here: "-1.5" gives
    // two digits and one point and is accepted. "1.2.3" gives two points and is refused, and "" is
    // refused for having no digit.
    for (const char *p = text; *p != 0; p++) {
        if (*p >= '0' && *p <= '9')
            digits++;
        else if (*p == '.')
            points++;
    }
    return digits > 0 && points <= 1;
}

static int NumberCompareTask_OnStart(void *context, const char *type, const char *name,
                                     const char *sender, Dictionary *info) {
    COMPARETASK_UNUSED();
    NumberCompareTask *handler = (NumberCompareTask *)context;
    CLASS_CHECK(handler, NUMBERCOMPARETASK_MAGIC);
    Task *task = handler->Task;
    // Presence is tested before the format, so an absent argument is reported as
    // "Task_Error_MissingArg" and not as an invalid one.
    if (!BasicTask_RequireArguments(task, "numberOne", "numberTwo"))
        return 1;
    double one = 0;
    double two = 0;
    // Holds the first reason for refusal. numberTwo is read only when numberOne was accepted, so
    // one message at most is logged.
    const char *refused = NULL;
    if (!NumberCompareTask_Read(task, "numberOne", &one))
        refused = "numberOne argument is not numeric";
    else if (!NumberCompareTask_Read(task, "numberTwo", &two))
        refused = "numberTwo argument is not numeric";
    if (refused != NULL) {
        Task_Print(task, "%s", refused);
        // The error is added before completion, so that it is already on the task when its
        // "Complete" observers run.
        Task_AddError(task, "%s", "Task_Error_InvalidArg");
        Task_Complete(task, NULL);
        return 1;
    }
    Task_Print(task, "Compare number %f to %f", one, two);
    // NaN was refused above, so the final 0 really means equal. For 5 and 7.5 the order is -1,
    // which leads to notEqualTo and then lessThan.
    handler->Order = one > two ? 1 : (one < two ? -1 : 0);
    BasicTask_RunOrderBranches(task, &handler->Order);
    return 1;
}

int NumberCompareTask_Subscribe(NumberCompareTask *handler) {
    CLASS_CHECK(handler, NUMBERCOMPARETASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, NumberCompareTask_OnStart);
}

int NumberCompareTask_Unsubscribe(NumberCompareTask *handler) {
    CLASS_CHECK(handler, NUMBERCOMPARETASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, NumberCompareTask_OnStart);
}

// The "Start" observer must be gone before Class_End gives up the memory it points to.
int NumberCompareTask_Destroy(NumberCompareTask **handle) {
    CLASS_CHECK_HANDLE(handle, NUMBERCOMPARETASK_MAGIC);
    NumberCompareTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(NumberCompareTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// The instance is handed out after the subscription, so the caller receives a handler that already
// listens for "Start".
int NumberCompareTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    NumberCompareTask *handler =
        (NumberCompareTask *)BasicTask_Begin(sizeof(NumberCompareTask), NUMBERCOMPARETASK_MAGIC,
                                             task, (ClassDeleteFunction)NumberCompareTask_Destroy);
    NumberCompareTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// VersionCompare

// One to four numbers of digits, each separated by a point or a comma, and
// nothing else: the core's reader alone lets a fourth part, or anything
// after it, pass unread. Nine digits at most keep each part in 32 bits.
static int VersionCompareTask_IsVersion(const char *text) {
    int32_t parts = 0;
    int32_t digits = 0;
    for (const char *p = text;; p++) {
        if (*p >= '0' && *p <= '9') {
            // The largest accepted part is 999999999, which fits in a signed 32-bit integer; ten
            // digits might not.
            if (++digits > 9)
                return 0;
            continue;
        }
        // Reached at a character that is not a digit, where a part must have just ended. No digits
        // means an empty text, a leading or doubled separator ("1..2") or a trailing one ("1.").
        // The count rises for the part just ended, so "1.2.3.4.5" fails at its fifth part.
        if (digits == 0 || ++parts > 4)
            return 0;
        // The end of the text is tested after the part check, so the last part is validated like
        // the others. The core's reader then has the final word.
        if (*p == 0)
            return String_ParseVersion(text, NULL, NULL, NULL, NULL);
        if (*p != '.' && *p != ',')
            return 0;
        // The limit of nine digits applies to a single part, so the count restarts after a
        // separator.
        digits = 0;
    }
}

static int VersionCompareTask_OnStart(void *context, const char *type, const char *name,
                                      const char *sender, Dictionary *info) {
    COMPARETASK_UNUSED();
    VersionCompareTask *handler = (VersionCompareTask *)context;
    CLASS_CHECK(handler, VERSIONCOMPARETASK_MAGIC);
    Task *task = handler->Task;
    char *one = NULL;
    char *two = NULL;
    if (!CompareTask_GetTexts(task, "versionOne", "versionTwo", VERSIONTASK_TEXTSIZE, &one, &two))
        return 1;
    int32_t order = 0;
    // The tests stop at the first failure, so String_CompareVersion sees only texts that passed
    // the strict check. Without that check "1.2.3.4.5" could be compared with its tail unread.
    if (!VersionCompareTask_IsVersion(one) || !VersionCompareTask_IsVersion(two) ||
        !String_CompareVersion(one, two, &order)) {
        // This path returns early and has to release both texts itself.
        CompareTask_FreeTexts(VERSIONTASK_TEXTSIZE, &one, &two);
        Task_Print(task, "versionOne or versionTwo has incorrect format");
        Task_AddError(task, "%s", "Task_Error_InvalidArg");
        Task_Complete(task, NULL);
        return 1;
    }
    Task_Print(task, "Compare version %s to %s = %d", one, two, order);
    CompareTask_FreeTexts(VERSIONTASK_TEXTSIZE, &one, &two);
    // Stored in the handler because the branch that follows notEqualTo reads it through a pointer.
    handler->Order = order;
    BasicTask_RunOrderBranches(task, &handler->Order);
    return 1;
}

int VersionCompareTask_Subscribe(VersionCompareTask *handler) {
    CLASS_CHECK(handler, VERSIONCOMPARETASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, VersionCompareTask_OnStart);
}

int VersionCompareTask_Unsubscribe(VersionCompareTask *handler) {
    CLASS_CHECK(handler, VERSIONCOMPARETASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, VersionCompareTask_OnStart);
}

// Ends the subscription before the memory, as the other comparison handlers do.
int VersionCompareTask_Destroy(VersionCompareTask **handle) {
    CLASS_CHECK_HANDLE(handle, VERSIONCOMPARETASK_MAGIC);
    VersionCompareTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(VersionCompareTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// The size, the magic and the delete function passed to BasicTask_Begin must belong to the same
// type, since nothing there can tell them apart.
int VersionCompareTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    VersionCompareTask *handler = (VersionCompareTask *)BasicTask_Begin(
        sizeof(VersionCompareTask), VERSIONCOMPARETASK_MAGIC, task,
        (ClassDeleteFunction)VersionCompareTask_Destroy);
    VersionCompareTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Records

const TaskInterface StringContainsTaskInterface = {
    "StringContains",
    StringContainsTask_Create,  // Create
    Class_RetainCallback,       // Retain
    Class_ReleaseCallback,      // Release
};

// The record ties the type name to its creator. Lifetime runs through the shared reference-count
// callbacks, with the delete function set at creation.
const TaskInterface StringCompareTaskInterface = {
    "StringCompare",
    StringCompareTask_Create,  // Create
    Class_RetainCallback,      // Retain
    Class_ReleaseCallback,     // Release
};

// There is no start callback in the record: NumberCompareTask_Create subscribes the handler, and
// "Start" does the rest.
const TaskInterface NumberCompareTaskInterface = {
    "NumberCompare",
    NumberCompareTask_Create,  // Create
    Class_RetainCallback,      // Retain
    Class_ReleaseCallback,     // Release
};

// The handler follows the same life cycle as the three above; what differs is the strict format
// check before the comparison.
const TaskInterface VersionCompareTaskInterface = {
    "VersionCompare",
    VersionCompareTask_Create,  // Create
    Class_RetainCallback,       // Retain
    Class_ReleaseCallback,      // Release
};
