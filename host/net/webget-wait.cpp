// webget-wait.cpp - the HTTP client's questions for the user: connections
// waiting for credentials or a client certificate, the certificates given
// per server, the error-report filter and the switch that ends all asking.
//
// A wait holds a reference to its connection. Answers may come from any
// thread: matching waits are taken out under the list's lock, and the
// connections are resumed and released after it is left, so no list lock
// is held while a connection is touched.
#include <string.h>

#include "core/core.h"
#include "core/memstream.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/ticks.h"
#include "net/webget.h"
#include "net/webgetconnection.h"
#include "platform/credential.h"

// A list's capacity grows by this many members at a time, so it goes from 0 to 10 to 20 as it
// fills.
#define WEBGETWAIT_GROWTH 10

// One connection waiting for a user name and password. Kind, Host and Realm together identify the
// question, so several connections may hold entries with the same three values and a single answer
// resumes them all.
typedef struct WebGetCredentialWait {
    // Must stay the first member: WebGet_TakeWaits and WebGet_AddWait reach it by casting the
    // member's own address, without knowing which wait type the list holds. It carries a reference
    // for as long as the entry is in the list.
    WebGetConnection *Connection;
    uint32_t Kind;
    char Host[WEBGET_CREDENTIALHOSTSIZE];
    char Realm[WEBGET_CREDENTIALTEXTSIZE];
} WebGetCredentialWait;

typedef struct WebGetCertificateWait {
    // First for the same reason as in WebGetCredentialWait. Address and Port are the server's, and
    // an answer for that pair reaches each connection waiting on it.
    WebGetConnection *Connection;
    uint32_t Address;
    uint32_t Port;
} WebGetCertificateWait;

// The certificate kept for one server. Data is a heap block of Size bytes owned by the record, so
// WebGet_WipeCertificate must run before the record's slot is removed; removing the slot alone
// would leak the block.
typedef struct WebGetClientCertificate {
    uint32_t Address;
    uint32_t Port;
    char Password[WEBGET_CERTIFICATEPASSWORDSIZE];
    uint8_t *Data;
    int32_t Size;
} WebGetClientCertificate;

typedef struct WebGetErrorFilterEntry {
    uint32_t Address;
    uint32_t Port;
    double NextAllowed;  // seconds of the monotonic clock
} WebGetErrorFilterEntry;

// One growing array of fixed-size members behind its own lock.
typedef struct WebGetList {
    CriticalSection *Lock;
    // Stays NULL until the first append. The block moves when it grows, so a member's address is
    // good only under the lock and only until the next append or removal.
    uint8_t *Members;
    int32_t Count;
    int32_t Capacity;
    int32_t MemberSize;
} WebGetList;

typedef struct WebGetWaitGlobal {
    WebGetList Credentials;
    WebGetList CertificateWaits;
    WebGetList Certificates;
    WebGetList Filter;
    // Starts at 1 and drops to 0 in WebGet_DisableUserRequests. Only a deinit followed by a new
    // init brings it back to 1.
    int32_t UserRequests;  // atomic
} WebGetWaitGlobal;

static WebGetWaitGlobal *GlobalWebGetWait = NULL;

// Sets the lock and the member size and nothing else. Members, Count and Capacity are used as they
// stand, so the enclosing block has to arrive zeroed.
static void WebGetList_Init(WebGetList *list, int32_t memberSize) {
    CriticalSection_Create(&list->Lock);
    list->MemberSize = memberSize;
}

static void *WebGetList_At(WebGetList *list, int32_t index) {
    // Both factors are widened before the multiplication, so the offset is not computed in 32
    // bits. The index is not checked here; callers keep it below Count, or equal to it for the
    // slot just being added or vacated.
    return list->Members + (size_t)index * (size_t)list->MemberSize;
}

// Returns a zeroed slot at the end, which the caller fills while still holding the lock. The lock
// is not entered here, because callers combine the append with a search that must not be separated
// from it.
static void *WebGetList_Append(WebGetList *list) {
    if (list->Count == list->Capacity) {
        int32_t capacity = list->Capacity + WEBGETWAIT_GROWTH;
        uint8_t *members =
            (uint8_t *)MEMORY_ALLOC((size_t)capacity * list->MemberSize, MEMORY_HEAP);
        if (list->Count > 0)
            memcpy(members, list->Members, (size_t)list->Count * list->MemberSize);
        if (list->Members != NULL)
            MEMORY_FREE(list->Members, (size_t)list->Capacity * list->MemberSize, MEMORY_HEAP);
        list->Members = members;
        list->Capacity = capacity;
    }
    void *member = WebGetList_At(list, list->Count++);
    memset(member, 0, (size_t)list->MemberSize);
    return member;
}

