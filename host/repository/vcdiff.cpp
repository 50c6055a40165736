// vcdiff.cpp - see vcdiff.h.
#include "repository/vcdiff.h"
#include "repository/vcdiff-private.h"

#include <string.h>

// ---------------------------------------------------------------------------
// Code table: the default table of RFC 3284, in its order.

static void VCDiffCodeTable_Set(VCDiffCodeTable *table, int32_t *entry, uint8_t type1,
                                int32_t size1, int32_t mode1, uint8_t type2, int32_t size2,
                                int32_t mode2) {
    VCDiffInstruction *halves = table->Entries[(*entry)++];
    // Brace initialisation does not allow the int32_t parameters to narrow implicitly, hence the
    // casts. They lose nothing: the largest size in the default table is 18 and the largest mode
    // is 8.
    halves[0] = {type1, (int16_t)size1, (uint16_t)mode1};
    halves[1] = {type2, (int16_t)size2, (uint16_t)mode2};
}

// The opcode is the index into Entries, so the order of these loops is part of the format: swap
// two and the same delta decodes to other instructions. The groups start at 0 (RUN), 1 (ADD), 19
// (COPY), 163 and 235 (ADD then COPY) and 247 (COPY then ADD).
static void VCDiffCodeTable_FillDefault(VCDiffCodeTable *table) {
    int32_t entry = 0;
    VCDiffCodeTable_Set(table, &entry, VCDIFF_RUN, 0, 0, VCDIFF_NOOP, 0, 0);
    // The opcode is 1 + size, so 6 adds 5 bytes. Opcode 1 has size 0, which makes
    // VCDiffDecoder_Run read the size from the instructions section.
    for (int32_t size = 0; size <= 17; size++)
        VCDiffCodeTable_Set(table, &entry, VCDIFF_ADD, size, 0, VCDIFF_NOOP, 0, 0);
    // Sixteen opcodes per mode, the one with an explicit size first: mode 2 starts at 19 + 2 * 16
    // = 51, and a COPY of 4 bytes in that mode is 52.
    for (int32_t mode = 0; mode <= 8; mode++) {
        VCDiffCodeTable_Set(table, &entry, VCDIFF_COPY, 0, mode, VCDIFF_NOOP, 0, 0);
        for (int32_t size = 4; size <= 18; size++)
            VCDiffCodeTable_Set(table, &entry, VCDIFF_COPY, size, mode, VCDIFF_NOOP, 0, 0);
    }
    // The opcode is 163 + mode * 12 + (add - 1) * 3 + (copy - 4): ADD 2 with COPY 5 in mode 1 is
    // 163 + 12 + 3 + 1 = 179.
    for (int32_t mode = 0; mode <= 5; mode++)
        for (int32_t add = 1; add <= 4; add++)
            for (int32_t copy = 4; copy <= 6; copy++)
                VCDiffCodeTable_Set(table, &entry, VCDIFF_ADD, add, 0, VCDIFF_COPY, copy, mode);
    for (int32_t mode = 6; mode <= 8; mode++)
        for (int32_t add = 1; add <= 4; add++)
            VCDiffCodeTable_Set(table, &entry, VCDIFF_ADD, add, 0, VCDIFF_COPY, 4, mode);
    for (int32_t mode = 0; mode <= 8; mode++)
        VCDiffCodeTable_Set(table, &entry, VCDIFF_COPY, 4, mode, VCDIFF_ADD, 1, 0);
    // 1 + 18 + 144 + 72 + 12 + 9 = 256. DecodeWindow indexes the table with an unchecked byte, so
    // every row must be filled.
    CORE_ASSERT(entry == 256);
}

// ---------------------------------------------------------------------------
// Integers: base 128, most significant group first, the high bit set on
// every byte but the last. A value that does not fit its type fails, as
// does running off the section.

static int VCDiff_ReadInteger(VCDiffSection *section, int32_t maxBytes, uint64_t limit,
                              uint64_t *value) {
    uint64_t result = 0;
    for (int32_t i = 0; i < maxBytes; i++) {
        if (section->Position >= section->Length)
            return 0;
        uint8_t byte = section->Data[section->Position++];
        // Tested before the shift, which would otherwise push high bits out unnoticed. With limit
        // INT32_MAX the largest result that may still be shifted is 16777215, and 16777215 * 128 +
        // 127 is exactly INT32_MAX.
        if (result > (limit >> 7))
            return 0;
        // The bytes 0x81 0x00 give 1, then 1 * 128 + 0 = 128.
        result = (result << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            if (result > limit)
                return 0;
            *value = result;
            return 1;
        }
    }
    // All maxBytes bytes had the high bit set. Leading zero groups (0x80) count as well, so
    // padding cannot stretch an integer beyond maxBytes.
    return 0;
}

