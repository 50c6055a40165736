// auth.h - the one switch of every signature and whitelist check. It is on
// from Authenticate_Init until Authenticate_Disable, which only start-up
// calls; nothing turns it back on. While it is off the checks that ask it
// report success without looking.
// Threads: set on the main thread at start-up; read from any thread.
#pragma once

#include <stdint.h>

#include "core/stream.h"

#define GLOBALAUTHENTICATE_MAGIC 0x584e1303u

// 1, or 0 when the switch exists already.
int Authenticate_Init(void);
int Authenticate_Deinit(void);
int Authenticate_Disable(void);
// 1 while the checks are on; 0 once disabled. Before Init and after
// Deinit the checks count as on.
int32_t Authenticate_Enabled(void);

// Code-signature checks: 1 when the file (or block) is validly signed by a
// trusted code-signing certificate, 0 otherwise with a log line. While the
// switch is off each logs that it skipped and answers 1. Data that begins
// with "MZ" needs Authenticode, anything else the signature block
// (docs/signedfile.h). A caller that then loads or runs the file
// checks "/proc/self/fd/N" of the descriptor it goes on to use, so the
// file checked is the file used.
int32_t Authenticate_Library(const char *path);
int32_t Authenticate_ZipFile(const char *path);
int32_t Authenticate_ZipMemory(const void *data, uint32_t size);
// The dispatch the checks share, without the switch (also behind the
// readers' checks of codesign.h).
int Authenticate_VerifyStream(Stream *stream);

// A DER certificate file (1 byte to 2 GiB) or certificate that chains to
// a trusted one.
int32_t Authenticate_CertificateFile(const char *path);
int32_t Authenticate_Certificate(const void *data, uint32_t size);

// Trusting the skin's certificates: each readable DER certificate joins
// the trusted store without checks of its own; what cannot be read is
// logged and skipped. Always 1.
int Authenticate_TrustCertificateStream(Stream *stream);  // read whole, then closed
int Authenticate_TrustCertificateFile(const char *path);
int Authenticate_TrustCertificateDirectory(const char *folder);  // its "*.der" files

// The "disablesecurity" switch: honoured (the checks go off, 1) only when
// the running executable carries no signature; a signed build ignores it.
int Authenticate_ApplyCommandLine(const char *commandLine);
