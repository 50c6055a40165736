// sync.cpp - named mutexes, on top of the mutexes whose OS side is in
// linux/sync-linux.cpp.
#include "core/sync.h"

#include <string.h>

#include "core/core.h"
#include "core/text.h"

// Wraps a Mutex under a settable name and creates it only at the first lock. NamedMutex_Lock
// builds the full name and makes the Mutex while the pointer is NULL; later locks reuse it.
// NamedMutex_Release gives up one ownership, while NamedMutex_Unlock leaves the number held as it
// was. NamedMutex_Close deletes the Mutex but keeps the name, and destruction runs it first.
struct NamedMutex {
    ClassHeader Class;
    char Name[NAMEDMUTEX_NAME_SIZE];
    char FullName[NAMEDMUTEX_NAME_SIZE];
    struct Mutex *Mutex;
};

static int NamedMutex_Destroy(NamedMutex **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, NAMEDMUTEX_MAGIC);
    NamedMutex_Close(*handle);
    return Class_End(handle, (int32_t)sizeof(NamedMutex), memoryFlags, __FILE__, __LINE__);
}

int NamedMutex_Create(NamedMutex **out) {
    CLASS_CHECK_OUT(out);
    NamedMutex *lock =
        (NamedMutex *)Memory_Alloc((int32_t)sizeof(NamedMutex), MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(lock, NAMEDMUTEX_MAGIC, (ClassDeleteFunctionEx)NamedMutex_Destroy);
    *out = lock;
    return 1;
}

// Does not rename a Mutex that already exists: the new name takes effect at the first lock after
// NamedMutex_Close. NULL is stored as an empty name.
int NamedMutex_SetName(NamedMutex *lock, const char *name) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    String_Copy(lock->Name, name != NULL ? name : "", (int32_t)sizeof(lock->Name));
    return 1;
}

int NamedMutex_GetFullName(NamedMutex *lock, char *out, uint32_t capacity) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    if (out == NULL || capacity == 0)
        return 0;
    // The name "app" gives Local\app. Capacities above INT32_MAX are clamped, as the cast would
    // turn them negative.
    String_Print(out, capacity > INT32_MAX ? INT32_MAX : (int32_t)capacity, "Local\\%s",
                 lock->Name);
    return 1;
}

int NamedMutex_Lock(NamedMutex *lock, int32_t timeoutMs) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    if (lock->Mutex == NULL) {
        NamedMutex_GetFullName(lock, lock->FullName, sizeof(lock->FullName));
        if (!Mutex_Create(&lock->Mutex, lock->FullName))
            return 0;
    }
    return Mutex_Lock(lock->Mutex, timeoutMs);
}

int NamedMutex_Unlock(NamedMutex *lock) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    if (lock->Mutex == NULL)
        return 1;
    // Time-out 0 keeps this from blocking while another thread holds the lock; the try then fails
    // and nothing is released.
    if (Mutex_Lock(lock->Mutex, 0))
        Mutex_Unlock(lock->Mutex);
    return 1;
}

int NamedMutex_Release(NamedMutex *lock) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    return lock->Mutex != NULL && Mutex_Unlock(lock->Mutex);
}

int NamedMutex_Close(NamedMutex *lock) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    if (lock->Mutex != NULL) {
        NamedMutex_Unlock(lock);
        Mutex_Delete(&lock->Mutex);
    }
    return 1;
}

int NamedMutex_Deinit(NamedMutex *lock) {
    return NamedMutex_Close(lock);
}

int NamedMutex_Delete(NamedMutex **handle) {
    return NamedMutex_Destroy(handle, MEMORY_HEAP);
}
