// auth.cpp - the switch of the signature and whitelist checks (auth.h).
#include "security/auth.h"

#include <string.h>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/memstream.h"
#include "docs/exeread.h"
#include "docs/signedfile.h"
#include "platform/dirlist.h"
#include "platform/file.h"
#include "security/certstore.h"
#include "security/pkcs7.h"
#include "security/sigblock.h"
#include "security/x509chain.h"

// Decides whether libraries, zip files and certificates pass their signature checks, and loads the
// certificates to be trusted. One process-wide object holds the on/off switch: Authenticate_Init
// publishes it, Authenticate_Disable turns it off, and the path, zip memory and certificate file
// checks ask Authenticate_Enabled first. Files and memory blocks both become a stream for
// Authenticate_VerifyStream, which picks the check by kind. Authenticate_ApplyCommandLine has an
// effect only between Authenticate_Init and Authenticate_Deinit, since it needs the object. The
// limit below keeps sizes within int32_t.
#define AUTHENTICATE_MAXFILE 0x7fffffffLL

// Private to this file. Enabled starts at 1 and can only drop to 0; getting it back takes
// Authenticate_Deinit followed by Authenticate_Init.
typedef struct GlobalAuthenticate {
    ClassHeader Class;
    uint32_t Enabled;
} GlobalAuthenticate;

static GlobalAuthenticate *Authenticate = NULL;

// Answers 0 and leaves the switch as it is when the object already exists.
int Authenticate_Init(void) {
    if (Authenticate != NULL)
        return 0;
    GlobalAuthenticate *made = (GlobalAuthenticate *)Memory_Alloc(sizeof(GlobalAuthenticate),
                                                                  MEMORY_HEAP, __FILE__, __LINE__);
    made->Class.Magic = GLOBALAUTHENTICATE_MAGIC;
    made->Enabled = 1;
    // The release store comes after both fields are set, so a thread that loads the pointer with
    // acquire sees them filled in.
    __atomic_store_n(&Authenticate, made, __ATOMIC_RELEASE);
    return 1;
}

// The exchange hands the object to one caller only, so it is freed once; a further call finds NULL
// and answers 1.
int Authenticate_Deinit(void) {
    GlobalAuthenticate *gone = __atomic_exchange_n(&Authenticate, NULL, __ATOMIC_ACQ_REL);
    if (gone == NULL)
        return 1;
    CLASS_CHECK(gone, GLOBALAUTHENTICATE_MAGIC);
    gone->Class.Magic = 0;
    Memory_Free(gone, sizeof(GlobalAuthenticate), MEMORY_HEAP, __FILE__, __LINE__);
    return 1;
}

// Answers 0 when there is no object to switch, in which case Authenticate_Enabled goes on
// answering 1.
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

// Windows images carry a PKCS7 signature, other files a signature block. Also serves as the
// callback that ExeReader_ApplyToFile runs on the opened file.
int Authenticate_VerifyStream(Stream *stream) {
    SECURITY_CHECK_POINTER(stream);
    return ExeReader_IsWindowsImage(stream) ? PKCS7_VerifyPEStream(stream)
                                            : SigBlock_VerifyStream(stream);
}

// The signature of the file at path, whatever its kind, with the lines of
// the check that asks.
static int32_t Authenticate_CheckPath(const char *path, const char *skipping, const char *failed) {
    SECURITY_CHECK_POINTER(path);
    if (!Authenticate_Enabled()) {
        Debug_Printf(skipping, path);
        return 1;
    }
    if (ExeReader_ApplyToFile(path, Authenticate_VerifyStream))
        return 1;
    Debug_Printf(failed, path);
    return 0;
}

int32_t Authenticate_Library(const char *path) {
    return Authenticate_CheckPath(path, "Skipping library authentication (%s)\n",
                                  "Library validation (%s) failed\n");
}

int32_t Authenticate_ZipFile(const char *path) {
    return Authenticate_CheckPath(path, "Skipping zip authentication (%s)\n",
                                  "File validation (%s) failed\n");
}