static int VCDiff_ReadInteger64(VCDiffSection *section, uint64_t *value) {
    // Nine groups of seven bits hold only 63 bits, so a full 64-bit value takes ten.
    return VCDiff_ReadInteger(section, 10, UINT64_MAX, value);
}

// Lengths, sizes and piece numbers: they must fit in 31 bits.
static int VCDiff_ReadInteger32(VCDiffSection *section, int32_t *value) {
    uint64_t wide = 0;
    // The limit keeps the cast below exact and the result non-negative. The bound checks on sizes
    // and section lengths test only the upper end and rely on that.
    if (!VCDiff_ReadInteger(section, 5, INT32_MAX, &wide))
        return 0;
    *value = (int32_t)wide;
    return 1;
}

static int VCDiff_ReadByte(VCDiffSection *section, uint8_t *value) {
    if (section->Position >= section->Length)
        return 0;
    *value = section->Data[section->Position++];
    return 1;
}

static void VCDiff_Bind(VCDiffSection *section, const uint8_t *data, int32_t length) {
    section->Data = length > 0 ? data : NULL;
    section->Length = length;
    section->Position = 0;
}

// ---------------------------------------------------------------------------
// Address cache

static void VCDiffAddrCache_Reset(VCDiffAddrCache *cache, const uint8_t *data, int32_t length) {
    // The zeros are part of the format: a near or same slot that no COPY has filled yet stands for
    // address 0, so a reset must clear both arrays and restart the slot counter.
    memset(cache->Near, 0, sizeof(cache->Near));
    memset(cache->Same, 0, sizeof(cache->Same));
    cache->NextSlot = 0;
    VCDiff_Bind(&cache->Addresses, data, length);
}

// Near is a ring of the last four addresses; Same keeps the latest address for each remainder
// modulo 768. Address 1000 goes to Same[232], where mode 6 with byte 232 finds it again. The
// encoder makes the same updates, so one skipped or added here would shift the meaning of later
// addresses.
static void VCDiffAddrCache_Update(VCDiffAddrCache *cache, uint64_t address) {
    cache->Near[cache->NextSlot] = address;
    cache->NextSlot = (cache->NextSlot + 1) % VCDIFF_NEARSIZE;
    cache->Same[address % (VCDIFF_SAMESIZE * 256)] = address;
}

// here: the address the next target byte has. Every address decoded must
// lie below it (RFC 3284), so one that points behind the window start or
// wraps around fails here already.
static int VCDiffAddrCache_Decode(VCDiffAddrCache *cache, uint64_t here, uint32_t mode,
                                  uint64_t *address) {
    uint64_t value = 0, result = 0;
    if (mode <= 5) {
        if (!VCDiff_ReadInteger64(&cache->Addresses, &value))
            return 0;
        if (mode == 0) {
            result = value;
        } else if (mode == 1) {
            // Mode 1 counts back from here: with here 100 and value 10 the address is 90. A value
            // above here would wrap below zero.
            if (value > here)
                return 0;
            result = here - value;
        } else {
            // Modes 2 to 5 select Near[0] to Near[3], and the value is a forward offset from that
            // address. The test below keeps the sum from wrapping round to a small address that
            // would pass the final check.
            uint64_t base = cache->Near[mode - 2];
            if (value > UINT64_MAX - base)
                return 0;
            result = base + value;
        }
    } else if (mode <= 8) {
        uint8_t byte = 0;
        if (!VCDiff_ReadByte(&cache->Addresses, &byte))
            return 0;
        // Modes 6 to 8 each cover 256 slots of Same, so mode 7 with byte 10 reads Same[266]. The
        // highest index is 2 * 256 + 255 = 767, the last slot.
        result = cache->Same[(mode - 6) * 256 + byte];
    } else {
        return 0;
    }
    // This also refuses a distance of 0 in mode 1 and, when here is 0, every address: with no
    // source segment and no output yet there is nothing to copy from.
    if (result >= here)
        return 0;
    VCDiffAddrCache_Update(cache, result);
    *address = result;
    return 1;
}

