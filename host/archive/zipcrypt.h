// zipcrypt.h - the traditional zip cipher (decryption side) and the
// transform that turns an entry's private password field into its password.
// The cipher only obscures the data; an archive's signature is its check.
// Threads: plain functions of their arguments.
#pragma once

#include <stdint.h>

#define ZIPCRYPT_HEADERSIZE 12
#define ZIPCRYPT_FIELDSIZE 120    // bytes of a password field that count
#define ZIPCRYPT_PASSWORDMAX 119  // characters of a derived password

typedef struct ZipCryptKeys {
    uint32_t Key[3];
} ZipCryptKeys;

// zlib's CRC table, fetched once (ZipCrypt_Init) before the first use.
void ZipCrypt_Init(void);
void ZipCrypt_InitKeys(ZipCryptKeys *keys, const char *password);
void ZipCrypt_Decrypt(ZipCryptKeys *keys, uint8_t *data, uint32_t size);
// Decrypts the 12-byte header and checks its last byte against check (the
// entry CRC's high byte, or the high byte of the DOS time when the sizes
// follow the data). 1 when it matches.
int ZipCrypt_CheckHeader(ZipCryptKeys *keys, uint8_t *header, uint8_t check);
// field: the field's data, ZIPCRYPT_FIELDSIZE bytes, NUL-padded; turned in
// place into a NUL-terminated password of printable characters.
void ZipCrypt_TransformPassword(uint8_t *field);
