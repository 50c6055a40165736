// storagerequest.cpp - see storagerequest.h.
#include "repository/storagerequest.h"

#include <string.h>

#include "core/ticks.h"
#include "platform/platform.h"
#include "repository/storagerequest-private.h"

#define STORAGEREQUEST_CHECK(r) CLASS_CHECK(r, STORAGEREQUEST_MAGIC)

// The acquire load pairs with the counter updates in AcquireBufferAt and ReleaseBuffer, so once
// zero is read, the writes made by the last holder before its release are visible too. BuildPiece,
// FreeBuffer, Reset and Destroy all start from this state.
static void StorageRequest_CheckReleased(StorageRequest *request) {
    int32_t count = __atomic_load_n(&request->BufferRefCount, __ATOMIC_ACQUIRE);
    CORE_CHECK(count == 0,
               "Assertion failed (StorageRequest->BufferRefCount == 0)\nReference to buffer not "
               "released before being reset [%d]\n",
               count);
}

// ---------------------------------------------------------------------------
// Segments

int StorageRequest_RemoveSegment(StorageRequest *request, StorageSegment *segment) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK(segment, STORAGESEGMENT_MAGIC);
    // Only the record goes: the offsets of the other segments and ExpectedLength stay as they
    // were, so a removal in the middle leaves a gap instead of moving later data up.
    CLASSLIST_REMOVE(&request->Segments, STORAGESEGMENT_MAGIC, StorageSegment, segment);
    // The record goes back to the pool without its mark, so a stale pointer to it no longer looks
    // like a segment.
    segment->Class.Magic = 0;
    return Pool_Free(request->SegmentPool, &segment, sizeof(StorageSegment), __FILE__, __LINE__);
}

int StorageRequest_ClearSegments(StorageRequest *request) {
    STORAGEREQUEST_CHECK(request);
    // Each removal unlinks the current tail, which is what ends the loop.
    while (request->Segments.Last != NULL)
        StorageRequest_RemoveSegment(request, (StorageSegment *)request->Segments.Last);
    return 1;
}

int StorageRequest_GetSegmentCount(StorageRequest *request, int32_t *count) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK_OUT(count);
    *count = request->Segments.Count;
    return 1;
}

int StorageRequest_GetFirstSegment(StorageRequest *request, StorageSegment **segment) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK_OUT(segment);
    *segment = (StorageSegment *)request->Segments.First;
    // The answer doubles as a loop condition: an empty list gives 0 and NULL, as GetNextSegment
    // does after the last segment.
    return *segment != NULL;
}

int StorageRequest_GetNextSegment(StorageRequest *request, StorageSegment *segment,
                                  StorageSegment **next) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK(segment, STORAGESEGMENT_MAGIC);
    CLASS_CHECK_OUT(next);
    *next = segment->Next;
    return *next != NULL;
}

int StorageRequest_IsSegmentPieceStart(StorageRequest *request, StorageSegment *segment) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK(segment, STORAGESEGMENT_MAGIC);
    // Segments are in stream order, so those of one piece are neighbours. With pieces 4, 4, 5 in
    // the list, the first and the third segment answer 1.
    return segment->Prev == NULL || segment->Prev->PieceIndex != segment->PieceIndex;
}

int StorageRequest_ClearSegmentPad(StorageRequest *request, StorageSegment *segment) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK(segment, STORAGESEGMENT_MAGIC);
    if (segment->Pad == 0)
        return 1;
    // Summed in 64 bits, so three large 32-bit values cannot wrap and slip under the capacity.
    int64_t end = (int64_t)segment->BufferOffset + segment->Length + segment->Pad;
    if (request->Buffer == NULL || end > request->BufferCapacity)
        return 0;
    memset(request->Buffer + segment->BufferOffset + segment->Length, 0, (size_t)segment->Pad);
    return 1;
}

// The packed and padded ends of the data the segments describe.
static void StorageRequest_GetEnds(StorageRequest *request, int32_t *packedEnd,
                                   int32_t *paddedEnd) {
    // Offsets accumulate, so the last segment alone gives both ends. A file of 100 bytes with a
    // pad of 28, then one of 50 bytes without a pad, lie packed at 0 and 100 and padded at 0 and
    // 128: the ends are 150 and 178. Without segments both are 0.
    StorageSegment *last = (StorageSegment *)request->Segments.Last;
    *packedEnd = last != NULL ? last->PackedOffset + last->Length : 0;
    *paddedEnd = last != NULL ? last->BufferOffset + last->Length + last->Pad : 0;
}

// Traces the reason and returns 0, so that a caller can refuse and return in one statement.
static int StorageRequest_Refuse(StorageRequest *request, int32_t index, const char *reason) {
    TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "BuildPiece(%d) refused: %s", index, reason);
    Debug_Printf("StorageRequest: piece %d not built: %s\n", index, reason);
    return 0;
}

