// x509chain.cpp - certificate lists and the trust walk.
#include "security/x509chain.h"

#include <string.h>

#include "security/certstore.h"

// Keeps a list of certificate copies and walks from one certificate up to a trust anchor, taking
// each issuer from the list before the store. Callers fill the list by adding certificates or
// decoding an ASN set, and may set a purpose and a time that the walk reads from the chain. A new
// chain is zeroed, so it accepts any purpose and checks no dates until told otherwise. Lookups by
// position or serial lend pointers into the list, while the issuer search fills an object the
// caller owns.
int X509Chain_Create(X509Chain **out) {
    SECURITY_CHECK_POINTER(out);
    X509Chain *chain = (X509Chain *)SECURITY_ALLOC(sizeof(X509Chain));
    memset(chain, 0, sizeof(*chain));
    Class_Begin(&chain->Header, X509CHAIN_MAGIC, NULL);
    Class_SetDeleteFunction(chain, (ClassDeleteFunction)X509Chain_Delete);
    CLASSLIST_INIT(&chain->Nodes, X509CHAIN_NODE_MAGIC);
    *out = chain;
    return 1;
}

// The nodes go first, because they are reachable only through the chain's list; certificates
// borrowed from the chain die with them.
int X509Chain_Delete(X509Chain **handle) {
    SECURITY_CHECK_POINTER(handle);
    X509Chain *chain = *handle;
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    X509Chain_Clear(chain);
    Class_EndInPlace(&chain->Header);
    SECURITY_FREE(chain, sizeof(X509Chain));
    *handle = NULL;
    return 1;
}

// The value is unsigned, so one upper bound covers the range 0 to 2. A refused value leaves the
// earlier purpose in force.
int X509Chain_SetPurpose(X509Chain *chain, uint32_t purpose) {
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    if (purpose > X509CHAIN_PURPOSE_CODESIGNING)
        return 0;
    chain->Purpose = purpose;
    return 1;
}

int X509Chain_SetTime(X509Chain *chain, double time) {
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    chain->Time = time;
    return 1;
}

// The node owns a copy, so the caller may reuse or delete its certificate afterwards. The node is
// linked only once the copy has succeeded, so a failure leaves the list as it was. Duplicates are
// not looked for.
int X509Chain_Add(X509Chain *chain, X509 *certificate) {
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    X509ChainNode *node = (X509ChainNode *)SECURITY_ALLOC(sizeof(X509ChainNode));
    memset(node, 0, sizeof(*node));
    node->Header.Magic = X509CHAIN_NODE_MAGIC;
    X509_Create(&node->Certificate);
    if (!X509_Copy(node->Certificate, certificate)) {
        X509_Delete(&node->Certificate);
        SECURITY_FREE(node, sizeof(X509ChainNode));
        return 0;
    }
    CLASSLIST_APPEND(&chain->Nodes, X509CHAIN_NODE_MAGIC, X509ChainNode, node);
    return 1;
}

int X509Chain_Clear(X509Chain *chain) {
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    while (chain->Nodes.First != NULL) {
        X509ChainNode *node = (X509ChainNode *)chain->Nodes.First;
        // Unlinking comes before freeing, since the loop reads the list's first node again on each
        // pass. Clearing the magic below marks the node as dead before its memory is returned.
        CLASSLIST_REMOVE(&chain->Nodes, X509CHAIN_NODE_MAGIC, X509ChainNode, node);
        X509_Delete(&node->Certificate);
        node->Header.Magic = 0;
        SECURITY_FREE(node, sizeof(X509ChainNode));
    }
    return 1;
}

// Earlier content is dropped even when the argument is NULL, which fails. An empty set succeeds
// with an empty chain.
int X509Chain_LoadFromASN(X509Chain *chain, ASN *certificates) {
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    X509Chain_Clear(chain);
    if (certificates == NULL)
        return 0;
    X509 *x509 = NULL;
    // One scratch certificate serves every child, because X509Chain_Add stores a copy of it.
    X509_Create(&x509);
    int ok = 1;
    for (int32_t i = 0; i < certificates->ChildCount && ok; i++) {
        ASN *child = certificates->Children[i];
        if (child->ChildCount == 0)
            break;
        ok = X509_Decode(x509, child) && X509Chain_Add(chain, x509);
    }
    X509_Delete(&x509);
    if (!ok)
        X509Chain_Clear(chain);
    return ok;
}

int32_t X509Chain_GetCount(X509Chain *chain) {
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    return chain->Nodes.Count;
}

int X509Chain_GetFirst(X509Chain *chain, X509 **certificate) {
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    SECURITY_CHECK_POINTER(certificate);
    X509ChainNode *first = (X509ChainNode *)chain->Nodes.First;
    *certificate = first != NULL ? first->Certificate : NULL;
    return first != NULL;
}

// The first match in list order wins. The result is borrowed, must not be deleted by the caller,
// and is NULL when nothing matches.
int X509Chain_FindByIssuerAndSerial(X509Chain *chain, X500 *issuer, BigInt *serial,
                                    X509 **certificate) {
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    SECURITY_CHECK_POINTER(certificate);
    *certificate = NULL;
    for (X509ChainNode *n = (X509ChainNode *)chain->Nodes.First; n != NULL; n = n->Next)
        if (X509_IsIssuerAndSerial(n->Certificate, issuer, serial)) {
            *certificate = n->Certificate;
            return 1;
        }
    return 0;
}

