// image.cpp - the image object and its PNG and BMP codecs over zlib.
//
// Decoding writes straight B, G, R, A rows straight into the Pixels stream
// behind its 54-byte header, so handing the pixels out copies nothing. PNG
// rows are inflated one at a time into two row buffers (the current and the
// previous, which the filters read), unfiltered and converted: the whole
// filtered image never sits in memory, and the 8-bit RGBA path is a filter
// pass and a byte swap per row.
#include "docs/image.h"

#include <errno.h>
#include <string.h>
#include <zlib.h>

#include "core/memstream.h"
#include "platform/safesave.h"

// Holds one decoded picture and converts between pixels and PNG or BMP bytes. Image_LoadFromMemory
// copies the encoded bytes into Memory and picks a decoder by signature; the decoder reserves its
// rows in Pixels and fills them top row first. Image_GetPixels later locks that same block and
// lends it out until Image_ReleasePixels, the next load or destruction gives it back. Encoding
// needs no Image object: Image_EncodeBitmap takes premultiplied pixels, makes them straight row by
// row and writes to a stream.
struct Image {
    ClassHeader Header;
    uint8_t *Memory;     // the encoded bytes of the last load
    int32_t Capacity;    // bytes of Memory
    int32_t HasPicture;  // 1 while Pixels holds a decoded picture
    int32_t Width;
    int32_t Height;
    MemoryStream *Pixels;  // 54 bytes of bitmap header, then the rows
    uint8_t *Lent;         // the Pixels block while Image_GetPixels lent it out
};

static int32_t ImageStartCount;

// Room kept free under the allocator's limit: reaching the limit is fatal,
// and an image's size comes from outside.
#define IMAGE_MEMORYRESERVE (64 * 1024 * 1024)
// Deflate expands at most 1032 to 1; a row count that needs more than this
// from the compressed bytes present can only be a truncated or forged file.
#define IMAGE_MAXINFLATERATIO 1040

int Image_Startup(void) {
    __atomic_add_fetch(&ImageStartCount, 1, __ATOMIC_SEQ_CST);
    return 1;
}

void Image_Shutdown(void) {
    __atomic_sub_fetch(&ImageStartCount, 1, __ATOMIC_SEQ_CST);
}

static void Image_FreeMemory(Image *image) {
    // MEMORY_FREE is told the size of the block, so Capacity has to stay exactly the allocated
    // size, and both fields are cleared together.
    if (image->Memory != NULL)
        MEMORY_FREE(image->Memory, image->Capacity, MEMORY_HEAP);
    image->Memory = NULL;
    image->Capacity = 0;
}

static void Image_GiveBackPixels(Image *image) {
    if (image->Lent != NULL)
        MemoryStream_UnlockBuffer(image->Pixels, &image->Lent);
}

static void Image_ClearPicture(Image *image) {
    // A lent block is unlocked before the picture is forgotten, because the next step is to reuse
    // Pixels or delete it. HasPicture 0 then makes Image_GetSize and Image_GetPixels refuse. The
    // Pixels block itself stays for the next load.
    Image_GiveBackPixels(image);
    image->HasPicture = 0;
    image->Width = 0;
    image->Height = 0;
}

static int Image_Destroy(Image **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, IMAGE_MAGIC);
    Image *image = *handle;
    Image_ClearPicture(image);
    Image_FreeMemory(image);
    MemoryStream_Delete(&image->Pixels);
    return Class_End(handle, sizeof(Image), memoryFlags, __FILE__, __LINE__);
}

int Image_Create(Image **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    Image *image = (Image *)MEMORY_ALLOC(sizeof(Image), MEMORY_HEAP);
    Class_Begin(image, IMAGE_MAGIC, (ClassDeleteFunctionEx)Image_Destroy);
    if (!MemoryStream_Create(&image->Pixels)) {
        // Class_Begin has already run, so the object is taken down through Image_Destroy and its
        // Class_End instead of a bare MEMORY_FREE.
        Image_Destroy(&image, MEMORY_HEAP);
        return 0;
    }
    *out = image;
    return 1;
}

int Image_Delete(Image **image) {
    CLASS_CHECK_HANDLE(image, IMAGE_MAGIC);
    Class_Release(image);
    *image = NULL;
    return 1;
}

// 1 when bytes more can be taken without nearing the allocator's limit.
static int Image_CanAllocate(int64_t bytes) {
    MemoryStatistics statistics;
    Memory_GetStatistics(&statistics);
    // With a limit of 1024 MiB and 900 MiB in use, the 64 MiB reserve leaves 60 MiB for the
    // request. The count is 64-bit so that a large picture is compared at its true size.
    return bytes <= statistics.Limit - statistics.BytesInUse - IMAGE_MEMORYRESERVE;
}

// ---------------------------------------------------------------------------
// Decoding: shared parts

typedef struct ImageDecode {
    // Points into the image's Memory, so it holds only until the next load replaces that block.
    const uint8_t *Data;
    int32_t Size;
    int32_t Width;
    int32_t Height;
    int32_t Status;  // IMAGE_STATUS_* of the failure
    uint8_t *Rows;   // the destination: Width x Height straight BGRA
} ImageDecode;

// Returns 0 so that a decoder can record the reason and leave in one return statement.
static int Image_Fail(ImageDecode *decode, int32_t status) {
    decode->Status = status;
    return 0;
}

static uint32_t Image_ReadBE32(const uint8_t *p) {
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
    // overflow an int. The bytes 00 00 01 02 give 258.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static uint32_t Image_ReadLE32(const uint8_t *p) {
    return ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}

