// storagerequest.h - one piece (or a run of pieces) in flight between
// storages: where its bytes lie in the installed files (its segments), the
// bytes themselves in one page-aligned buffer, and the transformations that
// turn what a storage delivered into the piece as it is hashed: zlib or gzip
// inflation, delta decoding against a source request, and padding.
//
// The padded form of a piece is its bytes in the content stream (file data
// followed by each ending file's pad of zeros): the digest covers it. The
// packed form leaves the pads out (file data back to back). A short last
// piece ends where the files end; its padded form is cleared with zeros up
// to ExpectedLength, as the digest counts the rest of the piece as zeros.
//
// The request does no I/O. Owner: the piece queue, one request per slot
// (with a second one as its SourceRequest), reused piece after piece.
// Threads: one storage operation at a time holds the request, on I/O
// workers; the copy engine changes it on the main thread between
// operations. Only BufferRefCount is changed atomically, as buffer pointers
// are taken and given back on workers.
#pragma once

#include <stdint.h>
#include <zlib.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/pool.h"
#include "repository/bitfield.h"
#include "repository/metafile.h"
#include "repository/vcdiff.h"

#define STORAGEREQUEST_MAGIC 0x1ff7d3a3u
#define STORAGESEGMENT_MAGIC 0xd42c5dc2u

#define STORAGEREQUEST_PADDED 0x1  // the buffer holds the padded form
#define STORAGEREQUEST_ZLIB 0x2    // the buffer holds zlib or gzip data
#define STORAGEREQUEST_VCDIFF 0x4  // the buffer holds a delta

#define STORAGEREQUEST_SLACK 8192            // bytes beyond the pieces for unbuffered I/O
#define STORAGEREQUEST_SEGMENTCHUNK 5        // segment records allocated at a time
#define STORAGEREQUEST_ZLIBWINDOWBITS 47     // 15 bits, zlib or gzip header detected
#define STORAGEREQUEST_DEFAULTPAGE 4096      // when the platform gives no page size
#define STORAGEREQUEST_MAXLENGTH 0x7FFF0000  // ExpectedLength with slack and pages fits 31 bits

struct Storage;

typedef struct StorageSegment StorageSegment;
typedef struct StorageRequest StorageRequest;

int StorageRequest_Create(StorageRequest **out);
int StorageRequest_Delete(StorageRequest **request);
// Empties the request for its next piece; keeps the buffers, SourcePieces
// and SourcePieceIndex. Resets the SourceRequest too.
int StorageRequest_Reset(StorageRequest *request);

// Appends the piece's segments and adds the piece size to ExpectedLength.
// The files may run out before the piece is full (the last piece): the
// rest of it is zeros. 0, nothing appended, when the piece starts past the
// stream, a pad would cross the piece's end, or the length would pass
// STORAGEREQUEST_MAXLENGTH.
int StorageRequest_BuildPiece(StorageRequest *request, int32_t index);

// A cleared buffer of at least ExpectedLength + 8192 bytes on a page
// boundary; the block is kept while it is large enough.
int StorageRequest_AllocBuffer(StorageRequest *request);
// The same for a piece about to be filled: every way its bytes come (each
// segment read with its pad cleared, or Pad after a fetch, an inflation or
// a delta) writes all of them up to the segments' padded end, so a kept
// block is cleared only behind that.
int StorageRequest_AllocPieceBuffer(StorageRequest *request);
int StorageRequest_FreeBuffer(StorageRequest *request);
// BufferRefCount + 1 and the pointer; 1 when the pointer is not NULL.
int StorageRequest_AcquireBufferAt(StorageRequest *request, int32_t offset, uint8_t **pointer);
int StorageRequest_AcquireBuffer(StorageRequest *request, uint8_t **pointer);
int StorageRequest_ReleaseBuffer(StorageRequest *request, uint8_t **pointer);

// Transformations; on failure the flags and DataLength stay as they were.
// Inflate: 0 (done, or nothing to do without flag 0x2) or zlib's code; the
// stream must end within ExpectedLength bytes of output (a delta, flag 0x4:
// within the buffer's capacity).
int StorageRequest_Inflate(StorageRequest *request);
// 1 with the delta's source pieces (count 0: an empty source), or 0.
int StorageRequest_DecodeVCDiffHeader(StorageRequest *request, int32_t *sourceIndex,
                                      int32_t *sourceCount);
// Decodes against the packed form of the SourceRequest (none, or one
// without segments: the empty source) into the packed form of this piece.
int StorageRequest_ApplyVCDiff(StorageRequest *request);
// Packed to padded form: every byte from the padded data's end up to
// ExpectedLength is cleared. 0 when the buffer cannot hold the segments.
int StorageRequest_Pad(StorageRequest *request);
// Padded to packed form; the summed pad bytes after the data are cleared.
int StorageRequest_Unpad(StorageRequest *request);

