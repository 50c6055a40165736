// systemtrust.h - the operating system's verdict on a certificate, filled
// by the platform side (host/linux: the PEM bundle of trusted roots).
// The bundle is read once, on the first question, from any thread.
#pragma once

#include <stdint.h>

// The bundle to read (NULL: the system's own). Takes effect at the next
// load: call it before the first question or after a release.
int Platform_SetSystemTrustBundle(const char *path);
// 1 when the DER certificate is one of the bundle's (the same bytes), or is
// signed by a self-issued bundle certificate that may act as a CA
// (basicConstraints cA, or a version 1 root). Dates and purposes are the
// caller's. cacheOnly means nothing here; out is cleared to 0.
int Platform_VerifyCertificateChain(const uint8_t *der, int32_t length, int32_t cacheOnly,
                                    uint32_t *out);
// Forgets the loaded bundle (shutdown, or a test changing bundles).
int Platform_ReleaseSystemTrust(void);
// How many times a bundle was read since start.
int32_t Platform_GetSystemTrustLoadCount(void);