// Members keep their order (waits are answered in arrival order).
static void WebGetList_RemoveAt(WebGetList *list, int32_t index) {
    uint8_t *member = (uint8_t *)WebGetList_At(list, index);
    // With Count 5 and index 1 this moves 5 - 1 - 1 = 3 members down one place. For the last index
    // it moves nothing.
    memmove(member, member + list->MemberSize,
            (size_t)(list->Count - index - 1) * list->MemberSize);
    list->Count--;
    // Count has already been lowered, so this is the slot just vacated. It still holds a copy of
    // the last member, which for certificates includes a password.
    memset(WebGetList_At(list, list->Count), 0, (size_t)list->MemberSize);
}

// Frees the array but nothing that its members point to: references and certificate data must have
// been given up before. The lock goes too, so no other thread may still be using the list.
static void WebGetList_Free(WebGetList *list) {
    if (list->Members != NULL) {
        memset(list->Members, 0, (size_t)list->Capacity * list->MemberSize);
        MEMORY_FREE(list->Members, (size_t)list->Capacity * list->MemberSize, MEMORY_HEAP);
    }
    CriticalSection_Delete(&list->Lock);
    memset(list, 0, sizeof(*list));
}

// Frees the record's data and clears all its fields, but leaves the slot in the list. Callers
// follow it with WebGetList_RemoveAt under the same lock.
static void WebGet_WipeCertificate(WebGetClientCertificate *record) {
    if (record->Data != NULL) {
        memset(record->Data, 0, (size_t)record->Size);
        MEMORY_FREE(record->Data, (size_t)record->Size, MEMORY_HEAP);
    }
    memset(record, 0, sizeof(*record));
}

int WebGet_WaitInit(void) {
    if (GlobalWebGetWait != NULL)
        return 1;
    WebGetWaitGlobal *g = (WebGetWaitGlobal *)MEMORY_ALLOC(sizeof(WebGetWaitGlobal), MEMORY_HEAP);
    WebGetList_Init(&g->Credentials, sizeof(WebGetCredentialWait));
    WebGetList_Init(&g->CertificateWaits, sizeof(WebGetCertificateWait));
    WebGetList_Init(&g->Certificates, sizeof(WebGetClientCertificate));
    WebGetList_Init(&g->Filter, sizeof(WebGetErrorFilterEntry));
    g->UserRequests = 1;
    // Published last, so the other functions, which test this pointer first, do not find it set
    // before the four lists have their locks.
    GlobalWebGetWait = g;
    return 1;
}

int WebGet_WaitDeinit(void) {
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 1;
    // The clearing calls go through GlobalWebGetWait and do nothing once it is NULL, so they have
    // to run before it is reset. They release the connections and free the certificate data, which
    // WebGetList_Free would not do.
    WebGet_CredentialClearAll();
    WebGet_CertificateWaitClearAll();
    WebGet_ClientCertificateClearAll();
    WebGet_ErrorFilterClear();
    GlobalWebGetWait = NULL;
    WebGetList_Free(&g->Credentials);
    WebGetList_Free(&g->CertificateWaits);
    WebGetList_Free(&g->Certificates);
    WebGetList_Free(&g->Filter);
    MEMORY_FREE(g, sizeof(WebGetWaitGlobal), MEMORY_HEAP);
    return 1;
}

// Turns the flag off without touching waits already listed; those still need an answer, a cancel
// or a clear. Without an initialized state there is nothing to record and the call still returns
// 1.
int WebGet_DisableUserRequests(void) {
    if (GlobalWebGetWait != NULL)
        __atomic_store_n(&GlobalWebGetWait->UserRequests, 0, __ATOMIC_RELEASE);
    return 1;
}

// Pairs an acquire load with the release store in WebGet_DisableUserRequests. Before init and
// after deinit the answer is no.
int WebGet_CanPromptUser(void) {
    return GlobalWebGetWait != NULL &&
           __atomic_load_n(&GlobalWebGetWait->UserRequests, __ATOMIC_ACQUIRE) != 0;
}

