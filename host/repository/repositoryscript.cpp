// repositoryscript.cpp - the "ORB.Repository" script class: page script
// reaches a repository that a task made, never makes one. See
// repositoryscript.h.
#include "repository/repositoryscript.h"

#include "repository/repository-private.h"
#include "repository/repository.h"
#include "runtime/apigen.h"

#define REPOSITORY_CHECK(r) CLASS_CHECK(r, REPOSITORY_MAGIC)

static int32_t Repository_ScriptSetActive(void *userContext, const ApiGenValue *arguments,
                                          ApiGenValue *answer) {
    Repository *repo = (Repository *)userContext;
    REPOSITORY_CHECK(repo);
    answer->Boolean = Repository_SetActive(repo, arguments[0].Boolean);
    return 1;
}

static const ApiGenMethod RepositoryScriptMethods[] = {
    {"setActive", APIGEN_BOOLEAN, Repository_ScriptSetActive, {{"active", APIGEN_BOOLEAN}}},
};

int32_t Repository_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    return ApiGen_Dispatch(
        "Repository", RepositoryScriptMethods,
        (int32_t)(sizeof RepositoryScriptMethods / sizeof RepositoryScriptMethods[0]), userContext,
        binding, result);
}

static int32_t RepositoryScript_Create(const char *className, char *instanceId, int32_t, void *,
                                       InteropPostCallback, void **userContext) {
    // Script reaches only a repository a task made; it never makes one.
    ClassHeader *object =
        instanceId != NULL ? (ClassHeader *)Class_RetainFromInstanceId(instanceId) : NULL;
    if (object == NULL || object->Magic != REPOSITORY_MAGIC) {
        if (object != NULL)
            Class_Release(&object);
        Debug_Printf("Instance %s is not a type of %s\n", instanceId != NULL ? instanceId : "",
                     className);
        return 0;
    }
    *userContext = object;
    return 1;
}

const InteropClass RepositoryScriptClass = {
    REPOSITORY_CLASSNAME,             // Name
    INTEROP_CLASSLIBRARY_REPOSITORY,  // Library
    RepositoryScript_Create,          // Create: a new reference to a live repository
    Repository_Invoke,                // Invoke
    Class_ReleaseCallback,            // Release: that reference
    NULL,                             // Process: the repository task steps it
};

int RepositoryScript_Register(void) {
    return Interop_RegisterClass(&RepositoryScriptClass);
}

int RepositoryScript_Unregister(void) {
    return Interop_UnregisterClass(&RepositoryScriptClass);
}

int Repository_OnInteropReference(void *context, const char *, const char *, const char *,
                                  Dictionary *info) {
    Repository *repo = (Repository *)context;
    REPOSITORY_CHECK(repo);
    int32_t addRef = 0;
    if (info != NULL && Dictionary_GetBoolean(info, "addRef", &addRef) && addRef) {
        Class_Retain(repo);
        return 1;
    }
    Class_Release(&repo);
    return 1;
}
