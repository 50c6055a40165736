// bitfield.cpp - see bitfield.h.
#include "repository/bitfield.h"
#include "repository/bitfield-private.h"

#include <string.h>

#include "core/base64.h"

// Packs a fixed number of flags into bytes, most significant bit first, and keeps a running count
// of the set ones so that fullness, emptiness and count queries need no scan. A new field has 0
// bits, so a resize or copy has to give it a size before bits or bytes go in. Single-bit edits
// adjust the count by one, fills and inversion compute it, and merges or raw byte loads recount it
// from the bytes. Recounting and complementing are right only while the unused low bits of the
// last byte stay clear, which is why whole-byte writes are followed by the mask here.
static void BitField_ClearTrailing(BitField *bitField) {
    int32_t spare = bitField->ByteCount * 8 - bitField->BitCount;
    // With 10 bits in 2 bytes, spare is 6 and 0xFF << 6 cut to a byte is 0xC0, which keeps bits 8
    // and 9. A field of 0 bits has spare 0, so the missing buffer is not touched.
    if (spare > 0)
        bitField->Bytes[bitField->ByteCount - 1] &= (uint8_t)(0xFF << spare);
}

static int32_t BitField_CountByte(uint8_t byte) {
    int32_t count = 0;
    while (byte != 0) {
        // Each pass drops the lowest set bit, so the loop runs once per set bit: 0xB0, 0xA0, 0x80,
        // 0 gives 3.
        byte &= (uint8_t)(byte - 1);
        count++;
    }
    return count;
}

// Counts whole bytes, so the trailing bits must already be clear or they would be counted as
// members.
static void BitField_Recount(BitField *bitField) {
    int32_t count = 0;
    for (int32_t i = 0; i < bitField->ByteCount; i++)
        count += BitField_CountByte(bitField->Bytes[i]);
    bitField->SetCount = count;
}

static void BitField_FreeBytes(BitField *bitField) {
    // The free is given the allocated size, so ByteCount must still hold its old value here and is
    // reset only afterwards.
    if (bitField->Bytes != NULL)
        MEMORY_FREE(bitField->Bytes, bitField->ByteCount, MEMORY_HEAP);
    bitField->Bytes = NULL;
    bitField->ByteCount = 0;
    bitField->BitCount = 0;
    bitField->SetCount = 0;
}

// Guards the byte access of the single-bit operations. A field of 0 bits rejects every index.
static void BitField_CheckIndex(const BitField *bitField, int32_t index) {
    CORE_CHECK(index >= 0 && index < bitField->BitCount, "Bit outside boundary %d >= %d\n", index,
               bitField->BitCount);
}

static int BitField_Destroy(BitField **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, BITFIELD_MAGIC);
    // The bytes go first because Class_End takes the handle and ends the object that points to
    // them.
    BitField_FreeBytes(*handle);
    return Class_End(handle, sizeof(BitField), memoryFlags, __FILE__, __LINE__);
}

int BitField_Create(BitField **out) {
    CLASS_CHECK_OUT(out);
    BitField *bitField = (BitField *)MEMORY_ALLOC(sizeof(BitField), MEMORY_HEAP);
    Class_Begin(bitField, BITFIELD_MAGIC, (ClassDeleteFunctionEx)BitField_Destroy);
    Trace_SetDefaults(&bitField->Trace, "BitField", bitField);
    *out = bitField;
    return 1;
}

int BitField_Delete(BitField **bitField) {
    return BitField_Destroy(bitField, MEMORY_HEAP);
}

int BitField_Resize(BitField *bitField, int32_t bits) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    // A negative size is refused before anything is freed, so the field keeps its bits.
    if (bits < 0)
        return 0;
    if (bits == bitField->BitCount)
        return 1;
    BitField_FreeBytes(bitField);
    bitField->BitCount = bits;
    // The sum is widened to 64 bits so that adding 7 cannot overflow near INT32_MAX. 10 bits give
    // 17 / 8 = 2 bytes.
    bitField->ByteCount = (int32_t)(((int64_t)bits + 7) / 8);
    // Nothing here writes the new bytes, while SetCount is already 0, so the two agree only
    // because MEMORY_ALLOC is relied on to return zeroed memory.
    if (bitField->ByteCount > 0)
        bitField->Bytes = (uint8_t *)MEMORY_ALLOC(bitField->ByteCount, MEMORY_HEAP);
    return 1;
}