// ---------------------------------------------------------------------------
// Decoder

static int VCDiffDecoder_Destroy(VCDiffDecoder **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, VCDIFFDECODER_MAGIC);
    VCDiffDecoder *decoder = *handle;
    // Only the two tables belong to the decoder. Delta, Source and the sections point into the
    // caller's buffers and are not freed. Both tables go first, while the decoder that holds their
    // pointers still exists.
    if (decoder->CodeTable != NULL)
        MEMORY_FREE(decoder->CodeTable, sizeof(VCDiffCodeTable), MEMORY_HEAP);
    if (decoder->AddrCache != NULL)
        MEMORY_FREE(decoder->AddrCache, sizeof(VCDiffAddrCache), MEMORY_HEAP);
    return Class_End(handle, sizeof(VCDiffDecoder), memoryFlags, __FILE__, __LINE__);
}

int VCDiffDecoder_Create(VCDiffDecoder **out) {
    CLASS_CHECK_OUT(out);
    VCDiffDecoder *decoder = (VCDiffDecoder *)MEMORY_ALLOC(sizeof(VCDiffDecoder), MEMORY_HEAP);
    Class_Begin(decoder, VCDIFFDECODER_MAGIC, (ClassDeleteFunctionEx)VCDiffDecoder_Destroy);
    VCDiffDecoder_Init(decoder);
    *out = decoder;
    return 1;
}

int VCDiffDecoder_Delete(VCDiffDecoder **decoder) {
    return VCDiffDecoder_Destroy(decoder, MEMORY_HEAP);
}

// Allocates only what is still NULL, so a further call keeps the existing tables. The opcode table
// is filled once and then only read; the address cache gets its state from VCDiffAddrCache_Reset
// in DecodeWindowHeader.
int VCDiffDecoder_Init(VCDiffDecoder *decoder) {
    CLASS_CHECK(decoder, VCDIFFDECODER_MAGIC);
    if (decoder->CodeTable == NULL) {
        decoder->CodeTable = (VCDiffCodeTable *)MEMORY_ALLOC(sizeof(VCDiffCodeTable), MEMORY_HEAP);
        decoder->CodeTable->Class.Magic = VCDIFFCODETABLE_MAGIC;
        VCDiffCodeTable_FillDefault(decoder->CodeTable);
    }
    if (decoder->AddrCache == NULL) {
        decoder->AddrCache = (VCDiffAddrCache *)MEMORY_ALLOC(sizeof(VCDiffAddrCache), MEMORY_HEAP);
        decoder->AddrCache->Class.Magic = VCDIFFADDRCACHE_MAGIC;
    }
    return 1;
}

// Replaces only the raw delta. The sections bound by the last header still point into the previous
// one until DecodeWindowHeader runs, so that call has to come before DecodeWindow.
int VCDiffDecoder_SetDelta(VCDiffDecoder *decoder, const void *data, int32_t length) {
    CLASS_CHECK(decoder, VCDIFFDECODER_MAGIC);
    if (length < 0 || (length > 0 && data == NULL))
        return 0;
    VCDiff_Bind(&decoder->Delta, (const uint8_t *)data, length);
    return 1;
}

// May follow the header, since the source piece numbers read there tell the owner which bytes to
// pass. The length is compared with each COPY, not with the segment size in the header.
int VCDiffDecoder_SetSource(VCDiffDecoder *decoder, const void *data, int32_t length) {
    CLASS_CHECK(decoder, VCDIFFDECODER_MAGIC);
    if (length < 0 || (length > 0 && data == NULL))
        return 0;
    decoder->Source = length > 0 ? (const uint8_t *)data : NULL;
    decoder->SourceLength = length;
    return 1;
}

// Binds the next section of the delta: it must fit in what is left.
static int VCDiffDecoder_TakeSection(VCDiffDecoder *decoder, int32_t length, const uint8_t **data) {
    VCDiffSection *delta = &decoder->Delta;
    // Comparing with what is left avoids the overflow that Position + length could have. The
    // callers pass only lengths from 0 to INT32_MAX.
    if (length > delta->Length - delta->Position)
        return 0;
    *data = delta->Data + delta->Position;
    delta->Position += length;
    return 1;
}

