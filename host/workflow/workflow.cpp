// workflow.cpp - the Workflow object: its table, the process-wide task-type
// registry and the workflow's own handler list, loading definitions,
// macros, status, and the tasks it creates, cancels and drops. Runs of top-
// level tasks are in workflowevent.cpp, the id sets in workflow-tracking.cpp.
#include <stddef.h>
#include <string.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/macro.h"
#include "core/text.h"
#include "docs/json.h"
#include "core/stream.h"
#include "platform/fileparse.h"
#include "runtime/notification.h"
#include "workflow/task.h"
#include "workflow/workflow-private.h"
#include "workflow/workflow.h"

// ---------------------------------------------------------------------------
// The table. Plug-ins and script call through the copy each workflow
// carries, so the slots are pinned.

static const WorkflowTable WorkflowOperations = {
    Workflow_FindTaskByInstanceId,           // 0
    Workflow_FindTaskByName,                 // 1
    Workflow_GetParentTask,                  // 2
    Workflow_FindTaskHandler,                // 3
    Workflow_AddTaskHandler,                 // 4
    Workflow_RemoveTaskHandler,              // 5
    Workflow_CanCreateTask,                  // 6
    Workflow_CreateTask,                     // 7
    Workflow_RunTask,                        // 8
    Workflow_QueueTask,                      // 9
    Workflow_CancelTasks,                    // 10
    Workflow_ClearTasks,                     // 11
    Workflow_IsTaskRunning,                  // 12
    Workflow_IsTaskQueued,                   // 13
    Workflow_IsActivated,                    // 14
    Workflow_Complete,                       // 15
    Workflow_Reset,                          // 16
    Workflow_AddMacro,                       // 17
    Workflow_ExpandString,                   // 18
    Workflow_LoadFile,                       // 19
    Workflow_LoadText,                       // 20
    Workflow_LoadDefinition,                 // 21
    Workflow_RegisterBuiltinTaskHandlers,    // 22
    Workflow_UnregisterBuiltinTaskHandlers,  // 23
    Workflow_Print,                          // 24
    Workflow_SetMacroResolver,               // 25
    Workflow_GetMacroResolver,               // 26
    Workflow_GetMacros,                      // 27
    Workflow_GetDefinition,                  // 28
};

// Turns a byte offset into a slot number by counting in function pointers. With pointers of 8
// bytes, offset 56 gives slot 7, which is CreateTask.
#define WORKFLOW_SLOT(name) (offsetof(WorkflowTable, name) / sizeof(void (*)(void)))
// These stop the build when WorkflowTable gains, loses or shifts a slot. They check the size and
// six slots of the type, not the initialiser above: that one is positional, so its order must be
// kept in step with the struct by hand.
static_assert(sizeof(WorkflowTable) == WORKFLOW_OPERATIONCOUNT * sizeof(void (*)(void)),
              "the Workflow table has 29 slots");
static_assert(WORKFLOW_SLOT(FindTaskByInstanceId) == 0, "slot 0");
static_assert(WORKFLOW_SLOT(CreateTask) == 7, "slot 7");
static_assert(WORKFLOW_SLOT(Complete) == 15, "slot 15");
static_assert(WORKFLOW_SLOT(LoadFile) == 19, "slot 19");
static_assert(WORKFLOW_SLOT(Print) == 24, "slot 24");
static_assert(WORKFLOW_SLOT(GetDefinition) == 28, "slot 28");
static_assert(offsetof(Workflow, Operations) == sizeof(ClassHeader),
              "the table follows the class header");
// Plug-ins in C find the table through WorkflowObjectHead.
static_assert(offsetof(Workflow, Operations) == WORKFLOW_OBJECTHEADSIZE, "Workflow head size");
static_assert(offsetof(Workflow, Operations) == offsetof(WorkflowObjectHead, Operations),
              "Workflow table where WorkflowObjectHead puts it");

// ---------------------------------------------------------------------------
// Process-wide task types. Written only by start-up and stop rows on the
// main thread.

#define WORKFLOW_MAXTASKTYPES 128

// Holds pointers, not copies, so a record must stay alive and unchanged while it is registered.
// Entries 0 to TaskTypeCount - 1 are filled without gaps.
static const TaskInterface *TaskTypes[WORKFLOW_MAXTASKTYPES];
static int32_t TaskTypeCount = 0;

// Names match without regard to case, so "Sleep" and "SLEEP" are one type. Returns -1 when there
// is none.
static int32_t Workflow_FindTaskTypeIndex(const char *typeName) {
    for (int32_t i = 0; i < TaskTypeCount; i++)
        if (String_EqualsNoCase(TaskTypes[i]->TypeName, typeName))
            return i;
    return -1;
}

int Workflow_RegisterTaskType(const TaskInterface *type) {
    // The name has to fit, with its terminating zero, into the copy a handler node keeps. A longer
    // one would be cut there, and Workflow_FindTaskHandler refuses names of that length.
    if (type == NULL || type->TypeName == NULL || type->TypeName[0] == 0 ||
        String_Length(type->TypeName) >= TASKINTERFACE_NAMESIZE) {
        Debug_Printf("Task type refused (%s)\n",
                     type != NULL && type->TypeName != NULL ? type->TypeName : "");
        return 0;
    }
    // A name can be registered once; a second attempt fails even with the same record. The caller
    // gets 0 for a duplicate and for a full table alike, and only the debug text follows.
    if (Workflow_FindTaskTypeIndex(type->TypeName) >= 0 || TaskTypeCount >= WORKFLOW_MAXTASKTYPES) {
        Debug_Printf("Task type already registered or no room (%s)\n", type->TypeName);
        return 0;
    }
    TaskTypes[TaskTypeCount++] = type;
    return 1;
}

// Matches by address. Another record with the same name is left alone and the answer is 0.
int Workflow_UnregisterTaskType(const TaskInterface *type) {
    for (int32_t i = 0; i < TaskTypeCount; i++) {
        if (TaskTypes[i] != type)
            continue;
        // Closes the gap and keeps the order of the rest. With 5 entries and i = 1, three pointers
        // move down, the count becomes 4 and the freed slot 4 is nulled. For the last entry the
        // length is 0 and nothing moves.
        memmove(&TaskTypes[i], &TaskTypes[i + 1],
                (size_t)(TaskTypeCount - i - 1) * sizeof(TaskTypes[0]));
        TaskTypes[--TaskTypeCount] = NULL;
        return 1;
    }
    return 0;
}

