// mdpad.h - the block buffering and final padding shared by the
// Merkle-Damgard hashes (MD4, MD5, SHA-1, SHA-2). Internal to security/.
//
// The compression function is called once per run of whole blocks, never
// once per block, so passing it in costs nothing on the hot path.
#ifndef HOST_SECURITY_MDPAD_H
#define HOST_SECURITY_MDPAD_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Feeds length bytes through a BLOCK-byte buffer that already holds used
// bytes: a waiting partial block is completed first, then whole blocks go
// straight from the caller's data, and the rest waits in the buffer.
template <uint32_t BLOCK, typename W>
static inline void MdPad_Feed(W *state, uint8_t *buffer, uint32_t used, const uint8_t *data,
                              uint32_t length, void (*compress)(W *, const uint8_t *, size_t)) {
    static_assert((BLOCK & (BLOCK - 1)) == 0, "block size is a power of two");
    if (used > 0) {
        uint32_t room = BLOCK - used;
        if (length < room) {
            memcpy(buffer + used, data, length);
            return;
        }
        memcpy(buffer + used, data, room);
        compress(state, buffer, 1);
        data += room;
        length -= room;
    }
    if (length >= BLOCK) {
        compress(state, data, length / BLOCK);
        data += length & ~(BLOCK - 1);
        length &= BLOCK - 1;
    }
    if (length > 0)
        memcpy(buffer, data, length);
}

// Ends the message: the 0x80 marker, zeros, and the TAIL-byte length
// encoding at the end of the last block (an extra block when the marker
// leaves no room for the length).
template <uint32_t BLOCK, uint32_t TAIL, typename W>
static inline void MdPad_Finish(W *state, uint8_t *buffer, uint32_t used, const uint8_t tail[TAIL],
                                void (*compress)(W *, const uint8_t *, size_t)) {
    buffer[used++] = 0x80;
    if (used > BLOCK - TAIL) {
        memset(buffer + used, 0, BLOCK - used);
        compress(state, buffer, 1);
        used = 0;
    }
    memset(buffer + used, 0, BLOCK - TAIL - used);
    memcpy(buffer + BLOCK - TAIL, tail, TAIL);
    compress(state, buffer, 1);
}

// Adds length bytes to a 64-bit bit count kept as {low word, high word}.
static inline void MdPad_AddBits(uint32_t count[2], uint32_t length) {
    uint64_t bits = ((uint64_t)count[1] << 32 | count[0]) + ((uint64_t)length << 3);
    count[0] = (uint32_t)bits;
    count[1] = (uint32_t)(bits >> 32);
}

static inline uint64_t MdPad_Bits(const uint32_t count[2]) {
    return (uint64_t)count[1] << 32 | count[0];
}

static inline void MdPad_StoreBE64(uint8_t *out, uint64_t v) {
    for (int i = 0; i < 8; i++) out[i] = (uint8_t)(v >> (56 - 8 * i));
}

static inline void MdPad_StoreLE64(uint8_t *out, uint64_t v) {
    for (int i = 0; i < 8; i++) out[i] = (uint8_t)(v >> (8 * i));
}

#endif

// Copies the running state of one digest object into another of the same
// algorithm (counts, chaining values, pending block, finished digest); the
// class headers stay each object's own.
template <typename T>
static inline void MdPad_CopyState(const T *from, T *to) {
    memcpy(to->BitCount, from->BitCount, sizeof(to->BitCount));
    memcpy(to->State, from->State, sizeof(to->State));
    memcpy(to->Buffer, from->Buffer, sizeof(to->Buffer));
    to->Generated = from->Generated;
    memcpy(to->Digest, from->Digest, sizeof(to->Digest));
}