int BitField_Copy(BitField *destination, const BitField *source) {
    CLASS_CHECK(destination, BITFIELD_MAGIC);
    CLASS_CHECK(source, BITFIELD_MAGIC);
    // After this both buffers have the same length, so the copy below fits, and the count can be
    // taken over instead of recounted.
    if (!BitField_Resize(destination, source->BitCount))
        return 0;
    if (source->ByteCount > 0)
        memcpy(destination->Bytes, source->Bytes, (size_t)source->ByteCount);
    destination->SetCount = source->SetCount;
    return 1;
}

int BitField_SetBit(BitField *bitField, int32_t index) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    BitField_CheckIndex(bitField, index);
    // Index 10 selects byte 1 and mask 0x80 >> 2 = 0x20.
    uint8_t mask = (uint8_t)(0x80 >> (index % 8));
    // The count moves only when the bit really changes, so setting a bit twice counts it once.
    if ((bitField->Bytes[index / 8] & mask) == 0) {
        bitField->Bytes[index / 8] |= mask;
        bitField->SetCount++;
    }
    return 1;
}

int BitField_ClearBit(BitField *bitField, int32_t index) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    BitField_CheckIndex(bitField, index);
    uint8_t mask = (uint8_t)(0x80 >> (index % 8));
    // Clearing a bit that is already clear must leave SetCount alone, or the count would drift
    // below the real number.
    if ((bitField->Bytes[index / 8] & mask) != 0) {
        bitField->Bytes[index / 8] &= (uint8_t)~mask;
        bitField->SetCount--;
    }
    return 1;
}

int BitField_IsSet(const BitField *bitField, int32_t index) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    BitField_CheckIndex(bitField, index);
    return (bitField->Bytes[index / 8] & (0x80 >> (index % 8))) != 0;
}

// An index out of range is fatal through BitField_IsSet; it is not reported as clear.
int BitField_IsClear(const BitField *bitField, int32_t index) {
    return !BitField_IsSet(bitField, index);
}

// Clamps the end only. In a field of 20 bits the range 5 to 100 covers 5 to 19, while a negative
// start in a non-empty range reaches the fatal index check.
static int32_t BitField_RangeEnd(const BitField *bitField, int32_t end) {
    return end < bitField->BitCount ? end : bitField->BitCount;
}

int BitField_SetRange(BitField *bitField, int32_t start, int32_t end) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    end = BitField_RangeEnd(bitField, end);
    for (int32_t i = start; i < end; i++) BitField_SetBit(bitField, i);
    return 1;
}

int BitField_ClearRange(BitField *bitField, int32_t start, int32_t end) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    end = BitField_RangeEnd(bitField, end);
    for (int32_t i = start; i < end; i++) BitField_ClearBit(bitField, i);
    return 1;
}

int BitField_IsRangeSet(const BitField *bitField, int32_t start, int32_t end) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    end = BitField_RangeEnd(bitField, end);
    for (int32_t i = start; i < end; i++)
        if (!BitField_IsSet(bitField, i))
            return 0;
    return 1;
}

// Every byte set to value; the spare bits cleared again.
static int BitField_Fill(BitField *bitField, uint8_t value, int32_t setCount) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    // Without bytes there is nothing to fill, and SetCount is 0 already.
    if (bitField->ByteCount == 0)
        return 1;
    memset(bitField->Bytes, value, (size_t)bitField->ByteCount);
    BitField_ClearTrailing(bitField);
    // The caller supplies the count that matches value once the trailing bits are masked: BitCount
    // for 0xFF, 0 for 0x00.
    bitField->SetCount = setCount;
    return 1;
}