// ---------------------------------------------------------------------------
// Taking waits out: the connections found, retained by the list, are moved
// into taken (at most max) and handled after the lock is left.

typedef int (*WebGetWaitMatch)(const void *member, const void *key);

static int32_t WebGet_TakeWaits(WebGetList *list, WebGetWaitMatch match, const void *key,
                                WebGetConnection ***taken) {
    *taken = NULL;
    CriticalSection_Enter(list->Lock);
    int32_t found = 0;
    // Counted first so that the array can be allocated at its exact size. The lock is held over
    // both passes, so the second finds the same members as the first and n ends equal to found.
    for (int32_t i = 0; i < list->Count; i++)
        if (match(WebGetList_At(list, i), key))
            found++;
    if (found > 0) {
        *taken = (WebGetConnection **)MEMORY_ALLOC(sizeof(WebGetConnection *) * found, MEMORY_HEAP);
        int32_t n = 0;
        for (int32_t i = 0; i < list->Count;) {
            void *member = WebGetList_At(list, i);
            // The index advances only past members that stay. With waits X, Y, X and key X, the
            // first X is taken at 0 and Y slides into 0; Y is kept, and the second X is then taken
            // at 1. The result is both X connections in arrival order, with Y left in the list.
            if (!match(member, key)) {
                i++;
                continue;
            }
            // Every wait starts with its connection.
            (*taken)[n++] = *(WebGetConnection **)member;
            // The list's reference passes to taken along with the pointer, so nothing is released
            // here. WebGet_ReleaseTaken gives it up later.
            WebGetList_RemoveAt(list, i);
        }
    }
    CriticalSection_Leave(list->Lock);
    return found;
}

// Drops the references that came from the list and frees the array. With no matches taken is NULL
// and count is 0, and the call does nothing.
static void WebGet_ReleaseTaken(WebGetConnection **taken, int32_t count) {
    for (int32_t i = 0; i < count; i++) Class_Release(&taken[i]);
    if (taken != NULL)
        MEMORY_FREE(taken, sizeof(WebGetConnection *) * count, MEMORY_HEAP);
}

// Borrows the caller's strings. It lives only for the duration of one search, so nothing is
// copied.
typedef struct WebGetCredentialKey {
    uint32_t Kind;
    const char *Host;
    const char *Realm;
} WebGetCredentialKey;

static int WebGet_CredentialMatches(const void *member, const void *key) {
    const WebGetCredentialWait *wait = (const WebGetCredentialWait *)member;
    const WebGetCredentialKey *k = (const WebGetCredentialKey *)key;
    return wait->Kind == k->Kind && String_EqualsNoCase(wait->Host, k->Host) &&
           String_EqualsNoCase(wait->Realm, k->Realm);
}

// Compares the pointer value alone and does not look into the connection.
static int WebGet_ConnectionMatches(const void *member, const void *key) {
    return *(WebGetConnection *const *)member == (const WebGetConnection *)key;
}

typedef struct WebGetServerKey {
    uint32_t Address;
    uint32_t Port;
} WebGetServerKey;

static int WebGet_CertificateWaitMatches(const void *member, const void *key) {
    const WebGetCertificateWait *wait = (const WebGetCertificateWait *)member;
    const WebGetServerKey *k = (const WebGetServerKey *)key;
    return wait->Address == k->Address && wait->Port == k->Port;
}

// Adds wait (a prepared member; its connection is set here) unless this
// connection already waits for the same; 1 when another one already does,
// so the question is under way.
static int WebGet_AddWait(WebGetList *list, WebGetWaitMatch match, const void *key,
                          WebGetConnection *connection, void *wait) {
    // Search and append share one stay in the lock. Otherwise two threads could both find the
    // connection absent and add it twice.
    CriticalSection_Enter(list->Lock);
    int existed = 0, again = 0;
    for (int32_t i = 0; i < list->Count; i++) {
        void *member = WebGetList_At(list, i);
        if (match(member, key)) {
            // The scan covers the whole list because both flags may be needed. If A and B wait for
            // the same thing and B asks again, A sets existed and B sets again: nothing is added
            // and the result is 1. If C then asks, it is added and the result is also 1. The first
            // asker gets 0.
            again |= *(WebGetConnection **)member == connection;
            existed |= *(WebGetConnection **)member != connection;
        }
    }
    if (!again) {
        *(WebGetConnection **)wait = (WebGetConnection *)Class_Retain(connection);
        memcpy(WebGetList_Append(list), wait, (size_t)list->MemberSize);
    }
    CriticalSection_Leave(list->Lock);
    return existed;
}