int VCDiffDecoder_DecodeWindowHeader(VCDiffDecoder *decoder) {
    CLASS_CHECK(decoder, VCDIFFDECODER_MAGIC);
    // Nothing of an earlier delta survives a header, read or not: its
    // sections may point into freed memory and its cache into another
    // target, and its source pieces are not this delta's.
    VCDiff_Bind(&decoder->Data, NULL, 0);
    VCDiff_Bind(&decoder->Instructions, NULL, 0);
    VCDiffAddrCache_Reset(decoder->AddrCache, NULL, 0);
    decoder->SourceIndex = 0;
    decoder->Count = 0;
    decoder->WinIndicator = 0;
    decoder->SourceSegmentSize = decoder->SourceSegmentPosition = decoder->ThirdInteger = 0;

    // The header is parsed into locals and the sections are bound only once everything has been
    // read and fits. After a failure they stay empty, so DecodeWindow has no instructions to run.
    VCDiffSection *delta = &decoder->Delta;
    delta->Position = 0;
    uint64_t deltaIndicator = 0, dataLength = 0;
    int32_t instructionsLength = 0, addressesLength = 0, sourceIndex = 0, count = 0;
    // The || chain reads the fields in their order in the delta and stops at the first failure.
    // dataLength is read as 64 bits but must stay below 2^31, which makes the later casts to
    // int32_t exact.
    if (!VCDiff_ReadByte(delta, &decoder->WinIndicator) ||
        !VCDiff_ReadInteger64(delta, &decoder->SourceSegmentSize) ||
        !VCDiff_ReadInteger64(delta, &decoder->SourceSegmentPosition) ||
        !VCDiff_ReadInteger64(delta, &decoder->ThirdInteger) ||
        !VCDiff_ReadInteger(delta, 5, UINT32_MAX, &deltaIndicator) || deltaIndicator != 0 ||
        !VCDiff_ReadInteger64(delta, &dataLength) || dataLength >= ((uint64_t)1 << 31) ||
        !VCDiff_ReadInteger32(delta, &instructionsLength) ||
        !VCDiff_ReadInteger32(delta, &addressesLength))
        return 0;
    if ((decoder->WinIndicator & VCDIFF_SOURCEPIECES) != 0 &&
        (!VCDiff_ReadInteger32(delta, &sourceIndex) || !VCDiff_ReadInteger32(delta, &count)))
        return 0;
    const uint8_t *data = NULL, *instructions = NULL, *addresses = NULL;
    // The sections lie back to back after the header. If that takes 8 bytes and the lengths are 5,
    // 3 and 1, data starts at 8, instructions at 13 and addresses at 16. Bytes after the last
    // section are not looked at.
    if (!VCDiffDecoder_TakeSection(decoder, (int32_t)dataLength, &data) ||
        !VCDiffDecoder_TakeSection(decoder, instructionsLength, &instructions) ||
        !VCDiffDecoder_TakeSection(decoder, addressesLength, &addresses))
        return 0;
    VCDiff_Bind(&decoder->Data, data, (int32_t)dataLength);
    VCDiff_Bind(&decoder->Instructions, instructions, instructionsLength);
    VCDiffAddrCache_Reset(decoder->AddrCache, addresses, addressesLength);
    decoder->SourceIndex = sourceIndex;
    decoder->Count = count;
    return 1;
}

int VCDiffDecoder_GetSourceIndex(VCDiffDecoder *decoder, int32_t *value) {
    CLASS_CHECK(decoder, VCDIFFDECODER_MAGIC);
    CLASS_CHECK_OUT(value);
    *value = decoder->SourceIndex;
    return 1;
}

int VCDiffDecoder_GetSourceCount(VCDiffDecoder *decoder, int32_t *value) {
    CLASS_CHECK(decoder, VCDIFFDECODER_MAGIC);
    CLASS_CHECK_OUT(value);
    *value = decoder->Count;
    return 1;
}