// A match here is only a candidate: no signature is checked until X509Chain_Verify does so. A
// match in the chain ends the search, so if copying it fails the store is not asked.
int X509Chain_FindIssuer(X509Chain *chain, X509 *certificate, X509 *issuer) {
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    for (X509ChainNode *n = (X509ChainNode *)chain->Nodes.First; n != NULL; n = n->Next)
        if (X509_IsIssuedBy(certificate, n->Certificate))
            return X509_Copy(issuer, n->Certificate);
    return CertStore_FindIssuer(certificate, issuer);
}

// Checks every certificate below the anchor has to pass.
static int X509Chain_CheckCommon(X509Chain *chain, X509 *x509) {
    if (x509->Extensions & X509_EXT_UNKNOWNCRITICAL)
        return 0;
    // Both ends of the validity period are inclusive, and a time of 0 skips the test.
    return chain->Time == 0 || (chain->Time >= x509->NotBefore && chain->Time <= x509->NotAfter);
}

static int X509Chain_CheckLeaf(X509Chain *chain, X509 *x509) {
    if (!X509Chain_CheckCommon(chain, x509))
        return 0;
    uint32_t purpose = 0, usage = 0;
    if (chain->Purpose == X509CHAIN_PURPOSE_TLSSERVER) {
        purpose = X509_EKU_SERVERAUTH;
        usage = X509_KU_KEYENCIPHERMENT;
    } else if (chain->Purpose == X509CHAIN_PURPOSE_CODESIGNING) {
        purpose = X509_EKU_CODESIGNING;
        usage = X509_KU_DIGITALSIGNATURE;
    } else {
        return 1;
    }
    // An absent extension sets no limit; a present one must allow the purpose. For a TLS server
    // the mask is 0x1 | 0x8 = 0x9, so a certificate listing only client authentication (0x2) fails
    // and one listing "any" (0x8) passes.
    if ((x509->Extensions & X509_EXT_EXTKEYUSAGE) &&
        !(x509->ExtKeyUsage & (purpose | X509_EKU_ANY)))
        return 0;
    return !(x509->Extensions & X509_EXT_KEYUSAGE) || (x509->KeyUsage & usage);
}

// below: the intermediate CAs between this issuer and the leaf.
static int X509Chain_CheckIssuer(X509Chain *chain, X509 *x509, int32_t below) {
    if (!X509Chain_CheckCommon(chain, x509) || !(x509->Extensions & X509_EXT_BASICCONSTRAINTS) ||
        !x509->IsCA)
        return 0;
    if ((x509->Extensions & X509_EXT_KEYUSAGE) && !(x509->KeyUsage & X509_KU_KEYCERTSIGN))
        return 0;
    // With a path length of 0, an issuer directly above the leaf passes (below is 0), but one with
    // a single intermediate under it fails (1 > 0). A negative length means no limit.
    return x509->PathLength < 0 || below <= x509->PathLength;
}

// Builds the path upward one issuer at a time, holding a copy of each certificate until the end. A
// result of -1 means the walk goes on, 0 is refusal and 1 is trust.
int X509Chain_Verify(X509Chain *chain, X509 *certificate) {
    SECURITY_CHECK(chain, X509CHAIN_MAGIC);
    SECURITY_CHECK(certificate, X509_MAGIC);
    uint32_t flag = 0;
    // A stored certificate is accepted before the leaf checks, so neither purpose nor time applies
    // to it. System trust is asked only after those checks pass.
    if (CertStore_IsTrusted(certificate))
        return 1;
    if (!X509Chain_CheckLeaf(chain, certificate))
        return 0;
    if (CertStore_CheckSystemTrust(certificate, 0, &flag))
        return 1;
    X509 *path[X509CHAIN_MAXDEPTH] = {NULL};
    int32_t count = 1;
    X509_Create(&path[0]);
    int result = X509_Copy(path[0], certificate) ? -1 : 0;
    while (result < 0) {
        X509 *current = path[count - 1], *issuer = NULL;
        X509_Create(&issuer);
        int visited = 0;
        if (!X509Chain_FindIssuer(chain, current, issuer)) {
            result = 0;
        } else {
            // The new issuer is compared with the whole path, so a cycle of any length ends the
            // walk, not just a certificate that names itself.
            for (int32_t i = 0; i < count; i++) visited |= X509_IsEqual(path[i], issuer);
            if (visited || !X509_VerifyCertificate(issuer, current)) {
                result = 0;  // a loop or self-issued end, or a bad signature
            } else if (CertStore_IsTrusted(issuer)) {
                result = 1;
            } else {
                // A self-issued system certificate is an anchor and skips the issuer checks. Any
                // other issuer must pass them, even one the system trusts. count - 1 leaves out
                // the leaf: it is 0 for the leaf's own issuer and 1 for the next. The depth test
                // also keeps the append below from writing past the array.
                int system = CertStore_CheckSystemTrust(issuer, 0, &flag);
                if (system && X509_IsSelfIssued(issuer))
                    result = 1;  // a system root: an anchor
                else if (count == X509CHAIN_MAXDEPTH ||
                         !X509Chain_CheckIssuer(chain, issuer, count - 1))
                    result = 0;
                else if (system)
                    result = 1;
            }
        }
        // Ownership of the issuer moves into the path only while the walk continues; otherwise it
        // is deleted here, so the final loop frees each certificate once.
        if (result < 0)
            path[count++] = issuer;
        else
            X509_Delete(&issuer);
    }
    for (int32_t i = 0; i < count; i++) X509_Delete(&path[i]);
    return result;
}