// The output is nulled before the search, so a failed call leaves no stale pointer. On success it
// is the registered record itself, not a copy.
int Workflow_FindTaskType(const char *typeName, const TaskInterface **type) {
    CLASS_CHECK_OUT(type);
    *type = NULL;
    if (typeName == NULL)
        return 0;
    int32_t index = Workflow_FindTaskTypeIndex(typeName);
    if (index < 0)
        return 0;
    *type = TaskTypes[index];
    return 1;
}

// The built-in types in their fixed order; the layers register the records,
// this list only orders them. Names a build does not register are skipped.
static const char *const BuiltinTaskTypeNames[] = {
    "InteropLoad",
    "InteropUnload",
    "Queue",
    "Aggregate",
    "End",
    "Error",
    "Shutdown",
    "Implode",
    "Sleep",
    "Log",
    "Status",
    "StringContains",
    "StringCompare",
    "NumberCompare",
    "VersionCompare",
    "Macro",
    "PlistWrite",
    "PlistRead",
    "FileCopy",
    "FileMove",
    "FileDelete",
    "FileExists",
    "FileHash",
    "FileAuthenticate",
    "DirectoryCreate",
    "DirectoryCopy",
    "DirectoryMove",
    "DirectoryDelete",
    "DirectoryExists",
    "DirectoryIsEmpty",
    "DirectoryIsWritable",
    "DiskSpaceCheck",
    "RepositoryCheck",
    "RepositoryFileCheck",
    "RepositorySync",
    "RepositoryErase",
    "open",
    "ProgramOpen",
    "ProgramIsOpen",
    "ProgramClose",
    "Launch",
    "RegistryKeyWrite",
    "RegistryKeyRead",
    "RegistryKeyCreate",
    "RegistryKeyDelete",
    "RegistryKeyExists",
    "WMI",
    "MSI",
    "RestorePointSet",
    "RestorePointRemove",
    "ShortcutCreate",
    "ShortcutDelete",
    "URLRedirect",
    "URLRedirectMacro",
    "Unzip",
    "Download",
    "IniRead",
    "IniWrite",
    "XMLRead",
    "XMLWrite",
    "JSONRead",
    "JSONWrite",
    "Analytics",
    "Progress",
    "WorkflowRun",
};
// Counted from the array, so a new name needs no second change.
static const int32_t BuiltinTaskTypeCount =
    (int32_t)(sizeof(BuiltinTaskTypeNames) / sizeof(BuiltinTaskTypeNames[0]));

// Hands out the static array itself; the caller must not free it.
int Workflow_GetBuiltinTaskTypeNames(const char *const **names, int32_t *count) {
    CLASS_CHECK_OUT(names);
    CLASS_CHECK_OUT(count);
    *names = BuiltinTaskTypeNames;
    *count = BuiltinTaskTypeCount;
    return 1;
}

// ---------------------------------------------------------------------------
// Life

static int Workflow_OnInteropReference(void *context, const char *, const char *, const char *,
                                       Dictionary *info) {
    Workflow *workflow = (Workflow *)context;
    WORKFLOW_CHECK(workflow);
    int32_t addRef = 0;
    // One notification serves both directions: a true addRef retains, and anything else, a missing
    // info included, releases.
    if (info != NULL && Dictionary_GetBoolean(info, "addRef", &addRef) && addRef) {
        Class_Retain(workflow);
        return 1;
    }
    // This may be the last reference and destroy the workflow, so nothing after it may touch the
    // object.
    Class_Release(&workflow);
    return 1;
}

static int Workflow_OnStatus(void *context, const char *, const char *, const char *,
                             Dictionary *info) {
    Workflow *workflow = (Workflow *)context;
    WORKFLOW_CHECK(workflow);
    // Workflow_FireStatus does not write Status itself; its values come back through this observer
    // and are merged here. Without a notification centre when the workflow was created, this
    // observer is not registered.
    if (info != NULL)
        Dictionary_Merge(workflow->Status, info, 1);
    return 1;
}

static int Workflow_OnCancel(void *context, const char *, const char *, const char *,
                             Dictionary *) {
    Workflow *workflow = (Workflow *)context;
    WORKFLOW_CHECK(workflow);
    // Passes the answer on, so the sender's side sees 0 while a load or unload task is running.
    return Workflow_CancelTasks(workflow);
}

static void Workflow_FreeHandlerList(WorkflowHandlerNode *node) {
    while (node != NULL) {
        // Read before the node is freed, as the link lies inside it.
        WorkflowHandlerNode *next = node->Next;
        MEMORY_FREE(node, sizeof(WorkflowHandlerNode), MEMORY_HEAP);
        node = next;
    }
}

// Runs as the delete function handed to Class_Begin. The order matters: observers go first, so no
// notification reaches a half-emptied workflow; then tasks are released while the dictionaries
// their handlers may look at still exist; the dictionaries go last.
static int Workflow_Destroy(Workflow **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, WORKFLOW_MAGIC);
    Workflow *workflow = *handle;
    if (GlobalNotificationCenter != NULL) {
        // The id, context and function must be the ones Workflow_Create registered with, so a
        // change to either list of observers has to be made in both.
        const char *id = workflow->Class.InstanceId;
        NotificationCenter_RemoveInteropReferenceObserver(id, workflow,
                                                          Workflow_OnInteropReference);
        NotificationCenter_RemoveInstanceObserver("Workflow", "Status", id, workflow,
                                                  Workflow_OnStatus);
        NotificationCenter_RemoveInstanceObserver("Workflow", "Cancel", id, workflow,
                                                  Workflow_OnCancel);
        Workflow_RemoveTrackingObservers(workflow);
    }
    Workflow_Reset(workflow);
    // Has to follow Workflow_Reset, which moves the active handlers onto this list. Freed earlier,
    // it would miss them, and tasks released by the reset could still call through records in
    // these nodes.
    Workflow_FreeHandlerList(workflow->RetiredHandlers);
    workflow->RetiredHandlers = NULL;
    Dictionary_Delete(&workflow->Definition);
    Dictionary_Delete(&workflow->EventQueue);
    Dictionary_Delete(&workflow->Status);
    Dictionary_Delete(&workflow->Macros);
    Dictionary_Delete(&workflow->LocalTaskIds);
    Dictionary_Delete(&workflow->RemoteWorkflowIds);
    Dictionary_Delete(&workflow->RemoteTaskIds);
    return Class_End(handle, sizeof(Workflow), memoryFlags, __FILE__, __LINE__);
}

static Dictionary *Workflow_CreateIdSet(void) {
    Dictionary *set = NULL;
    Dictionary_Create(&set);
    // An id is held once, however often it is tracked.
    Dictionary_SetAllowDuplicates(set, 0);
    return set;
}

