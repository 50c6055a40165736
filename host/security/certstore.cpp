// certstore.cpp - trust records from a member pool, appended only.
#include "security/certstore.h"

#include <string.h>

#include "core/pool.h"
#include "runtime/config.h"
#include "security/auth.h"
#include "security/systemtrust.h"

// Keeps a process-wide list of certificate copies and answers trust questions from it.
// CertStore_Init must run before CertStore_Trust can add anything. Each trusted certificate is
// deep-owned by a pool record appended to the list, and the lookups walk that list from the front
// until the first match. The signature-check switch is asked before the list or the system's
// verifier, so it overrides both. The platform's trust bundle lives outside the store: it can be
// set without a store, and is released with or without one.
struct CertStoreRecord {
    ClassHeader Header;
    CertStoreRecord *Next;
    CertStoreRecord *Prev;
    X509 *Certificate;  // owned copy
};

struct CertStore {
    ClassList Records;
    Pool *Records_Pool;
    // Read once from the debug settings at start-up; while 0, CertStore_PrintCertificate does no
    // hashing or printing.
    uint32_t Trace;
};

// NULL before CertStore_Init and after CertStore_Deinit. Without a store, adding and finding
// answer 0 and the count is 0.
static CertStore *CertStore_Global;

int CertStore_Init(void) {
    if (CertStore_Global != NULL)
        return 1;
    CertStore *store = (CertStore *)SECURITY_ALLOC(sizeof(CertStore));
    memset(store, 0, sizeof(*store));
    CLASSLIST_INIT(&store->Records, CERTSTORE_RECORD_MAGIC);
    Pool_Create(&store->Records_Pool, __FILE__, __LINE__);
    // The pool's member size has to match the size given to each Pool_Alloc and Pool_Free below.
    Pool_SetMemberSize(store->Records_Pool, sizeof(CertStoreRecord));
    Pool_SetChunkSize(store->Records_Pool, 3);
    int32_t level = 0;
    store->Trace = Debug_IsVerbose("CertStore", &level) ? 1 : 0;
    // Published last, once the list and the pool are ready for use.
    CertStore_Global = store;
    return 1;
}

int CertStore_Deinit(void) {
    CertStore *store = CertStore_Global;
    // Comes before the NULL test because a bundle may have been set through CertStore_ApplyOptions
    // although no store was created.
    Platform_ReleaseSystemTrust();
    if (store == NULL)
        return 1;
    CertStoreRecord *record = (CertStoreRecord *)store->Records.First;
    while (record != NULL) {
        // Next is read before the record goes back to the pool, since the record must not be
        // touched after that.
        CertStoreRecord *next = record->Next;
        // The certificate is a separate object, so freeing the record or deleting the pool would
        // not release it.
        X509_Delete(&record->Certificate);
        Pool_Free(store->Records_Pool, &record, sizeof(CertStoreRecord), __FILE__, __LINE__);
        record = next;
    }
    Pool_Delete(&store->Records_Pool);
    SECURITY_FREE(store, sizeof(CertStore));
    CertStore_Global = NULL;
    return 1;
}

int CertStore_ApplyOptions(struct Config *config) {
    char path[CORE_PATHSIZE * 4] = "";
    // With no config, or no value for the key, path stays empty and NULL is passed on instead of
    // an empty path.
    if (config != NULL)
        Config_GetString(config, "CertStore.SystemBundle", path, sizeof(path));
    return Platform_SetSystemTrustBundle(path[0] ? path : NULL);
}

// The one switch of every signature and whitelist check.
int32_t CertStore_ChecksEnabled(void) {
    return Authenticate_Enabled();
}