// One file's run inside the piece. Pads never cross a piece's end (the
// metafile's check), but the request does not rely on that.
static int StorageRequest_AddSegment(StorageRequest *request, DictionaryNode *file,
                                     int64_t fileStart, int64_t fileOffset, int32_t index,
                                     int64_t pieceSize, int64_t *remaining) {
    int64_t size = 0;
    int32_t pad = 0;
    FileList_GetFileSize(request->Files, file, &size);
    FileList_GetFilePad(request->Files, file, &pad);
    // Equality is allowed: a file whose data ends exactly at the piece boundary gives the next
    // piece a segment of length 0 that carries only the pad.
    if (fileOffset > size)
        return StorageRequest_Refuse(request, index, "the piece starts inside a pad");
    int64_t length = size - fileOffset < *remaining ? size - fileOffset : *remaining;
    // Offset of the file's last byte, pad included; an empty file without a pad counts as lying
    // where it starts. The - 1 matters at a boundary: with pieces of 1000, a file at 900 with 50
    // bytes and a pad of 50 ends at byte 999, in piece 0, where its end offset of 1000 would
    // already name piece 1.
    int64_t end = size + pad - 1 > 0 ? size + pad - 1 : 0;
    int32_t lastPiece = (int32_t)((fileStart + end) / pieceSize);
    // The pad belongs to the file's last piece only. With pieces of 1000, a file at 900 with 150
    // bytes and a pad of 50 gives piece 0 a run of 100 bytes and no pad, and piece 1 a run of 50
    // bytes and the whole pad.
    int32_t padHere = lastPiece == index ? pad : 0;
    if (length + padHere > *remaining)
        return StorageRequest_Refuse(request, index, "a pad crosses the piece's end");
    int32_t packedEnd = 0, paddedEnd = 0;
    // New data goes behind what is already there, except that a piece's first segment goes to
    // ExpectedLength, which BuildPiece raises only after the piece is complete. If an earlier
    // piece of 1000 held just 300 bytes, the next one starts at packed offset 300 but at buffer
    // offset 1000.
    StorageRequest_GetEnds(request, &packedEnd, &paddedEnd);
    // A piece's padded form starts at its place in the buffer, also after
    // a short last piece.
    if (fileStart + fileOffset == (int64_t)index * pieceSize)
        paddedEnd = request->ExpectedLength;
    StorageSegment *segment = (StorageSegment *)Pool_Alloc(
        request->SegmentPool, sizeof(StorageSegment), __FILE__, __LINE__);
    memset(segment, 0, sizeof *segment);
    segment->Class.Magic = STORAGESEGMENT_MAGIC;
    segment->File = file;
    segment->StreamOffset = fileStart + fileOffset;
    segment->FileOffset = fileOffset;
    segment->PieceIndex = index;
    segment->PackedOffset = packedEnd;
    segment->BufferOffset = paddedEnd;
    // The cast loses nothing: length is at most what remains of the piece, and that started as a
    // 32-bit piece size.
    segment->Length = (int32_t)length;
    segment->Pad = padHere;
    // FirstPiece and LastPiece span the whole file with its pad, not this run, so all segments of
    // one file carry the same pair.
    segment->FirstPiece = (int32_t)(fileStart / pieceSize);
    segment->LastPiece = lastPiece;
    CLASSLIST_APPEND(&request->Segments, STORAGESEGMENT_MAGIC, StorageSegment, segment);
    *remaining -= length + padHere;
    return 1;
}