// The caller receives the first reference. The task and handler lists, the counters and the macro
// resolver are not set in this function; the code relies on them starting out null or zero.
int Workflow_Create(Workflow **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    Workflow *workflow = (Workflow *)MEMORY_ALLOC(sizeof(Workflow), MEMORY_HEAP);
    // Prepares the class header first, because the observers below are registered under its
    // InstanceId.
    Class_Begin(workflow, WORKFLOW_MAGIC, (ClassDeleteFunctionEx)Workflow_Destroy);
    // Copied by value, so each workflow carries its own slots rather than a pointer to the shared
    // table.
    workflow->Operations = WorkflowOperations;
    Trace_SetDefaults(&workflow->Trace, "Workflow", workflow);
    Dictionary_Create(&workflow->Definition);
    Dictionary_Create(&workflow->Status);
    Dictionary_Create(&workflow->Macros);
    // Macro names match without case: workflowPath and WORKFLOWPATH are the same macro.
    Dictionary_SetCaseSensitive(workflow->Macros, 0);
    Dictionary_Create(&workflow->EventQueue);
    Dictionary_SetCaseSensitive(workflow->EventQueue, 0);  // turns are matched so too
    workflow->LocalTaskIds = Workflow_CreateIdSet();
    workflow->RemoteWorkflowIds = Workflow_CreateIdSet();
    workflow->RemoteTaskIds = Workflow_CreateIdSet();
    // Comes last, when the dictionaries the observers write into exist. A notification that
    // arrives straight after registration then finds a complete workflow.
    if (GlobalNotificationCenter != NULL) {
        const char *id = workflow->Class.InstanceId;
        NotificationCenter_AddInteropReferenceObserver(id, workflow, Workflow_OnInteropReference);
        NotificationCenter_AddInstanceObserver("Workflow", "Status", id, workflow,
                                               Workflow_OnStatus);
        NotificationCenter_AddInstanceObserver("Workflow", "Cancel", id, workflow,
                                               Workflow_OnCancel);
        Workflow_AddTrackingObservers(workflow);
    }
    *out = workflow;
    return 1;
}

// Reads the header at once, so a pointer that is not null must lead to readable memory of at least
// a ClassHeader. The magic number tells a workflow from objects of other classes.
int Workflow_IsWorkflow(const void *pointer) {
    return pointer != NULL && ((const ClassHeader *)pointer)->Magic == WORKFLOW_MAGIC;
}

// ---------------------------------------------------------------------------
// Tracing

int Workflow_Print(Workflow *workflow, const char *format, ...) {
    WORKFLOW_CHECK(workflow);
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&workflow->Trace, 0, format, arguments);
    va_end(arguments);
    return 1;
}

int Workflow_Trace(Workflow *workflow, const char *format, ...) {
    WORKFLOW_CHECK(workflow);
    // Unlike Workflow_Print, this asks first whether the trace is wanted and skips the formatting
    // when it is not. The answer is 1 either way, so callers cannot tell whether a line was
    // written.
    if (!Trace_Wants(&workflow->Trace, 0))
        return 1;
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&workflow->Trace, 0, format, arguments);
    va_end(arguments);
    return 1;
}

// ---------------------------------------------------------------------------
// The workflow's handler list

static int Workflow_RecordsEqual(const TaskInterface *a, const TaskInterface *b) {
    // Compares the TypeName pointers, not their text. A copied record still equals its original,
    // because the copy carries the same pointers, while a record with equal text at another
    // address counts as different.
    return a->TypeName == b->TypeName && a->Create == b->Create && a->Retain == b->Retain &&
           a->Release == b->Release;
}

int Workflow_FindTaskHandler(Workflow *workflow, const char *typeName,
                             const TaskInterface **record) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(record);
    *record = NULL;
    // The copies hold 39 characters: a longer name would match a cut one.
    if (typeName == NULL || String_Length(typeName) >= TASKINTERFACE_NAMESIZE)
        return 0;
    // The first match wins, and handlers are appended at the end, so among records of the same
    // name the oldest is used. The pointer handed out leads into the node, not to the record the
    // caller once added.
    for (WorkflowHandlerNode *node = workflow->FirstHandler; node != NULL; node = node->Next) {
        if (String_EqualsNoCase(node->Name, typeName)) {
            *record = &node->Record;
            return 1;
        }
    }
    return 0;
}

// Adding an equal record again succeeds without a second node, so a single removal undoes any
// number of adds. Records that share a name but differ in a function are both kept.
int Workflow_AddTaskHandler(Workflow *workflow, const TaskInterface *record) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_POINTER(record);
    for (WorkflowHandlerNode *node = workflow->FirstHandler; node != NULL; node = node->Next)
        if (Workflow_RecordsEqual(&node->Record, record))
            return 1;
    WorkflowHandlerNode *node =
        (WorkflowHandlerNode *)MEMORY_ALLOC(sizeof(WorkflowHandlerNode), MEMORY_HEAP);
    // A shallow copy: TypeName inside it still points at the caller's string. The node's own Name
    // is what lookups read, so they do not depend on that string staying alive.
    node->Record = *record;
    String_Copy(node->Name, record->TypeName != NULL ? record->TypeName : "", sizeof(node->Name));
    // Appended at the tail, which keeps the list in the order of adding.
    node->Prev = workflow->LastHandler;
    if (workflow->LastHandler != NULL)
        workflow->LastHandler->Next = node;
    else
        workflow->FirstHandler = node;
    workflow->LastHandler = node;
    return 1;
}

// Takes the node out of the active list without freeing it. Workflow_CreateTask hands tasks a
// pointer into the node, and a task held elsewhere can outlive the removal of its handler.
// Workflow_Destroy frees the retired nodes.
static void Workflow_RetireHandler(Workflow *workflow, WorkflowHandlerNode *node) {
    if (node->Prev != NULL)
        node->Prev->Next = node->Next;
    else
        workflow->FirstHandler = node->Next;
    if (node->Next != NULL)
        node->Next->Prev = node->Prev;
    else
        workflow->LastHandler = node->Prev;
    // The retired list is linked through Next alone and grows at its front.
    node->Prev = NULL;
    node->Next = workflow->RetiredHandlers;
    workflow->RetiredHandlers = node;
}

// Takes the node out of the list and passes its children to its parent. With A above B and B above
// C, unlinking B makes A the parent of C. When a top-level node goes, its children become
// top-level themselves.
static void Workflow_UnlinkTaskNode(Workflow *workflow, WorkflowTaskNode *node) {
    if (node->Prev != NULL)
        node->Prev->Next = node->Next;
    else
        workflow->FirstTask = node->Next;
    if (node->Next != NULL)
        node->Next->Prev = node->Prev;
    else
        workflow->LastTask = node->Prev;
    // Nodes below it now hang from its parent, so a later drop of the run
    // still finds them.
    for (WorkflowTaskNode *other = workflow->FirstTask; other != NULL; other = other->Next)
        if (other->Parent == node)
            other->Parent = node->Parent;
    node->Next = node->Prev = NULL;
}