// ---------------------------------------------------------------------------
// Credentials

int WebGet_CredentialWait(WebGetConnection *connection, uint32_t kind, const char *host,
                          const char *realm) {
    CLASS_CHECK_POINTER(connection);
    CLASS_CHECK_POINTER(host);
    CLASS_CHECK_POINTER(realm);
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 0;
    WebGetCredentialKey key = {kind, host, realm};
    WebGetCredentialWait wait = {};
    wait.Kind = kind;
    String_Copy(wait.Host, host, sizeof(wait.Host));
    String_Copy(wait.Realm, realm, sizeof(wait.Realm));
    // The result is 1 when another connection's wait for the same kind, host and realm was already
    // listed. A result of 0 also covers the state before init, when nothing was added.
    return WebGet_AddWait(&g->Credentials, WebGet_CredentialMatches, &key, connection, &wait);
}

// Resumes the matching waits: with user and password as answered, else as
// cancelled.
static int WebGet_CredentialResume(uint32_t kind, const char *host, const char *realm,
                                   const char *user, const char *password) {
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 0;
    WebGetCredentialKey key = {kind, host, realm};
    WebGetConnection **taken = NULL;
    int32_t count = WebGet_TakeWaits(&g->Credentials, WebGet_CredentialMatches, &key, &taken);
    // Runs outside the list's lock, so a resumed connection may add a new wait or remove itself
    // without meeting a held lock. The array's references keep each connection alive through the
    // loop.
    for (int32_t i = 0; i < count; i++)
        WebGetConnection_ResumeCredential(taken[i], kind, host, realm, user, password);
    WebGet_ReleaseTaken(taken, count);
    return 1;
}

int WebGet_CredentialProvide(uint32_t kind, const char *host, const char *realm, const char *user,
                             const char *password) {
    CLASS_CHECK_POINTER(host);
    CLASS_CHECK_POINTER(realm);
    CLASS_CHECK_POINTER(user);
    CLASS_CHECK_POINTER(password);
    // The store is tried before the waits are resumed. A failure there is only logged, because the
    // waiting connections receive user and password directly as arguments.
    if (!Platform_SetCredential(kind, host, realm, user, password))
        // The waits are the process's, not an object's: the log.
        Debug_Printf("WebGet: credential for %s not stored; handed to the waiting requests only\n",
                     host);
    return WebGet_CredentialResume(kind, host, realm, user, password);
}

int WebGet_CredentialCancel(uint32_t kind, const char *host, const char *realm) {
    CLASS_CHECK_POINTER(host);
    CLASS_CHECK_POINTER(realm);
    // NULL for user and password is how the resumed connections are told of the cancel. The
    // credential store is not touched.
    return WebGet_CredentialResume(kind, host, realm, NULL, NULL);
}

static int32_t WebGet_ListCount(WebGetList *list) {
    CriticalSection_Enter(list->Lock);
    int32_t count = list->Count;
    CriticalSection_Leave(list->Lock);
    return count;
}

int32_t WebGet_CredentialWaitCount(void) {
    return GlobalWebGetWait != NULL ? WebGet_ListCount(&GlobalWebGetWait->Credentials) : 0;
}

// ---------------------------------------------------------------------------
// Client certificates

int WebGet_CertificateWaitAdd(WebGetConnection *connection) {
    CLASS_CHECK_POINTER(connection);
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 0;
    uint32_t address = 0;
    uint16_t port = 0;
    // The wait is filed under the remote address and port, not under a host name, so
    // WebGet_ClientCertificateSet must be given the same pair to reach it. The 16-bit port is
    // widened to match the keys.
    WebGetConnection_GetRemoteAddress(connection, &address, &port);
    WebGetServerKey key = {address, port};
    WebGetCertificateWait wait = {NULL, address, port};
    return WebGet_AddWait(&g->CertificateWaits, WebGet_CertificateWaitMatches, &key, connection,
                          &wait);
}