// Walks the files from the one that holds the piece's first byte and appends one segment for each
// until the piece is full or the files end. Calls accumulate, so several pieces can be put into
// one request. Pieces, Files and FileList must have been set before.
int StorageRequest_BuildPiece(StorageRequest *request, int32_t index) {
    STORAGEREQUEST_CHECK(request);
    CORE_ASSERT(index >= 0, "Invalid index %d", index);
    StorageRequest_CheckReleased(request);
    int32_t pieceSize = 0;
    if (!PieceList_GetPieceSize(request->Pieces, &pieceSize) || request->FileList == NULL ||
        request->Files == NULL)
        return StorageRequest_Refuse(request, index, "no metafile");
    // The piece size is subtracted from the limit rather than added to ExpectedLength, because the
    // sum could overflow 32 bits before it was compared.
    if (request->ExpectedLength > STORAGEREQUEST_MAXLENGTH - pieceSize)
        return StorageRequest_Refuse(request, index, "the request would grow too large");
    int64_t offset = (int64_t)index * pieceSize;
    DictionaryNode *file = NULL;
    int64_t fileStart = 0;
    if (!FileList_FindByOffset(request->FileList, &file, offset, &fileStart))
        return StorageRequest_Refuse(request, index, "the piece starts past the stream");
    // Marks where this piece's segments begin, for the rollback below. It is NULL when the list
    // was empty, and the rollback then removes everything.
    StorageSegment *before = (StorageSegment *)request->Segments.Last;
    // Only the first file can be entered in its middle: if the piece starts at 2000 and the file
    // at 1700, its run starts at file offset 300. Later files start at 0.
    int64_t remaining = pieceSize, fileOffset = offset - fileStart;
    while (file != NULL) {
        if (!StorageRequest_AddSegment(request, file, fileStart, fileOffset, index, pieceSize,
                                       &remaining)) {
            // Nothing of a refused piece stays.
            while (request->Segments.Last != before)
                StorageRequest_RemoveSegment(request, (StorageSegment *)request->Segments.Last);
            return 0;
        }
        int64_t size = 0;
        int32_t pad = 0;
        FileList_GetFileSize(request->Files, file, &size);
        FileList_GetFilePad(request->Files, file, &pad);
        // The next file begins behind this one's data and pad, since the pads are part of the
        // content stream.
        fileStart += size + pad;
        fileOffset = 0;
        // When the files run out first, this is the last piece: the rest
        // of it counts as zeros.
        if (!FileList_GetNextFile(request->Files, file, &file) || remaining == 0)
            break;
    }
    // A short last piece also counts in full, because its digest covers the zeros up to the piece
    // size. A refused piece never gets here, so ExpectedLength is unchanged then.
    request->ExpectedLength += pieceSize;
    return 1;
}

// ---------------------------------------------------------------------------
// Buffers

int StorageRequest_FreeBuffer(StorageRequest *request) {
    STORAGEREQUEST_CHECK(request);
    // A pointer still held by a worker would point into freed memory.
    StorageRequest_CheckReleased(request);
    if (request->Block != NULL)
        MEMORY_FREE(request->Block, request->BlockSize, MEMORY_HEAP);
    // With the fields emptied, AcquireBuffer yields NULL and the next AllocBlock makes a new
    // block. Flags and DataLength are not touched.
    request->Block = NULL;
    request->BlockSize = 0;
    request->Buffer = NULL;
    request->BufferCapacity = 0;
    return 1;
}

// The block for ExpectedLength and the slack; a kept block is cleared from
// the byte at clearFrom on (a new one comes cleared).
static int StorageRequest_AllocBlock(StorageRequest *request, int32_t clearFrom) {
    uint32_t page = 0;
    // The rounding below works with a mask, which is only right for a power of two: 4096 & 4095 is
    // 0, while 5000 & 4999 is not.
    if (!Platform_GetPageSize(&page) || page == 0 || page > 65536 || (page & (page - 1)) != 0)
        page = STORAGEREQUEST_DEFAULTPAGE;
    int32_t needed = request->ExpectedLength + STORAGEREQUEST_SLACK;
    // Two pages of each block are set aside for alignment, so the rest is what it can surely
    // offer. With pages of 4096, an ExpectedLength of 1048576 needs 1056768 bytes and makes a
    // block of 1064960; a later, smaller request reuses it.
    if (request->Block == NULL || request->BlockSize - 2 * (int32_t)page < needed) {
        StorageRequest_FreeBuffer(request);
        request->BlockSize = needed + 2 * (int32_t)page;
        request->Block = (uint8_t *)MEMORY_ALLOC(request->BlockSize, MEMORY_HEAP);  // cleared
        // Rounds up to the next page boundary: with pages of 0x1000, a block at 0x10010 gives a
        // buffer at 0x11000. This skips less than one page, so the needed bytes still fit behind
        // it.
        uintptr_t start = ((uintptr_t)request->Block + page - 1) & ~((uintptr_t)page - 1);
        request->Buffer = (uint8_t *)start;
        request->BufferCapacity = needed;
        return 1;
    }
    if (clearFrom < 0)
        clearFrom = 0;
    if (clearFrom < needed)
        memset(request->Buffer + clearFrom, 0, (size_t)(needed - clearFrom));
    // The capacity follows the present request even when the kept block is larger, so the bounds
    // checks elsewhere hold for this request and not for the biggest one so far.
    request->BufferCapacity = needed;
    return 1;
}

int StorageRequest_AllocBuffer(StorageRequest *request) {
    STORAGEREQUEST_CHECK(request);
    return StorageRequest_AllocBlock(request, 0);
}

int StorageRequest_AllocPieceBuffer(StorageRequest *request) {
    STORAGEREQUEST_CHECK(request);
    int32_t packedEnd = 0, paddedEnd = 0;
    // Only the padded end is used: bytes of an earlier piece may stay in front of it, as they are
    // about to be overwritten.
    StorageRequest_GetEnds(request, &packedEnd, &paddedEnd);
    return StorageRequest_AllocBlock(request, paddedEnd);
}