int BitField_SetAll(BitField *bitField) {
    // BitCount is read for the call below, before BitField_Fill makes its own check.
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    return BitField_Fill(bitField, 0xFF, bitField->BitCount);
}

int BitField_ClearAll(BitField *bitField) {
    return BitField_Fill(bitField, 0x00, 0);
}

int BitField_Invert(BitField *bitField) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    for (int32_t i = 0; i < bitField->ByteCount; i++)
        bitField->Bytes[i] = (uint8_t)~bitField->Bytes[i];
    // Inversion turns the clear spare bits into ones, so they have to be masked again.
    if (bitField->ByteCount > 0)
        BitField_ClearTrailing(bitField);
    // Set and clear bits swap roles, so no recount is needed: 3 set of 10 becomes 7.
    bitField->SetCount = bitField->BitCount - bitField->SetCount;
    return 1;
}

// The byte-wise operations of two equal-sized fields.
enum { BITFIELD_OR, BITFIELD_ANDNOT, BITFIELD_AND };

// The sizes must match because the loop is bounded by the destination's ByteCount alone and
// indexes the source with it. The three checks differ only in the message they give.
static int BitField_Merge(BitField *destination, const BitField *source, int operation) {
    CLASS_CHECK(destination, BITFIELD_MAGIC);
    CLASS_CHECK(source, BITFIELD_MAGIC);
    int32_t d = destination->BitCount, s = source->BitCount;
    if (operation == BITFIELD_OR)
        CORE_CHECK(d == s, "Bit mismatch on combine (%d != %d)\n", d, s);
    else if (operation == BITFIELD_ANDNOT)
        CORE_CHECK(d == s, "Bit mismatch on except (%d != %d)\n", d, s);
    else
        CORE_CHECK(d == s, "Bit mismatch on and (%d != %d)\n", d, s);
    for (int32_t i = 0; i < destination->ByteCount; i++) {
        // For 0xF0 and a source byte of 0x30, OR gives 0xF0, AND NOT gives 0xC0 and AND gives
        // 0x30.
        uint8_t other = source->Bytes[i];
        if (operation == BITFIELD_OR)
            destination->Bytes[i] |= other;
        else if (operation == BITFIELD_ANDNOT)
            destination->Bytes[i] &= (uint8_t)~other;
        else
            destination->Bytes[i] &= other;
    }
    if (destination->ByteCount > 0)
        BitField_ClearTrailing(destination);
    // A byte-wise merge does not tell how many bits changed, so the count is rebuilt.
    BitField_Recount(destination);
    return 1;
}

int BitField_Combine(BitField *destination, const BitField *source) {
    return BitField_Merge(destination, source, BITFIELD_OR);
}

int BitField_Except(BitField *destination, const BitField *source) {
    return BitField_Merge(destination, source, BITFIELD_ANDNOT);
}

int BitField_And(BitField *destination, const BitField *source) {
    return BitField_Merge(destination, source, BITFIELD_AND);
}

// First bit whose value is want; whole bytes that cannot hold one are
// skipped.
static int BitField_Find(const BitField *bitField, int want, int32_t *index) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    CLASS_CHECK_OUT(index);
    *index = -1;
    // A byte of 0x00 holds no set bit and one of 0xFF no clear bit, so such bytes are passed over
    // whole.
    uint8_t skip = want ? 0x00 : 0xFF;
    for (int32_t byte = 0; byte < bitField->ByteCount; byte++) {
        if (bitField->Bytes[byte] == skip)
            continue;
        for (int32_t bit = 0; bit < 8; bit++) {
            int32_t i = byte * 8 + bit;
            // Spare bits are stored as clear and would otherwise be found as free ones. With 10
            // bits all set, the last byte is 0xC0, so a search for a clear bit enters it and stops
            // at i = 10 with no result.
            if (i >= bitField->BitCount)
                return 0;
            if (((bitField->Bytes[byte] & (0x80 >> bit)) != 0) == (want != 0)) {
                *index = i;
                return 1;
            }
        }
    }
    return 0;
}

