// x509chain.h - certificates that came together (a TLS Certificate
// message, a PKCS #7 or PKCS #12 set, an "x5c" list) and the trust walk
// from one of them up through issuers found in the chain, then in the
// store, to a stored certificate or a system root.
// The walk applies two settings: the purpose the leaf must allow and the
// time every certificate below the anchor must be valid at (0: dates are
// not checked). Issuers must be CAs (basicConstraints cA, keyCertSign when
// keyUsage is present, pathLen respected); version 1 certificates serve
// only as anchors; an unknown critical extension fails; at most
// X509CHAIN_MAXDEPTH certificates. A chain belongs to one thread at a time.
#pragma once

#include "security/x509.h"

#define X509CHAIN_MAGIC 0xe91cb12fu
#define X509CHAIN_NODE_MAGIC 0xb52816b7u
#define X509CHAIN_MAXDEPTH 10

#define X509CHAIN_PURPOSE_ANY 0
#define X509CHAIN_PURPOSE_TLSSERVER 1
#define X509CHAIN_PURPOSE_CODESIGNING 2

struct X509ChainNode {
    ClassHeader Header;
    X509ChainNode *Next;
    X509ChainNode *Prev;
    X509 *Certificate;  // owned copy
};

struct X509Chain {
    ClassHeader Header;
    ClassList Nodes;
    uint32_t Purpose;
    double Time;
};

int X509Chain_Create(X509Chain **out);
int X509Chain_Delete(X509Chain **chain);
int X509Chain_SetPurpose(X509Chain *chain, uint32_t purpose);
int X509Chain_SetTime(X509Chain *chain, double time);
int X509Chain_Add(X509Chain *chain, X509 *certificate);
int X509Chain_Clear(X509Chain *chain);
// Decodes each child of a SET OF Certificate; a child without children
// ends the list; one that does not decode empties the chain and fails.
int X509Chain_LoadFromASN(X509Chain *chain, ASN *certificates);
int32_t X509Chain_GetCount(X509Chain *chain);
// The chain's own objects (valid while the chain lives).
int X509Chain_GetFirst(X509Chain *chain, X509 **certificate);
int X509Chain_FindByIssuerAndSerial(X509Chain *chain, X500 *issuer, BigInt *serial,
                                    X509 **certificate);
// A copy of the first certificate of the chain, else of the store, whose
// subject is the certificate's issuer.
int X509Chain_FindIssuer(X509Chain *chain, X509 *certificate, X509 *issuer);
int X509Chain_Verify(X509Chain *chain, X509 *certificate);
