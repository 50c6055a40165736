// systemtrust-linux.cpp - the system's trusted roots are the PEM bundle of
// ca-certificates. It is read once, behind a mutex, into decoded
// certificates; a question compares with them under the same mutex, since
// a certificate's key keeps scratch values while it verifies.
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "core/base64.h"
#include "security/systemtrust.h"
#include "security/x509.h"

// Answers whether a certificate is one of the system's trusted roots or is signed directly by one.
// The first question loads the PEM bundle: the file is read whole, each block is stripped to its
// base64 and decoded, and the usable certificates join a growing array that later questions scan.
// Path, array and load flag are shared state under one mutex; the public functions take it, and
// the load helpers run with it already held. A release drops the roots, so the next question loads
// again.
#define SYSTEMTRUST_DEFAULTBUNDLE "/etc/ssl/certs/ca-certificates.crt"
#define SYSTEMTRUST_MAXBUNDLE (16 * 1024 * 1024)

static pthread_mutex_t SystemTrust_Lock = PTHREAD_MUTEX_INITIALIZER;
static char SystemTrust_Path[CORE_PATHSIZE * 4] = SYSTEMTRUST_DEFAULTBUNDLE;
static X509 **SystemTrust_Roots;
static int32_t SystemTrust_Count;
static int32_t SystemTrust_Capacity;
static int SystemTrust_Loaded;
static int32_t SystemTrust_Loads;

// A NULL or empty path selects the default bundle. Only a load reads the path, so roots already in
// memory stay in use until Platform_ReleaseSystemTrust clears them.
int Platform_SetSystemTrustBundle(const char *path) {
    pthread_mutex_lock(&SystemTrust_Lock);
    const char *use = path != NULL && path[0] ? path : SYSTEMTRUST_DEFAULTBUNDLE;
    // Strictly less leaves room for the terminating zero. A longer path returns 0 and the previous
    // one stays.
    int ok = strlen(use) < sizeof(SystemTrust_Path);
    if (ok)
        strcpy(SystemTrust_Path, use);
    pthread_mutex_unlock(&SystemTrust_Lock);
    return ok;
}

static char *SystemTrust_ReadFile(const char *path, int32_t *length) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    off_t size = lseek(fd, 0, SEEK_END);
    // A descriptor that cannot seek gives -1 and is refused. The 16 MiB limit keeps size + 1
    // within int32_t, and without the seek back to 0 the reads would start at the end.
    if (size < 0 || size > SYSTEMTRUST_MAXBUNDLE || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return NULL;
    }
    char *text = (char *)SECURITY_ALLOC(size + 1);
    off_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, text + done, (size_t)(size - done));
        if (n <= 0)
            break;
        done += n;
    }
    close(fd);
    // The zero goes where reading stopped, while *length reports the allocated size less one,
    // because the caller frees the block by it.
    text[done] = 0;
    *length = (int32_t)size;
    return text;
}

static void SystemTrust_Add(const char *base64) {
    int32_t capacity = 0, length = 0;
    Base64_GetDecodedSize((int32_t)strlen(base64), &capacity);
    uint8_t *der = (uint8_t *)SECURITY_ALLOC(capacity + 1);
    X509 *x509 = NULL;
    X509_Create(&x509);
    if (Base64_Decode(base64, der, capacity + 1, &length) && X509_DecodeBytes(x509, der, length)) {
        if (SystemTrust_Count == SystemTrust_Capacity) {
            // Capacity runs 64, 128, 256 and so on. The old array is freed by its old capacity, so
            // SystemTrust_Capacity may change only after that.
            int32_t grown = SystemTrust_Capacity ? SystemTrust_Capacity * 2 : 64;
            X509 **roots = (X509 **)SECURITY_ALLOC(grown * sizeof(X509 *));
            if (SystemTrust_Count > 0)
                memcpy(roots, SystemTrust_Roots, SystemTrust_Count * sizeof(X509 *));
            if (SystemTrust_Roots != NULL)
                SECURITY_FREE(SystemTrust_Roots, SystemTrust_Capacity * sizeof(X509 *));
            SystemTrust_Roots = roots;
            SystemTrust_Capacity = grown;
        }
        // From here the array owns the certificate; Platform_ReleaseSystemTrust deletes it.
        SystemTrust_Roots[SystemTrust_Count++] = x509;
    } else {
        X509_Delete(&x509);  // keys and algorithms we cannot use
    }
    SECURITY_FREE(der, capacity + 1);
}