// Unlinks first, then releases: the release may run handler code that
// looks at the workflow.
static void Workflow_ReleaseTaskNode(Workflow *workflow, WorkflowTaskNode *node) {
    Workflow_UnlinkTaskNode(workflow, node);
    // Saved before the node is freed. The reference released below is the one the node held since
    // Workflow_CreateTask.
    Task *task = node->Tracked;
    MEMORY_FREE(node, sizeof(WorkflowTaskNode), MEMORY_HEAP);
    // Has to stand before the release, which may free the task and its id with it.
    Workflow_Trace(workflow, "Removing task - %s", task->Class.InstanceId);
    Class_Release(&task);
}

// Asks each task for the interface it uses, so tasks are found whatever their names. A task
// without an interface is passed over.
static WorkflowTaskNode *Workflow_FindTaskNodeByRecord(Workflow *workflow,
                                                       const TaskInterface *record) {
    for (WorkflowTaskNode *node = workflow->FirstTask; node != NULL; node = node->Next) {
        const TaskInterface *used = NULL;
        if (Task_GetInterface(node->Tracked, &used) && used != NULL &&
            Workflow_RecordsEqual(used, record))
            return node;
    }
    return NULL;
}

// Tasks that use the record are released first, then the handler itself is retired. The result
// speaks of the handler only: 0 means it was not on the list, though tasks may have been released
// all the same.
int Workflow_RemoveTaskHandler(Workflow *workflow, const TaskInterface *record) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_POINTER(record);
    // One at a time from the start: a release may change the list.
    WorkflowTaskNode *node = NULL;
    while ((node = Workflow_FindTaskNodeByRecord(workflow, record)) != NULL)
        Workflow_ReleaseTaskNode(workflow, node);
    for (WorkflowHandlerNode *handler = workflow->FirstHandler; handler != NULL;
         handler = handler->Next) {
        if (Workflow_RecordsEqual(&handler->Record, record)) {
            // The return right after this is needed: retiring points handler->Next into the
            // retired list, so the loop could not go on from here. One match is enough, since
            // Workflow_AddTaskHandler keeps equal records out.
            Workflow_RetireHandler(workflow, handler);
            return 1;
        }
    }
    return 0;
}

// Copies the registered built-in types into this workflow in the fixed order of the name list.
// Records already there are not added twice, so a repeated call changes nothing for them.
int Workflow_RegisterBuiltinTaskHandlers(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    for (int32_t i = 0; i < BuiltinTaskTypeCount; i++) {
        const TaskInterface *type = NULL;
        if (Workflow_FindTaskType(BuiltinTaskTypeNames[i], &type))
            Workflow_AddTaskHandler(workflow, type);
    }
    return 1;
}

// Runs backwards, so handlers leave in the reverse order of their adding. The records come from
// the process-wide registry, so this must run before the types are unregistered; a type no longer
// found there is skipped and its handler stays.
int Workflow_UnregisterBuiltinTaskHandlers(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    for (int32_t i = BuiltinTaskTypeCount - 1; i >= 0; i--) {
        const TaskInterface *type = NULL;
        if (Workflow_FindTaskType(BuiltinTaskTypeNames[i], &type))
            Workflow_RemoveTaskHandler(workflow, type);
    }
    return 1;
}

// Fired under this workflow's instance id, so a listener can tell which workflow to add its
// handlers to.
int Workflow_FireRegisterTaskHandlers(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    return NotificationCenter_FireWithJSON("Workflow", "RegisterTaskHandlers",
                                           workflow->Class.InstanceId, "{\"canRemote\":false}");
}

int Workflow_FireUnregisterTaskHandlers(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    return NotificationCenter_FireWithJSON("Workflow", "UnregisterTaskHandlers",
                                           workflow->Class.InstanceId, "{\"canRemote\":false}");
}

// ---------------------------------------------------------------------------
// Definitions

// Checked before anything is merged: the root is an object of task entries,
// each an object whose "type", when present, is a text.
static int Workflow_CheckDefinition(Workflow *workflow, Dictionary *definition) {
    if (Dictionary_IsList(definition)) {
        Workflow_Print(workflow, "Workflow definition is not an object");
        return 0;
    }
    // One wrong entry refuses the whole definition, so nothing is merged by halves.
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(definition, &node);
    for (; node != NULL; Dictionary_GetNextNode(definition, node, &node)) {
        // Needed for the messages only; a node without a key is shown with an empty name.
        const char *key = NULL;
        Dictionary_GetNodeKeyPtr(definition, node, &key);
        if (key == NULL)
            key = "";
        int32_t type = 0;
        Dictionary_GetNodeType(definition, node, &type);
        if (type != DICTIONARY_TYPE_DICTIONARY) {
            Workflow_Print(workflow, "Workflow task entry is not an object (%s)", key);
            return 0;
        }
        Dictionary *entry = NULL;
        Dictionary_GetNodeDictionary(definition, node, &entry);
        int32_t typeType = 0;
        // An entry without a type passes here. Workflow_CreateTask reports it once such a task is
        // asked for.
        if (entry != NULL && Dictionary_GetType(entry, "type", &typeType) &&
            typeType != DICTIONARY_TYPE_STRING) {
            Workflow_Print(workflow, "Workflow task type is not a text (%s)", key);
            return 0;
        }
    }
    return 1;
}

int Workflow_LoadDefinition(Workflow *workflow, Dictionary *definition, int32_t append) {
    WORKFLOW_CHECK(workflow);
    if (definition == NULL || !Workflow_CheckDefinition(workflow, definition))
        return 0;
    // Cleared only after the check has passed, so a refused definition leaves the earlier one in
    // place.
    if (!append)
        Dictionary_Clear(workflow->Definition);
    // The caller keeps its dictionary and may delete it right away, as Workflow_LoadBytes does
    // with its document.
    Dictionary_Merge(workflow->Definition, definition, 1);
    return 1;
}