int StorageRequest_AcquireBufferAt(StorageRequest *request, int32_t offset, uint8_t **pointer) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK_OUT(pointer);
    // The count goes up before the pointer is known, and stays up when the answer is 0. A caller
    // must therefore release after a failed acquire as well, as ApplyVCDiff does.
    __atomic_add_fetch(&request->BufferRefCount, 1, __ATOMIC_ACQ_REL);
    *pointer = request->Buffer != NULL ? request->Buffer + offset : NULL;
    return *pointer != NULL;
}

int StorageRequest_AcquireBuffer(StorageRequest *request, uint8_t **pointer) {
    return StorageRequest_AcquireBufferAt(request, 0, pointer);
}

int StorageRequest_ReleaseBuffer(StorageRequest *request, uint8_t **pointer) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK_OUT(pointer);
    // The release half publishes what the holder wrote into the buffer to the thread that later
    // finds the count at zero.
    int32_t left = __atomic_sub_fetch(&request->BufferRefCount, 1, __ATOMIC_ACQ_REL);
    CORE_ASSERT(left >= 0, "Buffer released more often than acquired\n");
    *pointer = NULL;
    return 1;
}

// ---------------------------------------------------------------------------
// Transformations

// Output room for a transformation: never past the buffer, even when the
// request grew after its buffer was made.
static int32_t StorageRequest_GetRoom(StorageRequest *request, int32_t wanted) {
    return wanted < request->BufferCapacity ? wanted : request->BufferCapacity;
}

// The buffer's DataLength bytes copied into the scratch buffer, which only
// grows.
static int StorageRequest_CopyToScratch(StorageRequest *request) {
    if (request->Buffer == NULL || request->DataLength < 0 ||
        request->DataLength > request->BufferCapacity)
        return 0;
    // The old contents are dropped, not carried over, since the copy below replaces them. At least
    // one byte is allocated, so Scratch is not NULL even for empty data.
    if (request->ScratchSize < request->DataLength || request->Scratch == NULL) {
        if (request->Scratch != NULL)
            MEMORY_FREE(request->Scratch, request->ScratchSize, MEMORY_HEAP);
        request->ScratchSize = request->DataLength > 0 ? request->DataLength : 1;
        request->Scratch = (uint8_t *)MEMORY_ALLOC(request->ScratchSize, MEMORY_HEAP);
    }
    if (request->DataLength > 0)
        memcpy(request->Scratch, request->Buffer, (size_t)request->DataLength);
    return 1;
}

// Inflates from the scratch copy back into Buffer, because input and output would otherwise share
// the same bytes. For a compressed delta it must run before DecodeVCDiffHeader, which takes the
// buffer's contents as the plain delta.
int StorageRequest_Inflate(StorageRequest *request) {
    STORAGEREQUEST_CHECK(request);
    if ((request->Flags & STORAGEREQUEST_ZLIB) == 0)
        return Z_OK;
    // The stream set up in Create is reused for each piece. The reset also puts total_out back to
    // 0, and the new DataLength is read from it below.
    int result = inflateReset(&request->ZLibStream);
    if (result != Z_OK)
        return result;
    if (!StorageRequest_CopyToScratch(request))
        return Z_BUF_ERROR;
    z_stream *stream = &request->ZLibStream;
    stream->next_in = request->Scratch;
    stream->avail_in = (uInt)request->DataLength;
    stream->next_out = request->Buffer;
    // A delta may be larger than its piece (one of new bytes is all ADD
    // data and a header): it may use the slack too.
    int32_t room = (request->Flags & STORAGEREQUEST_VCDIFF) != 0
                       ? request->BufferCapacity
                       : StorageRequest_GetRoom(request, request->ExpectedLength);
    stream->avail_out = (uInt)room;
    // All input and all output room are given in one call, so anything but Z_STREAM_END means a
    // truncated stream or too much output. Z_OK is turned into Z_BUF_ERROR because callers read 0
    // as success.
    result = inflate(stream, Z_FINISH);
    if (result != Z_STREAM_END) {
        // The buffer now holds part of the output; DataLength and the flag
        // still say it is compressed, so it is never taken for the piece.
        return result == Z_OK ? Z_BUF_ERROR : result;
    }
    CORE_ASSERT(stream->total_out <= INT32_MAX, "The value is too big (%lld)\n",
                (int64_t)stream->total_out);
    // Length and flag change together and only after success; a VCDIFF flag stays set, as the
    // inflated bytes are then still a delta.
    request->DataLength = (int32_t)stream->total_out;
    request->Flags &= ~(uint32_t)STORAGEREQUEST_ZLIB;
    return Z_OK;
}

