// certstore.h - the process-wide list of trusted certificates (the skin's
// "certs" folder, trusted as they are) and the gate to the system's own
// trust. Filled on the main thread at start-up, then only read, also from
// other threads: lookups hand out copies, never the stored objects.
// While signature checks are switched off, CertStore_IsTrusted and
// CertStore_CheckSystemTrust answer 1 without looking.
#pragma once

#include "security/x509.h"

#define CERTSTORE_RECORD_MAGIC 0xbbf591d3u

struct Config;

int CertStore_Init(void);
int CertStore_Deinit(void);  // also forgets the system's bundle
// "CertStore.SystemBundle": the PEM bundle of system roots to use.
int CertStore_ApplyOptions(struct Config *config);
// The signature-check switch of auth.h, as the store sees it.
int32_t CertStore_ChecksEnabled(void);
int CertStore_Trust(X509 *certificate);
int CertStore_IsTrusted(X509 *certificate);
// A copy of the first stored certificate whose subject is the
// certificate's issuer (CN, O and OU) into issuer; 0 when none.
int CertStore_FindIssuer(X509 *certificate, X509 *issuer);
int CertStore_CheckSystemTrust(X509 *certificate, int32_t allowRootUpdate, uint32_t *flag);
int CertStore_PrintCertificate(X509 *certificate, const char *label);
int32_t CertStore_GetCount(void);
