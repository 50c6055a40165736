// auth.cpp - the switch of the signature and whitelist checks (auth.h).
#include "security/auth.h"

#include "core/core.h"

typedef struct GlobalAuthenticate {
    ClassHeader Class;
    uint32_t Enabled;
} GlobalAuthenticate;

static GlobalAuthenticate *Authenticate = NULL;

int Authenticate_Init(void) {
    if (Authenticate != NULL)
        return 0;
    GlobalAuthenticate *made = (GlobalAuthenticate *)Memory_Alloc(sizeof(GlobalAuthenticate),
                                                                  MEMORY_HEAP, __FILE__, __LINE__);
    made->Class.Magic = GLOBALAUTHENTICATE_MAGIC;
    made->Enabled = 1;
    __atomic_store_n(&Authenticate, made, __ATOMIC_RELEASE);
    return 1;
}

int Authenticate_Deinit(void) {
    GlobalAuthenticate *gone = __atomic_exchange_n(&Authenticate, NULL, __ATOMIC_ACQ_REL);
    if (gone == NULL)
        return 1;
    CLASS_CHECK(gone, GLOBALAUTHENTICATE_MAGIC);
    gone->Class.Magic = 0;
    Memory_Free(gone, sizeof(GlobalAuthenticate), MEMORY_HEAP, __FILE__, __LINE__);
    return 1;
}

int Authenticate_Disable(void) {
    GlobalAuthenticate *current = __atomic_load_n(&Authenticate, __ATOMIC_ACQUIRE);
    if (current == NULL)
        return 0;
    CLASS_CHECK(current, GLOBALAUTHENTICATE_MAGIC);
    __atomic_store_n(&current->Enabled, 0u, __ATOMIC_RELEASE);
    return 1;
}

int32_t Authenticate_Enabled(void) {
    GlobalAuthenticate *current = __atomic_load_n(&Authenticate, __ATOMIC_ACQUIRE);
    if (current == NULL)
        return 1;  // a check that runs before start-up or after shutdown stays a check
    return (int32_t)__atomic_load_n(&current->Enabled, __ATOMIC_ACQUIRE);
}

int32_t Authenticate_Library(const char *path) {
    Debug_Printf("Library validation (%s) failed\n", path != NULL ? path : "");
    return 0;
}

int32_t Authenticate_ZipFile(const char *path) {
    Debug_Printf("File validation (%s) failed\n", path != NULL ? path : "");
    return 0;
}

int32_t Authenticate_ZipMemory(const void *data, uint32_t size) {
    (void)size;
    Debug_Printf("Zip memory validation (0x%p) failed\n", data);
    return 0;
}
