// notification.cpp - the notification center singleton.
//
// Frees happen only in the process step (and at shutdown) and only while no
// observer walk is running, so a walk that left the lock around a callback
// always comes back to live records and observers.
#include "runtime/notification.h"

#include <string.h>

#include "core/dictionary.h"
#include "core/text.h"
#include "core/sync.h"
#include "core/ticks.h"
#include "core/hashtbl.h"
#include "docs/json.h"
#include "core/memstream.h"
#include "core/stream.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/config.h"

// Each type has a tag of its own, written when an object is made. NotificationCenter_Free clears
// the tag before a pool block goes back, so the class checks can notice a pointer of the wrong
// type or one that is used after its free.
#define NOTIFICATIONCENTER_MAGIC 0xe53a5cacu
#define NOTIFICATIONCENTERRECORD_MAGIC 0x5d0c40d9u
#define NOTIFICATIONCENTEROBSERVER_MAGIC 0x14d48ff8u
#define NOTIFICATIONCENTERREMOVAL_MAGIC 0xf0d8c612u
#define NOTIFICATIONCENTERPENDINGFIRE_MAGIC 0xc38e5dffu
#define NOTIFICATIONCENTERPROCESSENTRY_MAGIC 0xd99dc716u
#define NOTIFICATIONCENTERINTEROPOBSERVER_MAGIC 0xccab63f0u
#define NOTIFICATIONCENTERSCRIPTINSTANCE_MAGIC 0xb189e9d0u

// One registered callback in a record's list. Removal identifies it by the pair of Callback and
// Context, so registering the same pair twice gives two entries and two calls per fire, and each
// removal takes off one of them.
typedef struct NotificationCenterObserver {
    ClassHeader Class;  // only Magic
    uint32_t Removed;   // 1 once its removal is queued; walks skip it
    // Handed to Callback as its first argument and never freed through this field. For a script
    // observer it is the NotificationCenterInteropObserver, which the removal entry frees.
    void *Context;
    NotificationCenterCallback Callback;
    struct NotificationCenterObserver *Next;
    struct NotificationCenterObserver *Prev;
} NotificationCenterObserver;

// All observers of one type.name.sender key. The first NotificationCenter_AddInstanceObserver for
// the key makes it, and NotificationCenter_ApplyRemovals frees it when its last observer goes.
typedef struct NotificationCenterRecord {
    ClassHeader Class;  // only Magic
    // Type, Name and Sender keep the spelling of the first registration; an argument that was NULL
    // leaves its field empty, while Key then has "Global" in that place. In the
    // "Global.Global.Global" record, Type and Name are overwritten by each fire.
    char Type[NOTIFICATIONCENTER_TEXTSIZE];
    char Name[NOTIFICATIONCENTER_TEXTSIZE];
    char Sender[NOTIFICATIONCENTER_TEXTSIZE];
    // Kept with the record so that it can be taken out of the Records table when it is freed.
    char Key[NOTIFICATIONCENTER_KEYSIZE];
    ClassList Observers;  // registration order
} NotificationCenterRecord;

// Stands between a native observer and page script: it is the Context of an observer whose
// Callback is NotificationCenter_TriggerInteropObserver. It sits in InteropObservers until its
// removal is queued; from then on the removal entry owns it.
typedef struct NotificationCenterInteropObserver {
    ClassHeader Class;  // only Magic
    // The caller's number, sent back to pages in the "callbackId" member. It need not be unique,
    // so removal also looks at the key.
    int64_t CallbackId;
    struct NotificationCenter *Center;
    struct NotificationCenterInteropObserver *Next;
    struct NotificationCenterInteropObserver *Prev;
} NotificationCenterInteropObserver;

// A removal waiting for the process step. Removed is set on the observer when this is queued and
// removal searches skip such observers, so an observer never has two of these and is freed once.
typedef struct NotificationCenterRemoval {
    ClassHeader Class;  // only Magic
    char Key[NOTIFICATIONCENTER_KEYSIZE];
    NotificationCenterRecord *Record;
    NotificationCenterObserver *Observer;
    // A script observer whose native observer this removal unlinks; freed
    // with it, never while an observer may still name it.
    NotificationCenterInteropObserver *InteropObserver;
    struct NotificationCenterRemoval *Next;
    struct NotificationCenterRemoval *Prev;
} NotificationCenterRemoval;

// A fire that NotificationCenter_Process will deliver: either a delayed one, or one from a thread
// other than the owner, whose caller sleeps on DoneSignal. It is due once Delay seconds have
// passed since QueuedTime.
typedef struct NotificationCenterPendingFire {
    ClassHeader Class;  // only Magic
    char Type[NOTIFICATIONCENTER_TEXTSIZE];
    char Name[NOTIFICATIONCENTER_TEXTSIZE];
    char Sender[NOTIFICATIONCENTER_TEXTSIZE];
    double QueuedTime;          // monotonic seconds
    double Delay;               // seconds
    struct Dictionary *Info;    // the center's own copy, or NULL
    struct Signal *DoneSignal;  // a waiting caller's, or NULL
    int32_t *DoneResult;        // the waiting caller's result: 1 delivered, 0 dropped
    struct NotificationCenterPendingFire *Next;
    struct NotificationCenterPendingFire *Prev;
} NotificationCenterPendingFire;

// A direct link to a record of the "NotificationCenter.Process" kind, so that each step can call
// those observers without searching the whole Records table. It must go before its record does.
typedef struct NotificationCenterProcessEntry {
    ClassHeader Class;  // only Magic
    NotificationCenterRecord *Record;
    struct NotificationCenterProcessEntry *Next;
    struct NotificationCenterProcessEntry *Prev;
} NotificationCenterProcessEntry;

// A page's handle on the center. Its creator owns it; the ScriptInstances list only links it, and
// the links are the addresses to which script notifications are posted.
struct NotificationCenterScriptInstance {
    ClassHeader Class;  // full object: id, count, tracked
    void *Context;      // the page context (the window that created it)
    NotificationCenterPostCallback PostCallback;
    uint32_t Linked;  // 1 while in ScriptInstances
    struct NotificationCenterScriptInstance *Next;
    struct NotificationCenterScriptInstance *Prev;
};

// Lock guards the table and the lists. It is left while an observer or a page callback runs, which
// is why removals are queued and not done on the spot.
struct NotificationCenter {
    ClassHeader Class;  // with a generated instance id
    struct CriticalSection *Lock;
    // The thread that ran NotificationCenter_Init. A fire on this thread is delivered inside the
    // call; a fire on another thread waits until NotificationCenter_Process delivers it.
    uint32_t OwnerThreadId;
    uint32_t Trace;  // "NotificationCenter" verbose at level 1 or more
    // Key text to NotificationCenterRecord, compared without regard to case. The records come from
    // the pool and are freed by the center, not by the table.
    struct HashTable *Records;
    ClassList PendingFires;
    ClassList Removals;
    ClassList ProcessEntries;
    // Only the script observers whose removal has not been queued.
    ClassList InteropObservers;
    // Reused for the text of script notifications. JsonBufferBusy marks it as taken, so a delivery
    // nested in another one makes a buffer of its own.
    struct MemoryStream *JsonBuffer;
    ClassList ScriptInstances;
    struct Dictionary *InteropReferences;  // sender id -> Int32 count
    int32_t WalkDepth;                     // observer walks in progress; removals wait for 0
    uint32_t Processing;                   // 1 inside NotificationCenter_Process
    uint32_t JsonBufferBusy;
};

// NULL before NotificationCenter_Init and after NotificationCenter_Shutdown. Only those two write
// it.
NotificationCenter *GlobalNotificationCenter = NULL;

// Fills the place of a NULL part in a key. An observer registered with it as sender hears the
// notification from every sender.
#define NC_GLOBAL "Global"
// The longest Dictionary key plus its terminating zero.
#define NC_REFERENCEKEYSIZE (DICTIONARY_MAXKEYLENGTH + 1)