int StorageRequest_DecodeVCDiffHeader(StorageRequest *request, int32_t *sourceIndex,
                                      int32_t *sourceCount) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK_OUT(sourceIndex);
    CLASS_CHECK_OUT(sourceCount);
    *sourceIndex = 0;
    *sourceCount = 0;
    if ((request->Flags & STORAGEREQUEST_VCDIFF) == 0)
        return 1;
    // The delta moves to the scratch buffer because ApplyVCDiff writes the decoded piece over
    // Buffer. ApplyVCDiff hands the decoder no delta of its own, so this function must run first,
    // with no Inflate in between that would overwrite the scratch bytes.
    if (!StorageRequest_CopyToScratch(request))
        return 0;
    VCDiffDecoder_SetDelta(request->Decoder, request->Scratch, request->DataLength);
    if (!VCDiffDecoder_DecodeWindowHeader(request->Decoder))
        return 0;
    VCDiffDecoder_GetSourceIndex(request->Decoder, sourceIndex);
    VCDiffDecoder_GetSourceCount(request->Decoder, sourceCount);
    TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "VCDiff SourceIndex(%d) Count(%d)", *sourceIndex,
                *sourceCount);
    return 1;
}

int StorageRequest_ApplyVCDiff(StorageRequest *request) {
    STORAGEREQUEST_CHECK(request);
    if ((request->Flags & STORAGEREQUEST_VCDIFF) == 0)
        return 1;
    if (request->Buffer == NULL)
        return 0;
    // A delta of no source pieces decodes against the empty source.
    StorageRequest *source = request->SourceRequest;
    uint8_t *sourceBytes = NULL;
    int32_t sourceLength = 0;
    int acquired = 0;
    if (source != NULL && source->Segments.Count > 0) {
        // Deltas refer to the packed bytes, so the source is converted in place and stays packed
        // afterwards.
        if (!StorageRequest_Unpad(source))
            return 0;
        acquired = StorageRequest_AcquireBuffer(source, &sourceBytes);
        if (!acquired) {
            // Undoes the count that the failed acquire still added; otherwise the source's next
            // Reset would stop on it.
            StorageRequest_ReleaseBuffer(source, &sourceBytes);
            return 0;
        }
        sourceLength = source->DataLength;
    }
    VCDiffDecoder_SetSource(request->Decoder, sourceBytes, sourceLength);
    int32_t position = 0;
    int ok = VCDiffDecoder_DecodeWindow(request->Decoder, request->Buffer,
                                        StorageRequest_GetRoom(request, request->ExpectedLength),
                                        &position);
    // Released before the result is looked at, so that success and failure both give the pointer
    // back.
    if (acquired)
        StorageRequest_ReleaseBuffer(source, &sourceBytes);
    if (!ok)
        return 0;
    request->Flags &= ~(uint32_t)STORAGEREQUEST_VCDIFF;
    // The decoder's final position is the length of the decoded data. PADDED is not set here, so
    // Pad still has to run before the piece is in its hashed form.
    request->DataLength = position;
    return 1;
}

int StorageRequest_Pad(StorageRequest *request) {
    STORAGEREQUEST_CHECK(request);
    // Reset leaves this flag set, so whoever puts packed bytes into the buffer must clear it
    // first, or Pad returns here without moving anything.
    if ((request->Flags & STORAGEREQUEST_PADDED) != 0)
        return 1;
    int32_t packedEnd = 0, paddedEnd = 0;
    StorageRequest_GetEnds(request, &packedEnd, &paddedEnd);
    int32_t end = request->ExpectedLength > paddedEnd ? request->ExpectedLength : paddedEnd;
    // Without a buffer this succeeds only when there is nothing to pad.
    if (request->Buffer == NULL ? end > 0 : end > request->BufferCapacity)
        return 0;
    uint8_t *buffer = request->Buffer;
    // Whatever lies behind the data (left-over input of an inflation or a
    // delta, a short answer) is no part of the piece: the digest counts
    // only zeros there.
    int32_t data = request->DataLength > 0 ? request->DataLength : 0;
    if (data < packedEnd)
        memset(buffer + data, 0, (size_t)(packedEnd - data));
    // From the last segment back: its data to its place, then zeros from
    // its data's end up to where the following segment (or the request)
    // begins: its pad, and the rest of a short piece.
    int32_t following = end;
    // Backwards, because a segment's padded place never lies before its packed one: moving the
    // first ones first would overwrite later data not yet moved. With runs of 100 (pad 28) and 50,
    // the second goes from 100 to 128 and the bytes from 178 on are cleared, then 100 to 128 is
    // cleared behind the first. Source and target can overlap, hence memmove.
    for (StorageSegment *s = (StorageSegment *)request->Segments.Last; s != NULL; s = s->Prev) {
        if (s->Length > 0 && s->PackedOffset != s->BufferOffset)
            memmove(buffer + s->BufferOffset, buffer + s->PackedOffset, (size_t)s->Length);
        int32_t dataEnd = s->BufferOffset + s->Length;
        if (following > dataEnd)
            memset(buffer + dataEnd, 0, (size_t)(following - dataEnd));
        following = s->BufferOffset;
    }
    // Without segments the loop never ran and the whole range is still to be cleared.
    if (following > 0 && request->Segments.First == NULL)
        memset(buffer, 0, (size_t)following);
    // Counts up to the last segment's pad, not to ExpectedLength: a short last piece may have 178
    // here while its zeros reach to 1000.
    request->DataLength = paddedEnd;
    request->Flags |= STORAGEREQUEST_PADDED;
    return 1;
}

