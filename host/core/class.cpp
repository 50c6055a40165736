// class.cpp - reference counts, delete functions, instance ids and
// the process-wide instance table.
#include "core/core.h"

#include <string.h>

#include "core/core-private.h"
#include "core/hashtbl.h"
#include "core/system.h"
#include "core/text.h"

// Gives heap and local objects a shared life cycle built on the ClassHeader at their start: a
// reference count, a delete function and a random text id. Class_Begin takes the first reference,
// draws an id and enters the object in the instance table; Class_BeginLocal sets up a header with
// no id and no table entry. Class_Release runs the delete function when the count reaches zero,
// and Class_EndInPlace or Class_End then undoes the registration. The table is shared by the whole
// process and is reached under the core lock, while the counts are changed with atomic operations.
void *Class_Retain(void *object) {
    if (object == NULL)
        return NULL;
    __atomic_add_fetch(&((ClassHeader *)object)->ReferenceCount, 1, __ATOMIC_RELAXED);
    return object;
}

void *Class_RetainCallback(void *object) {
    return Class_Retain(object);
}

// Takes a reference only while another one still exists. A plain increment could lift a count from
// 0 to 1 after deletion had begun, so the count is raised by compare-and-swap from a value known
// to be nonzero.
int Class_TryRetain(void *object) {
    if (object == NULL)
        return 0;
    uint32_t *count = &((ClassHeader *)object)->ReferenceCount;
    uint32_t seen = __atomic_load_n(count, __ATOMIC_RELAXED);
    while (seen != 0) {
        // A failed exchange writes the current count into seen, so the loop tests the fresh value
        // for zero before it tries again. The weak form may also fail with the count unchanged,
        // which just costs another round.
        if (__atomic_compare_exchange_n(count, &seen, seen + 1, 1, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return 1;
    }
    return 0;
}

// Takes the address of the caller's pointer, not the object, and clears that pointer whether or
// not the object was deleted. With two references, before is 2, no delete function runs and 1 is
// returned; the next release sees 1 and deletes.
int32_t Class_Release(void *handle) {
    CLASS_CHECK_POINTER(handle);
    void **slot = (void **)handle;
    ClassHeader *object = (ClassHeader *)*slot;
    CLASS_CHECK_POINTER(object);
    // Release order: the thread that deletes must see every write made by
    // the threads that released before it.
    uint32_t before = __atomic_fetch_sub(&object->ReferenceCount, 1, __ATOMIC_ACQ_REL);
    if (before == 0) {
        // A release without a reference: the count would wrap and the
        // object would never be deleted (or be deleted twice).
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort("Assertion failed (ReferenceCount > 0)\nClass released too often [%s]\n",
                    object->InstanceId);
    }
    uint32_t remaining = before - 1;
    if (remaining == 0) {
        // The extended delete function wins when both are set. Either one gets the slot while it
        // still holds the object, which is why the slot is cleared only afterwards.
        if (object->DeleteFunctionEx != NULL) {
            object->DeleteFunctionEx(slot, MEMORY_HEAP);
        } else if (object->DeleteFunction != NULL) {
            object->DeleteFunction(slot);
        } else {
            Debug_SetLocation(__FILE__, __LINE__);
            Debug_Abort("Assertion failed (FALSE)\nClass delete function pointer is null [%s]",
                        object->InstanceId);
        }
    }
    *slot = NULL;
    return (int32_t)remaining;
}

int32_t Class_ReleaseCallback(void *handle) {
    return Class_Release(handle);
}

int Class_SetDeleteFunction(void *object, ClassDeleteFunction function) {
    CLASS_CHECK_POINTER(object);
    ((ClassHeader *)object)->DeleteFunction = function;
    return 1;
}

int Class_SetDeleteFunctionEx(void *object, ClassDeleteFunctionEx function) {
    CLASS_CHECK_POINTER(object);
    ((ClassHeader *)object)->DeleteFunctionEx = function;
    return 1;
}

// Instance ids are drawn from a per-thread block of kernel random bytes, so
// one getrandom serves sixteen ids and no lock is taken; a forked child
// starts a fresh block.
#define CLASS_IDPOOLSIZE 256

struct ClassIdPool {
    uint8_t Bytes[CLASS_IDPOOLSIZE];
    int32_t Used;
    uint32_t ForkCount;
};

// Used starts at the pool size, so a thread's first draw finds the pool spent and fills it.
static thread_local ClassIdPool ClassIds = {{0}, CLASS_IDPOOLSIZE, 0};

static int Class_DrawIdBytes(uint8_t out[16]) {
    ClassIdPool *pool = &ClassIds;
    uint32_t forks = Platform_GetForkCount();
    // The last usable offset is 256 - 16 = 240: that draw takes bytes 240 to 255 and moves Used to
    // 256, so the next one refills. Without the fork test a child would repeat the ids its parent
    // draws from the same bytes.
    if (pool->Used > CLASS_IDPOOLSIZE - 16 || pool->ForkCount != forks) {
        if (!Platform_GetRandomBytes(pool->Bytes, CLASS_IDPOOLSIZE))
            return 0;
        // Used and ForkCount change only after a successful fill, so a failed one is tried again
        // at the next draw.
        pool->Used = 0;
        pool->ForkCount = forks;
    }
    memcpy(out, pool->Bytes + pool->Used, 16);
    pool->Used += 16;
    return 1;
}

int Class_GenerateInstanceId(void *object) {
    CLASS_CHECK_POINTER(object);
    ClassHeader *header = (ClassHeader *)object;
    uint8_t bytes[16];
    if (!Class_DrawIdBytes(bytes)) {
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort("Assertion failed (FALSE)\nNo random bytes for an instance id\n");
    }
    // A version 4 GUID's bytes in order as 32 lower-case hex digits.
    bytes[6] = (uint8_t)((bytes[6] & 0x0f) | 0x40);
    // Keeps the low six bits and forces the top two to binary 10: 0xff becomes 0xbf, so the digit
    // at index 16 is one of 8, 9, a or b.
    bytes[8] = (uint8_t)((bytes[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789abcdef";
    memset(header->InstanceId, 0, sizeof(header->InstanceId));
    for (int i = 0; i < 16; i++) {
        // The high half of each byte comes first, so 0x3f is written as "3f".
        header->InstanceId[2 * i] = digits[bytes[i] >> 4];
        header->InstanceId[2 * i + 1] = digits[bytes[i] & 15];
    }
    return 1;
}

// The callers here hold the core lock across both this call and their use of the table.
static HashTable *Class_GetTable(void) {
    Core *core = GlobalCore;
    if (core == NULL || core->ClassTable == NULL) {
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort("Assertion failed (GlobalCore != NULL)\nNo instance table\n");
    }
    return core->ClassTable;
}

int Class_TrackInstance(void *object, const char *instanceId) {
    CLASS_CHECK_POINTER(object);
    CLASS_CHECK_POINTER(instanceId);
    Core_Lock();
    HashTable_Set(Class_GetTable(), instanceId, object);
    Core_Unlock();
    return 1;
}

int Class_UntrackInstance(const char *instanceId) {
    CLASS_CHECK_POINTER(instanceId);
    Core_Lock();
    if (!HashTable_Remove(Class_GetTable(), instanceId)) {
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort("Unable to remove instance from class instance hash table");
    }
    Core_Unlock();
    return 1;
}

// Looks an object up without taking a reference, so the result stays valid only as long as someone
// else holds one. Class_RetainFromInstanceId is the form for callers that need their own.
void *Class_ConvertFromInstanceId(const char *instanceId) {
    if (instanceId == NULL)
        return NULL;
    void *object = NULL;
    Core_Lock();
    if (HashTable_Get(Class_GetTable(), instanceId, &object)) {
        // An object whose last reference is gone is on its way out.
        ClassHeader *header = (ClassHeader *)object;
        if (__atomic_load_n(&header->ReferenceCount, __ATOMIC_ACQUIRE) == 0)
            object = NULL;
    }
    Core_Unlock();
    return object;
}

void *Class_RetainFromInstanceId(const char *instanceId) {
    if (instanceId == NULL)
        return NULL;
    void *object = NULL;
    Core_Lock();
    // Under the core lock the object cannot be unregistered (and so not
    // freed) before the compare-and-swap decides.
    if (HashTable_Get(Class_GetTable(), instanceId, &object) && !Class_TryRetain(object))
        object = NULL;
    Core_Unlock();
    return object;
}

// The cast relies on InstanceId being the first member of ClassHeader. The text lies inside the
// object and ends with it.
const char *Class_ConvertToInstanceId(const void *object) {
    return (const char *)object;
}

int Class_CopyInstanceId(const void *object, char *destination, int32_t length) {
    CLASS_CHECK_POINTER(object);
    CLASS_CHECK_POINTER(destination);
    if (length <= 0)
        return 1;
    // Copies at most the id field. A shorter length cuts the text and no NUL is added: a length of
    // 8 gives the first eight digits alone.
    size_t count = (size_t)length < CLASS_INSTANCEIDSIZE ? (size_t)length : CLASS_INSTANCEIDSIZE;
    memcpy(destination, object, count);
    return 1;
}

int Class_Begin(void *object, uint32_t magic, ClassDeleteFunctionEx deleteFunction) {
    CLASS_CHECK_POINTER(object);
    ClassHeader *header = (ClassHeader *)object;
    header->Magic = magic;
    // The count is raised, not set, so the header must arrive zeroed for the object to start with
    // one reference. This comes before tracking because lookups treat a count of zero as an object
    // being deleted.
    Class_Retain(object);
    Class_GenerateInstanceId(object);
    Class_TrackInstance(object, header->InstanceId);
    Class_SetDeleteFunctionEx(object, deleteFunction);
    return 1;
}

// For objects that are not found by id. InstanceId is left as it was, and Class_EndInPlace tests
// its first byte, so the header must be zeroed beforehand.
int Class_BeginLocal(void *object, uint32_t magic) {
    CLASS_CHECK_POINTER(object);
    ClassHeader *header = (ClassHeader *)object;
    header->Magic = magic;
    // Nobody else sees the object yet: a plain store is enough.
    header->ReferenceCount = 1;
    return 1;
}

int Class_EndInPlace(void *object) {
    CLASS_CHECK_POINTER(object);
    ClassHeader *header = (ClassHeader *)object;
    // An empty id marks an object that was never tracked; removing it would end in the abort of
    // Class_UntrackInstance. The removal needs the id text, so it must precede the memset.
    if (header->InstanceId[0] != 0)
        Class_UntrackInstance(header->InstanceId);
    memset(header, 0, sizeof(*header));
    return 1;
}

int Class_End(void *handle, int32_t size, uint32_t memoryFlags, const char *file, int32_t line) {
    CLASS_CHECK_POINTER(handle);
    void **slot = (void **)handle;
    ClassHeader *header = (ClassHeader *)*slot;
    // Unregistering comes before the free, so that the table never leads a lookup to freed memory.
    Class_EndInPlace(header);
    Memory_Free(header, size, memoryFlags, file, line);
    *slot = NULL;
    return 1;
}
