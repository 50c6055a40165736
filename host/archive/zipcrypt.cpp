// zipcrypt.cpp - the traditional zip cipher over zlib's CRC table, and the
// password field transform.
#include "archive/zipcrypt.h"

#include <zlib.h>

static const z_crc_t *ZipCryptTable = NULL;

void ZipCrypt_Init(void) {
    ZipCryptTable = get_crc_table();
}

static uint32_t ZipCrypt_Crc(uint32_t crc, uint8_t byte) {
    return ZipCryptTable[(crc ^ byte) & 0xff] ^ (crc >> 8);
}

static void ZipCrypt_Update(ZipCryptKeys *keys, uint8_t plain) {
    keys->Key[0] = ZipCrypt_Crc(keys->Key[0], plain);
    keys->Key[1] = (keys->Key[1] + (keys->Key[0] & 0xff)) * 134775813u + 1;
    keys->Key[2] = ZipCrypt_Crc(keys->Key[2], (uint8_t)(keys->Key[1] >> 24));
}

static uint8_t ZipCrypt_StreamByte(const ZipCryptKeys *keys) {
    const uint32_t temp = (keys->Key[2] | 2) & 0xffff;
    return (uint8_t)((temp * (temp ^ 1)) >> 8);
}

void ZipCrypt_InitKeys(ZipCryptKeys *keys, const char *password) {
    if (ZipCryptTable == NULL)
        ZipCrypt_Init();
    keys->Key[0] = 0x12345678u;
    keys->Key[1] = 0x23456789u;
    keys->Key[2] = 0x34567890u;
    for (const char *p = password; *p != 0; p++) ZipCrypt_Update(keys, (uint8_t)*p);
}

void ZipCrypt_Decrypt(ZipCryptKeys *keys, uint8_t *data, uint32_t size) {
    for (uint32_t i = 0; i < size; i++) {
        data[i] ^= ZipCrypt_StreamByte(keys);
        ZipCrypt_Update(keys, data[i]);
    }
}

int ZipCrypt_CheckHeader(ZipCryptKeys *keys, uint8_t *header, uint8_t check) {
    ZipCrypt_Decrypt(keys, header, ZIPCRYPT_HEADERSIZE);
    return header[ZIPCRYPT_HEADERSIZE - 1] == check;
}

// The transform's constants; tools/fixtures/zip_encrypted.py holds the same ones
// and must change with them.
//   position term:  7 * i + 3
//   key byte:       field[(31 * i + 17) % 120], read as the field is now
//   new byte:       (byte ^ key byte) + position term, modulo 256
//   above '~':      clear bits from bit 7 downwards until it is not
//   below '!':      set 0x20, 0x40 or 0x60 (by value modulo 3), then add 1
#define ZIPCRYPT_FIRSTPRINTABLE 0x21
#define ZIPCRYPT_LASTPRINTABLE 0x7e

void ZipCrypt_TransformPassword(uint8_t *field) {
    static const uint8_t lift[3] = {0x20, 0x40, 0x60};
    int32_t i = 0;
    for (; i < ZIPCRYPT_PASSWORDMAX && field[i] != 0; i++) {
        const uint8_t key = field[(31 * i + 17) % ZIPCRYPT_FIELDSIZE];
        uint32_t value = ((uint32_t)(field[i] ^ key) + (uint32_t)(7 * i + 3)) & 0xff;
        for (int32_t bit = 7; bit >= 0 && value > ZIPCRYPT_LASTPRINTABLE; bit--)
            value &= ~(1u << bit);
        if (value < ZIPCRYPT_FIRSTPRINTABLE)
            value = (value | lift[value % 3]) + 1;
        field[i] = (uint8_t)value;
    }
    field[i] = 0;
}
