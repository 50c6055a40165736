// task-macros.cpp - macros in a task's texts ({this.args.path},
// {parent:Install.status.progress}, names of the workflow) and the task's
// trace output.
#include "core/macro.h"
#include "core/text.h"
#include "workflow/task-private.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

// ---------------------------------------------------------------------------
// The prefix walk

#define TASK_MACROSEGMENTSIZE 128

// Where the prefix words of a key lead. Kind decides what Object may be cast to, so the two must
// be set together. Path points into the caller's key and is valid only as long as that key.
typedef struct TaskMacroWalk {
    int32_t Kind;  // TASK_MACROTARGET_*
    void *Object;
    const char *Path;  // the rest of the key from the segment that ended the walk; NULL: none
} TaskMacroWalk;

// "this" and "parent:" match in any case, the other words only in lower case. "Args" is therefore
// no prefix word and ends the walk as an ordinary name.
static int Task_IsPrefixWord(const char *segment) {
    return String_EqualsNoCase(segment, "this") || String_Equals(segment, "workflow") ||
           String_Equals(segment, "parent") || String_StartsWithNoCase(segment, "parent:") ||
           String_Equals(segment, "args") || String_Equals(segment, "status");
}

// Walks the prefix words of key from the task. "parent" and "parent:Name"
// before any subject start from the task itself, so {parent.status.x}
// names the parent's status.
static void Task_WalkMacroKey(Task *task, const char *key, TaskMacroWalk *walk) {
    walk->Kind = TASK_MACROTARGET_NONE;
    walk->Object = NULL;
    walk->Path = NULL;
    // Opening braces are skipped, so "{this.args.path}" and "this.args.path" walk alike.
    const char *p = key;
    while (*p == '{') p++;
    while (*p != 0) {
        // Kept so that Path can begin with the segment that ends the walk. For {this.args.path},
        // "this" selects the task, "args" its definition, and "path" ends the walk with Path at
        // "path}".
        const char *start = p;
        char segment[TASK_MACROSEGMENTSIZE];
        int32_t length = 0;
        // A segment beyond 127 bytes is cut in the local copy only; p still moves to its real end,
        // so the next segment starts in the right place.
        while (*p != 0 && *p != '.' && *p != '}') {
            if (length < (int32_t)sizeof(segment) - 1)
                segment[length++] = *p;
            p++;
        }
        segment[length] = 0;
        // Set only while the walk stands on a task, which is what "parent", "args" and "status"
        // need after a first word. It lets {parent.parent.name} climb two levels.
        Task *subject = walk->Kind == TASK_MACROTARGET_TASK ? (Task *)walk->Object : NULL;
        int isParent = String_Equals(segment, "parent");
        int isAncestor = String_StartsWithNoCase(segment, "parent:");
        if ((isParent || isAncestor) && walk->Kind == TASK_MACROTARGET_NONE)
            subject = task;
        if (String_EqualsNoCase(segment, "this") && walk->Kind == TASK_MACROTARGET_NONE) {
            walk->Kind = TASK_MACROTARGET_TASK;
            walk->Object = task;
        } else if (String_Equals(segment, "workflow") && walk->Kind == TASK_MACROTARGET_NONE) {
            // May be NULL; the kind then stays at none, and a following "status" ends the walk
            // instead of reading from a missing workflow.
            Workflow *workflow = Task_GetLiveWorkflow(task);
            walk->Kind = workflow != NULL ? TASK_MACROTARGET_WORKFLOW : TASK_MACROTARGET_NONE;
            walk->Object = workflow;
        } else if ((isParent || isAncestor) && subject != NULL) {
            Task *found = NULL;
            Workflow *workflow = Task_GetLiveWorkflow(subject);
            if (workflow != NULL) {
                // The 7 skips "parent:", so "parent:Install" searches for "Install".
                if (isParent)
                    Workflow_GetParentTask(workflow, subject, &found);
                else
                    Workflow_FindAncestorTask(workflow, subject, segment + 7, &found);
            }
            walk->Kind = found != NULL ? TASK_MACROTARGET_TASK : TASK_MACROTARGET_NONE;
            walk->Object = found;
        } else if (String_Equals(segment, "args") && subject != NULL) {
            walk->Kind = TASK_MACROTARGET_DICTIONARY;
            walk->Object = subject->Definition;
        } else if (String_Equals(segment, "status") && subject != NULL) {
            walk->Kind = TASK_MACROTARGET_DICTIONARY;
            walk->Object = subject->Status;
        } else if (String_Equals(segment, "status") && walk->Kind == TASK_MACROTARGET_WORKFLOW) {
            // A workflow hands out its status through a call that may leave NULL, so the kind
            // becomes a dictionary only when there is one.
            Dictionary *status = NULL;
            Workflow_GetStatus((Workflow *)walk->Object, &status);
            walk->Kind = status != NULL ? TASK_MACROTARGET_DICTIONARY : TASK_MACROTARGET_NONE;
            walk->Object = status;
        } else if (!Task_IsPrefixWord(segment) ||
                   ((String_Equals(segment, "args") || String_Equals(segment, "status")) &&
                    walk->Kind == TASK_MACROTARGET_NONE) ||
                   (String_Equals(segment, "status") &&
                    walk->Kind == TASK_MACROTARGET_DICTIONARY)) {
            // A status dictionary's own "status" key is its text:
            // {workflow.status.status}, {this.status.status}.
            walk->Path = start;
            // Dots behind the segment stay in Path: {this.args.a.b} leaves "a.b}", which is later
            // looked up as a path within the dictionary.
            return;
        }
        // A prefix word anywhere else is skipped.
        while (*p == '.' || *p == '}') p++;
    }
}

