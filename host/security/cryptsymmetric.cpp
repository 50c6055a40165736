// cryptsymmetric.cpp - the generic cipher object.
#include "security/cryptsymmetric.h"

#include <string.h>

// Wraps one cipher instance behind calls that are the same for every cipher.
// CryptSymmetric_SetCipher binds a record of functions and lets it create the instance,
// CryptSymmetric_SetKey keys it, and the encrypt and decrypt calls forward to the record with that
// instance. The result of each forwarded call is the cipher's own. Binding has to come first,
// since the forwarding calls check for a bound record.
int CryptSymmetric_Create(CryptSymmetric **out) {
    SECURITY_CHECK_POINTER(out);
    CryptSymmetric *cs = (CryptSymmetric *)SECURITY_ALLOC(sizeof(CryptSymmetric));
    memset(cs, 0, sizeof(*cs));
    Class_Begin(&cs->Header, CRYPTSYMMETRIC_MAGIC, NULL);
    Class_SetDeleteFunction(cs, (ClassDeleteFunction)CryptSymmetric_Delete);
    *out = cs;
    return 1;
}

int CryptSymmetric_Delete(CryptSymmetric **handle) {
    SECURITY_CHECK_POINTER(handle);
    CryptSymmetric *cs = *handle;
    SECURITY_CHECK(cs, CRYPTSYMMETRIC_MAGIC);
    // An instance exists only after a record was bound, so Cipher is set whenever Context is.
    if (cs->Context != NULL)
        cs->Cipher->Delete(&cs->Context);
    Class_EndInPlace(&cs->Header);
    SECURITY_FREE(cs, sizeof(CryptSymmetric));
    *handle = NULL;
    return 1;
}

// The two IV operations are not checked here because a stream cipher may leave them NULL; they are
// checked when called.
int CryptSymmetric_SetCipher(CryptSymmetric *cs, const CryptInterface *cipher) {
    SECURITY_CHECK(cs, CRYPTSYMMETRIC_MAGIC);
    SECURITY_CHECK_POINTER(cipher);
    SECURITY_CHECK_POINTER(cipher->Name);
    SECURITY_CHECK_POINTER(cipher->Create);
    SECURITY_CHECK_POINTER(cipher->Delete);
    SECURITY_CHECK_POINTER(cipher->SetKey);
    SECURITY_CHECK_POINTER(cipher->Encrypt);
    SECURITY_CHECK_POINTER(cipher->Decrypt);
    // The old instance must be deleted by the record that created it, so this comes before Cipher
    // is replaced.
    if (cs->Context != NULL)
        cs->Cipher->Delete(&cs->Context);
    // Cleared so that a failing Create cannot leave a pointer to the deleted instance behind for
    // the next delete.
    cs->Context = NULL;
    cs->Cipher = cipher;
    return cipher->Create(&cs->Context);
}

// A cipher must be bound and have the operation: programming errors else.
static void CryptSymmetric_CheckBound(CryptSymmetric *cs, const void *operation) {
    SECURITY_CHECK(cs, CRYPTSYMMETRIC_MAGIC);
    SECURITY_CHECK_POINTER(cs->Cipher);
    SECURITY_CHECK_POINTER(operation);
}

int CryptSymmetric_SetKey(CryptSymmetric *cs, const void *key, int32_t length) {
    // The argument is evaluated before the check runs, so it tests cs and Cipher itself. A missing
    // one becomes a NULL operation, and the check reports it instead of the expression reading
    // through NULL.
    CryptSymmetric_CheckBound(cs,
                              cs != NULL && cs->Cipher ? (const void *)cs->Cipher->SetKey : NULL);
    return cs->Cipher->SetKey(cs->Context, key, length);
}

int CryptSymmetric_Encrypt(CryptSymmetric *cs, const void *in, void *out, int32_t length) {
    CryptSymmetric_CheckBound(cs,
                              cs != NULL && cs->Cipher ? (const void *)cs->Cipher->Encrypt : NULL);
    return cs->Cipher->Encrypt(cs->Context, in, out, length);
}

int CryptSymmetric_Decrypt(CryptSymmetric *cs, const void *in, void *out, int32_t length) {
    CryptSymmetric_CheckBound(cs,
                              cs != NULL && cs->Cipher ? (const void *)cs->Cipher->Decrypt : NULL);
    return cs->Cipher->Decrypt(cs->Context, in, out, length);
}

int CryptSymmetric_EncryptIV(CryptSymmetric *cs, uint8_t *iv, int32_t ivLength, const void *in,
                             void *out, int32_t length) {
    // With RC4 bound, this operation is NULL and the check treats the call as a programming error.
    CryptSymmetric_CheckBound(
        cs, cs != NULL && cs->Cipher ? (const void *)cs->Cipher->EncryptIV : NULL);
    return cs->Cipher->EncryptIV(cs->Context, iv, ivLength, in, out, length);
}

int CryptSymmetric_DecryptIV(CryptSymmetric *cs, uint8_t *iv, int32_t ivLength, const void *in,
                             void *out, int32_t length) {
    CryptSymmetric_CheckBound(
        cs, cs != NULL && cs->Cipher ? (const void *)cs->Cipher->DecryptIV : NULL);
    return cs->Cipher->DecryptIV(cs->Context, iv, ivLength, in, out, length);
}