static uint16_t Image_ReadLE16(const uint8_t *p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

// Reserves the destination rows in Pixels once the size is known.
static int Image_ReserveRows(Image *image, ImageDecode *decode) {
    // Width and Height must be set before this call. A 100 x 50 picture needs 54 + 20000 = 20054
    // bytes; the sum is made in 64 bits, and Image_CanAllocate sees it before it is narrowed to
    // int32_t below.
    int64_t bytes = IMAGE_PIXELSHEADERSIZE + (int64_t)decode->Width * decode->Height * 4;
    if (!Image_CanAllocate(bytes))
        return Image_Fail(decode, IMAGE_STATUS_OUTOFMEMORY);
    // A block as large or larger is kept: frames of one size decode
    // without allocating.
    if (!MemoryStream_Reserve(image->Pixels, (int32_t)bytes, MEMORYSTREAM_RESERVE_EMPTY, __FILE__,
                              __LINE__))
        return Image_Fail(decode, IMAGE_STATUS_OUTOFMEMORY);
    uint8_t *block = NULL;
    if (!MemoryStream_LockBuffer(image->Pixels, &block)) {
        MemoryStream_UnlockBuffer(image->Pixels, &block);
        return Image_Fail(decode, IMAGE_STATUS_OUTOFMEMORY);
    }
    // The decoders write through Rows and not through the stream, so the stream's length has to be
    // set by hand.
    MemoryStream_AddLength(image->Pixels, (int32_t)bytes);
    decode->Rows = block + IMAGE_PIXELSHEADERSIZE;
    return 1;
}

static void Image_ReleaseRows(Image *image, ImageDecode *decode) {
    // Rows is set only once the lock is held, so NULL means there is nothing to unlock. That lets
    // Image_LoadFromMemory call this after every decode, including one that failed before
    // reserving.
    if (decode->Rows == NULL)
        return;
    uint8_t *block = decode->Rows - IMAGE_PIXELSHEADERSIZE;
    MemoryStream_UnlockBuffer(image->Pixels, &block);
    decode->Rows = NULL;
}

// ---------------------------------------------------------------------------
// PNG

static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Packs four letters in the order Image_ReadBE32 reads a type field, so a chunk type compares as
// one number: I, H, D, R gives 0x49484452.
#define PNG_CHUNK(a, b, c, d) \
    (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#define PNG_IHDR PNG_CHUNK('I', 'H', 'D', 'R')
#define PNG_PLTE PNG_CHUNK('P', 'L', 'T', 'E')
#define PNG_TRNS PNG_CHUNK('t', 'R', 'N', 'S')
#define PNG_IDAT PNG_CHUNK('I', 'D', 'A', 'T')
#define PNG_IEND PNG_CHUNK('I', 'E', 'N', 'D')

// Filled by Png_ReadChunks and only read afterwards. It must start zeroed, because HasKey is set
// only if a matching tRNS chunk appears and IdatBytes is a running sum.
typedef struct PngInfo {
    int32_t Width;
    int32_t Height;
    int32_t Depth;
    int32_t ColourType;
    int32_t Interlace;
    int32_t Channels;
    int32_t BitsPerPixel;
    int32_t PixelBytes;  // filter distance: bytes per pixel, at least 1
    int32_t PaletteCount;
    int32_t HasKey;         // tRNS for grey or RGB: one colour is transparent
    uint16_t Key[3];        // that colour's samples at the image's depth
    uint32_t Palette[256];  // B, G, R, A as bytes in memory order
    int32_t FirstIdat;      // offset of the first IDAT chunk
    int64_t IdatBytes;      // the compressed bytes of all IDAT chunks
} PngInfo;

// Feeds zlib from one IDAT chunk after another without joining them in memory. Z keeps the
// position inside the current chunk and Next the place of the following one, so rows and chunks
// need not end together.
typedef struct PngInflate {
    z_stream Z;
    const uint8_t *Data;
    int32_t Size;
    int32_t Next;  // offset of the chunk after the one being inflated
    // Set when zlib reports the end of its stream; no further chunk is fed after that.
    int32_t Ended;
} PngInflate;

// Walks every chunk once: CRCs, order and the header fields, so that
// decoding only has to follow the IDAT chunks.
static int Png_ReadChunks(ImageDecode *decode, PngInfo *info) {
    const uint8_t *data = decode->Data;
    int32_t size = decode->Size;
    // The walk starts behind the 8 signature bytes, which Image_LoadFromMemory has already
    // compared.
    int32_t at = 8;
    int sawHeader = 0, sawPalette = 0, sawTransparency = 0, idatState = 0;  // 1 in, 2 after
    for (;;) {
        // The smallest chunk is 12 bytes: length, type, an empty body and the CRC. This check must
        // come before the length and type are read.
        if (size - at < 12)
            return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);  // truncated, no IEND
        uint32_t length = Image_ReadBE32(data + at);
        uint32_t type = Image_ReadBE32(data + at + 4);
        // The body has to fit in what is left after the 12 fixed bytes: with size 100 and at 50, a
        // length of 38 passes and 39 fails. The comparison is made in 64 bits, and passing it
        // makes the later casts of length to int32_t exact.
        if (length > 0x7fffffffu || (int64_t)length > (int64_t)size - at - 12)
            return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
        const uint8_t *body = data + at + 8;
        // The CRC covers the type and the body but not the length field, so it starts at at + 4
        // and runs for length + 4 bytes.
        uint32_t crc = (uint32_t)crc32(crc32(0L, Z_NULL, 0), data + at + 4, length + 4);
        if (crc != Image_ReadBE32(body + length))
            return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
        for (int i = 0; i < 4; i++) {
            uint8_t c = data[at + 4 + i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
        }
        if (!sawHeader && type != PNG_IHDR)
            return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
        // Any other chunk closes the run of IDAT chunks, and an IDAT seen in state 2 is refused.
        // Png_InflateBytes depends on this, since it steps from one IDAT straight to the next.
        if (idatState == 1 && type != PNG_IDAT)
            idatState = 2;
        switch (type) {
            case PNG_IHDR: {
                if (sawHeader || length != 13)
                    return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                sawHeader = 1;
                uint32_t width = Image_ReadBE32(body), height = Image_ReadBE32(body + 4);
                if (width == 0 || height == 0)
                    return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                // Oversized pictures get a status of their own, and the test is made on the
                // unsigned values before they are narrowed to int32_t.
                if (width > IMAGE_MAXSIDE || height > IMAGE_MAXSIDE)
                    return Image_Fail(decode, IMAGE_STATUS_VALUEOVERFLOW);
                info->Width = (int32_t)width;
                info->Height = (int32_t)height;
                info->Depth = body[8];
                info->ColourType = body[9];
                info->Interlace = body[12];
                int d = info->Depth;
                int depthOk = 0;
                // The colour type decides the samples per pixel: 1 for grey (0) and palette
                // indexes (3), 3 for RGB (2), 2 for grey with alpha (4), 4 for RGBA (6). An
                // unlisted type leaves depthOk at 0 and fails below.
                switch (info->ColourType) {
                    case 0:
                        depthOk = d == 1 || d == 2 || d == 4 || d == 8 || d == 16;
                        info->Channels = 1;
                        break;
                    case 3:
                        depthOk = d == 1 || d == 2 || d == 4 || d == 8;
                        info->Channels = 1;
                        break;
                    case 2:
                        depthOk = d == 8 || d == 16;
                        info->Channels = 3;
                        break;
                    case 4:
                        depthOk = d == 8 || d == 16;
                        info->Channels = 2;
                        break;
                    case 6:
                        depthOk = d == 8 || d == 16;
                        info->Channels = 4;
                        break;
                    default:
                        break;
                }
                if (!depthOk || body[10] != 0 || body[11] != 0 || info->Interlace > 1)
                    return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                info->BitsPerPixel = info->Channels * d;
                // Filters work on whole bytes, so packed samples use a distance of 1. One-bit grey
                // gives 1, 8-bit RGBA gives 4 and 16-bit RGB gives 6.
                info->PixelBytes = info->BitsPerPixel < 8 ? 1 : info->BitsPerPixel / 8;
                break;
            }
            case PNG_PLTE: {
                // The palette has to come before tRNS and IDAT, because tRNS writes opacities into
                // its entries and Png_ConvertRow reads them. The length must be whole triples, at
                // most 256 * 3 = 768 bytes. Both grey types are refused; RGB and RGBA may carry a
                // palette, which conversion then ignores.
                if (sawPalette || idatState != 0 || sawTransparency || length % 3 != 0 ||
                    length == 0 || length > 768 || info->ColourType == 0 || info->ColourType == 4)
                    return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                sawPalette = 1;
                info->PaletteCount = (int32_t)length / 3;
                // An index past the palette's end shows opaque black.
                for (int32_t i = info->PaletteCount; i < 256; i++) info->Palette[i] = 0;
                // Written through a byte pointer so that the opacity is the fourth byte in memory
                // whatever the host's byte order.
                for (int32_t i = info->PaletteCount; i < 256; i++)
                    ((uint8_t *)&info->Palette[i])[3] = 255;
                for (int32_t i = 0; i < info->PaletteCount; i++) {
                    const uint8_t *rgb = body + 3 * i;
                    uint8_t *bgra = (uint8_t *)&info->Palette[i];
                    bgra[0] = rgb[2];
                    bgra[1] = rgb[1];
                    bgra[2] = rgb[0];
                    bgra[3] = 255;
                }
                break;
            }
            case PNG_TRNS: {
                if (sawTransparency || idatState != 0)
                    return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                sawTransparency = 1;
                // The chunk's meaning depends on the colour type: one opacity per entry for a
                // palette, one fully transparent colour for grey or RGB. Types with their own
                // alpha reach the last branch and fail. A palette entry without a byte here keeps
                // the 255 set by PLTE.
                if (info->ColourType == 3) {
                    if (!sawPalette)
                        return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                    // Entries past the palette's end have no colour to apply to.
                    for (uint32_t i = 0; i < length && (int32_t)i < info->PaletteCount; i++)
                        ((uint8_t *)&info->Palette[i])[3] = body[i];
                } else if (info->ColourType == 0 && length == 2) {
                    info->HasKey = 1;
                    // Kept at the image's own depth and unscaled, because Png_ConvertRow compares
                    // it with raw samples.
                    info->Key[0] = (uint16_t)((body[0] << 8) | body[1]);
                } else if (info->ColourType == 2 && length == 6) {
                    info->HasKey = 1;
                    for (int i = 0; i < 3; i++)
                        info->Key[i] = (uint16_t)((body[2 * i] << 8) | body[2 * i + 1]);
                } else {
                    return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                }
                break;
            }
            case PNG_IDAT:
                if (idatState == 2)
                    return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                if (info->ColourType == 3 && !sawPalette)
                    return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                // Only the first chunk's offset is recorded; the others are reached by stepping
                // over each length.
                if (idatState == 0)
                    info->FirstIdat = at;
                idatState = 1;
                info->IdatBytes += length;
                break;
            case PNG_IEND:
                if (idatState == 0)
                    return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                // At least one IDAT has been seen here. Bytes behind IEND are not looked at.
                return 1;
            // Bit 0x20 is the lower-case bit of the first letter. A set bit marks a chunk as
            // optional, so tEXt is skipped, while an unlisted type starting with a capital is
            // refused.
            default:
                // An unknown chunk we must understand to show the image.
                if (!(data[at + 4] & 0x20))
                    return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
                break;
        }
        // The length check above keeps this sum at or below size, so it neither overflows nor
        // passes the end.
        at += 12 + (int32_t)length;
    }
}

// Fills out with exactly count inflated bytes; 0 when the data ends first
// or is not a valid zlib stream.
static int Png_InflateBytes(PngInflate *inflater, uint8_t *out, uint32_t count) {
    z_stream *z = &inflater->Z;
    z->next_out = out;
    z->avail_out = count;
    // One call may draw on several chunks, and one chunk may serve many calls. Unused input stays
    // in Z between calls, so the same inflater has to be passed for every row of the picture.
    while (z->avail_out > 0) {
        if (z->avail_in == 0) {
            // The next IDAT chunk; Png_ReadChunks made sure they are
            // consecutive and whole.
            const uint8_t *data = inflater->Data;
            // Needing input after the zlib stream has ended, at the end of the data or in front of
            // another chunk type means the row cannot be completed.
            if (inflater->Ended || inflater->Size - inflater->Next < 12 ||
                Image_ReadBE32(data + inflater->Next + 4) != PNG_IDAT)
                return 0;
            uint32_t length = Image_ReadBE32(data + inflater->Next);
            z->next_in = (Bytef *)(data + inflater->Next + 8);
            z->avail_in = length;
            inflater->Next += 12 + (int32_t)length;
            // Going round again instead of falling through handles an empty IDAT: avail_in is
            // still 0, so the chunk after it is taken.
            continue;
        }
        int result = inflate(z, Z_NO_FLUSH);
        // The stream may end exactly with the last byte of the last row, which is a success.
        // Ending earlier leaves the row short and fails.
        if (result == Z_STREAM_END) {
            inflater->Ended = 1;
            if (z->avail_out > 0)
                return 0;
        } else if (result != Z_OK) {
            return 0;
        }
    }
    return 1;
}

// Undoes a row's filter in place; prior is the previous row of the same
// pass (zeros for the first). 0 for an unknown filter type.
static int Png_Unfilter(uint8_t filter, uint8_t *row, const uint8_t *prior, int32_t length,
                        int32_t bpp) {
    // Rows are restored from left to right because the left neighbour must already be unfiltered
    // when it is used. Sums wrap modulo 256, so 200 + 100 gives 44.
    switch (filter) {
        case 0:
            return 1;
        case 1:
            // The first pixel has no left neighbour, which counts as zero, so its bytes stay as
            // they are.
            for (int32_t i = bpp; i < length; i++) row[i] = (uint8_t)(row[i] + row[i - bpp]);
            return 1;
        case 2:
            for (int32_t i = 0; i < length; i++) row[i] = (uint8_t)(row[i] + prior[i]);
            return 1;
        case 3:
            for (int32_t i = 0; i < bpp && i < length; i++)
                row[i] = (uint8_t)(row[i] + (prior[i] >> 1));
            // The two neighbours are added as ints before halving, so the ninth bit survives: 250
            // and 200 give 225.
            for (int32_t i = bpp; i < length; i++)
                row[i] = (uint8_t)(row[i] + ((row[i - bpp] + prior[i]) >> 1));
            return 1;
        case 4:
            // For the first pixel the left and upper-left neighbours count as zero, and the
            // predictor below then always comes out as the byte above.
            for (int32_t i = 0; i < bpp && i < length; i++) row[i] = (uint8_t)(row[i] + prior[i]);
            for (int32_t i = bpp; i < length; i++) {
                // Paeth picks whichever of left (a), above (b) and upper left (c) is nearest to a
                // + b - c. With 10, 20 and 12 the estimate is 18 and the distances are 8, 2 and 6,
                // so 20 is used.
                int a = row[i - bpp], b = prior[i], c = prior[i - bpp];
                int pa = b - c, pb = a - c;
                int pc = pa + pb;
                pa = pa < 0 ? -pa : pa;
                pb = pb < 0 ? -pb : pb;
                pc = pc < 0 ? -pc : pc;
                // Ties go to a, then b, then c. Png_FilterRow uses the same order; if the two
                // differed, encoded rows would decode to other values.
                int p = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                row[i] = (uint8_t)(row[i] + p);
            }
            return 1;
        default:
            return 0;
    }
}

// Sample x of a row of packed samples narrower than a byte.
static inline uint32_t Png_PackedSample(const uint8_t *row, int32_t x, int32_t depth) {
    // The first sample sits in the highest bits of a byte. At depth 2, sample 5 starts at bit 10:
    // byte 1, shifted right by 8 - 2 - 2 = 4 and masked with 3.
    int32_t bit = x * depth;
    return (uint32_t)(row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
}

static inline void Png_Put(uint8_t *out, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    out[0] = b;
    out[1] = g;
    out[2] = r;
    out[3] = a;
}

// Converts one unfiltered row of count pixels to straight BGRA.
static void Png_ConvertRow(const PngInfo *info, const uint8_t *row, int32_t count, uint8_t *out) {
    int32_t depth = info->Depth;
    switch (info->ColourType) {
        case 6:
            if (depth == 8) {
                // The hot path (every frame): swap R and B in 32-bit words,
                // which the compiler turns into vector shuffles.
                for (int32_t x = 0; x < count; x++) {
                    uint32_t v;
                    // The copy avoids an unaligned load, since rows start one byte into the
                    // buffer, behind the filter byte.
                    memcpy(&v, row + 4 * x, 4);
                    // On a little-endian host the bytes 11 22 33 44 load as 0x44332211. The mask
                    // keeps 44 and 22, the two shifts exchange 33 and 11, and 0x44112233 is stored
                    // as 33 22 11 44.
                    v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
                    memcpy(out + 4 * x, &v, 4);
                }
            } else {
                // A 16-bit sample is stored high byte first and only that byte is kept, so 0x80FF
                // becomes 0x80. The offsets 0, 2, 4 and 6 are the high bytes of R, G, B and A.
                for (int32_t x = 0; x < count; x++, row += 8, out += 4)
                    Png_Put(out, row[4], row[2], row[0], row[6]);
            }
            return;
        case 2:
            if (depth == 8) {
                for (int32_t x = 0; x < count; x++, row += 3, out += 4) {
                    uint8_t a = 255;
                    if (info->HasKey && row[0] == info->Key[0] && row[1] == info->Key[1] &&
                        row[2] == info->Key[2])
                        a = 0;
                    Png_Put(out, row[2], row[1], row[0], a);
                }
            } else {
                for (int32_t x = 0; x < count; x++, row += 6, out += 4) {
                    uint8_t a = 255;
                    // The key is compared on all 16 bits before the low bytes are dropped. Two
                    // colours that look alike at 8 bits can thus differ in transparency.
                    if (info->HasKey && ((row[0] << 8) | row[1]) == info->Key[0] &&
                        ((row[2] << 8) | row[3]) == info->Key[1] &&
                        ((row[4] << 8) | row[5]) == info->Key[2])
                        a = 0;
                    Png_Put(out, row[4], row[2], row[0], a);
                }
            }
            return;
        case 4:
            if (depth == 8) {
                for (int32_t x = 0; x < count; x++, row += 2, out += 4)
                    Png_Put(out, row[0], row[0], row[0], row[1]);
            } else {
                // Each pixel is two 16-bit samples, so byte 0 is the high byte of the grey and
                // byte 2 that of the alpha.
                for (int32_t x = 0; x < count; x++, row += 4, out += 4)
                    Png_Put(out, row[0], row[0], row[0], row[2]);
            }
            return;
        case 3:
            for (int32_t x = 0; x < count; x++, out += 4) {
                // An index is at most 255 and Palette has 256 entries, so no range check is
                // needed; entries beyond the file's palette were filled in when PLTE was read.
                uint32_t index = depth == 8 ? row[x] : Png_PackedSample(row, x, depth);
                memcpy(out, &info->Palette[index], 4);
            }
            return;
        default: {  // grey
            if (depth == 16) {
                for (int32_t x = 0; x < count; x++, row += 2, out += 4) {
                    uint8_t a = info->HasKey && ((row[0] << 8) | row[1]) == info->Key[0] ? 0 : 255;
                    Png_Put(out, row[0], row[0], row[0], a);
                }
                return;
            }
            // Samples narrower than a byte scale to 0..255 by repeating
            // their bits: 255 / (2^depth - 1) is 255, 85, 17 or 1.
            uint32_t scale = 255 / ((1u << depth) - 1);
            for (int32_t x = 0; x < count; x++, out += 4) {
                uint32_t value = depth == 8 ? row[x] : Png_PackedSample(row, x, depth);
                // At depth 2 the scale is 85, so a sample of 2 becomes 170 and 3 becomes 255.
                uint8_t grey = (uint8_t)(value * scale);
                // The raw sample is tested and not the scaled grey, because the key is stored at
                // the image's depth.
                uint8_t a = info->HasKey && value == info->Key[0] ? 0 : 255;
                Png_Put(out, grey, grey, grey, a);
            }
            return;
        }
    }
}

// The start and step of each interlace pass. In an 8 x 8 block the passes hold 1, 1, 2, 4, 8, 16
// and 32 pixels, 64 together, so each pixel is written by exactly one pass.
static const struct {
    uint8_t X, Y, StepX, StepY;
} kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

static int Png_Decode(Image *image, ImageDecode *decode) {
    // Png_ReadChunks relies on this block starting zeroed, which is how MEMORY_ALLOC hands it out.
    PngInfo *info = (PngInfo *)MEMORY_ALLOC(sizeof(PngInfo), MEMORY_HEAP);
    int ok = 0;
    uint8_t *buffer = NULL;
    int32_t bufferSize = 0;
    PngInflate inflater;
    memset(&inflater, 0, sizeof inflater);
    int inflating = 0;
    // The body runs at most once. Every break leads to the shared cleanup below, and ok stays 0
    // unless all passes were decoded.
    for (;;) {
        if (!Png_ReadChunks(decode, info))
            break;
        decode->Width = info->Width;
        decode->Height = info->Height;
        // Bytes the inflated stream must hold: a filter byte and the
        // packed samples per row of every pass.
        int64_t rowBytes = ((int64_t)info->Width * info->BitsPerPixel + 7) / 8;
        int64_t needed = (rowBytes + 1) * info->Height;
        // Tested before the rows are reserved, so a tiny file with huge dimensions costs no large
        // block. A 1000 x 1000 picture in 8-bit RGBA needs 4001000 bytes; with 100 compressed
        // bytes the bound is 105024, and it is refused.
        if (needed > info->IdatBytes * IMAGE_MAXINFLATERATIO + 1024) {
            Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
            break;
        }
        // Two rows of filtered samples and, for Adam7, one converted row.
        bufferSize = (int32_t)(2 * (rowBytes + 1) + 4 * (int64_t)info->Width);
        buffer = (uint8_t *)MEMORY_ALLOC(bufferSize, MEMORY_HEAP);
        // Image_ReserveRows has already set the status when it fails.
        if (!Image_ReserveRows(image, decode))
            break;
        if (inflateInit(&inflater.Z) != Z_OK) {
            Image_Fail(decode, IMAGE_STATUS_OUTOFMEMORY);
            break;
        }
        inflating = 1;
        inflater.Data = decode->Data;
        inflater.Size = decode->Size;
        // Z still has avail_in 0, so the first call to Png_InflateBytes starts by taking the chunk
        // at this offset.
        inflater.Next = info->FirstIdat;

        uint8_t *current = buffer;
        uint8_t *prior = buffer + rowBytes + 1;
        // For 100 pixels of 8-bit RGBA the three parts start at 0, 401 and 802, and the last is
        // 400 bytes long, which makes up the 1202 bytes allocated.
        uint8_t *converted = buffer + 2 * (rowBytes + 1);
        int32_t stride = info->Width * 4;
        int failed = 0;
        int passes = info->Interlace ? 7 : 1;
        for (int pass = 0; pass < passes && !failed; pass++) {
            int32_t x0 = 0, y0 = 0, stepX = 1, stepY = 1;
            if (info->Interlace) {
                x0 = kAdam7[pass].X;
                y0 = kAdam7[pass].Y;
                stepX = kAdam7[pass].StepX;
                stepY = kAdam7[pass].StepY;
            }
            if (x0 >= info->Width || y0 >= info->Height)
                continue;  // an empty pass has no rows, not even filter bytes
            // Rounds up, so a partly filled step still counts. At width 10, a pass starting at 4
            // with step 8 has (10 - 4 + 7) / 8 = 1 pixel.
            int32_t passWidth = (info->Width - x0 + stepX - 1) / stepX;
            int32_t length = (int32_t)(((int64_t)passWidth * info->BitsPerPixel + 7) / 8);
            // Each pass is filtered as a picture of its own, so its first row must see zeros above
            // it and not the last row of the pass before.
            memset(prior, 0, (size_t)length + 1);
            for (int32_t y = y0; y < info->Height; y += stepY) {
                // Byte 0 is the filter type and the samples follow. Both buffers keep this layout,
                // so their roles can be swapped after each row.
                if (!Png_InflateBytes(&inflater, current, (uint32_t)length + 1) ||
                    !Png_Unfilter(current[0], current + 1, prior + 1, length, info->PixelBytes)) {
                    failed = 1;
                    break;
                }
                uint8_t *destination = decode->Rows + (int64_t)y * stride;
                if (!info->Interlace) {
                    Png_ConvertRow(info, current + 1, passWidth, destination);
                } else {
                    Png_ConvertRow(info, current + 1, passWidth, converted);
                    // The pass's pixels lie side by side in converted and are spread out here,
                    // stepX pixels apart. Pixels between them belong to other passes and are left
                    // alone.
                    uint8_t *to = destination + 4 * x0;
                    for (int32_t i = 0; i < passWidth; i++, to += 4 * stepX)
                        memcpy(to, converted + 4 * i, 4);
                }
                // The restored row becomes the one above for the next row. Swapping pointers saves
                // a copy and works because Png_ConvertRow leaves its source unchanged.
                uint8_t *swap = prior;
                prior = current;
                current = swap;
            }
        }
        if (failed) {
            Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
            break;
        }
        ok = 1;
        break;
    }
    // inflateEnd may run only after inflateInit succeeded. The lock on the destination rows is not
    // undone here; Image_LoadFromMemory does that for either outcome.
    if (inflating)
        inflateEnd(&inflater.Z);
    if (buffer != NULL)
        MEMORY_FREE(buffer, bufferSize, MEMORY_HEAP);
    MEMORY_FREE(info, sizeof(PngInfo), MEMORY_HEAP);
    return ok;
}

// ---------------------------------------------------------------------------
// BMP

#define BMP_FILEHEADERSIZE 14
#define BMP_RGB 0
#define BMP_BITFIELDS 3

// One colour mask taken apart: Shift is the number of zero bits below the run and Bits its length.
// Bits 0 means the channel is absent.
typedef struct BmpChannel {
    uint32_t Mask;
    int32_t Shift;
    int32_t Bits;
} BmpChannel;

// 0 for a mask whose bits are not one run.
static int Bmp_SetChannel(BmpChannel *channel, uint32_t mask) {
    channel->Mask = mask;
    channel->Shift = 0;
    channel->Bits = 0;
    // Without this a zero mask would never leave the loop below.
    if (mask == 0)
        return 1;
    while (!(mask & 1)) {
        mask >>= 1;
        channel->Shift++;
    }
    while (mask & 1) {
        mask >>= 1;
        channel->Bits++;
    }
    // Bits that remain belong to a second run. 0x7C00 gives shift 10 and 5 bits, while 0xF0F0
    // leaves 0xF over and is refused.
    return mask == 0;
}

// A channel's value scaled to 0..255; absent is fallback.
static inline uint8_t Bmp_Channel(const BmpChannel *channel, uint32_t pixel, uint8_t fallback) {
    if (channel->Bits == 0)
        return fallback;
    uint32_t value = (pixel & channel->Mask) >> channel->Shift;
    // Wide channels keep their top 8 bits: a 10-bit 1023 becomes 1023 >> 2 = 255.
    if (channel->Bits >= 8)
        return (uint8_t)(value >> (channel->Bits - 8));
    // Narrow channels are scaled with rounding: a 5-bit 16 gives (4080 + 15) / 31 = 132, and the
    // largest value, 31, gives 255.
    return (uint8_t)((value * 255 + ((1u << channel->Bits) - 1) / 2) / ((1u << channel->Bits) - 1));
}

static int Bmp_Decode(Image *image, ImageDecode *decode) {
    const uint8_t *data = decode->Data;
    int32_t size = decode->Size;
    // These 30 bytes cover the two fields read next and keep the subtraction in the header-size
    // check from wrapping. That check then covers the other fields.
    if (size < BMP_FILEHEADERSIZE + 16)
        return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
    uint32_t offset = Image_ReadLE32(data + 10);
    uint32_t headerSize = Image_ReadLE32(data + 14);
    if (headerSize == 12)  // the OS/2 core header: palettes only
        return Image_Fail(decode, IMAGE_STATUS_NOTIMPLEMENTED);
    if (headerSize < 40 || headerSize > (uint32_t)size - BMP_FILEHEADERSIZE)
        return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
    const uint8_t *header = data + BMP_FILEHEADERSIZE;
    int32_t width = (int32_t)Image_ReadLE32(header + 4);
    int32_t height = (int32_t)Image_ReadLE32(header + 8);
    uint16_t planes = Image_ReadLE16(header + 12);
    uint16_t bits = Image_ReadLE16(header + 14);
    uint32_t compression = Image_ReadLE32(header + 16);
    if (planes != 1)
        return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
    if ((bits != 24 && bits != 32) || (compression != BMP_RGB && compression != BMP_BITFIELDS))
        return Image_Fail(decode, IMAGE_STATUS_NOTIMPLEMENTED);
    // A negative height marks rows stored top first. It is negated in 64 bits because the smallest
    // int32_t has no positive counterpart.
    int topDown = height < 0;
    int64_t rows = topDown ? -(int64_t)height : height;
    if (width <= 0 || rows == 0)
        return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
    if (width > IMAGE_MAXSIDE || rows > IMAGE_MAXSIDE)
        return Image_Fail(decode, IMAGE_STATUS_VALUEOVERFLOW);

    BmpChannel red, green, blue, alpha;
    uint32_t headersEnd = BMP_FILEHEADERSIZE + headerSize;
    if (compression == BMP_BITFIELDS) {
        const uint8_t *masks = header + 40;
        // With a 40-byte header the address header + 40 is just behind the header; from 52 bytes
        // on it lies inside it. So masks fits both, and only the end of the headers moves: 14 + 40
        // + 12 = 66.
        if (headerSize < 52) {  // the masks follow a 40-byte header
            if ((uint32_t)size < headersEnd + 12)
                return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
            headersEnd += 12;
        }
        // The alpha mask sits at header offset 52, so it exists only in headers of 56 bytes or
        // more; otherwise the picture is opaque.
        uint32_t alphaMask = headerSize >= 56 ? Image_ReadLE32(masks + 12) : 0;
        if (!Bmp_SetChannel(&red, Image_ReadLE32(masks)) ||
            !Bmp_SetChannel(&green, Image_ReadLE32(masks + 4)) ||
            !Bmp_SetChannel(&blue, Image_ReadLE32(masks + 8)) || !Bmp_SetChannel(&alpha, alphaMask))
            return Image_Fail(decode, IMAGE_STATUS_NOTIMPLEMENTED);
        // A 24-bit pixel has no bits above 23, so a mask that reaches there could never match
        // data.
        if (bits == 24 && ((red.Mask | green.Mask | blue.Mask | alpha.Mask) >> 24) != 0)
            return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);
    } else {
        // Plain 24 and 32 bits are B, G, R and a fourth byte that is no
        // opacity.
        Bmp_SetChannel(&red, 0x00ff0000u);
        Bmp_SetChannel(&green, 0x0000ff00u);
        Bmp_SetChannel(&blue, 0x000000ffu);
        Bmp_SetChannel(&alpha, 0);
    }
    // An offset of 0 is taken to mean that the pixels follow the headers directly.
    if (offset == 0)
        offset = headersEnd;
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) /
    // 32 * 4 = 16 bytes.
    int64_t stride = (((int64_t)width * bits + 31) / 32) * 4;
    // The last row needs only its pixels and may lack its padding. A 5 x 2 picture at 24 bits
    // passes with 16 + 15 = 31 bytes of pixel data.
    if (offset < headersEnd || offset > (uint32_t)size ||
        (int64_t)size - offset < stride * (rows - 1) + (int64_t)width * (bits / 8))
        return Image_Fail(decode, IMAGE_STATUS_INVALIDPARAMETER);

    decode->Width = width;
    decode->Height = (int32_t)rows;
    if (!Image_ReserveRows(image, decode))
        return 0;
    // These masks describe bytes already in B, G, R order, so whole rows can be copied. The alpha
    // mask is tested separately in the loop.
    int plain32 = bits == 32 && red.Mask == 0x00ff0000u && green.Mask == 0x0000ff00u &&
                  blue.Mask == 0x000000ffu;
    int bytesPerPixel = bits / 8;
    for (int64_t y = 0; y < rows; y++) {
        // Output is top row first, so a file stored bottom up is read from its end: with 3 rows, y
        // = 0 takes stored row 2.
        const uint8_t *source = data + offset + stride * (topDown ? y : rows - 1 - y);
        uint8_t *out = decode->Rows + y * width * 4;
        if (plain32 && (alpha.Mask == 0xff000000u || alpha.Mask == 0)) {
            memcpy(out, source, (size_t)width * 4);
            // Without an alpha mask the fourth byte carries no opacity, so it is overwritten to
            // make the pixel opaque.
            if (alpha.Mask == 0)
                for (int32_t x = 0; x < width; x++) out[4 * x + 3] = 255;
            continue;
        }
        for (int32_t x = 0; x < width; x++, source += bytesPerPixel, out += 4) {
            // The pixel is put together as a little-endian number, the form in which the masks are
            // given. Its bytes are read one by one, so alignment does not matter.
            uint32_t pixel = source[0] | (source[1] << 8) | ((uint32_t)source[2] << 16);
            if (bytesPerPixel == 4)
                pixel |= (uint32_t)source[3] << 24;
            // A missing colour channel reads as 0 but a missing alpha as 255; otherwise the
            // picture would be invisible.
            Png_Put(out, Bmp_Channel(&blue, pixel, 0), Bmp_Channel(&green, pixel, 0),
                    Bmp_Channel(&red, pixel, 0), Bmp_Channel(&alpha, pixel, 255));
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The object

int Image_LoadFromMemory(Image *image, const void *bytes, int32_t count) {
    CLASS_CHECK(image, IMAGE_MAGIC);
    // The old picture goes first, so a load that fails leaves the image empty, and pixels still
    // lent from Image_GetPixels are taken back before their block is reused.
    Image_ClearPicture(image);
    if (bytes == NULL || count < 1) {
        Debug_Printf("Failed to load image stream (%d)\n", IMAGE_STATUS_INVALIDPARAMETER);
        return 0;
    }
    // Memory only grows, so later loads of the same size or smaller allocate nothing here. The old
    // block is freed before the check because its contents are not needed and its bytes then count
    // as available.
    if (image->Capacity < count) {
        Image_FreeMemory(image);
        if (!Image_CanAllocate(count)) {
            Debug_Printf("Error: Unable to create memory for image stream\n");
            return 0;
        }
        image->Memory = (uint8_t *)MEMORY_ALLOC(count, MEMORY_HEAP);
        image->Capacity = count;
    }
    memcpy(image->Memory, bytes, (size_t)count);

    ImageDecode decode;
    // Zeroing leaves Rows NULL, which Image_ReleaseRows takes to mean that no lock is held.
    memset(&decode, 0, sizeof decode);
    decode.Data = image->Memory;
    decode.Size = count;
    int ok;
    if (count >= 8 && memcmp(image->Memory, kPngSignature, 8) == 0)
        ok = Png_Decode(image, &decode);
    else if (count >= 2 && image->Memory[0] == 'B' && image->Memory[1] == 'M')
        ok = Bmp_Decode(image, &decode);
    else
        ok = Image_Fail(&decode, IMAGE_STATUS_UNKNOWNFORMAT);
    // Has to run on success and failure alike; the lock taken for decoding must be gone before
    // Image_GetPixels takes its own.
    Image_ReleaseRows(image, &decode);
    if (!ok) {
        Debug_Printf("Failed to load image stream (%d)\n", decode.Status);
        return 0;
    }
    // The size and HasPicture are set only after a full decode, so a half-written block is never
    // offered as a picture.
    image->Width = decode.Width;
    image->Height = decode.Height;
    image->HasPicture = 1;
    return 1;
}

int Image_GetSize(Image *image, int32_t *width, int32_t *height) {
    CLASS_CHECK(image, IMAGE_MAGIC);
    CLASS_CHECK_OUT(width);
    CLASS_CHECK_OUT(height);
    *width = 0;
    *height = 0;
    // The outputs were zeroed first, so a caller that ignores the result sees an empty size.
    if (!image->HasPicture)
        return 0;
    *width = image->Width;
    *height = image->Height;
    return 1;
}

static void Image_PutLE32(uint8_t *p, uint32_t value) {
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

static void Image_PutLE16(uint8_t *p, uint16_t value) {
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
}

int Image_GetPixels(Image *image, uint8_t **pixels, int32_t *count) {
    CLASS_CHECK(image, IMAGE_MAGIC);
    CLASS_CHECK_OUT(pixels);
    CLASS_CHECK_OUT(count);
    *pixels = NULL;
    *count = 0;
    if (!image->HasPicture)
        return 0;
    int32_t size = image->Width * 4 * image->Height;
    // A second call before the release reuses the lent block, so it returns the same pointer and
    // takes no second lock. One Image_ReleasePixels therefore ends them all.
    if (image->Lent == NULL && !MemoryStream_LockBuffer(image->Pixels, &image->Lent)) {
        MemoryStream_UnlockBuffer(image->Pixels, &image->Lent);
        Debug_Printf("Failed to get image bitmap (%d:%d)\n", IMAGE_STATUS_OUTOFMEMORY, 0);
        return 0;
    }
    uint8_t *block = image->Lent;
    // The bitmap header in front of the rows, as a file of them would
    // start; the rows stay top row first.
    memset(block, 0, IMAGE_PIXELSHEADERSIZE);
    block[0] = 'B';
    block[1] = 'M';
    // The total includes the header: a 2 x 2 picture has 16 bytes of rows and a file size of 70.
    Image_PutLE32(block + 2, (uint32_t)(IMAGE_PIXELSHEADERSIZE + size));
    Image_PutLE32(block + 10, IMAGE_PIXELSHEADERSIZE);
    Image_PutLE32(block + 14, 40);
    Image_PutLE32(block + 18, (uint32_t)image->Width);
    Image_PutLE32(block + 22, (uint32_t)image->Height);
    Image_PutLE16(block + 26, 1);
    Image_PutLE16(block + 28, 32);
    Image_PutLE32(block + 34, (uint32_t)size);
    *pixels = block + IMAGE_PIXELSHEADERSIZE;
    *count = size;
    return 1;
}

int Image_ReleasePixels(Image *image, uint8_t **pixels, int32_t *count) {
    CLASS_CHECK(image, IMAGE_MAGIC);
    if (pixels != NULL)
        *pixels = NULL;
    if (count != NULL)
        *count = 0;
    // Only the loan ends. The picture stays loaded and can be lent again, while pointers from
    // earlier calls must no longer be used.
    Image_GiveBackPixels(image);
    return 1;
}

// ---------------------------------------------------------------------------
// Premultiplied and straight colour

void Image_PremultiplyPixels(uint8_t *pixels, int32_t pixelCount) {
    for (int32_t i = 0; i < pixelCount; i++, pixels += 4) {
        uint32_t a = pixels[3];
        // Full opacity leaves the colours unchanged, so the pixel is skipped.
        if (a == 255)
            continue;
        for (int c = 0; c < 3; c++) {
            // Divides by 255 with shifts alone. For colour 200 and alpha 128, t is 25728, t >> 8
            // is 100, and (25728 + 100) >> 8 gives 100; the exact value is about 100.4.
            uint32_t t = pixels[c] * a + 128;
            pixels[c] = (uint8_t)((t + (t >> 8)) >> 8);  // rounded c * a / 255
        }
    }
}

void Image_UnpremultiplyPixels(uint8_t *pixels, int32_t pixelCount) {
    for (int32_t i = 0; i < pixelCount; i++, pixels += 4) {
        uint32_t a = pixels[3];
        if (a == 255)
            continue;
        // A fully transparent pixel has no colour to recover, and dividing by its alpha is
        // impossible, so it becomes all zeros.
        if (a == 0) {
            memset(pixels, 0, 4);
            continue;
        }
        for (int c = 0; c < 3; c++) {
            // Adding half of the divisor rounds to nearest: colour 100 at alpha 128 gives (25500 +
            // 64) / 128 = 199.
            uint32_t value = (pixels[c] * 255u + a / 2) / a;
            // A colour above its alpha would leave the byte range. 200 at alpha 100 works out to
            // 510 and is held at 255.
            pixels[c] = (uint8_t)(value > 255 ? 255 : value);
        }
    }
}

// ---------------------------------------------------------------------------
// Encoding

static int Image_CheckBitmap(const ImageBitmap *bitmap) {
    // The sides are bounded before the stride is compared with Width * 4. The stride may be larger
    // for padded rows but not negative, so rows have to run from top to bottom in memory.
    return bitmap != NULL && bitmap->Bits != NULL && bitmap->Width >= 1 && bitmap->Height >= 1 &&
           bitmap->Width <= IMAGE_MAXSIDE && bitmap->Height <= IMAGE_MAXSIDE &&
           bitmap->Stride >= bitmap->Width * 4;
}

static int Image_WriteAll(Stream *stream, const void *data, int32_t size) {
    const uint8_t *at = (const uint8_t *)data;
    while (size > 0) {
        int32_t written = 0;
        // A stream may take only part of the data, and the loop then goes on with the rest. A
        // write that succeeds with 0 bytes counts as a failure, or the loop would not end.
        if (!Stream_Write(stream, at, size, &written) || written <= 0)
            return 0;
        at += written;
        size -= written;
    }
    return 1;
}

// One source row as straight R, G, B, A (PNG's order).
static void Image_StraightRgbaRow(const uint8_t *bgra, int32_t width, uint8_t *out) {
    // The caller's bitmap is read-only and Image_UnpremultiplyPixels works in place, so the row is
    // copied first.
    memcpy(out, bgra, (size_t)width * 4);
    Image_UnpremultiplyPixels(out, width);
    for (int32_t x = 0; x < width; x++, out += 4) {
        uint8_t b = out[0];
        out[0] = out[2];
        out[2] = b;
    }
}

static int Png_WriteChunk(Stream *stream, uint32_t type, const uint8_t *body, uint32_t length) {
    uint8_t head[8];
    uint8_t tail[4];
    uint32_t values[2] = {length, type};
    for (int i = 0; i < 2; i++) {
        head[4 * i] = (uint8_t)(values[i] >> 24);
        head[4 * i + 1] = (uint8_t)(values[i] >> 16);
        head[4 * i + 2] = (uint8_t)(values[i] >> 8);
        head[4 * i + 3] = (uint8_t)values[i];
    }
    // The sum starts at the type, head + 4, and leaves out the length, the same range
    // Png_ReadChunks checks.
    uLong crc = crc32(crc32(0L, Z_NULL, 0), head + 4, 4);
    // For a NULL buffer crc32 returns its starting value and would lose the sum over the type, so
    // the empty IEND body is skipped.
    if (length > 0)
        crc = crc32(crc, body, length);
    for (int i = 0; i < 4; i++) tail[i] = (uint8_t)(crc >> (24 - 8 * i));
    return Image_WriteAll(stream, head, 8) &&
           (length == 0 || Image_WriteAll(stream, body, (int32_t)length)) &&
           Image_WriteAll(stream, tail, 4);
}

// Filters a row with the type whose bytes sum smallest as signed values,
// the usual guess at what deflate packs best.
static void Png_FilterRow(const uint8_t *row, const uint8_t *prior, int32_t length, uint8_t *out,
                          uint8_t *trial) {
    // Starting from the largest value lets type 0 win the first round, so out is filled for every
    // row.
    uint64_t best = UINT64_MAX;
    for (int type = 0; type <= 4; type++) {
        trial[0] = (uint8_t)type;
        uint64_t sum = 0;
        for (int32_t i = 0; i < length; i++) {
            // The distance of 4 is one pixel of 8-bit RGBA, the one format Png_Encode writes.
            // Neighbours left of the row count as zero, as they do in Png_Unfilter.
            int a = i >= 4 ? row[i - 4] : 0, b = prior[i], c = i >= 4 ? prior[i - 4] : 0;
            int predictor = 0;
            switch (type) {
                case 1:
                    predictor = a;
                    break;
                case 2:
                    predictor = b;
                    break;
                case 3:
                    predictor = (a + b) >> 1;
                    break;
                case 4: {
                    int pa = b - c, pb = a - c, pc = pa + pb;
                    pa = pa < 0 ? -pa : pa;
                    pb = pb < 0 ? -pb : pb;
                    pc = pc < 0 ? -pc : pc;
                    predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default:
                    break;
            }
            uint8_t value = (uint8_t)(row[i] - predictor);
            trial[1 + i] = value;
            // A byte is weighed by its distance from zero as a signed value, so 250 counts as 6.
            // On equal sums the lower type is kept.
            sum += value < 128 ? value : 256 - value;
        }
        if (sum < best) {
            best = sum;
            memcpy(out, trial, (size_t)length + 1);
        }
    }
}

static int Png_Encode(const ImageBitmap *bitmap, Stream *stream) {
    int32_t width = bitmap->Width, height = bitmap->Height;
    int32_t length = width * 4;
    // Four slices of length + 1 bytes: the row, the row before it, the best filtered row and the
    // trial. The extra byte holds the filter type in the last two.
    int32_t scratchSize = 4 * (length + 1);
    uint8_t *scratch = (uint8_t *)MEMORY_ALLOC(scratchSize, MEMORY_HEAP);
    // prior has to start as zeros, because the first row is filtered against an empty row; the
    // block is used as MEMORY_ALLOC hands it out, zeroed.
    uint8_t *row = scratch, *prior = scratch + length + 1;
    uint8_t *filtered = prior + length + 1, *trial = filtered + length + 1;
    const int32_t outSize = 65536;
    uint8_t *out = (uint8_t *)MEMORY_ALLOC(outSize, MEMORY_HEAP);
    z_stream z;
    memset(&z, 0, sizeof z);
    int ok = deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK;
    // Kept apart from ok, which later write errors clear, so that deflateEnd still runs once
    // deflateInit has succeeded.
    int deflating = ok;

    uint8_t header[13];
    for (int i = 0; i < 4; i++) {
        header[i] = (uint8_t)((uint32_t)width >> (24 - 8 * i));
        header[4 + i] = (uint8_t)((uint32_t)height >> (24 - 8 * i));
    }
    header[8] = 8;   // depth
    header[9] = 6;   // RGBA
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filters
    header[12] = 0;  // not interlaced
    ok = ok && Image_WriteAll(stream, kPngSignature, 8) &&
         Png_WriteChunk(stream, PNG_IHDR, header, 13);
    // Runs one round more than there are rows: the round at y == height feeds no input and only
    // finishes the zlib stream.
    for (int32_t y = 0; ok && y <= height; y++) {
        int flush = Z_NO_FLUSH;
        if (y < height) {
            Image_StraightRgbaRow(bitmap->Bits + (int64_t)y * bitmap->Stride, width, row);
            Png_FilterRow(row, prior, length, filtered, trial);
            z.next_in = filtered;
            z.avail_in = (uInt)length + 1;
            // The unfiltered row is kept as the next row's prior, because the decoder also
            // predicts from restored bytes. The old buffer is overwritten in the next round.
            uint8_t *swap = prior;
            prior = row;
            row = swap;
        } else {
            z.next_in = NULL;
            z.avail_in = 0;
            flush = Z_FINISH;
        }
        for (;;) {
            z.next_out = out;
            z.avail_out = outSize;
            int result = deflate(&z, flush);
            // Z_BUF_ERROR is not a failure here. It only says that no progress was possible, for
            // instance when the previous call filled the buffer exactly and nothing was left to
            // write.
            if (result == Z_STREAM_ERROR) {
                ok = 0;
                break;
            }
            // Each non-empty buffer becomes an IDAT chunk of its own, at most 64 KiB. Deflate
            // often holds rows back, so many rounds write nothing.
            uint32_t produced = (uint32_t)(outSize - (int32_t)z.avail_out);
            if (produced > 0 && !Png_WriteChunk(stream, PNG_IDAT, out, produced)) {
                ok = 0;
                break;
            }
            // While rows are fed, free space in the buffer shows that all input was taken. In the
            // last round only Z_STREAM_END proves that everything was flushed.
            if (flush == Z_FINISH ? result == Z_STREAM_END : z.avail_out > 0)
                break;
        }
    }
    ok = ok && Png_WriteChunk(stream, PNG_IEND, NULL, 0);
    if (deflating)
        deflateEnd(&z);
    MEMORY_FREE(out, outSize, MEMORY_HEAP);
    MEMORY_FREE(scratch, scratchSize, MEMORY_HEAP);
    return ok;
}

#define BMP_V4HEADERSIZE 108

// A 32-bit bitmap with an opacity mask (the 108-byte header), bottom row
// first, so readers that know masks keep the alpha.
static int Bmp_Encode(const ImageBitmap *bitmap, Stream *stream) {
    int32_t width = bitmap->Width, height = bitmap->Height;
    int64_t size = (int64_t)width * height * 4;
    uint8_t header[BMP_FILEHEADERSIZE + BMP_V4HEADERSIZE];
    memset(header, 0, sizeof header);
    header[0] = 'B';
    header[1] = 'M';
    // The headers take 14 + 108 = 122 bytes, so a 2 x 2 bitmap makes a file of 138.
    Image_PutLE32(header + 2, (uint32_t)(sizeof header + size));
    Image_PutLE32(header + 10, sizeof header);
    uint8_t *info = header + BMP_FILEHEADERSIZE;
    Image_PutLE32(info, BMP_V4HEADERSIZE);
    Image_PutLE32(info + 4, (uint32_t)width);
    Image_PutLE32(info + 8, (uint32_t)height);
    Image_PutLE16(info + 12, 1);
    Image_PutLE16(info + 14, 32);
    Image_PutLE32(info + 16, BMP_BITFIELDS);
    Image_PutLE32(info + 20, (uint32_t)size);
    Image_PutLE32(info + 24, 2835);  // 72 dots per inch
    Image_PutLE32(info + 28, 2835);
    // The masks stand at header offsets 40 to 52, where Bmp_Decode looks for them. They describe
    // B, G, R, A bytes, so it reads these files back through its row copy.
    Image_PutLE32(info + 40, 0x00ff0000u);
    Image_PutLE32(info + 44, 0x0000ff00u);
    Image_PutLE32(info + 48, 0x000000ffu);
    Image_PutLE32(info + 52, 0xff000000u);
    Image_PutLE32(info + 56, 0x73524742u);  // "sRGB"
    if (!Image_WriteAll(stream, header, sizeof header))
        return 0;
    int32_t length = width * 4;
    uint8_t *row = (uint8_t *)MEMORY_ALLOC(length, MEMORY_HEAP);
    int ok = 1;
    // The positive height in the header means bottom row first, so the rows are written from last
    // to first. At 4 bytes a pixel each row is already a multiple of 4 and needs no padding.
    for (int32_t y = height - 1; ok && y >= 0; y--) {
        // Worked on in a copy, because the opacity is taken out of the colours in place and the
        // caller's bitmap must not change.
        memcpy(row, bitmap->Bits + (int64_t)y * bitmap->Stride, (size_t)length);
        Image_UnpremultiplyPixels(row, width);
        ok = Image_WriteAll(stream, row, length);
    }
    MEMORY_FREE(row, length, MEMORY_HEAP);
    return ok;
}

int Image_EncodeBitmap(const ImageBitmap *bitmap, const char *mimeType, Stream *stream) {
    if (!Image_CheckBitmap(bitmap) || mimeType == NULL || stream == NULL)
        return 0;
    if (strcmp(mimeType, IMAGE_MIME_PNG) == 0)
        return Png_Encode(bitmap, stream);
    if (strcmp(mimeType, IMAGE_MIME_BMP) == 0)
        return Bmp_Encode(bitmap, stream);
    // Any other type is refused before a byte is written; the comparison is exact, including case.
    return 0;
}

// Carries the two arguments of Image_EncodeBitmap through the single context pointer of the save
// callback. It borrows both and lives on the stack of Image_SaveBitmapToFile.
typedef struct ImageSave {
    const ImageBitmap *Bitmap;
    const char *MimeType;
} ImageSave;

static int Image_SaveWrite(void *context, Stream *stream) {
    ImageSave *save = (ImageSave *)context;
    return Image_EncodeBitmap(save->Bitmap, save->MimeType, stream);
}

int Image_SaveBitmapToFile(const char *path, const char *mimeType, const ImageBitmap *bitmap) {
    // The type and the bitmap are checked before File_SaveAtomically is called, so a wrong
    // argument never gets as far as the file.
    if (mimeType == NULL ||
        (strcmp(mimeType, IMAGE_MIME_PNG) != 0 && strcmp(mimeType, IMAGE_MIME_BMP) != 0)) {
        Debug_Printf("Unable to find encoder for mime type (%s)\n",
                     mimeType != NULL ? mimeType : "");
        return 0;
    }
    if (path == NULL || path[0] == 0 || !Image_CheckBitmap(bitmap)) {
        Debug_Printf("Failed to save image (%s) (%d:%d)\n", path != NULL ? path : "",
                     IMAGE_STATUS_INVALIDPARAMETER, 0);
        return 0;
    }
    ImageSave save = {bitmap, mimeType};
    // Cleared so that the number logged below cannot be left over from an earlier, unrelated call.
    errno = 0;
    if (!File_SaveAtomically(path, Image_SaveWrite, &save, NULL)) {
        Debug_Printf("Failed to save image (%s) (%d:%d)\n", path, IMAGE_STATUS_GENERICERROR, errno);
        return 0;
    }
    return 1;
}