int32_t Authenticate_ZipMemory(const void *data, uint32_t size) {
    if (!Authenticate_Enabled()) {
        Debug_Printf("Skipping zip in-memory authentication\n");
        return 1;
    }
    int answer = 0;
    // The upper bound keeps the casts to int32_t below from turning negative. A NULL or empty
    // block is not returned early, so it still gets the failure line.
    if (data != NULL && size > 0 && size <= (uint32_t)AUTHENTICATE_MAXFILE) {
        // Read only: the block stays the caller's.
        MemoryStream *memory = NULL;
        Stream *stream = NULL;
        MemoryStream_Create(&memory);
        MemoryStream_AttachBuffer(memory, (void *)data, (int32_t)size, (int32_t)size);
        MemoryStream_GetStream(memory, &stream);
        answer = Authenticate_VerifyStream(stream);
        MemoryStream_Delete(&memory);
    }
    if (!answer)
        Debug_Printf("Zip memory validation (0x%p) failed\n", data);
    return answer;
}

// Does not ask Authenticate_Enabled; the switch is applied in Authenticate_CertificateFile, so a
// direct call verifies even when checks are off.
int32_t Authenticate_Certificate(const void *data, uint32_t size) {
    if (data == NULL || size == 0 || size > (uint32_t)AUTHENTICATE_MAXFILE)
        return 0;
    ASN *root = NULL;
    X509 *certificate = NULL;
    X509Chain *chain = NULL;
    ASN_Create(&root);
    X509_Create(&certificate);
    X509Chain_Create(&chain);
    // Each step needs the one before it, and the first failure ends the row. Only the first
    // top-level element is taken as the certificate. The objects exist before the row starts, so
    // one set of deletes serves success and failure.
    int answer = ASN_Decode(root, (const uint8_t *)data, (int32_t)size) &&
                 X509_Decode(certificate, ASN_GetChild(root, 0)) &&
                 X509Chain_Add(chain, certificate) && X509Chain_Verify(chain, certificate);
    X509Chain_Delete(&chain);
    X509_Delete(&certificate);
    ASN_Delete(&root);
    return answer;
}

// The whole of an open stream, of 1 to 2^31 - 1 bytes, in a block the
// caller frees with ExeReader_Free; *size is what was read.
static uint8_t *Authenticate_ReadAll(Stream *stream, int64_t *size, int32_t *read) {
    *read = 0;
    if (!Stream_GetSize(stream, size) || *size < 1 || *size > AUTHENTICATE_MAXFILE)
        return NULL;
    uint8_t *bytes = (uint8_t *)ExeReader_Alloc((uint32_t)*size);
    int32_t count = 0;
    // A read may deliver less than asked, so the loop goes on until the size is reached, a read
    // fails or nothing more comes.
    while (bytes != NULL && *read < *size &&
           Stream_Read(stream, bytes + *read, (int32_t)(*size - *read), &count) && count > 0)
        *read += count;
    return bytes;
}

int32_t Authenticate_CertificateFile(const char *path) {
    SECURITY_CHECK_POINTER(path);
    if (!Authenticate_Enabled()) {
        Debug_Printf("Skipping certificate authentication (%s)\n", path);
        return 1;
    }
    File *file = NULL;
    Stream *stream = NULL;
    int64_t size = 0;
    int32_t read = 0;
    int answer = 0;
    if (ExeReader_OpenFile(path, &file, &stream)) {
        uint8_t *bytes = Authenticate_ReadAll(stream, &size, &read);
        if (bytes == NULL)
            Debug_Printf("Invalid size for file [%s] (%I64d)\n", path, size);
        // A short read fails here, before a partly filled block can reach the decoder.
        answer = bytes != NULL && read == size && Authenticate_Certificate(bytes, (uint32_t)read);
        // Without a block the size may be out of range, so 0 is passed instead.
        ExeReader_Free(bytes, bytes != NULL ? (uint32_t)size : 0);
        ExeReader_CloseFile(&file);
    }
    if (!answer)
        Debug_Printf("Ceritificate file validation (%s) failed\n", path);
    return answer;
}