int StorageRequest_Unpad(StorageRequest *request) {
    STORAGEREQUEST_CHECK(request);
    if ((request->Flags & STORAGEREQUEST_PADDED) == 0)
        return 1;
    int32_t packedEnd = 0, paddedEnd = 0;
    StorageRequest_GetEnds(request, &packedEnd, &paddedEnd);
    if (request->Buffer == NULL ? paddedEnd > 0 : paddedEnd > request->BufferCapacity)
        return 0;
    uint8_t *buffer = request->Buffer;
    // The reverse of Pad, so it runs forwards: data moves towards the start, and each target lies
    // in room that earlier segments have already left.
    for (StorageSegment *s = (StorageSegment *)request->Segments.First; s != NULL; s = s->Next) {
        if (s->Length > 0 && s->PackedOffset != s->BufferOffset)
            memmove(buffer + s->PackedOffset, buffer + s->BufferOffset, (size_t)s->Length);
    }
    // Removes what the moved segments left behind: with ends of 150 and 178, those 28 bytes.
    if (paddedEnd > packedEnd)
        memset(buffer + packedEnd, 0, (size_t)(paddedEnd - packedEnd));
    request->DataLength = packedEnd;
    request->Flags &= ~(uint32_t)STORAGEREQUEST_PADDED;
    return 1;
}

// ---------------------------------------------------------------------------
// Life

int StorageRequest_Reset(StorageRequest *request) {
    STORAGEREQUEST_CHECK(request);
    StorageRequest_CheckReleased(request);
    StorageRequest_ClearSegments(request);
    // The source is reset by the same function, so its buffer must be released as well.
    if (request->SourceRequest != NULL)
        StorageRequest_Reset(request->SourceRequest);
    request->Masked = 0;
    request->DeltaAllowed = 1;
    request->StartTime = Time_GetTickSeconds();
    request->StateTime = request->StartTime;
    request->Storage = NULL;
    // Stored with release order, as SetRunMark does, because other threads may be reading it.
    __atomic_store_n(&request->RunMark, 0, __ATOMIC_RELEASE);
    request->State = 0;
    request->ErrorCode = 0;
    request->ErrorCodeEx = 0;
    // An empty request counts as padded. The metafile pointers set before (Pieces, PieceList,
    // Files, FileList) are kept, so they need not be set again for each piece.
    request->Flags = STORAGEREQUEST_PADDED;
    // Must return to 0, since BuildPiece places the next piece's first segment at this offset.
    request->ExpectedLength = 0;
    request->DataLength = 0;
    return 1;
}

// Reached through Delete and also registered in Create as the class's delete function, which is
// why the memory flags come in as a parameter.
static int StorageRequest_Destroy(StorageRequest **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, STORAGEREQUEST_MAGIC);
    StorageRequest *request = *handle;
    StorageRequest_CheckReleased(request);
    if (request->SourceRequest != NULL)
        StorageRequest_Delete(&request->SourceRequest);
    StorageRequest_FreeBuffer(request);
    BitField_Delete(&request->SourcePieces);
    VCDiffDecoder_Delete(&request->Decoder);
    int result = inflateEnd(&request->ZLibStream);
    CORE_ASSERT(result == Z_OK, "StorageRequest failed finalize zlib stream (%d)", result);
    if (request->Scratch != NULL)
        MEMORY_FREE(request->Scratch, request->ScratchSize, MEMORY_HEAP);
    // The segments live in the pool, so they have to go back before the pool itself is deleted.
    StorageRequest_ClearSegments(request);
    Pool_Delete(&request->SegmentPool);
    return Class_End(handle, sizeof(StorageRequest), memoryFlags, __FILE__, __LINE__);
}