int CertStore_PrintCertificate(X509 *certificate, const char *label) {
    SECURITY_CHECK(certificate, X509_MAGIC);
    if (CertStore_Global == NULL || !CertStore_Global->Trace)
        return 1;
    uint8_t digest[20];
    // Two hex digits for each of the 20 digest bytes plus the terminator: 2 * 20 + 1 = 41.
    char thumbprint[41];
    Hash_ComputeBuffer(&SHA1Interface, certificate->Encoded, certificate->EncodedLength, digest,
                       sizeof(digest));
    Hash_BytesToHex(digest, sizeof(digest), 0, thumbprint, sizeof(thumbprint));
    Debug_Printf("%s (%s) (CN=%s) (O=%s) (OU=%s)\n", label, thumbprint,
                 certificate->Subject->CommonName, certificate->Subject->Organization,
                 certificate->Subject->OrganizationalUnit);
    return 1;
}

// Duplicates are not looked for: trusting one certificate twice adds two records and raises the
// count by two.
int CertStore_Trust(X509 *certificate) {
    SECURITY_CHECK(certificate, X509_MAGIC);
    CertStore *store = CertStore_Global;
    if (store == NULL)
        return 0;
    CertStore_PrintCertificate(certificate, "Trusting certificate");
    CertStoreRecord *record = (CertStoreRecord *)Pool_Alloc(
        store->Records_Pool, sizeof(CertStoreRecord), __FILE__, __LINE__);
    memset(record, 0, sizeof(*record));
    record->Header.Magic = CERTSTORE_RECORD_MAGIC;
    X509_Create(&record->Certificate);
    // The record is not in the list yet, so a failed copy is undone by releasing the two objects,
    // with no unlinking.
    if (!X509_Copy(record->Certificate, certificate)) {
        X509_Delete(&record->Certificate);
        Pool_Free(store->Records_Pool, &record, sizeof(CertStoreRecord), __FILE__, __LINE__);
        return 0;
    }
    CLASSLIST_APPEND(&store->Records, CERTSTORE_RECORD_MAGIC, CertStoreRecord, record);
    return 1;
}

int CertStore_IsTrusted(X509 *certificate) {
    SECURITY_CHECK(certificate, X509_MAGIC);
    // Tested before the store itself, so with checks off the answer is 1 even when no store
    // exists.
    if (!CertStore_ChecksEnabled())
        return 1;
    if (CertStore_Global == NULL)
        return 0;
    CertStore_PrintCertificate(certificate, "Checking trust for certificate");
    for (CertStoreRecord *r = (CertStoreRecord *)CertStore_Global->Records.First; r != NULL;
         r = r->Next)
        if (X509_IsEqual(r->Certificate, certificate))
            return 1;
    return 0;
}

int CertStore_FindIssuer(X509 *certificate, X509 *issuer) {
    SECURITY_CHECK(certificate, X509_MAGIC);
    SECURITY_CHECK(issuer, X509_MAGIC);
    // The earliest trusted match wins. If copying it fails, that failure is the answer and later
    // records are not tried.
    if (CertStore_Global != NULL)
        for (CertStoreRecord *r = (CertStoreRecord *)CertStore_Global->Records.First; r != NULL;
             r = r->Next)
            if (X509_IsIssuedBy(certificate, r->Certificate))
                return X509_Copy(issuer, r->Certificate);
    X509_DecodeBytes(issuer, NULL, 0);  // cleared
    return 0;
}

int CertStore_CheckSystemTrust(X509 *certificate, int32_t allowRootUpdate, uint32_t *flag) {
    SECURITY_CHECK(certificate, X509_MAGIC);
    SECURITY_CHECK_POINTER(flag);
    *flag = 0;
    if (!CertStore_ChecksEnabled())
        return 1;
    CertStore_PrintCertificate(certificate, "Checking system trust for certificate");
    uint32_t status = 0;
    return Platform_VerifyCertificateChain(certificate->Encoded, certificate->EncodedLength,
                                           allowRootUpdate ? 0 : 1, &status);
}

int32_t CertStore_GetCount(void) {
    return CertStore_Global != NULL ? CertStore_Global->Records.Count : 0;
}
