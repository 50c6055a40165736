// interoptasks.cpp - see interoptasks.h.
#include "workflow/interoptasks.h"

#include <stdio.h>
#include <string.h>

#include "core/text.h"
#include "docs/fileversion.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "security/authasync.h"
#include "workflow/basictasks-private.h"
#include "workflow/workflow.h"

// Loads and unloads interop libraries on behalf of workflow tasks. A load opens the file,
// authenticates it step by step from a process observer, and then maps it through the same open
// descriptor. Its failures after the arguments are read and its success all meet in
// InteropLoadTask_OnAuthenticated, which closes the file, announces the outcome and completes the
// task. An unload needs no waiting and finishes within its start handler, telling the workflow to
// drop the library's task handlers before the library goes.
#define INTEROPTASK_UNUSED() \
    do {                     \
        (void)type;          \
        (void)name;          \
        (void)sender;        \
        (void)info;          \
    } while (0)

#ifdef HOST_TEST_HOOKS
// Called between a successful check and the load, so a test can act on the path at exactly that
// moment.
static InteropLoadTaskHook InteropLoadHook;
static void *InteropLoadHookContext;
#endif

// Answers 1 when the hook was stored and 0 in a build without test hooks, so a test can tell
// whether it will be called.
int InteropLoadTask_SetTestHook(InteropLoadTaskHook hook, void *context) {
#ifdef HOST_TEST_HOOKS
    InteropLoadHook = hook;
    InteropLoadHookContext = context;
    return 1;
#else
    (void)hook;
    (void)context;
    return 0;
#endif
}

// The outcome to the workflow: the library's notification, then the one
// that makes workflows pick up (or drop) the task handlers it offers.
static void InteropTask_Fire(void *handler, Task *task, const char *kind, const char *handlers,
                             int successful, const char *name, const char *path) {
    // successful is written as a bare JSON true or false, not as a string.
    NotificationCenter_FireWithJSON("Interop", kind, Class_ConvertToInstanceId(handler),
                                    "{\"successful\":%s,\"name\":\"%js\",\"path\":\"%js\"}",
                                    successful ? "true" : "false", name, path);
    Workflow *workflow = NULL;
    // A task without a workflow sends only the first notification.
    if (Task_GetWorkflow(task, &workflow))
        NotificationCenter_FireWithJSON("Workflow", handlers, Class_ConvertToInstanceId(workflow),
                                        "{\"interop\":\"%js\",\"canRemote\":false}", name);
}

