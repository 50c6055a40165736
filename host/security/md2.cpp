// md2.cpp - MD2 block step, checksum and padding.
#include "security/md2.h"

#include <string.h>

// The RFC 1319 substitution table (digits of pi).
static const uint8_t MD2_S[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20};

// Folds one 16-byte block into StateBlock and Checksum. Only the first 16 bytes of StateBlock
// carry over between blocks; the other 32 are refilled here from the block and from its XOR with
// those first 16, before the rounds change them.
static void MD2_Block(MD2 *s, const uint8_t block[16]) {
    for (int i = 0; i < 16; i++) {
        s->StateBlock[16 + i] = block[i];
        s->StateBlock[32 + i] = (uint8_t)(block[i] ^ s->StateBlock[i]);
    }
    uint8_t t = 0;
    for (int round = 0; round < 18; round++) {
        // t is the byte just written and picks the table entry for the next one, so the byte order
        // matters and t must not restart between rounds.
        for (int k = 0; k < 48; k++) t = s->StateBlock[k] ^= MD2_S[t];
        // The cast wraps the sum to stay inside the 256-entry table: t 250 in round 10 gives 260 -
        // 256 = 4.
        t = (uint8_t)(t + round);
    }
    // The checksum chains too: it starts from the last byte the previous block left.
    uint8_t l = s->Checksum[15];
    for (int i = 0; i < 16; i++) l = s->Checksum[i] ^= MD2_S[block[i] ^ l];
}

int MD2_Reset(void *instance) {
    MD2 *s = (MD2 *)instance;
    SECURITY_CHECK(s, MD2_MAGIC);
    memset(s->StateBlock, 0, sizeof(s->StateBlock));
    memset(s->Checksum, 0, sizeof(s->Checksum));
    memset(s->Buffer, 0, sizeof(s->Buffer));
    memset(s->Digest, 0, sizeof(s->Digest));
    s->Generated = 0;
    s->BufferLength = 0;
    return 1;
}

int MD2_Process(void *instance, const void *data, int32_t length) {
    MD2 *s = (MD2 *)instance;
    SECURITY_CHECK(s, MD2_MAGIC);
    // Tested before the data pointer, so an empty piece may come with NULL.
    if (length <= 0)
        return 1;
    SECURITY_CHECK_POINTER(data);
    const uint8_t *p = (const uint8_t *)data;
    for (int32_t i = 0; i < length; i++) {
        s->Buffer[s->BufferLength++] = p[i];
        // A full buffer is compressed at once, so BufferLength is 0 to 15 between calls and
        // MD2_Generate has room for at least one padding byte.
        if (s->BufferLength == 16) {
            s->BufferLength = 0;
            MD2_Block(s, s->Buffer);
        }
    }
    return 1;
}

int MD2_Generate(void *instance) {
    MD2 *s = (MD2 *)instance;
    SECURITY_CHECK(s, MD2_MAGIC);
    // Each padding byte holds the padding's length: 5 waiting bytes get 11 bytes of value 11, and
    // 0 waiting bytes get a whole block of value 16.
    uint8_t pad = (uint8_t)(16 - s->BufferLength);
    memset(s->Buffer + s->BufferLength, pad, pad);
    s->BufferLength = 0;
    MD2_Block(s, s->Buffer);
    uint8_t checksum[16];
    // The checksum goes in as the last block, after the padding has been counted into it. It is
    // copied first because MD2_Block rewrites Checksum while reading its input.
    memcpy(checksum, s->Checksum, 16);
    MD2_Block(s, checksum);
    memcpy(s->Digest, s->StateBlock, 16);
    s->Generated = 1;
    return 1;
}

int32_t MD2_GetInstanceSize(void) {
    return (int32_t)sizeof(MD2);
}

HASH_DEFINE_LIFECYCLE(MD2, MD2, MD2_MAGIC)
HASH_DEFINE_DIGEST_OPS(MD2, MD2, MD2_MAGIC, "MD2", s->Digest, 16)

const HashInterface MD2Interface = {
    "MD2",
    16,
    MD2_GetInstanceSize,    // GetInstanceSize
    MD2_Construct,          // Construct
    Hash_DestructInstance,  // Destruct: registry only
    MD2_Create,             // Create
    MD2_Delete,             // Delete
    MD2_Reset,              // Reset
    MD2_Process,            // Process
    MD2_IsGenerated,        // IsGenerated
    MD2_Generate,           // Generate
    MD2_GetDigest,          // GetDigest
    MD2_GetDigestString,    // GetDigestString
};