// One half of an opcode. position: bytes of the target written so far.
static int VCDiffDecoder_Run(VCDiffDecoder *decoder, const VCDiffInstruction *half, uint8_t *target,
                             int32_t capacity, int32_t start, int32_t *position) {
    // A size of 0 in the table means the real one comes next in the instructions section. That
    // explicit size may itself be 0, and the half then writes nothing.
    int32_t size = half->Size;
    if (size == 0 && !VCDiff_ReadInteger32(&decoder->Instructions, &size))
        return 0;
    int32_t room = capacity - *position;
    switch (half->Type) {
        case VCDIFF_ADD: {
            VCDiffSection *data = &decoder->Data;
            // Both tests come before the copy: the data section must still hold size bytes and the
            // target must have room for them.
            if (size > data->Length - data->Position || size > room)
                return 0;
            if (size > 0)
                memcpy(target + *position, data->Data + data->Position, (size_t)size);
            data->Position += size;
            break;
        }
        case VCDIFF_RUN: {
            uint8_t byte = 0;
            // The byte follows the size in the instructions section, so the size has to be read
            // first.
            if (!VCDiff_ReadByte(&decoder->Instructions, &byte) || size > room)
                return 0;
            memset(target + *position, byte, (size_t)size);
            break;
        }
        case VCDIFF_COPY: {
            // Addresses run through the source segment first and then through this window's
            // output. With a segment of 1000, start 50 and *position 60, here is 1010. The segment
            // size is an unchecked 64-bit value from the header, hence the overflow test.
            uint64_t here = (uint64_t)(*position - start);
            if (here > UINT64_MAX - decoder->SourceSegmentSize)
                return 0;
            here += decoder->SourceSegmentSize;
            uint64_t address = 0;
            if (!VCDiffAddrCache_Decode(decoder->AddrCache, here, half->Mode, &address) ||
                size > room)
                return 0;
            if (address < decoder->SourceSegmentSize) {
                // The segment size is only the delta's claim, so the bounds come from
                // SourceLength. The first test keeps the subtraction from wrapping: with 100
                // source bytes and address 90, at most 10 bytes may be copied.
                if (address > (uint64_t)decoder->SourceLength ||
                    (uint64_t)size > (uint64_t)decoder->SourceLength - address)
                    return 0;
                if (size > 0)
                    memcpy(target + *position, decoder->Source + address, (size_t)size);
            } else {
                // address < here, so the offset is below the bytes produced;
                // the copy runs forward so that an overlap repeats bytes.
                int32_t offset = start + (int32_t)(address - decoder->SourceSegmentSize);
                uint8_t *to = target + *position;
                const uint8_t *from = target + offset;
                // memcpy needs separate ranges. Continuing the example, address 1004 gives offset
                // 54, six bytes back: a size of 6 can use memcpy, while a size of 20 takes the
                // loop, which repeats those six bytes.
                if (*position - offset >= size)
                    memcpy(to, from, (size_t)size);
                else
                    for (int32_t i = 0; i < size; i++) to[i] = from[i];
            }
            break;
        }
        default:
            return 1;
    }
    *position += size;
    return 1;
}

int VCDiffDecoder_DecodeWindow(VCDiffDecoder *decoder, uint8_t *target, int32_t capacity,
                               int32_t *position) {
    CLASS_CHECK(decoder, VCDIFFDECODER_MAGIC);
    CLASS_CHECK_OUT(position);
    if (capacity < 0 || *position < 0 || *position > capacity || (capacity > 0 && target == NULL))
        return 0;
    // Each run reads the window from its start, so decoding it again
    // rebuilds the same bytes.
    decoder->Instructions.Position = 0;
    decoder->Data.Position = 0;
    VCDiffAddrCache *cache = decoder->AddrCache;
    // Data and Length are passed by value, so binding the cache to its own section works.
    // Addresses cached by an earlier run would change what the near and same modes decode to.
    VCDiffAddrCache_Reset(cache, cache->Addresses.Data, cache->Addresses.Length);
    // COPY addresses count from here, not from target[0], so output already in the target is out
    // of reach of this window.
    const int32_t start = *position;
    VCDiffSection *instructions = &decoder->Instructions;
    // VCDiffDecoder_Run also advances Position for explicit sizes and RUN bytes, so the byte at
    // the top of each pass is an opcode.
    while (instructions->Position < instructions->Length) {
        const VCDiffInstruction *halves =
            decoder->CodeTable->Entries[instructions->Data[instructions->Position++]];
        // Opcode 163 is ADD 1 then COPY 4: the halves must run in order, since the COPY may read
        // the byte just added. Single instructions have NOOP as their second half, which is
        // skipped because a size of 0 would make Run read an integer that is not there.
        for (int32_t half = 0; half < 2; half++)
            if (halves[half].Type != VCDIFF_NOOP &&
                !VCDiffDecoder_Run(decoder, &halves[half], target, capacity, start, position))
                return 0;
    }
    return 1;
}