int StorageRequest_GetPieceIndex(StorageRequest *request, int32_t *index);  // -1: no segment
int StorageRequest_HasFlags(StorageRequest *request, uint32_t mask);        // any bit of mask
int StorageRequest_SetFlags(StorageRequest *request, uint32_t mask);
int StorageRequest_ClearFlags(StorageRequest *request, uint32_t mask);

int StorageRequest_GetFirstSegment(StorageRequest *request, StorageSegment **segment);
int StorageRequest_GetNextSegment(StorageRequest *request, StorageSegment *segment,
                                  StorageSegment **next);
int StorageRequest_IsSegmentPieceStart(StorageRequest *request, StorageSegment *segment);
int StorageRequest_RemoveSegment(StorageRequest *request, StorageSegment *segment);
int StorageRequest_ClearSegments(StorageRequest *request);
int StorageRequest_GetSegmentCount(StorageRequest *request, int32_t *count);
// Clears the segment's pad bytes in the padded form of the buffer; 0 when
// the buffer cannot hold them.
int StorageRequest_ClearSegmentPad(StorageRequest *request, StorageSegment *segment);

// Segment fields.
int StorageRequest_GetSegmentFile(StorageSegment *segment, DictionaryNode **file);
int StorageRequest_GetSegmentStreamOffset(StorageSegment *segment, int64_t *offset);
int StorageRequest_GetSegmentFileOffset(StorageSegment *segment, int64_t *offset);
int StorageRequest_GetSegmentPieceIndex(StorageSegment *segment, int32_t *index);
int StorageRequest_GetSegmentPackedOffset(StorageSegment *segment, int32_t *offset);
int StorageRequest_GetSegmentBufferOffset(StorageSegment *segment, int32_t *offset);
int StorageRequest_GetSegmentLength(StorageSegment *segment, int32_t *length);
int StorageRequest_GetSegmentPad(StorageSegment *segment, int32_t *pad);
int StorageRequest_GetSegmentFirstPiece(StorageSegment *segment, int32_t *index);
int StorageRequest_GetSegmentLastPiece(StorageSegment *segment, int32_t *index);

// Request fields; pointer gets answer 1 only for a value that is not NULL.
int StorageRequest_GetPieces(StorageRequest *request, Dictionary **pieces);
int StorageRequest_SetPieces(StorageRequest *request, Dictionary *pieces);
int StorageRequest_GetPieceList(StorageRequest *request, PieceList **list);
int StorageRequest_SetPieceList(StorageRequest *request, PieceList *list);
int StorageRequest_GetFiles(StorageRequest *request, Dictionary **files);
int StorageRequest_SetFiles(StorageRequest *request, Dictionary *files);
int StorageRequest_SetFileList(StorageRequest *request, FileList *list);
int StorageRequest_SetStorage(StorageRequest *request, struct Storage *storage);
int StorageRequest_GetSourceRequest(StorageRequest *request, StorageRequest **source);
// Takes ownership; a source request held before is deleted.
int StorageRequest_SetSourceRequest(StorageRequest *request, StorageRequest *source);
int StorageRequest_GetSourcePieces(StorageRequest *request, BitField **pieces);
int StorageRequest_GetDeltaAllowed(StorageRequest *request, int32_t *allowed);
int StorageRequest_SetDeltaAllowed(StorageRequest *request, int32_t allowed);
int StorageRequest_GetMasked(StorageRequest *request, int32_t *masked);
int StorageRequest_SetMasked(StorageRequest *request);  // only ever to 1
int StorageRequest_GetSourcePieceIndex(StorageRequest *request, int32_t *index);
int StorageRequest_SetSourcePieceIndex(StorageRequest *request, int32_t index);
int StorageRequest_GetState(StorageRequest *request, int32_t *state);
int StorageRequest_SetState(StorageRequest *request, int32_t state);
// The state a run of operations (StorageRun) has reached: its marks set it
// on the worker as each operation begins; any thread may read it.
int StorageRequest_GetRunMark(StorageRequest *request, int32_t *state);
int StorageRequest_SetRunMark(StorageRequest *request, int32_t state);
int StorageRequest_GetStartTime(StorageRequest *request, double *seconds);
int StorageRequest_GetStateTime(StorageRequest *request, double *seconds);
int StorageRequest_SetStateTime(StorageRequest *request, double seconds);
int StorageRequest_GetErrorCode(StorageRequest *request, uint32_t *code, uint32_t *codeEx);
int StorageRequest_SetErrorCode(StorageRequest *request, uint32_t code, uint32_t codeEx);
int StorageRequest_GetDataLength(StorageRequest *request, int32_t *length);
int StorageRequest_SetDataLength(StorageRequest *request, int32_t length);  // 0 past capacity
int StorageRequest_GetExpectedLength(StorageRequest *request, int32_t *length);
int StorageRequest_GetBufferCapacity(StorageRequest *request, int32_t *capacity);