int StorageRequest_Create(StorageRequest **out) {
    CLASS_CHECK_OUT(out);
    // The memory comes cleared, and inflateInit2 depends on it: null allocator fields in the
    // z_stream select zlib's own allocator.
    StorageRequest *request = (StorageRequest *)MEMORY_ALLOC(sizeof(StorageRequest), MEMORY_HEAP);
    Class_Begin(request, STORAGEREQUEST_MAGIC, (ClassDeleteFunctionEx)StorageRequest_Destroy);
    Trace_SetDefaults(&request->Trace, "StorageRequest", request);
    CLASSLIST_INIT(&request->Segments, STORAGESEGMENT_MAGIC);
    Pool_Create(&request->SegmentPool, __FILE__, __LINE__);
    Pool_SetMemberSize(request->SegmentPool, sizeof(StorageSegment));
    Pool_SetChunkSize(request->SegmentPool, STORAGEREQUEST_SEGMENTCHUNK);
    VCDiffDecoder_Create(&request->Decoder);
    BitField_Create(&request->SourcePieces);
    int result = inflateInit2(&request->ZLibStream, STORAGEREQUEST_ZLIBWINDOWBITS);
    CORE_ASSERT(result == Z_OK, "StorageRequest failed initialize zlib stream (%d)", result);
    // Set here because Reset leaves it alone; -1 stands for no source piece.
    request->SourcePieceIndex = -1;
    // Last, because it walks the segment list, which must be initialised by then. It also supplies
    // the starting values that are not zero, such as DeltaAllowed and the PADDED flag.
    StorageRequest_Reset(request);
    *out = request;
    return 1;
}

int StorageRequest_Delete(StorageRequest **request) {
    return StorageRequest_Destroy(request, MEMORY_HEAP);
}

// ---------------------------------------------------------------------------
// Fields

int StorageRequest_GetPieceIndex(StorageRequest *request, int32_t *index) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK_OUT(index);
    // For a run of pieces this is the index of the first one. The answer is 1 even without
    // segments, so callers have to test for -1.
    StorageSegment *first = (StorageSegment *)request->Segments.First;
    *index = first != NULL ? first->PieceIndex : -1;
    return 1;
}

int StorageRequest_HasFlags(StorageRequest *request, uint32_t mask) {
    STORAGEREQUEST_CHECK(request);
    // With flags 0x5 and mask 0x6 the common bit is 0x4, so the answer is 1 although 0x2 is not
    // set.
    return (request->Flags & mask) != 0;
}

int StorageRequest_SetFlags(StorageRequest *request, uint32_t mask) {
    STORAGEREQUEST_CHECK(request);
    request->Flags |= mask;
    return 1;
}

int StorageRequest_ClearFlags(StorageRequest *request, uint32_t mask) {
    STORAGEREQUEST_CHECK(request);
    request->Flags &= ~mask;
    return 1;
}

#define STORAGESEGMENT_GETTER(Name, Type, Field)                              \
    int StorageRequest_GetSegment##Name(StorageSegment *segment, Type *out) { \
        CLASS_CHECK(segment, STORAGESEGMENT_MAGIC);                           \
        CLASS_CHECK_OUT(out);                                                 \
        *out = segment->Field;                                                \
        return 1;                                                             \
    }

STORAGESEGMENT_GETTER(StreamOffset, int64_t, StreamOffset)
STORAGESEGMENT_GETTER(FileOffset, int64_t, FileOffset)
STORAGESEGMENT_GETTER(PieceIndex, int32_t, PieceIndex)
STORAGESEGMENT_GETTER(PackedOffset, int32_t, PackedOffset)
STORAGESEGMENT_GETTER(BufferOffset, int32_t, BufferOffset)
STORAGESEGMENT_GETTER(Length, int32_t, Length)
STORAGESEGMENT_GETTER(Pad, int32_t, Pad)
STORAGESEGMENT_GETTER(FirstPiece, int32_t, FirstPiece)
STORAGESEGMENT_GETTER(LastPiece, int32_t, LastPiece)

int StorageRequest_GetSegmentFile(StorageSegment *segment, DictionaryNode **file) {
    CLASS_CHECK(segment, STORAGESEGMENT_MAGIC);
    CLASS_CHECK_OUT(file);
    *file = segment->File;
    return *file != NULL;
}

// Pointer fields answer 1 only for a value; plain fields always.
#define STORAGEREQUEST_GETTER(Name, Type, Field, Result)               \
    int StorageRequest_Get##Name(StorageRequest *request, Type *out) { \
        STORAGEREQUEST_CHECK(request);                                 \
        CLASS_CHECK_OUT(out);                                          \
        *out = request->Field;                                         \
        return Result;                                                 \
    }
// Stores the value and nothing else: a pointer held before is not freed. That suits borrowed
// pointers; the owned SourceRequest has its own setter below.
#define STORAGEREQUEST_SETTER(Name, Type, Field)                        \
    int StorageRequest_Set##Name(StorageRequest *request, Type value) { \
        STORAGEREQUEST_CHECK(request);                                  \
        request->Field = value;                                         \
        return 1;                                                       \
    }