static NotificationCenter *NotificationCenter_Get(const char *file, int32_t line) {
    NotificationCenter *center = GlobalNotificationCenter;
    Class_CheckAt(center, NOTIFICATIONCENTER_MAGIC, file, line);
    return center;
}
// A macro, so that the file and line handed to the check are those of the function that asked for
// the center.
#define NC_GET() NotificationCenter_Get(__FILE__, __LINE__)

// The tag is written through a ClassHeader pointer, so every type allocated here must have its
// ClassHeader as first member.
static void *NotificationCenter_Alloc(int32_t size, uint32_t magic) {
    void *block = MEMORY_ALLOC(size, MEMORY_POOL);
    memset(block, 0, (size_t)size);  // a pool member is zero only on first use
    ((ClassHeader *)block)->Magic = magic;
    return block;
}

// size must be the one given to NotificationCenter_Alloc, since the pool is told the size again on
// free.
static void NotificationCenter_Free(void *block, int32_t size, uint32_t magic) {
    CLASS_CHECK(block, magic);
    ((ClassHeader *)block)->Magic = 0;
    MEMORY_FREE(block, size, MEMORY_POOL);
}

static const char *NotificationCenter_OrGlobal(const char *text) {
    return text != NULL ? text : NC_GLOBAL;
}

// Builds the text that names a record. Type "Config", name "OptionChanged" and a NULL sender give
// "Config.OptionChanged.Global". Only NULL is replaced: an empty name would give "Config..Global",
// which is another key.
int NotificationCenter_FormatKey(char *key, int32_t size, const char *type, const char *name,
                                 const char *sender) {
    CLASS_CHECK_POINTER(key);
    // A caller with a larger buffer is held to the same limit as the buffers used in here, so a
    // long key is cut at the same place everywhere and still matches.
    if (size > NOTIFICATIONCENTER_KEYSIZE)
        size = NOTIFICATIONCENTER_KEYSIZE;
    String_Print(key, size, "%s.%s.%s", NotificationCenter_OrGlobal(type),
                 NotificationCenter_OrGlobal(name), NotificationCenter_OrGlobal(sender));
    return 1;
}

// Lock held. The result stays valid until the next NotificationCenter_ApplyRemovals, the only
// place besides shutdown that frees records.
static NotificationCenterRecord *NotificationCenter_FindRecord(NotificationCenter *center,
                                                               const char *key) {
    void *value = NULL;
    if (!HashTable_Get(center->Records, key, &value))
        return NULL;
    CLASS_CHECK(value, NOTIFICATIONCENTERRECORD_MAGIC);
    return (NotificationCenterRecord *)value;
}

// NULL stands for "Global" and so is never the process key; it is tested first because strcmp
// needs two strings.
static int NotificationCenter_IsProcessKey(const char *type, const char *name) {
    return type != NULL && name != NULL && strcmp(type, "NotificationCenter") == 0 &&
           strcmp(name, "Process") == 0;
}

// ---------------------------------------------------------------------------
// Init and shutdown

int NotificationCenter_Init(void) {
    // Builds the whole center before GlobalNotificationCenter is set, so nobody can reach it half
    // made. A second call leaves the existing center as it is and returns 1.
    if (GlobalNotificationCenter != NULL)
        return 1;
    NotificationCenter *center =
        (NotificationCenter *)MEMORY_ALLOC(sizeof(NotificationCenter), MEMORY_HEAP);
    Class_Begin(center, NOTIFICATIONCENTER_MAGIC, NULL);
    CriticalSection_Create(&center->Lock);
    HashTable_Create(&center->Records);
    HashTable_SetKeySize(center->Records, NOTIFICATIONCENTER_KEYSIZE);
    HashTable_SetKeyCopy(center->Records, HashTable_CopyString);
    // Hash and compare must both ignore case. If only one did, two spellings of a key could land
    // in different places of the table and split one notification into two records.
    HashTable_SetHash(center->Records, HashTable_HashStringNoCase);
    HashTable_SetCompare(center->Records, HashTable_CompareStringNoCase);
    MemoryStream_Create(&center->JsonBuffer);
    MemoryStream_SetAutoGrow(center->JsonBuffer);
    Dictionary_Create(&center->InteropReferences);
    // Unlike the record keys, sender ids are told apart by case.
    Dictionary_SetCaseSensitive(center->InteropReferences, 1);
    CLASSLIST_INIT(&center->PendingFires, NOTIFICATIONCENTERPENDINGFIRE_MAGIC);
    CLASSLIST_INIT(&center->Removals, NOTIFICATIONCENTERREMOVAL_MAGIC);
    CLASSLIST_INIT(&center->ProcessEntries, NOTIFICATIONCENTERPROCESSENTRY_MAGIC);
    CLASSLIST_INIT(&center->InteropObservers, NOTIFICATIONCENTERINTEROPOBSERVER_MAGIC);
    CLASSLIST_INIT(&center->ScriptInstances, NOTIFICATIONCENTERSCRIPTINSTANCE_MAGIC);
    // Whichever thread calls this becomes the owner, so it should be the one that also runs
    // NotificationCenter_Process: fires from other threads sleep until that step runs.
    center->OwnerThreadId = Thread_GetCurrentId();
    int32_t level = 0;
    center->Trace = Debug_IsVerbose("NotificationCenter", &level) && level >= 1 ? 1 : 0;
    GlobalNotificationCenter = center;
    return 1;
}

// Lock held. Frees removed observers and the records they emptied.
static void NotificationCenter_ApplyRemovals(NotificationCenter *center) {
    // Must not run while an observer walk is in progress, as a walk holds pointers to the
    // observers and records freed here. NotificationCenter_Process checks WalkDepth for this.
    NotificationCenterRemoval *removal = (NotificationCenterRemoval *)center->Removals.First;
    while (removal != NULL) {
        CLASS_CHECK(removal, NOTIFICATIONCENTERREMOVAL_MAGIC);
        // Read now because the removal itself is freed at the end of the round.
        NotificationCenterRemoval *next = removal->Next;
        NotificationCenterRecord *record = removal->Record;
        CLASS_CHECK(record, NOTIFICATIONCENTERRECORD_MAGIC);
        NotificationCenterObserver *observer = removal->Observer;
        CLASSLIST_REMOVE(&record->Observers, NOTIFICATIONCENTEROBSERVER_MAGIC,
                         NotificationCenterObserver, observer);
        NotificationCenter_Free(observer, sizeof(NotificationCenterObserver),
                                NOTIFICATIONCENTEROBSERVER_MAGIC);
        // A record lives as long as one observer is in its list, including observers that wait for
        // removal. With two queued removals on one record, the first leaves Count at 1 and the
        // record stays for the second, which frees it.
        if (record->Observers.Count == 0) {
            NotificationCenterProcessEntry *entry =
                (NotificationCenterProcessEntry *)center->ProcessEntries.First;
            // The process entries point at the record and the next step would follow them, so they
            // are taken out before the record is freed.
            while (entry != NULL) {
                NotificationCenterProcessEntry *nextEntry = entry->Next;
                if (entry->Record == record) {
                    CLASSLIST_REMOVE(&center->ProcessEntries, NOTIFICATIONCENTERPROCESSENTRY_MAGIC,
                                     NotificationCenterProcessEntry, entry);
                    NotificationCenter_Free(entry, sizeof(NotificationCenterProcessEntry),
                                            NOTIFICATIONCENTERPROCESSENTRY_MAGIC);
                }
                entry = nextEntry;
            }
            // A record is in the table from its creation until here, so a missing key means the
            // table and the records no longer agree, and the host stops.
            if (!HashTable_Remove(center->Records, record->Key)) {
                Debug_SetLocation(__FILE__, __LINE__);
                Debug_Abort("Failed to find notification key (%s)", record->Key);
            }
            NotificationCenter_Free(record, sizeof(NotificationCenterRecord),
                                    NOTIFICATIONCENTERRECORD_MAGIC);
        }
        // Freed only after the native observer that had it as Context is gone.
        if (removal->InteropObserver != NULL)
            NotificationCenter_Free(removal->InteropObserver,
                                    sizeof(NotificationCenterInteropObserver),
                                    NOTIFICATIONCENTERINTEROPOBSERVER_MAGIC);
        CLASSLIST_REMOVE(&center->Removals, NOTIFICATIONCENTERREMOVAL_MAGIC,
                         NotificationCenterRemoval, removal);
        NotificationCenter_Free(removal, sizeof(NotificationCenterRemoval),
                                NOTIFICATIONCENTERREMOVAL_MAGIC);
        removal = next;
    }
}