// The path as a dictionary path: up to the first "}".
static void Task_CopyPath(const char *path, char *out, int32_t size) {
    int32_t length = 0;
    while (path[length] != 0 && path[length] != '}' && length < size - 1) {
        out[length] = path[length];
        length++;
    }
    out[length] = 0;
}

// Tries the path as written, then once more with its first letter in lower case. The change is
// made in the caller's buffer, so path must be a writable copy.
static int Task_ResolveInDictionary(Dictionary *dictionary, char *path, char *out, int32_t size) {
    for (int attempt = 0; attempt < 2; attempt++) {
        Dictionary *owner = NULL;
        DictionaryNode *node = NULL;
        if (Dictionary_FindNodeByPath(dictionary, path, &owner, &node) && node != NULL) {
            const char *text = NULL;
            // A node without a value text, such as a list, ends the search at once; the lower-case
            // spelling is not tried.
            if (!Dictionary_GetNodeValue(owner, node, &text, NULL))
                return 0;
            String_Copy(out, text, size);
            return 1;
        }
        // {this.args.Path} also finds "path".
        if (attempt > 0 || path[0] < 'A' || path[0] > 'Z')
            return 0;
        // Only the first letter of the whole path changes: "Files.Name" becomes "files.Name".
        path[0] = (char)(path[0] - 'A' + 'a');
    }
    return 0;
}

// Finds the object and ignores the rest of the key, so "{this.args.path}" answers with the
// definition dictionary, whether or not it holds "path".
int Task_ResolveMacroTarget(Task *task, const char *key, int32_t *kind, void **object) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(key);
    CLASS_CHECK_OUT(kind);
    CLASS_CHECK_OUT(object);
    TaskMacroWalk walk;
    Task_WalkMacroKey(task, key, &walk);
    *kind = walk.Kind;
    *object = walk.Object;
    return walk.Kind != TASK_MACROTARGET_NONE;
}

// Asks in a fixed order: the dictionary or task the prefix led to, then the workflow. A key
// without prefix words has no target and goes straight to the workflow. Whenever the answer is 0
// for lack of a target or a workflow, out is empty.
int Task_ResolveMacro(Task *task, const char *key, char *out, int32_t size) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(key);
    CLASS_CHECK_OUT(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    TaskMacroWalk walk;
    Task_WalkMacroKey(task, key, &walk);
    // Prefix words alone ({this}, {this.args}) name no value; nobody else
    // is asked either.
    if (walk.Path == NULL)
        return 0;
    char path[DICTIONARY_MAXPATH];
    Task_CopyPath(walk.Path, path, sizeof(path));
    if (walk.Kind == TASK_MACROTARGET_DICTIONARY &&
        Task_ResolveInDictionary((Dictionary *)walk.Object, path, out, size))
        return 1;
    if (walk.Kind == TASK_MACROTARGET_TASK) {
        Task *subject = (Task *)walk.Object;
        // Answered before the task's resolver is asked, so a resolver cannot replace a task's
        // name.
        if (String_EqualsNoCase(path, "name")) {
            String_Copy(out, subject->Name, size);
            return 1;
        }
        // Asks the resolver of the task the key names, which may be an ancestor, and passes the
        // path without prefix and braces. Any answer other than 1 lets the search go on.
        if (subject->MacroResolver != NULL &&
            subject->MacroResolver(subject, subject->MacroResolverContext, path, out, size) == 1)
            return 1;
    }
    // Clears what a resolver may have written before it declined.
    out[0] = 0;
    Workflow *workflow = Task_GetLiveWorkflow(task);
    if (workflow == NULL)
        return 0;
    // Receives the original key, prefix and braces included, not the shortened path whose first
    // letter may have been changed above.
    return Workflow_ResolveMacro(workflow, key, out, size);
}

