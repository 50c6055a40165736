// ntlm.h - the NTLMSSP messages of the NTLM and Negotiate HTTP schemes: the
// negotiate message, the server's challenge as read, the authenticate
// message, and the LM, NT, LMv2 and NTLMv2 responses. Integers in the
// messages are little-endian; a security buffer is {length u16, maximum
// length u16, offset u32 from the message start}.
//
// The authenticate message always carries the LMv2 and NTLMv2 responses,
// whatever the challenge's flags: the LM and NTLMv1 responses crack offline
// to the password, so they are computed here for tests and diagnosis only.
// Owner: the caller of the Create and Read functions; one thread at a time.
#pragma once

#include <stdint.h>

#include "core/core.h"

#define NTLM_MESSAGE_MAGIC 0x7e1a35c2u
#define NTLM_CHALLENGE_MAGIC 0x2c9b46d1u

#define NTLM_MAXCHALLENGE 4096  // bytes of a challenge message we accept
#define NTLM_TEXTSIZE 512       // user, domain, workstation, password texts

// Negotiate flags.
#define NTLM_FLAG_UNICODE 0x1u
#define NTLM_FLAG_REQUESTTARGET 0x4u
#define NTLM_FLAG_NTLM 0x200u
#define NTLM_FLAG_DOMAIN 0x1000u
#define NTLM_FLAG_WORKSTATION 0x2000u
#define NTLM_FLAG_LOCAL 0x4000u
#define NTLM_FLAG_NTLM2KEY 0x80000u
#define NTLM_FLAG_TARGETINFO 0x800000u
#define NTLM_FLAG_VERSION 0x2000000u
#define NTLM_NEGOTIATE_FLAGS 0x02000205u

#define NTLM_NEGOTIATE_HEADERSIZE 40
#define NTLM_AUTHENTICATE_HEADERSIZE 72
#define NTLM_BLOB_FIXEDSIZE 32  // blob without the target information

// A message to send: its bytes as they go on the wire.
struct NtlmMessage {
    ClassHeader Header;
    uint8_t *Bytes;  // owned
    int32_t Length;
};
typedef NtlmMessage NtlmNegotiate;
typedef NtlmMessage NtlmAuthenticate;

// A challenge as received (the bytes kept) and its fields. A buffer that
// does not lie wholly inside the received bytes reads as empty.
struct NtlmChallenge {
    ClassHeader Header;
    uint8_t Bytes[NTLM_MAXCHALLENGE];
    int32_t Length;
    int32_t Form;  // 1: 32-byte header, 2: with context and target information, 3: and version
    uint32_t MessageType;
    uint32_t Flags;
    uint8_t ServerChallenge[8];
    uint8_t Context[8];
    uint16_t TargetNameLength;  // as declared
    uint32_t TargetNameOffset;
    uint16_t TargetInfoLength;
    uint32_t TargetInfoOffset;
    const uint8_t *TargetName;  // inside Bytes; NULL when empty
    int32_t TargetNameSize;
    const uint8_t *TargetInfo;
    int32_t TargetInfoSize;
    uint8_t VersionMajor;
    uint8_t VersionMinor;
    uint16_t VersionBuild;
    uint8_t VersionRevision;
};

// Negotiate message: flags 0x02000205, plus Domain / Workstation when
// given; both as single-byte text in the payload. NULL or "" means none.
int Ntlm_CreateNegotiate(const char *domain, const char *workstation, NtlmNegotiate **message);
// Bytes written, 0 when size is too small.
int32_t Ntlm_WriteNegotiate(NtlmNegotiate *message, uint8_t *out, int32_t size);
int Ntlm_FreeNegotiate(NtlmNegotiate **message);

// Reads a type 2 message of at most NTLM_MAXCHALLENGE bytes; anything
// else (short, long, wrong signature or type) logs why and answers 0.
int Ntlm_ReadChallenge(const void *bytes, int32_t length, NtlmChallenge **challenge);
int Ntlm_FreeChallenge(NtlmChallenge **challenge);
// Logs the challenge's fields (header form, target, flags, information).
int Ntlm_PrintChallenge(NtlmChallenge *challenge);
// The same lines through print (a trace's print function and context).
int Ntlm_PrintChallengeTo(NtlmChallenge *challenge, TracePrintFunction print, void *context);
// Names of the set flags joined by ", "; 1 when all fitted.
int Ntlm_FormatFlags(uint32_t flags, char *out, int32_t size);
// "Negotiate", "Challenge", "Authenticate", else "Unknown".
const char *Ntlm_GetMessageTypeName(uint32_t type);

// Authenticate message for the user name (without its domain) and
// password, with a fresh client challenge from Platform_GetRandomBytes and
// the current time. The Ex form takes both, for repeatable messages.
int Ntlm_CreateAuthenticate(NtlmChallenge *challenge, const char *user, const char *password,
                            NtlmAuthenticate **message);
int Ntlm_CreateAuthenticateEx(NtlmChallenge *challenge, const char *user, const char *password,
                              const uint8_t clientChallenge[8], uint64_t timestamp,
                              NtlmAuthenticate **message);
int32_t Ntlm_WriteAuthenticate(NtlmAuthenticate *message, uint8_t *out, int32_t size);
int Ntlm_FreeAuthenticate(NtlmAuthenticate **message);

// The pieces of the responses.
// 7 bytes spread to an 8-byte DES key, 7 bits per byte, parity bits 0.
void Ntlm_SpreadDesKey(const uint8_t in[7], uint8_t out[8]);
// LM hash of the upper-cased first 14 characters, then 5 zero bytes.
int Ntlm_ComputeLMHash(const char *password, uint8_t out[21]);
// MD4 of the first maxCharacters UTF-16 units of the password, 5 zero bytes.
int Ntlm_ComputeNTHash(const char *password, int32_t maxCharacters, uint8_t out[21]);
// Three DES encryptions of the challenge under the 21-byte key.
int Ntlm_ComputeDesResponse(const uint8_t key[21], const uint8_t challenge[8], uint8_t out[24]);
// NTLMv1: the LM and NT responses to a server challenge.
int Ntlm_ComputeV1Responses(const char *password, const uint8_t challenge[8], uint8_t lm[24],
                            uint8_t nt[24]);
// HMAC-MD5 under the NT hash of UTF-16LE(upper-cased user) followed by the
// target domain, already UTF-16LE (domainBytes bytes).
int Ntlm_ComputeV2Hash(const char *password, const char *user, const uint8_t *domain,
                       int32_t domainBytes, uint8_t out[16]);
int Ntlm_ComputeLMv2Response(const uint8_t v2Hash[16], const uint8_t serverChallenge[8],
                             const uint8_t clientChallenge[8], uint8_t out[24]);
// The client blob; answers its length (NTLM_BLOB_FIXEDSIZE + infoLength), 0
// when size is too small.
int32_t Ntlm_BuildBlob(uint64_t timestamp, const uint8_t clientChallenge[8],
                       const uint8_t *targetInfo, int32_t infoLength, uint8_t *out, int32_t size);
// 16-byte proof followed by the blob; answers the length, 0 when too small.
int32_t Ntlm_ComputeNTLMv2Response(const uint8_t v2Hash[16], const uint8_t serverChallenge[8],
                                   const uint8_t *blob, int32_t blobLength, uint8_t *out,
                                   int32_t size);
// 100-nanosecond intervals since 1601 of a time in milliseconds since 1970.
uint64_t Ntlm_GetTimestamp(uint64_t millisecondsSince1970);
