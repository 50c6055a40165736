// image.h - the image object: PNG and BMP files decoded to 32-bit pixels,
// and 32-bit bitmaps written as PNG or BMP files.
//
// Decoding: PNG (grey, RGB, palette, grey+alpha, RGBA; depths 1 to 16;
// PLTE, tRNS, Adam7; every chunk's CRC checked) and BMP (24 and 32 bits,
// BI_RGB and BI_BITFIELDS, bottom-up and top-down rows). Anything else, a
// side above IMAGE_MAXSIDE, a truncated stream or a bad filter fails with
// "Failed to load image stream (%d)\n" and an IMAGE_STATUS_* code.
// Encoding: PNG (8-bit RGBA) and 32-bit BMP.
//
// Pixel layouts:
// - Image_GetPixels hands out straight (not premultiplied) colour: 4 bytes
//   per pixel in the order B, G, R, A, top row first, rows of 4 x width
//   bytes with no padding.
// - An ImageBitmap (the window's paint buffer) holds the same byte order
//   with colour premultiplied by alpha; Image_SaveBitmapToFile divides it
//   back out, so a translucent pixel keeps its colour in the file.
//
// Owner: Image_Create's caller holds the first reference; the object is
// reference counted (Class_Retain / Class_Release) and registered by id.
// Image_Delete drops one reference. Threads: one thread at a time per
// object; Image_SaveBitmapToFile and the pixel helpers are reentrant.
#ifndef HOST_DOCS_IMAGE_H
#define HOST_DOCS_IMAGE_H

#include <stdint.h>

#include "core/core.h"
#include "core/stream.h"

#define IMAGE_MAGIC 0xa6df35fau

// Largest width or height accepted by the decoders.
#define IMAGE_MAXSIDE 16384

// Bytes of the bitmap header Image_GetPixels writes before the rows.
#define IMAGE_PIXELSHEADERSIZE 54

// Status codes in the load and save log lines.
#define IMAGE_STATUS_OK 0
#define IMAGE_STATUS_GENERICERROR 1      // a file could not be written
#define IMAGE_STATUS_INVALIDPARAMETER 2  // corrupt, truncated, bad CRC or filter
#define IMAGE_STATUS_OUTOFMEMORY 3
#define IMAGE_STATUS_NOTIMPLEMENTED 6  // a variant of a known format we do not read
#define IMAGE_STATUS_VALUEOVERFLOW 11  // a side above IMAGE_MAXSIDE or of 0
#define IMAGE_STATUS_UNKNOWNFORMAT 13  // neither PNG nor BMP

#define IMAGE_MIME_PNG "image/png"
#define IMAGE_MIME_BMP "image/bmp"

typedef struct Image Image;

// A 32-bit top-down bitmap owned by someone else (the window's paint
// buffer): B, G, R, A per pixel, colour premultiplied by alpha.
typedef struct ImageBitmap {
    int32_t Width;
    int32_t Height;
    int32_t Stride;       // bytes from one row to the next, at least 4 x Width
    const uint8_t *Bits;  // the top row
} ImageBitmap;

// Process-wide start and stop (counted; nothing to start on this platform,
// kept so the host window's start-up keeps its order). 1.
int Image_Startup(void);
void Image_Shutdown(void);

int Image_Create(Image **out);
// Drops the caller's reference and clears *image; the last one frees the
// encoded bytes, the decoded picture and the pixels.
int Image_Delete(Image **image);

// Decodes count bytes. The encoded bytes are kept in a block that is only
// replaced when a larger image comes (a smaller one reuses it). On failure
// the object holds no picture. 1 when decoded.
int Image_LoadFromMemory(Image *image, const void *bytes, int32_t count);
// 1 with the decoded picture's size; 0 without a picture.
int Image_GetSize(Image *image, int32_t *width, int32_t *height);
// Straight B, G, R, A rows, top row first (4 x width x height bytes);
// *pixels stays valid until Image_ReleasePixels, the next load or the
// delete. 0 without a picture ("Failed to get image bitmap (%d:%d)\n").
int Image_GetPixels(Image *image, uint8_t **pixels, int32_t *count);
// Gives the pixels back; clears both out-parameters. 1.
int Image_ReleasePixels(Image *image, uint8_t **pixels, int32_t *count);

// Writes the bitmap to path as IMAGE_MIME_PNG or IMAGE_MIME_BMP (any other
// type: "Unable to find encoder for mime type (%s)\n", 0). The file is
// replaced only when written whole. 1 when written.
int Image_SaveBitmapToFile(const char *path, const char *mimeType, const ImageBitmap *bitmap);

// Writes the bitmap encoded as IMAGE_MIME_PNG or IMAGE_MIME_BMP to a stream
// (a MemoryStream with auto-growth for callers that keep the bytes). 1 when
// every byte was written.
int Image_EncodeBitmap(const ImageBitmap *bitmap, const char *mimeType, Stream *stream);

// In-place conversions between straight and premultiplied B, G, R, A.
// Premultiplying rounds to nearest; un-premultiplying a pixel with alpha 0
// gives 0, 0, 0, 0.
void Image_PremultiplyPixels(uint8_t *pixels, int32_t pixelCount);
void Image_UnpremultiplyPixels(uint8_t *pixels, int32_t pixelCount);

#endif  // HOST_DOCS_IMAGE_H