STORAGEREQUEST_GETTER(Pieces, Dictionary *, Pieces, *out != NULL)
STORAGEREQUEST_SETTER(Pieces, Dictionary *, Pieces)
STORAGEREQUEST_GETTER(PieceList, PieceList *, PieceList, *out != NULL)
STORAGEREQUEST_SETTER(PieceList, PieceList *, PieceList)
STORAGEREQUEST_GETTER(Files, Dictionary *, Files, *out != NULL)
STORAGEREQUEST_SETTER(Files, Dictionary *, Files)
STORAGEREQUEST_SETTER(FileList, FileList *, FileList)
STORAGEREQUEST_SETTER(Storage, struct Storage *, Storage)
STORAGEREQUEST_GETTER(SourceRequest, StorageRequest *, SourceRequest, *out != NULL)
STORAGEREQUEST_GETTER(SourcePieces, BitField *, SourcePieces, *out != NULL)
STORAGEREQUEST_GETTER(DeltaAllowed, int32_t, DeltaAllowed, 1)
STORAGEREQUEST_SETTER(DeltaAllowed, int32_t, DeltaAllowed)
STORAGEREQUEST_GETTER(Masked, int32_t, Masked, 1)
STORAGEREQUEST_GETTER(SourcePieceIndex, int32_t, SourcePieceIndex, 1)
STORAGEREQUEST_SETTER(SourcePieceIndex, int32_t, SourcePieceIndex)
STORAGEREQUEST_GETTER(State, int32_t, State, 1)
STORAGEREQUEST_SETTER(State, int32_t, State)

int StorageRequest_GetRunMark(StorageRequest *request, int32_t *state) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK_OUT(state);
    *state = __atomic_load_n(&request->RunMark, __ATOMIC_ACQUIRE);
    return 1;
}

int StorageRequest_SetRunMark(StorageRequest *request, int32_t state) {
    STORAGEREQUEST_CHECK(request);
    __atomic_store_n(&request->RunMark, state, __ATOMIC_RELEASE);
    return 1;
}

// StartTime, ExpectedLength and BufferCapacity have getters only, because they follow from Reset,
// BuildPiece and the buffer allocation.
STORAGEREQUEST_GETTER(StartTime, double, StartTime, 1)
STORAGEREQUEST_GETTER(StateTime, double, StateTime, 1)
STORAGEREQUEST_SETTER(StateTime, double, StateTime)
STORAGEREQUEST_GETTER(DataLength, int32_t, DataLength, 1)
STORAGEREQUEST_GETTER(ExpectedLength, int32_t, ExpectedLength, 1)
STORAGEREQUEST_GETTER(BufferCapacity, int32_t, BufferCapacity, 1)

int StorageRequest_SetSourceRequest(StorageRequest *request, StorageRequest *source) {
    STORAGEREQUEST_CHECK(request);
    // Without this early return, setting the same source again would delete it and then store the
    // dangling pointer.
    if (source == request->SourceRequest)
        return 1;
    // Reset and Destroy descend into the source, so a request that was its own source would
    // recurse without end.
    CORE_ASSERT(source != request, "A request cannot be its own source\n");
    if (request->SourceRequest != NULL)
        StorageRequest_Delete(&request->SourceRequest);
    // NULL is accepted and simply leaves the request without a source.
    request->SourceRequest = source;
    return 1;
}

int StorageRequest_SetMasked(StorageRequest *request) {
    STORAGEREQUEST_CHECK(request);
    // Stays set until the next Reset.
    request->Masked = 1;
    return 1;
}

int StorageRequest_GetErrorCode(StorageRequest *request, uint32_t *code, uint32_t *codeEx) {
    STORAGEREQUEST_CHECK(request);
    CLASS_CHECK_OUT(code);
    CLASS_CHECK_OUT(codeEx);
    *code = request->ErrorCode;
    *codeEx = request->ErrorCodeEx;
    return 1;
}

int StorageRequest_SetErrorCode(StorageRequest *request, uint32_t code, uint32_t codeEx) {
    STORAGEREQUEST_CHECK(request);
    request->ErrorCode = code;
    request->ErrorCodeEx = codeEx;
    return 1;
}

// A length the buffer cannot hold would let a later step run past it.
int StorageRequest_SetDataLength(StorageRequest *request, int32_t length) {
    STORAGEREQUEST_CHECK(request);
    // Without a buffer the capacity is 0 and only length 0 is accepted, so the buffer has to be
    // allocated before the length is set.
    if (length < 0 || length > request->BufferCapacity)
        return 0;
    request->DataLength = length;
    return 1;
}