// The parsed document's root when it is one object; anything else is
// refused before the definition changes.
static int Workflow_LoadParsed(Workflow *workflow, Dictionary *document) {
    DictionaryNode *first = NULL;
    int32_t count = 0;
    int32_t type = 0;
    Dictionary_GetCount(document, &count);
    Dictionary_GetFirstNode(document, &first);
    // The parser puts the root value into the document as a node of its own, so a good document
    // has exactly one node and that node is a dictionary. An empty document has a count of 0 and
    // is refused with the same message.
    if (count != 1 || first == NULL || !Dictionary_GetNodeType(document, first, &type) ||
        type != DICTIONARY_TYPE_DICTIONARY) {
        Workflow_Print(workflow, "Workflow definition is not an object");
        return 0;
    }
    Dictionary *root = NULL;
    Dictionary_Unwrap(document, &root);
    // Loads in append mode, so several files or texts can be brought into one definition one after
    // another.
    return Workflow_LoadDefinition(workflow, root, 1);
}

// Parses and loads the document; text and length are already checked.
static int Workflow_LoadBytes(Workflow *workflow, const char *text, int32_t length,
                              const char *source) {
    Dictionary *document = NULL;
    JSON *json = NULL;
    // Parsed into a dictionary of its own, so broken JSON never reaches the workflow's definition.
    Dictionary_Create(&document);
    Json_Create(&json);
    Json_SetDictionary(json, document);
    int result = 0;
    if (!Json_ParseBuffer(json, text, length))
        Workflow_Print(workflow, "Workflow document is not valid JSON (%s)", source);
    else
        result = Workflow_LoadParsed(workflow, document);
    // The parser goes before the dictionary it was told to write into. Both are deleted on success
    // and on failure.
    Json_Delete(&json);
    Dictionary_Delete(&document);
    return result;
}

int Workflow_LoadText(Workflow *workflow, const char *text, int32_t length) {
    WORKFLOW_CHECK(workflow);
    // A length of 0 is not refused here; it goes to the parser like any other text.
    if (text == NULL || length < 0) {
        Workflow_Print(workflow, "Workflow text missing");
        return 0;
    }
    // Exactly WORKFLOW_MAXDOCUMENTSIZE bytes are still accepted, the same limit Workflow_ReadAll
    // applies to files.
    if (length > WORKFLOW_MAXDOCUMENTSIZE) {
        Workflow_Print(workflow, "Workflow document too large (%d bytes)", length);
        return 0;
    }
    return Workflow_LoadBytes(workflow, text, length, "text");
}

// The whole file, read up to one byte past the limit so a file that grows
// or a device that never ends is refused as well as a large one.
typedef struct WorkflowFileRead {
    // Grown by Workflow_ReadAll and freed by Workflow_LoadFile. It stays null when no buffer was
    // ever reserved.
    char *Data;
    // The allocated size, which is needed again when Data is freed.
    int32_t Capacity;
    // Bytes read so far, and so the offset at which the next read begins.
    int32_t Length;
    // Tells a refused size from other failures, since Workflow_ReadAll returns 0 for both.
    int TooLarge;
} WorkflowFileRead;

static int32_t Workflow_ReadAll(void *context, Stream *stream) {
    WorkflowFileRead *read = (WorkflowFileRead *)context;
    for (;;) {
        // A failed reservation leaves TooLarge at 0, so Workflow_LoadFile reports it as a file
        // that could not be read.
        if (!String_Reserve(&read->Data, &read->Capacity, read->Length, 65536))
            return 0;
        int32_t room = read->Capacity - read->Length;
        // Caps the request at one byte past the limit. If the limit were 100 with 90 bytes held,
        // room would be at most 11; a longer file then brings Length to 101 and is refused without
        // reading the rest.
        if (room > WORKFLOW_MAXDOCUMENTSIZE + 1 - read->Length)
            room = WORKFLOW_MAXDOCUMENTSIZE + 1 - read->Length;
        int32_t count = 0;
        // A short last read may come with the end-of-file answer.
        int more = Stream_Read(stream, read->Data + read->Length, room, &count);
        if (count > 0)
            read->Length += count;
        if (read->Length > WORKFLOW_MAXDOCUMENTSIZE) {
            read->TooLarge = 1;
            return 0;
        }
        // A read that yields nothing ends the loop even when more is promised, or a stream that
        // delivers no bytes would keep it running forever.
        if (!more || count <= 0)
            return 1;
    }
}

int Workflow_LoadFile(Workflow *workflow, const char *path) {
    WORKFLOW_CHECK(workflow);
    if (path == NULL || path[0] == 0) {
        Workflow_Print(workflow, "Workflow path missing");
        return 0;
    }
    // Starts empty; the reader allocates on its first round.
    WorkflowFileRead read = {NULL, 0, 0, 0};
    int32_t opened = 0;
    int32_t complete = File_ParseBuffered(path, 65536, Workflow_ReadAll, &read, &opened);
    int result = 0;
    // The order of these tests picks the right message. A file that was not opened has nothing
    // else to report, and an oversized one also comes back as incomplete, so the size is asked
    // about before completeness.
    if (!opened)
        Workflow_Print(workflow, "Unable to open workflow file (%s)", path);
    else if (read.TooLarge)
        Workflow_Print(workflow, "Workflow document too large (%s)", path);
    else if (!complete)
        Workflow_Print(workflow, "Unable to read workflow file (%s)", path);
    else
        result =
            Workflow_LoadBytes(workflow, read.Data != NULL ? read.Data : "", read.Length, path);
    // The buffer may exist after a failed read too, so it is freed before the result is looked at.
    if (read.Data != NULL)
        MEMORY_FREE(read.Data, read.Capacity, MEMORY_HEAP);
    // The path macros change only after a successful load; a failed one keeps those of the file
    // loaded before.
    if (!result)
        return 0;
    char directory[CORE_PATHSIZE * 4];
    String_Copy(directory, path, sizeof(directory));
    int32_t cut = 0;
    for (int32_t i = 0; directory[i] != 0; i++)
        if (directory[i] == '/' || directory[i] == '\\')
            cut = i + 1;
    directory[cut] = 0;
    // With several files loaded, both macros describe the latest one.
    Workflow_AddMacro(workflow, "workflowPath", path);
    Workflow_AddMacro(workflow, "workflowDirectory", directory);
    return 1;
}

// Hands out the workflow's own dictionary, not a copy. The caller must not delete it, and its
// contents vanish with the next Workflow_Reset.
int Workflow_GetDefinition(Workflow *workflow, Dictionary **definition) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(definition);
    *definition = workflow->Definition;
    return *definition != NULL;
}

// The live dictionary as well: a value changed in it shows in the next expansion.
int Workflow_GetMacros(Workflow *workflow, Dictionary **macros) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(macros);
    *macros = workflow->Macros;
    return *macros != NULL;
}

// Also the live dictionary. Workflow_Reset does not clear it, so earlier status values outlast a
// reset.
int Workflow_GetStatus(Workflow *workflow, Dictionary **status) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(status);
    *status = workflow->Status;
    return *status != NULL;
}