// Every CERTIFICATE block of the PEM text, whitespace removed.
static void SystemTrust_Load(void) {
    static const char begin[] = "-----BEGIN CERTIFICATE-----";
    static const char end[] = "-----END CERTIFICATE-----";
    // Set before reading, so an unreadable bundle is tried once and then means no roots until a
    // release, instead of being opened again for every question.
    SystemTrust_Loaded = 1;
    SystemTrust_Loads++;
    int32_t length = 0;
    char *text = SystemTrust_ReadFile(SystemTrust_Path, &length);
    if (text == NULL) {
        Debug_Printf("Unable to read the trusted certificates (%s)\n", SystemTrust_Path);
        return;
    }
    // One buffer serves every block: a block is part of the text, so its base64 cannot outgrow
    // length.
    char *base64 = (char *)SECURITY_ALLOC(length + 1);
    for (char *p = strstr(text, begin); p != NULL; p = strstr(p, begin)) {
        p += sizeof(begin) - 1;
        char *stop = strstr(p, end);
        if (stop == NULL)
            break;
        int32_t used = 0;
        for (; p < stop; p++)
            if (*p != '\n' && *p != '\r' && *p != ' ' && *p != '\t')
                base64[used++] = *p;
        base64[used] = 0;
        SystemTrust_Add(base64);
    }
    SECURITY_FREE(base64, length + 1);
    SECURITY_FREE(text, length + 1);
}

int Platform_VerifyCertificateChain(const uint8_t *der, int32_t length, int32_t cacheOnly,
                                    uint32_t *out) {
    (void)cacheOnly;  // no revocation cache or root update here
    SECURITY_CHECK_POINTER(out);
    *out = 0;
    X509 *x509 = NULL;
    X509_Create(&x509);
    // Decoding comes before the lock, so malformed input neither loads the bundle nor holds up
    // other threads.
    if (!X509_DecodeBytes(x509, der, length)) {
        Debug_Printf("Unable to create certificate context (0x%08x)\n", 0x80092002u);
        X509_Delete(&x509);
        return 0;
    }
    int trusted = 0;
    pthread_mutex_lock(&SystemTrust_Lock);
    if (!SystemTrust_Loaded)
        SystemTrust_Load();
    for (int32_t i = 0; i < SystemTrust_Count && !trusted; i++) {
        X509 *root = SystemTrust_Roots[i];
        if (X509_IsEqual(root, x509)) {
            trusted = 1;
            break;
        }
        // With basic constraints present, their CA flag decides. Without them only Version 0 may
        // issue: that is how X.509 encodes v1, which has no extensions. A v3 root lacking them can
        // still match by equality above.
        int mayIssue =
            (root->Extensions & X509_EXT_BASICCONSTRAINTS) ? root->IsCA : root->Version == 0;
        // The cheap name test comes before the signature check, and equal lengths keep memcmp
        // inside both names. If verification fails the loop goes on, as another root may bear the
        // same name with a different key.
        if (mayIssue && X509_IsSelfIssued(root) && x509->IssuerLength == root->SubjectLength &&
            memcmp(x509->Encoded + x509->IssuerOffset, root->Encoded + root->SubjectOffset,
                   (size_t)root->SubjectLength) == 0)
            trusted = X509_VerifyCertificate(root, x509);
    }
    pthread_mutex_unlock(&SystemTrust_Lock);
    X509_Delete(&x509);
    return trusted;
}

int Platform_ReleaseSystemTrust(void) {
    pthread_mutex_lock(&SystemTrust_Lock);
    for (int32_t i = 0; i < SystemTrust_Count; i++) X509_Delete(&SystemTrust_Roots[i]);
    if (SystemTrust_Roots != NULL)
        SECURITY_FREE(SystemTrust_Roots, SystemTrust_Capacity * sizeof(X509 *));
    SystemTrust_Roots = NULL;
    SystemTrust_Count = SystemTrust_Capacity = 0;
    // Clearing the flag makes the next question read the bundle again, from whatever path is set
    // by then.
    SystemTrust_Loaded = 0;
    pthread_mutex_unlock(&SystemTrust_Lock);
    return 1;
}

// Counts load attempts, failed ones included; a release does not reset it.
int32_t Platform_GetSystemTrustLoadCount(void) {
    pthread_mutex_lock(&SystemTrust_Lock);
    int32_t loads = SystemTrust_Loads;
    pthread_mutex_unlock(&SystemTrust_Lock);
    return loads;
}