// Lock held. Sets the waiter's result and signal, frees the info copy and
// the entry.
static void NotificationCenter_FinishFire(NotificationCenter *center,
                                          NotificationCenterPendingFire *fire, int32_t result) {
    // The entry leaves the list first, so PendingFires never holds one whose info or memory is
    // already released.
    CLASSLIST_REMOVE(&center->PendingFires, NOTIFICATIONCENTERPENDINGFIRE_MAGIC,
                     NotificationCenterPendingFire, fire);
    if (fire->Info != NULL)
        Dictionary_Delete(&fire->Info);
    // The result must be written before the signal is set. Both belong to the thread sleeping in
    // NotificationCenter_Fire, which on waking deletes the signal and returns, so neither may be
    // touched after Signal_Set.
    if (fire->DoneSignal != NULL) {
        if (fire->DoneResult != NULL)
            *fire->DoneResult = result;
        Signal_Set(fire->DoneSignal, 1, __FILE__, __LINE__);
    }
    NotificationCenter_Free(fire, sizeof(NotificationCenterPendingFire),
                            NOTIFICATIONCENTERPENDINGFIRE_MAGIC);
}

// Takes everything down in the order of its dependencies: queued removals, pending fires, process
// entries, records with their observers, script observers, then the center itself. It does not
// look at WalkDepth, so it must not be called from an observer's callback.
int NotificationCenter_Shutdown(void) {
    NotificationCenter *center = GlobalNotificationCenter;
    if (center == NULL)
        return 1;
    CLASS_CHECK(center, NOTIFICATIONCENTER_MAGIC);
    CriticalSection_Enter(center->Lock);
    // Done first so that observers already removed by their owners are not reported below as left
    // behind.
    NotificationCenter_ApplyRemovals(center);
    while (center->PendingFires.First != NULL) {
        NotificationCenterPendingFire *fire =
            (NotificationCenterPendingFire *)center->PendingFires.First;
        if (center->Trace)
            Debug_Printf("NotificationCenter - Skipping pending fire - %s.%s - %s\n", fire->Type,
                         fire->Name, fire->Sender);
        // A thread still waiting for this fire is released with 0.
        NotificationCenter_FinishFire(center, fire, 0);
    }
    // Only the entries are freed here; the records they point at are still in the table and go in
    // the next loop.
    while (center->ProcessEntries.First != NULL) {
        NotificationCenterProcessEntry *entry =
            (NotificationCenterProcessEntry *)center->ProcessEntries.First;
        CLASSLIST_REMOVE(&center->ProcessEntries, NOTIFICATIONCENTERPROCESSENTRY_MAGIC,
                         NotificationCenterProcessEntry, entry);
        NotificationCenter_Free(entry, sizeof(NotificationCenterProcessEntry),
                                NOTIFICATIONCENTERPROCESSENTRY_MAGIC);
    }
    HashTableEntry *entry = NULL;
    HashTable_GetFirst(center->Records, &entry);
    while (entry != NULL) {
        HashTableEntry *next = NULL;
        HashTable_GetNext(center->Records, entry, &next);
        void *value = NULL;
        HashTable_GetEntryValue(center->Records, entry, &value);
        NotificationCenterRecord *record = (NotificationCenterRecord *)value;
        CLASS_CHECK(record, NOTIFICATIONCENTERRECORD_MAGIC);
        // An observer still here was never removed by its owner. It is logged, which helps to find
        // the missing call, and freed.
        while (record->Observers.First != NULL) {
            NotificationCenterObserver *observer =
                (NotificationCenterObserver *)record->Observers.First;
            Debug_Printf("NotificationCenter - Callback not removed %s.%s - %s\n", record->Type,
                         record->Name, record->Sender);
            CLASSLIST_REMOVE(&record->Observers, NOTIFICATIONCENTEROBSERVER_MAGIC,
                             NotificationCenterObserver, observer);
            NotificationCenter_Free(observer, sizeof(NotificationCenterObserver),
                                    NOTIFICATIONCENTEROBSERVER_MAGIC);
        }
        NotificationCenter_Free(record, sizeof(NotificationCenterRecord),
                                NOTIFICATIONCENTERRECORD_MAGIC);
        entry = next;
    }
    // Script observers with a queued removal were freed by NotificationCenter_ApplyRemovals above,
    // so these are the ones no page took off. Their native observers went with the records.
    while (center->InteropObservers.First != NULL) {
        NotificationCenterInteropObserver *io =
            (NotificationCenterInteropObserver *)center->InteropObservers.First;
        Debug_Printf("NotificationCenter - Callback not removed - Id %lld\n",
                     (long long)io->CallbackId);
        CLASSLIST_REMOVE(&center->InteropObservers, NOTIFICATIONCENTERINTEROPOBSERVER_MAGIC,
                         NotificationCenterInteropObserver, io);
        NotificationCenter_Free(io, sizeof(NotificationCenterInteropObserver),
                                NOTIFICATIONCENTERINTEROPOBSERVER_MAGIC);
    }
    // Script instances belong to their pages; they only leave the list.
    while (center->ScriptInstances.First != NULL) {
        NotificationCenterScriptInstance *instance =
            (NotificationCenterScriptInstance *)center->ScriptInstances.First;
        CLASSLIST_REMOVE(&center->ScriptInstances, NOTIFICATIONCENTERSCRIPTINSTANCE_MAGIC,
                         NotificationCenterScriptInstance, instance);
        // Tells a later NotificationCenter_DeleteScriptInstance that there is no list to leave.
        instance->Linked = 0;
    }
    // The records were freed in the loop above, so the values in the table point at released
    // blocks until it is emptied here.
    HashTable_ClearAndRelease(center->Records);
    HashTable_Delete(&center->Records);
    // Cleared before the lock is deleted: script instances may outlive the center, and their
    // delete function enters the lock only when this is not NULL.
    GlobalNotificationCenter = NULL;
    CriticalSection_Leave(center->Lock);
    CriticalSection_Delete(&center->Lock);
    Dictionary_Delete(&center->InteropReferences);
    MemoryStream_Delete(&center->JsonBuffer);
    return Class_End(&center, sizeof(NotificationCenter), MEMORY_HEAP, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Observers

int NotificationCenter_AddInstanceObserver(const char *type, const char *name, const char *sender,
                                           void *context, NotificationCenterCallback callback) {
    // Finds or makes the record of the key and appends the observer to it. Existing pairs of
    // callback and context are not looked for, so a repeated call registers a second time. A NULL
    // type, name or sender stands for "Global".
    NotificationCenter *center = NC_GET();
    char key[NOTIFICATIONCENTER_KEYSIZE];
    NotificationCenter_FormatKey(key, sizeof(key), type, name, sender);
    CriticalSection_Enter(center->Lock);
    NotificationCenterRecord *record = NotificationCenter_FindRecord(center, key);
    // A record whose observers all wait for removal is still found here and used again; the new
    // observer then keeps its Count above 0, so it survives the removal step.
    if (record == NULL) {
        record = (NotificationCenterRecord *)NotificationCenter_Alloc(
            sizeof(NotificationCenterRecord), NOTIFICATIONCENTERRECORD_MAGIC);
        if (type != NULL)
            String_Copy(record->Type, type, sizeof(record->Type));
        if (name != NULL)
            String_Copy(record->Name, name, sizeof(record->Name));
        if (sender != NULL)
            String_Copy(record->Sender, sender, sizeof(record->Sender));
        String_Copy(record->Key, key, sizeof(record->Key));
        CLASSLIST_INIT(&record->Observers, NOTIFICATIONCENTEROBSERVER_MAGIC);
        HashTable_Set(center->Records, record->Key, record);
        // Checked only when the record is made, so a record has at most one process entry however
        // many observers it gets.
        if (NotificationCenter_IsProcessKey(type, name)) {
            NotificationCenterProcessEntry *entry =
                (NotificationCenterProcessEntry *)NotificationCenter_Alloc(
                    sizeof(NotificationCenterProcessEntry), NOTIFICATIONCENTERPROCESSENTRY_MAGIC);
            entry->Record = record;
            CLASSLIST_APPEND(&center->ProcessEntries, NOTIFICATIONCENTERPROCESSENTRY_MAGIC,
                             NotificationCenterProcessEntry, entry);
        }
    }
    if (center->Trace)
        Debug_Printf("NotificationCenter - Add observer - %s.%s - %s [%p]\n", record->Type,
                     record->Name, NotificationCenter_OrGlobal(sender), context);
    NotificationCenterObserver *observer = (NotificationCenterObserver *)NotificationCenter_Alloc(
        sizeof(NotificationCenterObserver), NOTIFICATIONCENTEROBSERVER_MAGIC);
    observer->Context = context;
    observer->Callback = callback;
    // Appending keeps registration order, which is the order of the calls in
    // NotificationCenter_CallObservers.
    CLASSLIST_APPEND(&record->Observers, NOTIFICATIONCENTEROBSERVER_MAGIC,
                     NotificationCenterObserver, observer);
    CriticalSection_Leave(center->Lock);
    return 1;
}

// Lock held: marks the observer and queues its removal.
static void NotificationCenter_QueueRemoval(NotificationCenter *center,
                                            NotificationCenterRecord *record,
                                            NotificationCenterObserver *observer,
                                            NotificationCenterInteropObserver *io) {
    // From here on walks pass the observer by, so it gets no new call, but it stays linked and
    // allocated. A walk that has left the lock may hold it as its successor.
    observer->Removed = 1;
    NotificationCenterRemoval *removal = (NotificationCenterRemoval *)NotificationCenter_Alloc(
        sizeof(NotificationCenterRemoval), NOTIFICATIONCENTERREMOVAL_MAGIC);
    String_Copy(removal->Key, record->Key, sizeof(removal->Key));
    removal->Record = record;
    removal->Observer = observer;
    removal->InteropObserver = io;
    CLASSLIST_APPEND(&center->Removals, NOTIFICATIONCENTERREMOVAL_MAGIC, NotificationCenterRemoval,
                     removal);
}

// Marks the first observer that matches key, callback and context; the memory goes at a later
// process step. The result is 1 also when nothing matched.
int NotificationCenter_RemoveInstanceObserver(const char *type, const char *name,
                                              const char *sender, void *context,
                                              NotificationCenterCallback callback) {
    NotificationCenter *center = NC_GET();
    char key[NOTIFICATIONCENTER_KEYSIZE];
    NotificationCenter_FormatKey(key, sizeof(key), type, name, sender);
    CriticalSection_Enter(center->Lock);
    NotificationCenterRecord *record = NotificationCenter_FindRecord(center, key);
    if (record != NULL) {
        for (NotificationCenterObserver *observer =
                 (NotificationCenterObserver *)record->Observers.First;
             observer != NULL; observer = observer->Next) {
            // Skipping observers already marked lets a second call take off the second of two
            // equal registrations.
            if (observer->Removed || observer->Callback != callback || observer->Context != context)
                continue;
            NotificationCenter_QueueRemoval(center, record, observer, NULL);
            if (center->Trace)
                Debug_Printf("NotificationCenter - Remove observer - %s.%s - %s [%p]\n",
                             record->Type, record->Name, record->Sender, context);
            break;
        }
    }
    CriticalSection_Leave(center->Lock);
    return 1;
}

// Listens to every sender: NotificationCenter_FireNow looks up the "Global" sender's record for
// each fire, whoever sent it.
int NotificationCenter_AddObserver(const char *type, const char *name, void *context,
                                   NotificationCenterCallback callback) {
    return NotificationCenter_AddInstanceObserver(type, name, NC_GLOBAL, context, callback);
}

int NotificationCenter_RemoveObserver(const char *type, const char *name, void *context,
                                      NotificationCenterCallback callback) {
    return NotificationCenter_RemoveInstanceObserver(type, name, NC_GLOBAL, context, callback);
}

// The callback runs once in each NotificationCenter_Process, with NULL as info. Removal needs the
// same sender, context and callback.
int NotificationCenter_AddProcessObserver(const char *sender, void *context,
                                          NotificationCenterCallback callback) {
    return NotificationCenter_AddInstanceObserver("NotificationCenter", "Process", sender, context,
                                                  callback);
}

int NotificationCenter_RemoveProcessObserver(const char *sender, void *context,
                                             NotificationCenterCallback callback) {
    return NotificationCenter_RemoveInstanceObserver("NotificationCenter", "Process", sender,
                                                     context, callback);
}

// The callback hears when a sender's count of page references leaves 0, with "addRef" true, and
// when it returns to 0, with "addRef" false; the steps between are silent.
int NotificationCenter_AddInteropReferenceObserver(const char *sender, void *context,
                                                   NotificationCenterCallback callback) {
    return NotificationCenter_AddInstanceObserver("NotificationCenter", "Interop", sender, context,
                                                  callback);
}

int NotificationCenter_RemoveInteropReferenceObserver(const char *sender, void *context,
                                                      NotificationCenterCallback callback) {
    return NotificationCenter_RemoveInstanceObserver("NotificationCenter", "Interop", sender,
                                                     context, callback);
}

// ---------------------------------------------------------------------------
// Delivery

// Lock held on entry and return; left around each callback. The successor is
// taken before the call, so observers added meanwhile are reached and ones
// removed meanwhile are skipped.
static void NotificationCenter_CallObservers(NotificationCenter *center,
                                             NotificationCenterRecord *record, const char *type,
                                             const char *name, const char *sender,
                                             Dictionary *info) {
    // While this is above 0, NotificationCenter_Process frees nothing. It is a count and not a
    // flag because a callback may fire again and start a walk inside this one.
    center->WalkDepth++;
    NotificationCenterObserver *observer = (NotificationCenterObserver *)record->Observers.First;
    while (observer != NULL) {
        CLASS_CHECK(observer, NOTIFICATIONCENTEROBSERVER_MAGIC);
        // The successor cannot be freed during the callback, as removals wait for the walk to end;
        // if it was removed meanwhile, Removed is seen in the next round. An observer appended
        // while the last one runs is not called in this walk, because next is already NULL.
        NotificationCenterObserver *next = observer->Next;
        if (observer->Callback != NULL && !observer->Removed) {
            NotificationCenterCallback callback = observer->Callback;
            void *context = observer->Context;
            CriticalSection_Leave(center->Lock);
            // sender is NULL only in the process step, where the record's own sender is given.
            callback(context, type, name, sender != NULL ? sender : record->Sender, info);
            CriticalSection_Enter(center->Lock);
        }
        observer = next;
    }
    center->WalkDepth--;
}

// Lock held.
static void NotificationCenter_FireNow(NotificationCenter *center, const char *type,
                                       const char *name, const char *sender, Dictionary *info) {
    // Calls up to three records, from general to exact. A fire of "Demo", "Ready" from "a1" goes
    // to "Global.Global.Global", then "Demo.Ready.Global", then "Demo.Ready.a1". Partly general
    // keys such as "Demo.Global.Global" are not looked up.
    char key[NOTIFICATIONCENTER_KEYSIZE];
    NotificationCenterRecord *record =
        NotificationCenter_FindRecord(center, "Global.Global.Global");
    if (record != NULL) {
        // The all-notifications record hands out the fired type and name;
        // locals keep a nested fire from changing them under a running walk.
        char firedType[NOTIFICATIONCENTER_TEXTSIZE];
        char firedName[NOTIFICATIONCENTER_TEXTSIZE];
        String_Copy(firedType, type, sizeof(firedType));
        String_Copy(firedName, name, sizeof(firedName));
        String_Copy(record->Type, type, sizeof(record->Type));
        String_Copy(record->Name, name, sizeof(record->Name));
        NotificationCenter_CallObservers(center, record, firedType, firedName, sender, info);
    }
    NotificationCenter_FormatKey(key, sizeof(key), type, name, NC_GLOBAL);
    // Each record is looked up only after the walk before it, so one that was made by an earlier
    // callback is found.
    record = NotificationCenter_FindRecord(center, key);
    if (record != NULL)
        NotificationCenter_CallObservers(center, record, record->Type, record->Name, sender, info);
    // For a "Global" sender the exact key is the one just handled, so without this test its
    // observers would be called twice.
    if (!String_EqualsNoCase(sender, NC_GLOBAL)) {
        NotificationCenter_FormatKey(key, sizeof(key), type, name, sender);
        record = NotificationCenter_FindRecord(center, key);
        if (record != NULL) {
            if (center->Trace)
                Debug_Printf("NotificationCenter - Fire event - %s.%s - %s\n", type, name, sender);
            // The record's own texts are handed out, so observers get the spelling of the
            // registration even when the fire was written in another case.
            NotificationCenter_CallObservers(center, record, record->Type, record->Name, sender,
                                             info);
        }
    }
}

// Lock held.
static void NotificationCenter_Queue(NotificationCenter *center, const char *type, const char *name,
                                     const char *sender, int32_t delayMs, Dictionary *info,
                                     Signal *signal, int32_t *result) {
    NotificationCenterPendingFire *fire = (NotificationCenterPendingFire *)NotificationCenter_Alloc(
        sizeof(NotificationCenterPendingFire), NOTIFICATIONCENTERPENDINGFIRE_MAGIC);
    // type, name and sender are copied, as the caller's texts need not last until the fire is due.
    String_Copy(fire->Type, type, sizeof(fire->Type));
    String_Copy(fire->Name, name, sizeof(fire->Name));
    String_Copy(fire->Sender, sender, sizeof(fire->Sender));
    // Milliseconds to seconds, the unit of Time_GetTickSeconds: 250 becomes 0.25. Dividing by
    // 1000.0 keeps the fraction.
    fire->Delay = delayMs / 1000.0;
    fire->QueuedTime = Time_GetTickSeconds();
    // With its own copy the entry does not depend on the caller's Dictionary, which
    // NotificationCenter_FireParsed deletes right after queueing.
    if (info != NULL) {
        Dictionary_Create(&fire->Info);
        Dictionary_Merge(fire->Info, info, 1);
    }
    fire->DoneSignal = signal;
    fire->DoneResult = result;
    CLASSLIST_APPEND(&center->PendingFires, NOTIFICATIONCENTERPENDINGFIRE_MAGIC,
                     NotificationCenterPendingFire, fire);
}

// Returns after the observers have run, on whichever thread it is called. type and name must not
// be NULL; a NULL sender means "Global". The result is 0 only for another thread's fire that
// shutdown dropped.
int NotificationCenter_Fire(const char *type, const char *name, const char *sender,
                            Dictionary *info) {
    NotificationCenter *center = NC_GET();
    CLASS_CHECK_POINTER(type);
    CLASS_CHECK_POINTER(name);
    sender = NotificationCenter_OrGlobal(sender);
    // The owner delivers at once with the caller's own info, so waiting here would stop the very
    // thread that has to run the process step.
    if (Thread_GetCurrentId() == center->OwnerThreadId) {
        CriticalSection_Enter(center->Lock);
        NotificationCenter_FireNow(center, type, name, sender, info);
        CriticalSection_Leave(center->Lock);
        return 1;
    }
    // signal and result live in this call, and the queued entry points at both. The wait must
    // therefore last until NotificationCenter_FinishFire has set them, and a caller must hold no
    // lock that an observer on the owner thread needs.
    Signal *signal = NULL;
    Signal_Create(&signal);
    int32_t result = 0;
    CriticalSection_Enter(center->Lock);
    NotificationCenter_Queue(center, type, name, sender, 0, info, signal, &result);
    // Copied under the lock because the center may be gone as soon as the lock is left: from here
    // on only locals are used, and shutdown wakes this thread with 0.
    uint32_t owner = center->OwnerThreadId;
    CriticalSection_Leave(center->Lock);
    // Lets the owner come to its next process step without waiting for something else to wake it.
    Thread_Wake(owner);
    uint32_t signalled = 0;
    Signal_Wait(signal, &signalled, -1, __FILE__, __LINE__);
    Signal_Delete(&signal);
    return result;
}

// Only queues, on the owner thread as well, so no observer runs inside this call. There is no
// signal and no result, and the caller does not learn whether the fire was delivered.
int NotificationCenter_FireAfterDelay(const char *type, const char *name, const char *sender,
                                      int32_t delayMs, Dictionary *info) {
    NotificationCenter *center = NC_GET();
    CLASS_CHECK_POINTER(type);
    CLASS_CHECK_POINTER(name);
    sender = NotificationCenter_OrGlobal(sender);
    CriticalSection_Enter(center->Lock);
    NotificationCenter_Queue(center, type, name, sender, delayMs, info, NULL, NULL);
    uint32_t owner = center->OwnerThreadId;
    CriticalSection_Leave(center->Lock);
    // Only a fire that is already due is worth waking the owner for; a later one is picked up by
    // the first process step after its time.
    if (delayMs == 0)
        Thread_Wake(owner);
    return 1;
}

// Parses the text into a temporary Dictionary; 0 when it does not parse.
static int NotificationCenter_ParseInfo(const char *format, va_list arguments, int formatted,
                                        Dictionary **out) {
    *out = NULL;
    // On success the caller owns the Dictionary and deletes it; on failure it is deleted here and
    // the output stays NULL.
    Dictionary *dictionary = NULL;
    JSON *json = NULL;
    Dictionary_Create(&dictionary);
    Json_Create(&json);
    Json_SetDictionary(json, dictionary);
    // formatted chooses between a format with arguments and plain text. Plain text must not go
    // through the format path, where a "%" in it would be read as a conversion.
    int parsed = formatted ? Json_ParseFormatV(json, format, arguments)
                           : Json_ParseBuffer(json, format, String_Length(format));
    Json_Delete(&json);
    if (!parsed) {
        Dictionary_Delete(&dictionary);
        return 0;
    }
    *out = dictionary;
    return 1;
}

// The common path of all JSON fires. Text that does not parse fires nothing and gives 0; otherwise
// 1 means that the fire was handed on, not that an observer was there.
static int NotificationCenter_FireParsed(const char *type, const char *name, const char *sender,
                                         int32_t delayMs, int delayed, const char *format,
                                         va_list arguments, int formatted) {
    // No text at all is a fire without info, not an error.
    if (format == NULL)
        return delayed ? NotificationCenter_FireAfterDelay(type, name, sender, delayMs, NULL)
                       : NotificationCenter_Fire(type, name, sender, NULL);
    Dictionary *dictionary = NULL;
    if (!NotificationCenter_ParseInfo(format, arguments, formatted, &dictionary))
        return 0;
    Dictionary *root = NULL;
    Dictionary_Unwrap(dictionary, &root);
    if (delayed)
        NotificationCenter_FireAfterDelay(type, name, sender, delayMs, root);
    else
        NotificationCenter_Fire(type, name, sender, root);
    // By now the info is no longer needed: a direct fire has run its observers, and a queued one
    // made its own copy. root was taken from this Dictionary and is not deleted separately.
    Dictionary_Delete(&dictionary);
    return 1;
}

int NotificationCenter_FireWithJSONV(const char *type, const char *name, const char *sender,
                                     const char *format, va_list arguments) {
    return NotificationCenter_FireParsed(type, name, sender, 0, 0, format, arguments, 1);
}

// format is a printf-like template of the JSON text. A NULL format fires without info.
int NotificationCenter_FireWithJSON(const char *type, const char *name, const char *sender,
                                    const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = NotificationCenter_FireWithJSONV(type, name, sender, format, arguments);
    va_end(arguments);
    return result;
}

int NotificationCenter_FireAfterDelayWithJSONV(const char *type, const char *name,
                                               const char *sender, int32_t delayMs,
                                               const char *format, va_list arguments) {
    return NotificationCenter_FireParsed(type, name, sender, delayMs, 1, format, arguments, 1);
}

int NotificationCenter_FireAfterDelayWithJSON(const char *type, const char *name,
                                              const char *sender, int32_t delayMs,
                                              const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result =
        NotificationCenter_FireAfterDelayWithJSONV(type, name, sender, delayMs, format, arguments);
    va_end(arguments);
    return result;
}

// The page's text is data, never a format.
static int NotificationCenter_FireJSONText(const char *type, const char *name, const char *sender,
                                           int32_t delayMs, int delayed, const char *json, ...) {
    // The variable arguments exist only so that there is a valid va_list to hand on; with
    // formatted 0 it is never read. Unlike the format functions, a NULL text is refused here with
    // 0.
    va_list arguments;
    va_start(arguments, json);
    int result = json == NULL ? 0
                              : NotificationCenter_FireParsed(type, name, sender, delayMs, delayed,
                                                              json, arguments, 0);
    va_end(arguments);
    return result;
}

// The text is taken as it is, so "%" has no special meaning. NotificationCenter_Start also gives
// this function to the pipes as their notify function.
int NotificationCenter_FireWithJSONString(const char *type, const char *name, const char *sender,
                                          const char *json) {
    return NotificationCenter_FireJSONText(type, name, sender, 0, 0, json);
}

int NotificationCenter_FireAfterDelayWithJSONString(const char *type, const char *name,
                                                    const char *sender, int32_t delayMs,
                                                    const char *json) {
    return NotificationCenter_FireJSONText(type, name, sender, delayMs, 1, json);
}

// One step: deliver the fires that are due, free what was removed, then call the process
// observers. Removals made by the observers of the last part wait for the next step.
int NotificationCenter_Process(void) {
    NotificationCenter *center = NC_GET();
    CriticalSection_Enter(center->Lock);
    // A nested step could free the entry or the records that the outer one is working on, so it
    // returns 1 without doing anything.
    if (center->Processing) {  // a callback of this very step: nothing nested
        CriticalSection_Leave(center->Lock);
        return 1;
    }
    center->Processing = 1;
    // Read once for the whole step. With now at 10.0, a callback that queues a zero-delay fire at
    // 10.2 gives -0.2 >= 0, which is false, so that fire waits for the next step and callbacks
    // that keep firing cannot hold the loop for ever.
    double now = Time_GetTickSeconds();
    NotificationCenterPendingFire *fire =
        (NotificationCenterPendingFire *)center->PendingFires.First;
    while (fire != NULL) {
        CLASS_CHECK(fire, NOTIFICATIONCENTERPENDINGFIRE_MAGIC);
        if (now - fire->QueuedTime >= fire->Delay) {
            // The entry stays in the list during delivery, because the observers are given its own
            // texts and info.
            NotificationCenter_FireNow(center, fire->Type, fire->Name, fire->Sender, fire->Info);
            // Only this step removes pending fires, so the successor is read
            // after delivery: fires queued meanwhile are judged against the
            // same now.
            NotificationCenterPendingFire *next = fire->Next;
            NotificationCenter_FinishFire(center, fire, 1);
            fire = next;
        } else {
            fire = fire->Next;
        }
    }
    // Not 0 when this step was called from an observer of a direct fire. That walk still uses its
    // observers, so the removals stay queued for a later step.
    if (center->WalkDepth == 0)
        NotificationCenter_ApplyRemovals(center);
    // From the newest entry to the oldest, while the observers inside one record are called in
    // registration order. Taking Prev before the call means an entry appended by a callback waits
    // for the next step.
    NotificationCenterProcessEntry *entry =
        (NotificationCenterProcessEntry *)center->ProcessEntries.Last;
    while (entry != NULL) {
        CLASS_CHECK(entry, NOTIFICATIONCENTERPROCESSENTRY_MAGIC);
        NotificationCenterProcessEntry *previous = entry->Prev;
        NotificationCenterRecord *record = entry->Record;
        NotificationCenter_CallObservers(center, record, record->Type, record->Name, NULL, NULL);
        entry = previous;
    }
    center->Processing = 0;
    CriticalSection_Leave(center->Lock);
    return 1;
}

// For owners about to be freed: it asserts that no observer has the instance as its context.
// Observers already removed do not count, as they are never called again.
int NotificationCenter_AssertInstance(const void *instance) {
    NotificationCenter *center = NC_GET();
    int32_t count = 0;
    CriticalSection_Enter(center->Lock);
    HashTableEntry *entry = NULL;
    HashTable_GetFirst(center->Records, &entry);
    while (entry != NULL) {
        void *value = NULL;
        HashTable_GetEntryValue(center->Records, entry, &value);
        NotificationCenterRecord *record = (NotificationCenterRecord *)value;
        for (NotificationCenterObserver *observer =
                 (NotificationCenterObserver *)record->Observers.First;
             observer != NULL; observer = observer->Next) {
            if (observer->Removed || observer->Context != instance)
                continue;
            // Each one is logged before the assertion, so the log shows every key that was left
            // and not just their number.
            Debug_Printf(
                "NotificationCenter - Observer still references instance - %s.%s - %s "
                "[%p]\n",
                record->Type, record->Name, record->Sender, instance);
            count++;
        }
        HashTable_GetNext(center->Records, entry, &entry);
    }
    CriticalSection_Leave(center->Lock);
    int32_t RefCount = count;
    CORE_ASSERT(RefCount == 0, "NotificationCenter - Instance still has %d references - %p [%p]\n",
                count, instance, instance);
    return 1;
}

// ---------------------------------------------------------------------------
// Script side

static int NotificationCenter_DeleteScriptInstance(void **handle, uint32_t memoryFlags) {
    // Also called after the center is gone; in that case shutdown has already unlinked the
    // instance and only the object itself is ended.
    CLASS_CHECK_HANDLE(handle, NOTIFICATIONCENTERSCRIPTINSTANCE_MAGIC);
    NotificationCenterScriptInstance *instance = (NotificationCenterScriptInstance *)*handle;
    NotificationCenter *center = GlobalNotificationCenter;
    if (center != NULL) {
        CriticalSection_Enter(center->Lock);
        if (instance->Linked) {
            CLASSLIST_REMOVE(&center->ScriptInstances, NOTIFICATIONCENTERSCRIPTINSTANCE_MAGIC,
                             NotificationCenterScriptInstance, instance);
            instance->Linked = 0;
        }
        CriticalSection_Leave(center->Lock);
    }
    return Class_End(handle, sizeof(NotificationCenterScriptInstance), memoryFlags, __FILE__,
                     __LINE__);
}

// The new instance is in no list and receives nothing until NotificationCenter_BindScriptInstance
// links it.
int NotificationCenter_CreateScriptInstance(NotificationCenterScriptInstance **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    NotificationCenterScriptInstance *instance = (NotificationCenterScriptInstance *)MEMORY_ALLOC(
        sizeof(NotificationCenterScriptInstance), MEMORY_HEAP);
    Class_Begin(instance, NOTIFICATIONCENTERSCRIPTINSTANCE_MAGIC,
                NotificationCenter_DeleteScriptInstance);
    *out = instance;
    return 1;
}

// Sets where notifications for this page are posted and links the instance if its page is not in
// the list yet.
int NotificationCenter_BindScriptInstance(NotificationCenterScriptInstance *instance, void *context,
                                          NotificationCenterPostCallback callback) {
    NotificationCenter *center = NC_GET();
    CLASS_CHECK(instance, NOTIFICATIONCENTERSCRIPTINSTANCE_MAGIC);
    instance->Context = context;
    instance->PostCallback = callback;
    CriticalSection_Enter(center->Lock);
    // An instance that is linked already only gets its new context and callback. Otherwise the
    // list is searched for the same pair: a page that makes two objects would receive each
    // notification twice if both were linked.
    int found = instance->Linked;
    for (NotificationCenterScriptInstance *other =
             (NotificationCenterScriptInstance *)center->ScriptInstances.First;
         other != NULL && !found; other = other->Next)
        found = other->Context == context && other->PostCallback == callback;
    if (!found) {
        CLASSLIST_APPEND(&center->ScriptInstances, NOTIFICATIONCENTERSCRIPTINSTANCE_MAGIC,
                         NotificationCenterScriptInstance, instance);
        instance->Linked = 1;
    }
    CriticalSection_Leave(center->Lock);
    return 1;
}

// Registers a script callback as an ordinary native observer with
// NotificationCenter_TriggerInteropObserver as its function, so pages and native code share the
// same records and delivery.
int NotificationCenter_AddInteropInstanceObserver(const char *type, const char *name,
                                                  const char *sender, int64_t callbackId) {
    NotificationCenter *center = NC_GET();
    CriticalSection_Enter(center->Lock);
    NotificationCenterInteropObserver *io =
        (NotificationCenterInteropObserver *)NotificationCenter_Alloc(
            sizeof(NotificationCenterInteropObserver), NOTIFICATIONCENTERINTEROPOBSERVER_MAGIC);
    io->CallbackId = callbackId;
    io->Center = center;
    CLASSLIST_APPEND(&center->InteropObservers, NOTIFICATIONCENTERINTEROPOBSERVER_MAGIC,
                     NotificationCenterInteropObserver, io);
    if (center->Trace)
        Debug_Printf("NotificationCenter - Add interop observer - %s.%s - %s - %lld\n",
                     NotificationCenter_OrGlobal(type), NotificationCenter_OrGlobal(name),
                     NotificationCenter_OrGlobal(sender), (long long)callbackId);
    // Enters the lock a second time on this thread, so the lock has to allow that. The outer hold
    // makes the list entry and its native observer appear together to other threads.
    NotificationCenter_AddInstanceObserver(type, name, sender, io,
                                           NotificationCenter_TriggerInteropObserver);
    CriticalSection_Leave(center->Lock);
    return 1;
}

int NotificationCenter_AddInteropObserver(const char *type, const char *name, int64_t callbackId) {
    return NotificationCenter_AddInteropInstanceObserver(type, name, NC_GLOBAL, callbackId);
}

// Returns 1 when an observer was found and 0 when not. The same callback id may be in use under
// several keys, and only the one under this key is taken off.
int NotificationCenter_RemoveInteropInstanceObserver(const char *type, const char *name,
                                                     const char *sender, int64_t callbackId) {
    NotificationCenter *center = NC_GET();
    char key[NOTIFICATIONCENTER_KEYSIZE];
    NotificationCenter_FormatKey(key, sizeof(key), type, name, sender);
    int result = 0;
    CriticalSection_Enter(center->Lock);
    NotificationCenterRecord *record = NotificationCenter_FindRecord(center, key);
    // The script observer is matched by id and by a live observer of this
    // key that uses it, so one registered under another key stays in use.
    for (NotificationCenterInteropObserver *io =
             (NotificationCenterInteropObserver *)center->InteropObservers.First;
         io != NULL && record != NULL && !result; io = io->Next) {
        if (io->CallbackId != callbackId)
            continue;
        for (NotificationCenterObserver *observer =
                 (NotificationCenterObserver *)record->Observers.First;
             observer != NULL; observer = observer->Next) {
            if (observer->Removed || observer->Context != io ||
                observer->Callback != NotificationCenter_TriggerInteropObserver)
                continue;
            if (center->Trace)
                Debug_Printf("NotificationCenter - Remove interop observer - %s.%s - %s - %lld\n",
                             NotificationCenter_OrGlobal(type), NotificationCenter_OrGlobal(name),
                             NotificationCenter_OrGlobal(sender), (long long)callbackId);
            // It leaves the list at once, so a second removal with the same id does not find it,
            // but its memory passes to the queued removal. A running walk may still call with it
            // as context, and the loop reads io->Next once more before it stops.
            CLASSLIST_REMOVE(&center->InteropObservers, NOTIFICATIONCENTERINTEROPOBSERVER_MAGIC,
                             NotificationCenterInteropObserver, io);
            NotificationCenter_QueueRemoval(center, record, observer, io);
            result = 1;
            break;
        }
    }
    CriticalSection_Leave(center->Lock);
    return result;
}

int NotificationCenter_RemoveInteropObserver(const char *type, const char *name,
                                             int64_t callbackId) {
    return NotificationCenter_RemoveInteropInstanceObserver(type, name, NC_GLOBAL, callbackId);
}

// The reference key of a sender: the text as a Dictionary key can hold it.
static DictionaryNode *NotificationCenter_FindReference(NotificationCenter *center,
                                                        const char *sender) {
    // The sender is cut to the length of a Dictionary key, as NotificationCenter_AddReference does
    // when it stores one, so a long id still finds its node. NULL is returned when the sender has
    // no references.
    char key[NC_REFERENCEKEYSIZE];
    String_Copy(key, sender, sizeof(key));
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(center->InteropReferences, &node);
    while (node != NULL) {
        if (node->Key != NULL && strcmp(node->Key, key) == 0)
            return node;
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(center->InteropReferences, node, &next);
        node = next;
    }
    return NULL;
}

// A sender that was never counted gives 0, as does one whose last reference was returned, because
// its node is removed then.
int32_t NotificationCenter_GetInteropReferenceCount(const char *instanceId) {
    NotificationCenter *center = NC_GET();
    CLASS_CHECK_POINTER(instanceId);
    DictionaryNode *node = NotificationCenter_FindReference(center, instanceId);
    int32_t count = 0;
    if (node != NULL)
        Dictionary_GetNodeInt32(center->InteropReferences, node, &count);
    return count;
}

// Includes fires that are not due yet and, when asked from an observer, the one being delivered.
int32_t NotificationCenter_GetPendingFireCount(void) {
    NotificationCenter *center = NC_GET();
    CriticalSection_Enter(center->Lock);
    int32_t count = center->PendingFires.Count;
    CriticalSection_Leave(center->Lock);
    return count;
}

// Counts one page reference to the sender. Going from 0 to 1 first tells the sender's native
// observers, so they can keep the object alive before a page gets its id; going from 1 to 2 is
// silent.
static void NotificationCenter_AddReference(NotificationCenter *center, const char *sender) {
    DictionaryNode *node = NotificationCenter_FindReference(center, sender);
    int32_t count = 0;
    if (node != NULL)
        Dictionary_GetNodeInt32(center->InteropReferences, node, &count);
    if (count == 0)
        NotificationCenter_FireWithJSON("NotificationCenter", "Interop", sender,
                                        "{\"addRef\":true}");
    node = NotificationCenter_FindReference(center, sender);  // observers may have run
    if (node == NULL) {
        char key[NC_REFERENCEKEYSIZE];
        String_Copy(key, sender, sizeof(key));
        Dictionary_AddNode(center->InteropReferences, key, &node);
        Dictionary_SetNodeType(center->InteropReferences, node, DICTIONARY_TYPE_INT64);
    }
    Dictionary_SetNodeInt32(center->InteropReferences, node, count + 1);
}

// Gives back one reference counted by NotificationCenter_AddReference. From 2 the count goes to 1
// and nobody is told; from 1 the node is removed and the observers get "addRef" false. 0 means
// there was no reference to give back.
int NotificationCenter_ReleaseInteropReference(const char *instanceId) {
    NotificationCenter *center = NC_GET();
    CLASS_CHECK_POINTER(instanceId);
    DictionaryNode *node = NotificationCenter_FindReference(center, instanceId);
    int32_t count = 0;
    if (node != NULL)
        Dictionary_GetNodeInt32(center->InteropReferences, node, &count);
    if (count <= 0) {
        // A page giving back more than it got must not make the owner see a
        // second last release.
        Debug_Printf("NotificationCenter - Release without reference - %s\n", instanceId);
        return 0;
    }
    if (count - 1 > 0) {
        Dictionary_SetNodeInt32(center->InteropReferences, node, count - 1);
        return 1;
    }
    // Removed before the notice goes out, so an observer that asks for the count gets 0 and one
    // that fires to pages again starts a new count.
    Dictionary_RemoveNode(center->InteropReferences, &node);
    NotificationCenter_FireWithJSON("NotificationCenter", "Interop", instanceId,
                                    "{\"addRef\":false}");
    return 1;
}

// Writes the info as one JSON value: an object's members in braces, a list's
// items in brackets, a lone unnamed scalar as itself.
static void NotificationCenter_WriteInfo(Stream *stream, Dictionary *info) {
    int32_t written = 0;
    DictionaryNode *first = NULL;
    if (info != NULL)
        Dictionary_GetFirstNode(info, &first);
    int isList = info != NULL && Dictionary_IsList(info);
    // Without nodes there is nothing for the writer to do, but the text after "info" must still be
    // a value: "[]" for an empty list, "{}" for an empty object or no info.
    if (first == NULL) {
        Stream_WriteString(stream, isList ? "[]" : "{}", &written);
        return;
    }
    int32_t count = 0;
    Dictionary_GetCount(info, &count);
    const char *open = "{";
    const char *close = "}";
    // The brackets are chosen from the first node. A named node means an object in braces; several
    // unnamed nodes, or a list of one, go in square brackets; one unnamed node that is not a list,
    // such as the number 5, is written bare.
    if (isList || (first->Key == NULL && count > 1)) {
        open = "[";
        close = "]";
    } else if (first->Key == NULL) {
        open = close = "";
    }
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, info);
    Stream_WriteString(stream, open, &written);
    Json_WriteStream(json, stream);
    Stream_WriteString(stream, close, &written);
    Json_Delete(&json);
}

// A changed option of a secret name reaches pages as "(hidden)"; native
// observers (the libraries' own options) still get the value itself. NULL
// when the info may go as it is; else a copy the caller deletes.
static Dictionary *NotificationCenter_HideOptionValue(const char *type, const char *name,
                                                      Dictionary *info) {
    if (info == NULL || !String_EqualsNoCase(type, "Config") ||
        !String_EqualsNoCase(name, "OptionChanged"))
        return NULL;
    // An option without a "key" text, or with a name that is not secret, needs no copy.
    const char *key = NULL;
    if (!Dictionary_GetStringPtr(info, "key", &key) || !Config_IsSecretName(key))
        return NULL;
    // The info is shared with the other observers of the same walk, so the value is replaced in a
    // copy and never in the original.
    Dictionary *hidden = NULL;
    Dictionary_Create(&hidden);
    Dictionary_Merge(hidden, info, 1);
    Dictionary_SetString(hidden, "value", "%s", "(hidden)");
    return hidden;
}

// The callback behind every script observer: it turns the notification into one JSON text and
// posts that text to each linked page, counting a reference to the sender for each of them.
int NotificationCenter_TriggerInteropObserver(void *context, const char *type, const char *name,
                                              const char *sender, Dictionary *info) {
    NotificationCenterInteropObserver *io = (NotificationCenterInteropObserver *)context;
    CLASS_CHECK(io, NOTIFICATIONCENTERINTEROPOBSERVER_MAGIC);
    NotificationCenter *center = io->Center;
    CLASS_CHECK(center, NOTIFICATIONCENTER_MAGIC);
    // Without a page nothing may be counted, since nobody would give the reference back.
    if (center->ScriptInstances.Count == 0)
        return 1;
    // The posting loop below fires this very notification when it counts a reference. A script
    // observer of all notifications would otherwise call itself again from there.
    if (strcmp(type, "NotificationCenter") == 0 && strcmp(name, "Interop") == 0)
        return 1;  // reference notifications never reach pages
    // A page callback may fire into another script observer: that nested
    // delivery builds its text in a buffer of its own.
    MemoryStream *buffer = center->JsonBuffer;
    // True for the outermost delivery, which uses the center's buffer. Only that one may clear the
    // busy flag at the end; a nested one deletes the buffer it made.
    int borrowed = !center->JsonBufferBusy;
    if (!borrowed) {
        MemoryStream_Create(&buffer);
        MemoryStream_SetAutoGrow(buffer);
    }
    center->JsonBufferBusy = 1;
    MemoryStream_Clear(buffer);
    Stream *stream = NULL;
    MemoryStream_GetStream(buffer, &stream);
    // For callback id 7 the finished text looks like
    // {"type":"Demo","notification":"Ready","sender":"a1","callbackId":7,"info":{"size":3}}. The
    // value of "info" and the last brace are written separately below.
    Stream_Printf(stream,
                  "{\"type\":\"%js\",\"notification\":\"%js\",\"sender\":\"%js\","
                  "\"callbackId\":%lld,\"info\":",
                  type, name, sender, (long long)io->CallbackId);
    Dictionary *hidden = NotificationCenter_HideOptionValue(type, name, info);
    NotificationCenter_WriteInfo(stream, hidden != NULL ? hidden : info);
    if (hidden != NULL)
        Dictionary_Delete(&hidden);
    int32_t written = 0;
    Stream_WriteString(stream, "}", &written);
    // The callback takes the text as a C string, so it needs its terminating zero.
    Stream_WriteByte(stream, 0, &written);
    uint8_t *text = NULL;
    MemoryStream_LockBufferAt(buffer, 0, &text);
    if (center->Trace)
        Debug_Printf("NotificationCenter - Trigger interop observer - %s.%s - %s - %lld [%p]\n",
                     type, name, sender, (long long)io->CallbackId, (void *)io);
    CriticalSection_Enter(center->Lock);
    NotificationCenterScriptInstance *instance =
        (NotificationCenterScriptInstance *)center->ScriptInstances.First;
    while (instance != NULL) {
        NotificationCenterScriptInstance *next = instance->Next;
        // Counted before the post, so the sender is already held when the page learns its id. With
        // two linked pages one notification adds 2, one for each page to give back.
        NotificationCenter_AddReference(center, sender);
        // Both are read while the lock is held, as the callback runs outside it and the instance
        // is not looked at again afterwards.
        NotificationCenterPostCallback post = instance->PostCallback;
        void *pageContext = instance->Context;
        CriticalSection_Leave(center->Lock);
        if (post != NULL)
            post(pageContext, center->Class.InstanceId, (const char *)text, 0);
        CriticalSection_Enter(center->Lock);
        instance = next;
    }
    CriticalSection_Leave(center->Lock);
    // The text was shared by all the posts, so the buffer is unlocked only after the last page had
    // it.
    MemoryStream_UnlockBuffer(buffer, &text);
    if (borrowed)
        center->JsonBufferBusy = 0;
    else
        MemoryStream_Delete(&buffer);
    return 1;
}

// ---------------------------------------------------------------------------
// The start-up service

// A Process fires "Start" and "Ready" without info, which the JSON form
// would refuse.
static int NotificationCenter_FireProcessNotice(const char *type, const char *name,
                                                const char *sender, const char *json) {
    if (json == NULL)
        return NotificationCenter_Fire(type, name, sender, NULL);
    return NotificationCenter_FireWithJSONString(type, name, sender, json);
}

// The center must exist before the two functions are set, because pipes and processes can fire
// into it from then on.
int NotificationCenter_Start(void) {
    if (!NotificationCenter_Init())
        return 0;
    Pipe_SetNotifyFunction(NotificationCenter_FireWithJSONString);
    Process_SetNotifyFunction(NotificationCenter_FireProcessNotice);
    return 1;
}

// The reverse of the start: pipes and processes lose their notify functions first, so that they do
// not fire into a center that is being deleted.
int NotificationCenter_Stop(void) {
    Process_SetNotifyFunction(NULL);
    Pipe_SetNotifyFunction(NULL);
    return NotificationCenter_Shutdown();
}