// Carries no certificate, only whether the question was cancelled. After a successful set, the
// certificate is already in the list for WebGet_ClientCertificateGet to read.
static int WebGet_CertificateResume(uint32_t address, uint32_t port, int cancelled) {
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 0;
    WebGetServerKey key = {address, port};
    WebGetConnection **taken = NULL;
    int32_t count =
        WebGet_TakeWaits(&g->CertificateWaits, WebGet_CertificateWaitMatches, &key, &taken);
    for (int32_t i = 0; i < count; i++) WebGetConnection_ResumeCertificate(taken[i], cancelled);
    WebGet_ReleaseTaken(taken, count);
    return 1;
}

int WebGet_CertificateWaitCancel(const uint32_t *address, uint32_t port) {
    CLASS_CHECK_POINTER(address);
    return WebGet_CertificateResume(*address, port, 1);
}

int32_t WebGet_CertificateWaitCount(void) {
    return GlobalWebGetWait != NULL ? WebGet_ListCount(&GlobalWebGetWait->CertificateWaits) : 0;
}

// The caller holds the list's lock and uses the index before leaving it, since a removal shifts
// later records. Returns -1 when the server has no record.
static int32_t WebGet_FindCertificate(WebGetList *list, uint32_t address, uint32_t port) {
    for (int32_t i = 0; i < list->Count; i++) {
        const WebGetClientCertificate *record =
            (const WebGetClientCertificate *)WebGetList_At(list, i);
        if (record->Address == address && record->Port == port)
            return i;
    }
    return -1;
}

// Replaces, adds or removes the certificate for one server. NULL data or a size below 1 means
// remove; in that case no wait is resumed and connections already waiting go on waiting.
int WebGet_ClientCertificateSet(const uint32_t *address, uint32_t port, const void *data,
                                int32_t size, const char *password) {
    CLASS_CHECK_POINTER(address);
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 0;
    int give = data != NULL && size > 0;
    // Checked before the old record is touched, so a refused password leaves the previous
    // certificate in place. The limit counts the terminating zero: the longest password accepted
    // is one character shorter than WEBGET_CERTIFICATEPASSWORDSIZE.
    if (give && (password == NULL || String_Length(password) >= WEBGET_CERTIFICATEPASSWORDSIZE)) {
        // No connection is at hand here: the log.
        Debug_Printf("WebGet: client certificate password missing or too long\n");
        return 0;
    }
    WebGetList *list = &g->Certificates;
    CriticalSection_Enter(list->Lock);
    int32_t at = WebGet_FindCertificate(list, *address, port);
    if (at >= 0) {
        WebGet_WipeCertificate((WebGetClientCertificate *)WebGetList_At(list, at));
        WebGetList_RemoveAt(list, at);
    }
    if (give) {
        WebGetClientCertificate *record = (WebGetClientCertificate *)WebGetList_Append(list);
        record->Address = *address;
        record->Port = port;
        String_Copy(record->Password, password, sizeof(record->Password));
        record->Data = (uint8_t *)MEMORY_ALLOC((size_t)size, MEMORY_HEAP);
        memcpy(record->Data, data, (size_t)size);
        record->Size = size;
    }
    CriticalSection_Leave(list->Lock);
    // After the lock is left and the record is complete, so a connection resumed here can fetch
    // the certificate at once. Resuming under the lock would hold up other users of the list.
    if (give)
        WebGet_CertificateResume(*address, port, 0);
    return 1;
}

int WebGet_ClientCertificateGet(const uint32_t *address, uint32_t port, char *password,
                                MemoryStream *out) {
    CLASS_CHECK_POINTER(address);
    CLASS_CHECK_POINTER(password);
    // Emptied first, so the caller finds an empty string when there is no record. The buffer must
    // hold WEBGET_CERTIFICATEPASSWORDSIZE bytes, since no size is passed.
    password[0] = 0;
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 0;
    WebGetList *list = &g->Certificates;
    CriticalSection_Enter(list->Lock);
    int32_t at = WebGet_FindCertificate(list, *address, port);
    int found = at >= 0;
    if (found) {
        const WebGetClientCertificate *record =
            (const WebGetClientCertificate *)WebGetList_At(list, at);
        String_Copy(password, record->Password, WEBGET_CERTIFICATEPASSWORDSIZE);
        int32_t written = 0;
        // With out NULL the call reports only whether a record exists and hands over its password.
        // The data is written under the lock because a replacement in another thread would free
        // the block. A failed or short write makes the result 0.
        if (out != NULL)
            found = MemoryStream_Write(out, record->Data, record->Size, &written) &&
                    written == record->Size;
    }
    CriticalSection_Leave(list->Lock);
    return found;
}