// ---------------------------------------------------------------------------
// Macros

int Workflow_AddMacro(Workflow *workflow, const char *name, const char *value) {
    WORKFLOW_CHECK(workflow);
    if (name == NULL || name[0] == 0)
        return 0;
    // A null value is stored as empty text. The macro then exists and keeps the resolver from
    // being asked for that name.
    if (value == NULL)
        value = "";
    Workflow_Print(workflow, "Adding macro %s=%s", name, value);
    // Passed through "%s", so a percent sign in the value is not taken for a format.
    return Dictionary_SetString(workflow->Macros, name, "%s", value) ? 1 : 0;
}

// Looks in the workflow's own macros first and asks the resolver only for names not found there,
// so a resolver cannot override a macro that was added.
int Workflow_ResolveMacro(Workflow *workflow, const char *name, char *out, int32_t size) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(out);
    // Emptied first, so early failures leave a terminated, empty text.
    if (size > 0)
        out[0] = 0;
    if (name == NULL || size < 1)
        return 0;
    const char *text = NULL;
    if (Dictionary_GetStringPtr(workflow->Macros, name, &text) && text != NULL) {
        // A value that does not fit is a failure, not a cut text, and the resolver is not asked in
        // its place. The size includes the terminating zero: with size 8, seven characters fit and
        // eight do not.
        if (String_Length(text) >= size)
            return 0;
        String_Copy(out, text, size);
        return 1;
    }
    // Only an answer of exactly 1 counts as resolved; other values become 0.
    if (workflow->MacroResolver != NULL)
        return workflow->MacroResolver(workflow->MacroResolverContext, name, out, size) == 1;
    return 0;
}

// Gives String_Expand the function shape it calls. The context is the workflow that
// Workflow_ExpandString passes along.
static int Workflow_ResolveMacroCallback(void *context, const char *name, char *value,
                                         int32_t capacity) {
    return Workflow_ResolveMacro((Workflow *)context, name, value, capacity);
}

// Expands in place, so size must be the full capacity of the buffer, not the length of the text in
// it.
int Workflow_ExpandString(Workflow *workflow, char *buffer, int32_t size) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_POINTER(buffer);
    return String_Expand(buffer, size, workflow, Workflow_ResolveMacroCallback);
}

// The output must have room for STRING_EXPAND_SIZE bytes whatever the length of the input, because
// both the copy and the expansion are given that size. Input and output may be the same buffer;
// the copy is then skipped.
int Workflow_ExpandStringCopy(Workflow *workflow, const char *in, char *out) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_POINTER(in);
    CLASS_CHECK_POINTER(out);
    if (in != out)
        String_Copy(out, in, STRING_EXPAND_SIZE);
    return Workflow_ExpandString(workflow, out, STRING_EXPAND_SIZE);
}

// There is one resolver at a time and a new one replaces it; null turns the fallback off. The
// context is stored as a bare pointer that must stay valid while the resolver is set.
// Workflow_Reset leaves both in place.
int Workflow_SetMacroResolver(Workflow *workflow, void *context, WorkflowMacroResolver resolver) {
    WORKFLOW_CHECK(workflow);
    workflow->MacroResolverContext = context;
    workflow->MacroResolver = resolver;
    return 1;
}

// Returns context and function as a pair, which a caller can hand back to
// Workflow_SetMacroResolver later. The function is null when none was set.
int Workflow_GetMacroResolver(Workflow *workflow, void **context, WorkflowMacroResolver *resolver) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(context);
    CLASS_CHECK_OUT(resolver);
    *context = workflow->MacroResolverContext;
    *resolver = workflow->MacroResolver;
    return 1;
}

// ---------------------------------------------------------------------------
// Status and flags

int Workflow_FireStatus(Workflow *workflow, Dictionary *status) {
    // Sent under the workflow's own instance id, the one Workflow_OnStatus is registered for.
    WORKFLOW_CHECK(workflow);
    return NotificationCenter_Fire("Workflow", "Status", workflow->Class.InstanceId, status);
}

int Workflow_SetStatusString(Workflow *workflow, const char *key, const char *text) {
    WORKFLOW_CHECK(workflow);
    if (key == NULL)
        return 0;
    // Carries just this one key, and the merge in Workflow_OnStatus then adds it to the values
    // already there. The dictionary belongs to this call and is deleted after firing.
    Dictionary *status = NULL;
    Dictionary_Create(&status);
    Dictionary_SetString(status, key, "%s", text != NULL ? text : "");
    int result = Workflow_FireStatus(workflow, status);
    Dictionary_Delete(&status);
    return result;
}

int Workflow_SetStatus(Workflow *workflow, const char *text) {
    return Workflow_SetStatusString(workflow, "status", text);
}

// Takes the same way as Workflow_SetStatusString, but the value stays a number instead of becoming
// text.
int Workflow_SetStatusNumber(Workflow *workflow, const char *key, double value) {
    WORKFLOW_CHECK(workflow);
    if (key == NULL)
        return 0;
    Dictionary *status = NULL;
    Dictionary_Create(&status);
    Dictionary_SetFloat64(status, key, value);
    int result = Workflow_FireStatus(workflow, status);
    Dictionary_Delete(&status);
    return result;
}

int Workflow_SetGlobal(Workflow *workflow, int32_t flag) {
    WORKFLOW_CHECK(workflow);
    // Any value other than 0 is stored as 1.
    workflow->Global = flag ? 1 : 0;
    return 1;
}

int Workflow_IsGlobal(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    return workflow->Global != 0;
}

int Workflow_Complete(Workflow *workflow, Dictionary *result) {
    WORKFLOW_CHECK(workflow);
    Workflow_Print(workflow, "Complete");
    Dictionary *info = NULL;
    Dictionary_Create(&info);
    if (result != NULL) {
        // Works on a copy, so the flag added below does not show up in the caller's result.
        // Without a result the notification still goes out, with the flag alone.
        Dictionary_Copy(info, result, NULL, NULL);
        Dictionary_Dump(info);
    }
    // Set after the copy, so it replaces a canRemote the result may have brought along.
    Dictionary_SetBoolean(info, "canRemote", 0);
    int fired = NotificationCenter_FireAfterDelay("Workflow", "Complete",
                                                  workflow->Class.InstanceId, 0, info);
    Dictionary_Delete(&info);
    return fired;
}

// ---------------------------------------------------------------------------
// Tasks