// Gives Task_ResolveMacro the signature the expander calls; the void pointer must be the Task
// passed along with it.
int Task_ResolveMacroCallback(void *task, const char *key, char *out, int32_t size) {
    return Task_ResolveMacro((Task *)task, key, out, size);
}

// Replaces the macros within buffer itself, so size must be its full capacity and not the length
// of the text.
int Task_ExpandString(Task *task, char *buffer, int32_t size) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(buffer);
    return String_Expand(buffer, size, task, Task_ResolveMacroCallback);
}

int Task_ExpandDictionary(Task *task, Dictionary *dictionary) {
    TASK_CHECK(task);
    return String_ExpandDictionary(dictionary, task, Task_ResolveMacroCallback);
}

// A task has one resolver, and a new one replaces the old. NULL removes it, as Task_ResolveMacro
// tests for that. The context is stored as a bare pointer and must stay valid while the resolver
// is set.
int Task_SetMacroResolver(Task *task, void *context, TaskMacroResolver resolver) {
    TASK_CHECK(task);
    task->MacroResolverContext = context;
    task->MacroResolver = resolver;
    return 1;
}

int Task_GetMacroResolver(Task *task, void **context, TaskMacroResolver *resolver) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(context);
    CLASS_CHECK_OUT(resolver);
    *context = task->MacroResolverContext;
    *resolver = task->MacroResolver;
    return 1;
}

// ---------------------------------------------------------------------------
// Trace

int Task_PrintV(Task *task, int32_t indent, const char *format, va_list arguments) {
    TASK_CHECK(task);
    return Trace_PrintV(&task->Trace, indent, format, arguments);
}

int Task_Print(Task *task, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = Task_PrintV(task, 0, format, arguments);
    va_end(arguments);
    return result;
}

int Task_Trace(Task *task, const char *format, ...) {
    TASK_CHECK(task);
    // Asked before any formatting, so an unwanted line costs little; leaving it out counts as
    // success.
    if (!Trace_Wants(&task->Trace, 0))
        return 1;
    va_list arguments;
    va_start(arguments, format);
    int result = Task_PrintV(task, 0, format, arguments);
    va_end(arguments);
    return result;
}

// Lines of the task's dictionaries, already formatted as trace lines, go
// where the task's own lines go.
void Task_PrintDictionaryLine(void *context, const char *format, ...) {
    Task *task = (Task *)context;
    TASK_CHECK(task);
    char line[TASK_TEXTSIZE * 2];
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(line, sizeof(line), format, arguments);
    va_end(arguments);
    // Goes to the print function directly, not through Task_PrintV, because the line is already a
    // finished trace line.
    TracePrintFunction print =
        task->Trace.PrintFunction != NULL ? task->Trace.PrintFunction : Trace_DefaultPrint;
    // Passed as an argument to "%s", so percent signs in dictionary values are not read as format
    // directives.
    print(task->Trace.PrintContext, "%s", line);
}

int Task_DumpDefinition(Task *task) {
    TASK_CHECK(task);
    return Dictionary_Dump(task->Definition);
}

int Task_SetTraceName(Task *task, const char *label) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(label);
    String_Copy(task->TraceName, label, sizeof(task->TraceName));
    // Points at the task's own copy, so the caller's label may be temporary.
    task->Trace.SubName = task->TraceName;
    return 1;
}

int Task_SetVerbose(Task *task, int32_t flag) {
    TASK_CHECK(task);
    task->Verbose = flag != 0;
    // The trace reads its own field, so it has to be updated along with Verbose or the two would
    // disagree.
    task->Trace.Forced = task->Verbose;
    return 1;
}

int Task_GetVerbose(Task *task, int32_t *flag) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(flag);
    *flag = (int32_t)task->Verbose;
    return 1;
}