// Both arguments, or the missing line and error (the task completed).
static int InteropTask_ReadArguments(Task *task, char *name, char *path) {
    if (!BasicTask_RequireArguments(task, "name", "path"))
        return 0;
    if (!Task_GetPathArgument(task, "name", name, INTEROPTASK_NAMESIZE) ||
        !Task_GetPathArgument(task, "path", path, INTEROPTASK_PATHSIZE)) {
        // Reading an argument may already have put this error on the task; the test keeps it from
        // appearing twice.
        if (!Task_HasError(task, "Task_Error_InvalidArg"))
            Task_AddError(task, "%s", "Task_Error_InvalidArg");
        Task_Complete(task, NULL);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// InteropLoad

static int InteropLoadTask_OnTick(void *context, const char *type, const char *name,
                                  const char *sender, Dictionary *info);

// Called from the result, from the task's completion and from Unsubscribe. The Ticking flag makes
// every call after the first do nothing.
static void InteropLoadTask_StopTicking(InteropLoadTask *handler) {
    if (!handler->Ticking)
        return;
    // Cleared before the observer is removed, so a tick that still gets through finds the flag
    // down and does nothing.
    handler->Ticking = 0;
    NotificationCenter_RemoveProcessObserver(Class_ConvertToInstanceId(handler->Task), handler,
                                             InteropLoadTask_OnTick);
}

// Hands every entry of the task's definition except name, type and path to the library as an
// option. With the name "tools" and an entry "port", the option is called "tools.port".
static void InteropLoadTask_PassOptions(InteropLoadTask *handler, InteropLibrary *library) {
    Task *task = handler->Task;
    Dictionary *definition = NULL;
    Task_GetDefinition(task, &definition);
    if (definition == NULL)
        return;
    // Room for two strings of INTEROPTASK_NAMESIZE, the dot and the terminator; snprintf cuts a
    // longer key.
    char option[INTEROPTASK_NAMESIZE * 2 + 2];
    char *value = (char *)MEMORY_ALLOC(INTEROPTASK_OPTIONSIZE, MEMORY_HEAP);
    for (DictionaryNode *node = definition->Nodes.First; node != NULL; node = node->Next) {
        if (node->Key == NULL || String_EqualsNoCase(node->Key, "name") ||
            String_EqualsNoCase(node->Key, "type") || String_EqualsNoCase(node->Key, "path"))
            continue;
        const char *text = NULL;
        int32_t length = 0;
        // Containers and entries without text are not skipped: the option is still set, with an
        // empty value.
        if (Dictionary_IsNodeContainer(definition, node) ||
            !Dictionary_GetNodeValue(definition, node, &text, &length) || text == NULL)
            text = "";
        // Expansion rewrites its buffer in place, so it works on a copy and the definition keeps
        // its unexpanded text for a later start.
        String_Copy(value, text, INTEROPTASK_OPTIONSIZE);
        Task_ExpandString(task, value, INTEROPTASK_OPTIONSIZE);
        snprintf(option, sizeof(option), "%s.%s", handler->Name, node->Key);
        Interop_SetLibraryOption(library, option, value);
    }
    MEMORY_FREE(value, INTEROPTASK_OPTIONSIZE, MEMORY_HEAP);
}

// Maps the checked descriptor; NULL (with a log line) unless the object the
// loader answers is that very file.
static InteropLibrary *InteropLoadTask_Load(InteropLoadTask *handler) {
    Task *task = handler->Task;
    // Loads by File.LoadPath, the name that was authenticated, and not by the path from the
    // arguments.
    PlatformModule module = Platform_LoadLibrary(handler->File.LoadPath);
    if (module == NULL)
        return NULL;
    if (!LibraryFile_IsModuleOf(&handler->File, module)) {
        Task_Print(task, "Loaded object is not the checked file (%s)", handler->Path);
        // The module has not been handed to the interop layer yet, so it must be released here.
        Platform_FreeLibrary(module);
        return NULL;
    }
    // Registered under the path from the arguments, which is also what InteropUnload passes to
    // find a library again.
    return Interop_AddLibraryModule(handler->Path, module);
}

// The single end of a load, reached from the authenticator or called directly with a NULL aa and a
// result of 0 when the file cannot be opened. It must therefore not use aa.
static void InteropLoadTask_OnAuthenticated(AuthenticateAsync *aa, void *user, int32_t result) {
    (void)aa;
    InteropLoadTask *handler = (InteropLoadTask *)user;
    CLASS_CHECK(handler, INTEROPLOADTASK_MAGIC);
    Task *task = handler->Task;
    // Done first, so that no further tick drives an authentication that has already answered.
    InteropLoadTask_StopTicking(handler);
    int loaded = 0;
    // Only 1 counts as authenticated; any other value is a failure and nothing is loaded.
    if (result != 1) {
        Task_AddError(task, "%s", "Interop_Error_Authenticate");
    } else {
#ifdef HOST_TEST_HOOKS
        if (InteropLoadHook != NULL)
            InteropLoadHook(handler->Path, InteropLoadHookContext);
#endif
        InteropLibrary *library = InteropLoadTask_Load(handler);
        if (library == NULL) {
            Task_AddError(task, "%s", "Interop_Error_Load");
        } else {
            loaded = 1;
            // The options are set before the Load notification goes out, so whoever reacts to it
            // finds a configured library.
            InteropLoadTask_PassOptions(handler, library);
        }
    }
    // Closed only now, because LoadPath leads to the file through this descriptor and the load and
    // the identity check both needed it.
    LibraryFile_Close(&handler->File);
    // Sent for failures too, with successful set to false, and before the task completes.
    InteropTask_Fire(handler, task, "Load", "RegisterTaskHandlers", loaded, handler->Name,
                     handler->Path);
    Task_Complete(task, NULL);
}

// Each tick moves the authentication one step on. The step that finishes it calls
// InteropLoadTask_OnAuthenticated from inside this call.
static int InteropLoadTask_OnTick(void *context, const char *type, const char *name,
                                  const char *sender, Dictionary *info) {
    INTEROPTASK_UNUSED();
    InteropLoadTask *handler = (InteropLoadTask *)context;
    CLASS_CHECK(handler, INTEROPLOADTASK_MAGIC);
    if (handler->Ticking && handler->Authenticate != NULL)
        AuthenticateAsync_Process(handler->Authenticate);
    return 1;
}

static int InteropLoadTask_OnStart(void *context, const char *type, const char *name,
                                   const char *sender, Dictionary *info) {
    INTEROPTASK_UNUSED();
    InteropLoadTask *handler = (InteropLoadTask *)context;
    CLASS_CHECK(handler, INTEROPLOADTASK_MAGIC);
    Task *task = handler->Task;
    if (!InteropTask_ReadArguments(task, handler->Name, handler->Path))
        return 1;
    // Used for the log line only; if no version can be read, the text stays empty and the load
    // goes on.
    char version[64] = "";
    File_GetFileVersion(handler->Path, version, (uint32_t)sizeof(version));
    Task_Print(task, "Loading interop library (%s) (v%s)\n", handler->Path, version);
    // A repeated start may still hold the file of the previous run; it is closed before File is
    // opened again.
    LibraryFile_Close(&handler->File);
    // The check and the load both go through this descriptor.
    if (!LibraryFile_Open(&handler->File, handler->Path)) {
        // Takes the same way out as a failed check, so the notifications and the completion happen
        // here as well.
        InteropLoadTask_OnAuthenticated(NULL, handler, 0);
        return 1;
    }
    // Created on the first start and kept until Unsubscribe; later starts change only the path.
    if (handler->Authenticate == NULL) {
        AuthenticateAsync_Create(&handler->Authenticate);
        AuthenticateAsync_SetType(handler->Authenticate, AUTHENTICATEASYNC_TYPE_LIBRARY);
        AuthenticateAsync_SetCompleteCallback(handler->Authenticate, handler,
                                              InteropLoadTask_OnAuthenticated);
    }
    AuthenticateAsync_SetPath(handler->Authenticate, handler->File.LoadPath);
    // Ticking begins before the start because a failing start calls back at once, and that
    // callback stops the ticking. In the other order the observer would be added after the task
    // had ended and would stay behind.
    handler->Ticking = 1;
    NotificationCenter_AddProcessObserver(Class_ConvertToInstanceId(task), handler,
                                          InteropLoadTask_OnTick);
    // A start that fails has already called back with 0.
    AuthenticateAsync_Start(handler->Authenticate);
    return 1;
}

// Covers a task that completes by another way, such as a cancel, while the authentication is still
// running.
static int InteropLoadTask_OnComplete(void *context, const char *type, const char *name,
                                      const char *sender, Dictionary *info) {
    INTEROPTASK_UNUSED();
    InteropLoadTask *handler = (InteropLoadTask *)context;
    CLASS_CHECK(handler, INTEROPLOADTASK_MAGIC);
    InteropLoadTask_StopTicking(handler);
    return 1;
}

// The number passed to BasicTask_Observe adds the observer when 1 and removes it when 0;
// Unsubscribe mirrors these calls.
int InteropLoadTask_Subscribe(InteropLoadTask *handler) {
    CLASS_CHECK(handler, INTEROPLOADTASK_MAGIC);
    BasicTask_Observe(handler, handler->Task, "Start", 1, InteropLoadTask_OnStart);
    return BasicTask_Observe(handler, handler->Task, "Complete", 1, InteropLoadTask_OnComplete);
}

// Stops whatever could still call the handler, then deletes the authenticator, and closes the file
// last because the authenticator works on a path that leads through its descriptor.
int InteropLoadTask_Unsubscribe(InteropLoadTask *handler) {
    CLASS_CHECK(handler, INTEROPLOADTASK_MAGIC);
    InteropLoadTask_StopTicking(handler);
    BasicTask_Observe(handler, handler->Task, "Start", 0, InteropLoadTask_OnStart);
    BasicTask_Observe(handler, handler->Task, "Complete", 0, InteropLoadTask_OnComplete);
    if (handler->Authenticate != NULL)
        AuthenticateAsync_Delete(&handler->Authenticate);
    LibraryFile_Close(&handler->File);
    return 1;
}

// Unsubscribes first: observers and authenticator hold the handler as their context and must not
// outlive it.
int InteropLoadTask_Destroy(InteropLoadTask **handle) {
    CLASS_CHECK_HANDLE(handle, INTEROPLOADTASK_MAGIC);
    InteropLoadTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(InteropLoadTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int InteropLoadTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    InteropLoadTask *handler =
        (InteropLoadTask *)BasicTask_Begin(sizeof(InteropLoadTask), INTEROPLOADTASK_MAGIC, task,
                                           (ClassDeleteFunction)InteropLoadTask_Destroy);
    // 0 is a valid descriptor number, so "no file open" has to be marked with -1 before anything
    // can try to close it.
    handler->File.Descriptor = -1;
    InteropLoadTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// InteropUnload

static int InteropUnloadTask_OnStart(void *context, const char *type, const char *name,
                                     const char *sender, Dictionary *info) {
    INTEROPTASK_UNUSED();
    InteropUnloadTask *handler = (InteropUnloadTask *)context;
    CLASS_CHECK(handler, INTEROPUNLOADTASK_MAGIC);
    Task *task = handler->Task;
    // Locals are enough here, since no step of the unload outlives this call.
    char library[INTEROPTASK_NAMESIZE];
    char path[INTEROPTASK_PATHSIZE];
    if (!InteropTask_ReadArguments(task, library, path))
        return 1;
    // The workflow is told first, while the library is still mapped: the handlers to be dropped
    // have their code in it.
    Workflow *workflow = NULL;
    if (Task_GetWorkflow(task, &workflow))
        NotificationCenter_FireWithJSON("Workflow", "UnregisterTaskHandlers",
                                        Class_ConvertToInstanceId(workflow),
                                        "{\"interop\":\"%js\",\"canRemote\":false}", library);
    int unloaded = Interop_UnloadLibrary(path);
    if (!unloaded)
        Task_AddError(task, "%s", "Interop_Error_Unload");
    // Sent whether or not the unload worked; successful carries the result.
    NotificationCenter_FireWithJSON("Interop", "Unload", Class_ConvertToInstanceId(handler),
                                    "{\"successful\":%s,\"name\":\"%js\",\"path\":\"%js\"}",
                                    unloaded ? "true" : "false", library, path);
    Task_Complete(task, NULL);
    return 1;
}

// Observes only "Start". The task completes within that handler, so there is no running state to
// stop on "Complete".
int InteropUnloadTask_Subscribe(InteropUnloadTask *handler) {
    CLASS_CHECK(handler, INTEROPUNLOADTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, InteropUnloadTask_OnStart);
}

int InteropUnloadTask_Unsubscribe(InteropUnloadTask *handler) {
    CLASS_CHECK(handler, INTEROPUNLOADTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, InteropUnloadTask_OnStart);
}

// Removes the observer before the memory goes, as a later "Start" would otherwise reach a freed
// handler.
int InteropUnloadTask_Destroy(InteropUnloadTask **handle) {
    CLASS_CHECK_HANDLE(handle, INTEROPUNLOADTASK_MAGIC);
    InteropUnloadTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(InteropUnloadTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int InteropUnloadTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    InteropUnloadTask *handler =
        (InteropUnloadTask *)BasicTask_Begin(sizeof(InteropUnloadTask), INTEROPUNLOADTASK_MAGIC,
                                             task, (ClassDeleteFunction)InteropUnloadTask_Destroy);
    InteropUnloadTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Records

const TaskInterface InteropLoadTaskInterface = {
    "InteropLoad",
    InteropLoadTask_Create,  // Create
    Class_RetainCallback,    // Retain
    Class_ReleaseCallback,   // Release
};

// As with InteropLoad, the last release reaches the destroy function through the one given to
// BasicTask_Begin.
const TaskInterface InteropUnloadTaskInterface = {
    "InteropUnload",
    InteropUnloadTask_Create,  // Create
    Class_RetainCallback,      // Retain
    Class_ReleaseCallback,     // Release
};