WorkflowTaskNode *Workflow_FindTaskNode(Workflow *workflow, Task *task) {
    // Compares addresses without reading the task asked for, so even a pointer to a task already
    // released can be looked up. Workflow_DropTaskTree depends on that.
    for (WorkflowTaskNode *node = workflow->FirstTask; node != NULL; node = node->Next)
        if (node->Tracked == task)
            return node;
    return NULL;
}

// Several tasks can bear one name, as an entry may be created more than once. The list is in order
// of creation, so the oldest match is returned.
static WorkflowTaskNode *Workflow_FindTaskNodeByName(Workflow *workflow, const char *name) {
    if (name == NULL)
        return NULL;
    for (WorkflowTaskNode *node = workflow->FirstTask; node != NULL; node = node->Next) {
        const char *taskName = NULL;
        if (Task_GetNamePtr(node->Tracked, &taskName) && taskName != NULL &&
            String_EqualsNoCase(taskName, name))
            return node;
    }
    return NULL;
}

// The task is lent, not retained: it stays valid only as long as the workflow or another holder
// keeps it. A caller that runs code which may drop tasks has to retain it first.
int Workflow_FindTaskByInstanceId(Workflow *workflow, const char *instanceId, Task **task) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(task);
    *task = NULL;
    if (instanceId == NULL)
        return 0;
    for (WorkflowTaskNode *node = workflow->FirstTask; node != NULL; node = node->Next) {
        if (String_EqualsNoCase(node->Tracked->Class.InstanceId, instanceId)) {
            *task = node->Tracked;
            return 1;
        }
    }
    return 0;
}

// Lends the task without a reference, as Workflow_FindTaskByInstanceId does.
int Workflow_FindTaskByName(Workflow *workflow, const char *name, Task **task) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(task);
    *task = NULL;
    WorkflowTaskNode *node = Workflow_FindTaskNodeByName(workflow, name);
    if (node == NULL)
        return 0;
    *task = node->Tracked;
    return 1;
}

int Workflow_GetParentTask(Workflow *workflow, Task *task, Task **parent) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(parent);
    *parent = NULL;
    WorkflowTaskNode *node = task != NULL ? Workflow_FindTaskNode(workflow, task) : NULL;
    // A task that is not on this workflow's list and one that has no parent both give 0.
    if (node == NULL || node->Parent == NULL)
        return 0;
    *parent = node->Parent->Tracked;
    return 1;
}

// The search begins at the parent, so a task never matches itself, and the nearest ancestor of
// that name wins.
int Workflow_FindAncestorTask(Workflow *workflow, Task *task, const char *name, Task **ancestor) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(ancestor);
    *ancestor = NULL;
    WorkflowTaskNode *node = task != NULL ? Workflow_FindTaskNode(workflow, task) : NULL;
    if (node == NULL || name == NULL)
        return 0;
    for (WorkflowTaskNode *up = node->Parent; up != NULL; up = up->Parent) {
        const char *taskName = NULL;
        if (Task_GetNamePtr(up->Tracked, &taskName) && taskName != NULL &&
            String_EqualsNoCase(taskName, name)) {
            *ancestor = up->Tracked;
            return 1;
        }
    }
    return 0;
}

// Looks for the key as given, without expanding macros or checking type and handler. An answer of
// 1 is therefore no promise that Workflow_CreateTask will succeed.
int Workflow_CanCreateTask(Workflow *workflow, const char *name) {
    WORKFLOW_CHECK(workflow);
    return name != NULL && Dictionary_HasKey(workflow->Definition, name);
}

// Goes from the expanded name to the entry, from its type to a handler, and from there to the new
// task. Nothing is put on the list until those steps have succeeded, so a failure leaves the list
// unchanged and the output null. The workflow keeps the reference made here; the caller is lent
// the task.
int Workflow_CreateTask(Workflow *workflow, const char *name, Dictionary *arguments, Task *parent,
                        Task **out) {
    WORKFLOW_CHECK(workflow);
    CLASS_CHECK_OUT(out);
    *out = NULL;
    if (name == NULL)
        return 0;
    char expanded[WORKFLOW_NAMESIZE];
    // Expanded in a local copy, so the caller's name is untouched. WORKFLOW_NAMESIZE limits the
    // name both before and after expansion.
    String_Copy(expanded, name, sizeof(expanded));
    Workflow_ExpandString(workflow, expanded, sizeof(expanded));

    DictionaryNode *entryNode = NULL;
    int32_t entryType = 0;
    if (!Dictionary_FindNode(workflow->Definition, expanded, NULL, &entryNode) ||
        !Dictionary_GetNodeType(workflow->Definition, entryNode, &entryType) ||
        entryType != DICTIONARY_TYPE_DICTIONARY) {
        Workflow_Print(workflow, "Cannot find task %s", expanded);
        return 0;
    }
    Dictionary *entry = NULL;
    Dictionary_GetNodeDictionary(workflow->Definition, entryNode, &entry);
    const char *typeName = NULL;
    int32_t typeType = 0;
    if (entry == NULL || !Dictionary_GetType(entry, "type", &typeType) ||
        typeType != DICTIONARY_TYPE_STRING || !Dictionary_GetStringPtr(entry, "type", &typeName) ||
        typeName == NULL || typeName[0] == 0) {
        Workflow_Print(workflow, "Task has no type property (%s)", expanded);
        return 0;
    }
    const TaskInterface *record = NULL;
    // Only handlers added to this workflow count; a type registered process-wide but not added
    // here is not found.
    if (!Workflow_FindTaskHandler(workflow, typeName, &record)) {
        Workflow_Print(workflow, "Cannot find task handler for task type (%s)", typeName);
        return 0;
    }
    Task *task = NULL;
    if (!Task_Create(&task))
        return 0;
    Task_SetWorkflow(task, workflow);
    if (!Task_LoadDefinition(task, workflow->Definition, entryNode)) {
        // The task has no node yet, so it is released directly instead of through
        // Workflow_ReleaseTaskNode.
        Class_Release(&task);
        Workflow_Print(workflow, "Failed to load task dictionary (%s)", expanded);
        return 0;
    }
    Dictionary *definition = NULL;
    // Merged after the entry was loaded, so arguments are laid over the values from the
    // definition.
    if (arguments != NULL && Task_GetDefinition(task, &definition) && definition != NULL)
        Dictionary_Merge(definition, arguments, 1);
    // The record lies inside a handler node, which is why nodes are retired and not freed while
    // tasks exist.
    Task_SetInterface(task, record);
    Task_Trace(task, "Created - %s", task->Class.InstanceId);
    Task_DumpDefinition(task);

    WorkflowTaskNode *node =
        (WorkflowTaskNode *)MEMORY_ALLOC(sizeof(WorkflowTaskNode), MEMORY_HEAP);
    node->Owner = workflow;
    node->Tracked = task;
    // A parent that is no longer on the list gives null, and the new task then stands at the top
    // level.
    node->Parent = parent != NULL ? Workflow_FindTaskNode(workflow, parent) : NULL;
    // Added at the tail, so the list runs from oldest to newest. Workflow_DropTaskTree and
    // Workflow_CancelTasks walk it from the end to meet children before the parents they were
    // created under.
    node->Prev = workflow->LastTask;
    if (workflow->LastTask != NULL)
        workflow->LastTask->Next = node;
    else
        workflow->FirstTask = node;
    workflow->LastTask = node;
    // The id is not taken out again when the node is released, so late notifications of a dropped
    // task are still recognised as this workflow's.
    Workflow_TrackId(workflow, workflow->LocalTaskIds, task->Class.InstanceId,
                     "Tracking local task - %s");
    Workflow_Trace(workflow, "Created task - %s - %s", expanded, task->Class.InstanceId);
    *out = task;
    return 1;
}