// Problems are logged and the answer is still 1, so one bad certificate does not stop a caller
// that loads several. The stream is closed once its bytes are read.
int Authenticate_TrustCertificateStream(Stream *stream) {
    SECURITY_CHECK_POINTER(stream);
    if (!Stream_IsOpen(stream))
        return 1;
    int64_t size = 0;
    int32_t read = 0;
    uint8_t *bytes = Authenticate_ReadAll(stream, &size, &read);
    Stream_Close(stream);
    if (bytes == NULL) {
        Debug_Printf("Invalid size for certificate (%I64d)\n", size);
        return 1;
    }
    ASN *root = NULL;
    X509 *certificate = NULL;
    ASN_Create(&root);
    X509_Create(&certificate);
    if (read != size || !ASN_Decode(root, bytes, read))
        Debug_Printf("Invalid certificate (%s)\n", "cannot decode ASN1");
    else if (!X509_Decode(certificate, ASN_GetChild(root, 0)))
        Debug_Printf("Invalid certificate (%s)\n", "cannot build X509");
    else
        CertStore_Trust(certificate);
    X509_Delete(&certificate);
    ASN_Delete(&root);
    // Freed after the tree, whose nodes point into this block.
    ExeReader_Free(bytes, (uint32_t)size);
    return 1;
}

int Authenticate_TrustCertificateFile(const char *path) {
    SECURITY_CHECK_POINTER(path);
    File *file = NULL;
    Stream *stream = NULL;
    if (!ExeReader_OpenFile(path, &file, &stream)) {
        Debug_Printf("Failed to load certificate (%s)\n", path);
        return 1;
    }
    Authenticate_TrustCertificateStream(stream);
    ExeReader_CloseFile(&file);
    return 1;
}

int Authenticate_TrustCertificateDirectory(const char *folder) {
    SECURITY_CHECK_POINTER(folder);
    char pattern[DIRECTORYLIST_PATHSIZE];
    size_t length = strlen(folder);
    // The 7 covers a separator, the five characters of "*.der" and the terminator.
    if (length + 7 > sizeof(pattern)) {
        Debug_Printf("Failed to load certificate (%s)\n", folder);
        return 1;
    }
    memcpy(pattern, folder, length + 1);
    // The test for length 0 comes first, because folder[length - 1] would otherwise read before
    // the start of the text.
    if (length == 0 || (folder[length - 1] != '/' && folder[length - 1] != '\\'))
        strcat(pattern, "/");
    strcat(pattern, "*.der");
    DirectoryList *list = NULL;
    DirectoryList_Create(&list);
    for (int more = DirectoryList_Open(list, 1, pattern); more; more = DirectoryList_Next(list)) {
        char name[DIRECTORYLIST_PATHSIZE], path[2 * DIRECTORYLIST_PATHSIZE];
        if (DirectoryList_IsDirectory(list) || !DirectoryList_GetName(list, name))
            continue;
        size_t base = strlen(pattern) - 5;  // the folder with its separator
        memcpy(path, pattern, base);
        memcpy(path + base, name, strlen(name) + 1);
        Authenticate_TrustCertificateFile(path);
    }
    DirectoryList_Close(list);
    DirectoryList_Delete(&list);
    return 1;
}

// A developer build carries no signature and may switch the checks off; a
// signed build never does, whatever its command line says.
int Authenticate_ApplyCommandLine(const char *commandLine) {
    if (commandLine == NULL || !CmdLine_HasOption(commandLine, "disablesecurity"))
        return 0;
    if (File_IsModuleSigned()) {
        Debug_Printf("Ignoring disablesecurity: this executable is signed\n");
        return 0;
    }
    Debug_Printf("Signature checks disabled (disablesecurity, unsigned executable)\n");
    return Authenticate_Disable();
}
