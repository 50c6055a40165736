// vcdiff.h - rebuilds a piece from a delta and the packed bytes of installed
// source pieces. A delta is one VCDIFF window (RFC 3284: integers, the
// default instruction code table and the address cache) in our own
// dialect: no file header; the window header is Win_Indicator, the source
// segment size, the source segment position (unused), one unused integer,
// Delta_Indicator (must be 0), the lengths of the data, instructions and
// addresses sections and, when Win_Indicator has 0x08, the first source
// piece and the number of source pieces; the byte of a RUN comes from the
// instructions section. A COPY address below the source segment size reads
// the source, any other the target produced so far.
//
// Every delta is outside input: every integer must fit, every bound check
// is free of overflow, and a failed check ends decoding with 0.
//
// Owner: the storage request, one decoder reused for all its deltas: set the
// delta and decode its header, then set the source and decode the window.
// Threads: the owner serialises every use.
#pragma once

#include <stdint.h>

#include "core/core.h"

#define VCDIFFDECODER_MAGIC 0x5daaaf9fu
#define VCDIFFCODETABLE_MAGIC 0x7e464f2bu
#define VCDIFFADDRCACHE_MAGIC 0xef0a770cu

#define VCDIFF_NOOP 0
#define VCDIFF_ADD 1
#define VCDIFF_RUN 2
#define VCDIFF_COPY 3

#define VCDIFF_SOURCEPIECES 0x08  // Win_Indicator: SourceIndex and Count follow
#define VCDIFF_NEARSIZE 4
#define VCDIFF_SAMESIZE 3

typedef struct VCDiffSection VCDiffSection;
typedef struct VCDiffInstruction VCDiffInstruction;
typedef struct VCDiffCodeTable VCDiffCodeTable;
typedef struct VCDiffAddrCache VCDiffAddrCache;
typedef struct VCDiffDecoder VCDiffDecoder;

int VCDiffDecoder_Create(VCDiffDecoder **out);
int VCDiffDecoder_Delete(VCDiffDecoder **decoder);
int VCDiffDecoder_Init(VCDiffDecoder *decoder);
// Neither is copied: both must stay valid until the window is decoded.
int VCDiffDecoder_SetDelta(VCDiffDecoder *decoder, const void *data, int32_t length);
int VCDiffDecoder_SetSource(VCDiffDecoder *decoder, const void *data, int32_t length);
// Reads the window header from the start of the delta and binds all three
// sections (empty when their length is 0) with a fresh address cache.
int VCDiffDecoder_DecodeWindowHeader(VCDiffDecoder *decoder);
// The source pieces of the last header: 0 and 0 when it had none.
int VCDiffDecoder_GetSourceIndex(VCDiffDecoder *decoder, int32_t *value);
int VCDiffDecoder_GetSourceCount(VCDiffDecoder *decoder, int32_t *value);
// Runs the window's instructions, writing from *position on, never at or
// past capacity; *position ends at the end of the output. On 0 the target
// holds whatever was written before the failed check.
int VCDiffDecoder_DecodeWindow(VCDiffDecoder *decoder, uint8_t *target, int32_t capacity,
                               int32_t *position);