// Begins at the node's parent, so a node is not below itself and the top of a tree is never picked
// as its own descendant.
static int Workflow_IsBelow(WorkflowTaskNode *node, WorkflowTaskNode *top) {
    for (WorkflowTaskNode *up = node->Parent; up != NULL; up = up->Parent)
        if (up == top)
            return 1;
    return 0;
}

int Workflow_DropTaskTree(Workflow *workflow, Task *task) {
    WORKFLOW_CHECK(workflow);
    // The pointer is only compared here, so a task already dropped gives 0 and nothing happens.
    WorkflowTaskNode *top = Workflow_FindTaskNode(workflow, task);
    if (top == NULL)
        return 0;
    // Descendants first, newest first, then the task itself; each pass
    // starts over because a release may change the list.
    for (;;) {
        WorkflowTaskNode *found = NULL;
        // Take A with children B and C, and D below B, created in that order: the passes release
        // D, C and B, and A follows after the loop. A task added below A by one of the releases is
        // found by the next pass.
        for (WorkflowTaskNode *node = workflow->LastTask; node != NULL; node = node->Prev) {
            if (Workflow_IsBelow(node, top)) {
                found = node;
                break;
            }
        }
        if (found == NULL)
            break;
        Workflow_ReleaseTaskNode(workflow, found);
    }
    // Looked up anew, because a release in the loop may already have removed this node and freed
    // its memory. That still counts as success.
    top = Workflow_FindTaskNode(workflow, task);
    if (top != NULL)
        Workflow_ReleaseTaskNode(workflow, top);
    return 1;
}

int Workflow_ClearTasks(Workflow *workflow) {
    // Takes the head afresh each time, as a release may change the list. This goes from oldest to
    // newest, unlike Workflow_DropTaskTree, so parents can leave before their children.
    WORKFLOW_CHECK(workflow);
    while (workflow->FirstTask != NULL) Workflow_ReleaseTaskNode(workflow, workflow->FirstTask);
    return 1;
}

int Workflow_IsTaskRunning(Workflow *workflow, const char *name) {
    WORKFLOW_CHECK(workflow);
    WorkflowTaskNode *node = Workflow_FindTaskNodeByName(workflow, name);
    // A task on the list counts as running until it is completed, even before its run has begun.
    return node != NULL && !Task_IsCompleted(node->Tracked);
}

int Workflow_IsTaskQueued(Workflow *workflow, const char *name) {
    WORKFLOW_CHECK(workflow);
    return name != NULL && Dictionary_HasKey(workflow->EventQueue, name);
}

int Workflow_IsActivated(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    return workflow->ReadyEvents > 0 || workflow->ActiveEvents >= 1;
}

int Workflow_CancelTasks(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    // Refuses the whole cancel, not just these two names: while either task is running, no other
    // task is cancelled.
    if (Workflow_IsTaskRunning(workflow, "load") || Workflow_IsTaskRunning(workflow, "unload")) {
        Workflow_Print(workflow, "Cannot cancel load/unload tasks");
        return 0;
    }
    // A cancel already under way is not sent a second time and counts as success. Leaving on an
    // empty list also means the count below is at least 1.
    if (workflow->Cancelling || workflow->FirstTask == NULL)
        return 1;
    Workflow_Trace(workflow, "Cancelling leaf tasks");
    // The leaves are chosen first and held: a cancel may complete its task
    // at once, and the run then drops nodes from the list.
    int32_t count = 0;
    // The number of nodes is an upper limit for the leaves, so the array cannot overflow.
    for (WorkflowTaskNode *node = workflow->FirstTask; node != NULL; node = node->Next) count++;
    Task **leaves = (Task **)MEMORY_ALLOC(sizeof(Task *) * (size_t)count, MEMORY_HEAP);
    int32_t leafCount = 0;
    // Gathers unfinished tasks without children, newest first. With A above B and C, all
    // unfinished, the array holds C and then B; A is not cancelled directly.
    for (WorkflowTaskNode *node = workflow->LastTask; node != NULL; node = node->Prev) {
        int hasChild = 0;
        for (WorkflowTaskNode *other = workflow->FirstTask; other != NULL; other = other->Next) {
            if (other->Parent == node) {
                hasChild = 1;
                break;
            }
        }
        if (!hasChild && !Task_IsCompleted(node->Tracked))
            leaves[leafCount++] = (Task *)Class_Retain(node->Tracked);
    }
    // Set before the first cancel, because cancelling may run code that calls this function again;
    // that inner call then returns at once. The flag is still set when this function returns.
    workflow->Cancelling = 1;
    for (int32_t i = 0; i < leafCount; i++) {
        Task_Cancel(leaves[i]);
        // Gives back the reference taken while gathering; the task may be freed here if its node
        // is already gone.
        Class_Release(&leaves[i]);
    }
    // The size is that of the allocation, by count and not by leafCount.
    MEMORY_FREE(leaves, sizeof(Task *) * (size_t)count, MEMORY_HEAP);
    return 1;
}

// Empties the workflow for a new definition but leaves it usable: observers, status, macro
// resolver and tracked ids stay as they are. Workflow_Destroy uses it as its first step of
// freeing.
int Workflow_Reset(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    Dictionary_Clear(workflow->Definition);
    Dictionary_Clear(workflow->Macros);
    Dictionary_Clear(workflow->EventQueue);
    // Tasks go before their handlers, since releasing a task may run handler code. The handlers
    // are then retired, not freed, so a task held elsewhere can still reach its record.
    Workflow_ClearTasks(workflow);
    while (workflow->FirstHandler != NULL) Workflow_RetireHandler(workflow, workflow->FirstHandler);
    return 1;
}
