// crc.cpp - table-driven CRC-32.
#include "security/crc.h"

#include <string.h>

// The standard table of polynomial 0xEDB88320, built at compile time.
struct CRC_Table {
    uint32_t Entry[256];
    // The empty initializer zeroes Entry first, which a constexpr constructor needs before the
    // loop may fill it.
    constexpr CRC_Table() : Entry() {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            // One step per bit of the index, lowest bit first. For n = 128, seven plain shifts
            // bring c down to 1, and the eighth step gives 0xEDB88320 ^ 0, so Entry[128] is
            // 0xEDB88320.
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            Entry[n] = c;
        }
    }
};
static constexpr CRC_Table CRC_Table32;

uint32_t CRC_ByteSwap32(uint32_t value) {
    return __builtin_bswap32(value);
}
uint64_t Core_ByteSwap64(uint64_t value) {
    return __builtin_bswap64(value);
}

int CRC_Reset(void *instance) {
    CRC *s = (CRC *)instance;
    SECURITY_CHECK(s, CRC_MAGIC);
    s->Register = 0xFFFFFFFFu;
    s->Generated = 0;
    return 1;
}

int CRC_Process(void *instance, const void *data, int32_t length) {
    CRC *s = (CRC *)instance;
    SECURITY_CHECK(s, CRC_MAGIC);
    // Tested before the pointer, so an empty block may come with a NULL data pointer.
    if (length <= 0)
        return 1;
    SECURITY_CHECK_POINTER(data);
    const uint8_t *p = (const uint8_t *)data;
    uint32_t r = s->Register;
    for (int32_t i = 0; i < length; i++) r = (r >> 8) ^ CRC_Table32.Entry[(r ^ p[i]) & 0xFF];
    s->Register = r;
    return 1;
}

// The text "123456789" ends as 0xCBF43926, and on a little-endian machine the swap puts CB F4 39
// 26 in memory. Register then no longer holds a running value, so CRC_Reset must come before the
// next message.
int CRC_Generate(void *instance) {
    CRC *s = (CRC *)instance;
    SECURITY_CHECK(s, CRC_MAGIC);
    // Stored so that its bytes in memory read most significant first.
    s->Register = CRC_ByteSwap32(s->Register ^ 0xFFFFFFFFu);
    s->Generated = 1;
    return 1;
}

int32_t CRC_GetInstanceSize(void) {
    return (int32_t)sizeof(CRC);
}

// These macros supply the construct, create, delete and digest functions that the record below
// names.
HASH_DEFINE_LIFECYCLE(CRC, CRC, CRC_MAGIC)
HASH_DEFINE_DIGEST_OPS(CRC, CRC, CRC_MAGIC, "CRC", (const uint8_t *)&s->Register, 4)

const HashInterface CRCInterface = {
    "CRC",
    4,
    CRC_GetInstanceSize,    // GetInstanceSize
    CRC_Construct,          // Construct
    Hash_DestructInstance,  // Destruct: registry only
    CRC_Create,             // Create
    CRC_Delete,             // Delete
    CRC_Reset,              // Reset
    CRC_Process,            // Process
    CRC_IsGenerated,        // IsGenerated
    CRC_Generate,           // Generate
    CRC_GetDigest,          // GetDigest
    CRC_GetDigestString,    // GetDigestString
};