int BitField_GetFirstSet(const BitField *bitField, int32_t *index) {
    return BitField_Find(bitField, 1, index);
}

int BitField_GetFirstClear(const BitField *bitField, int32_t *index) {
    return BitField_Find(bitField, 0, index);
}

// Relies on SetCount being exact; a field of 0 bits is both full and empty.
int BitField_IsFull(const BitField *bitField) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    return bitField->SetCount == bitField->BitCount;
}

int BitField_IsEmpty(const BitField *bitField) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    return bitField->SetCount == 0;
}

int BitField_GetSetCount(const BitField *bitField, int32_t *count) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    CLASS_CHECK_OUT(count);
    *count = bitField->SetCount;
    return 1;
}

int BitField_GetBitCount(const BitField *bitField, int32_t *count) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    CLASS_CHECK_OUT(count);
    *count = bitField->BitCount;
    return 1;
}

int BitField_SetBytes(BitField *bitField, const void *bytes, int32_t length) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    if (length != bitField->ByteCount)
        return 0;
    // Returning before the pointer check lets a field of 0 bits accept a NULL pointer.
    if (length == 0)
        return 1;
    CLASS_CHECK_POINTER(bytes);
    memcpy(bitField->Bytes, bytes, (size_t)length);
    // The input may have spare bits set, and they must go before the recount. For 10 bits, 0xFF
    // 0xFF is stored as 0xFF 0xC0 and counts 10.
    BitField_ClearTrailing(bitField);
    BitField_Recount(bitField);
    return 1;
}

int BitField_SetFromString(BitField *bitField, const char *text) {
    CLASS_CHECK_POINTER(text);
    return BitField_SetFromStringN(bitField, text, (int32_t)strlen(text));
}

int BitField_SetFromStringN(BitField *bitField, const char *text, int32_t length) {
    CLASS_CHECK(bitField, BITFIELD_MAGIC);
    CLASS_CHECK_POINTER(text);
    // The upper bound keeps length + 1 and the buffer size below within int32_t.
    if (length < 0 || length > INT32_MAX - 16)
        return 0;
    // Base64_Decode reads a terminated text: take a terminated copy, so a
    // text that is only part of a larger buffer is read no further.
    char *copy = (char *)MEMORY_ALLOC(length + 1, MEMORY_HEAP);
    // Only length bytes are written, so the terminator in the extra byte comes from MEMORY_ALLOC's
    // zeroed memory.
    memcpy(copy, text, (size_t)length);
    // Four characters decode to three bytes, with 10 bytes of slack on top: a text of 8 characters
    // gets 16.
    int32_t size = length / 4 * 3 + 10, decoded = 0;
    uint8_t *buffer = (uint8_t *)MEMORY_ALLOC(size, MEMORY_HEAP);
    int result = 0;
    // Decoding goes to a separate buffer and BitField_SetBytes checks the length before it writes,
    // so neither failure alters the field.
    if (!Base64_Decode(copy, buffer, size, &decoded)) {
        if (Trace_IsEnabled(&bitField->Trace, 0))
            TRACE_PRINT(&bitField->Trace, TRACE_ALWAYS,
                        "Error: Unable to decode bitfield (%d / %d)", size, decoded);
    } else if (!BitField_SetBytes(bitField, buffer, decoded)) {
        if (Trace_IsEnabled(&bitField->Trace, 0))
            TRACE_PRINT(&bitField->Trace, TRACE_ALWAYS, "Error: Unable to read bitfield");
    } else {
        result = 1;
    }
    // Success and both failures meet here, so the two buffers are freed on each of these paths
    // with the sizes they were allocated with.
    MEMORY_FREE(buffer, size, MEMORY_HEAP);
    MEMORY_FREE(copy, length + 1, MEMORY_HEAP);
    return result;
}