// ---------------------------------------------------------------------------
// Leaving and clearing

static int WebGet_DropWaits(WebGetList *list, WebGetWaitMatch match, const void *key) {
    if (list->Lock == NULL)
        return 1;
    WebGetConnection **taken = NULL;
    int32_t count = WebGet_TakeWaits(list, match, key, &taken);
    WebGet_ReleaseTaken(taken, count);
    return 1;
}

static int WebGet_MatchAll(const void *, const void *) {
    return 1;
}

// A connection may be listed in both places, so both are searched. Dropping a wait gives up the
// list's reference, so a caller that goes on using the connection needs one of its own.
int WebGet_WaitRemoveConnection(WebGetConnection *connection) {
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 1;
    WebGet_DropWaits(&g->Credentials, WebGet_ConnectionMatches, connection);
    return WebGet_DropWaits(&g->CertificateWaits, WebGet_ConnectionMatches, connection);
}

int WebGet_CredentialClearAll(void) {
    return GlobalWebGetWait == NULL ||
           WebGet_DropWaits(&GlobalWebGetWait->Credentials, WebGet_MatchAll, NULL);
}

int WebGet_CertificateWaitClearAll(void) {
    return GlobalWebGetWait == NULL ||
           WebGet_DropWaits(&GlobalWebGetWait->CertificateWaits, WebGet_MatchAll, NULL);
}

int WebGet_ClientCertificateClearAll(void) {
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 1;
    CriticalSection_Enter(g->Certificates.Lock);
    // Each record's data block is freed before its slot goes, all in one stay in the lock, so a
    // reader sees either the records or none of them.
    while (g->Certificates.Count > 0) {
        WebGet_WipeCertificate((WebGetClientCertificate *)WebGetList_At(&g->Certificates, 0));
        WebGetList_RemoveAt(&g->Certificates, 0);
    }
    CriticalSection_Leave(g->Certificates.Lock);
    return 1;
}

// ---------------------------------------------------------------------------
// Error filter

int32_t WebGet_ErrorFilter(const void *address, uint16_t port) {
    // Answers whether an error for this server may be reported now. Without an initialized state
    // nothing is filtered and the answer is 1.
    CLASS_CHECK_POINTER(address);
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 1;
    uint32_t ip = 0;
    // Reads four bytes by copying, so address need not be aligned for a 32-bit value.
    memcpy(&ip, address, sizeof(ip));
    double now = Time_GetTickSeconds();
    WebGetList *list = &g->Filter;
    CriticalSection_Enter(list->Lock);
    WebGetErrorFilterEntry *entry = NULL;
    for (int32_t i = 0; i < list->Count && entry == NULL; i++) {
        WebGetErrorFilterEntry *e = (WebGetErrorFilterEntry *)WebGetList_At(list, i);
        if (e->Address == ip && e->Port == port)
            entry = e;
    }
    int32_t allowed = 1;
    if (entry == NULL) {
        entry = (WebGetErrorFilterEntry *)WebGetList_Append(list);
        entry->Address = ip;
        entry->Port = port;
        // A first error at second 100 passes and sets the limit to 100 plus
        // WEBGET_ERRORFILTERSECONDS. Later ones get 0 until that moment, and one arriving exactly
        // then passes and starts a new period.
        entry->NextAllowed = now + WEBGET_ERRORFILTERSECONDS;
    } else if (now >= entry->NextAllowed) {
        entry->NextAllowed = now + WEBGET_ERRORFILTERSECONDS;
    } else {
        // The limit is left alone on a refusal, so a steady stream of errors still lets one
        // through per period.
        allowed = 0;
    }
    CriticalSection_Leave(list->Lock);
    return allowed;
}

int WebGet_ErrorFilterClear(void) {
    WebGetWaitGlobal *g = GlobalWebGetWait;
    if (g == NULL)
        return 1;
    // Entries are removed from the end, which spares moving the others. Afterwards each server's
    // next error passes again.
    CriticalSection_Enter(g->Filter.Lock);
    while (g->Filter.Count > 0) WebGetList_RemoveAt(&g->Filter, g->Filter.Count - 1);
    CriticalSection_Leave(g->Filter.Lock);
    return 1;
}
