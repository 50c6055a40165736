// imagefuzz.h - the checks both image decoder targets make: any input is
// decoded or refused without harm; a decoded picture hands out exactly its
// pixels, and, premultiplied as a window's buffer holds it, comes back the
// same through the PNG and the BMP encoder.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/core.h"
#include "core/memstream.h"
#include "docs/image.h"

static void ImageFuzz_CheckAt(int condition, int line) {
    if (!condition) {
        fprintf(stderr, "check failed at imagefuzz.h:%d\n", line);
        abort();
    }
}
#define ImageFuzz_Check(condition) ImageFuzz_CheckAt((condition), __LINE__)

// Encodes bitmap as mimeType, decodes it again and premultiplies the result.
static std::vector<uint8_t> ImageFuzz_RoundTrip(Image *image, const ImageBitmap *bitmap,
                                                const char *mimeType) {
    MemoryStream *memory = NULL;
    MemoryStream_Create(&memory);
    MemoryStream_SetAutoGrow(memory);
    Stream *stream = NULL;
    MemoryStream_GetStream(memory, &stream);
    ImageFuzz_Check(Image_EncodeBitmap(bitmap, mimeType, stream) == 1);
    uint8_t *bytes = NULL;
    MemoryStream_LockBuffer(memory, &bytes);
    int decoded = Image_LoadFromMemory(image, bytes, MemoryStream_GetLength(memory));
    MemoryStream_UnlockBuffer(memory, &bytes);
    MemoryStream_Delete(&memory);
    ImageFuzz_Check(decoded == 1);
    uint8_t *pixels = NULL;
    int32_t count = 0;
    ImageFuzz_Check(Image_GetPixels(image, &pixels, &count) == 1);
    std::vector<uint8_t> out(pixels, pixels + count);
    Image_ReleasePixels(image, &pixels, &count);
    Image_PremultiplyPixels(out.data(), (int32_t)out.size() / 4);
    return out;
}

static void ImageFuzz_Run(const uint8_t *data, size_t size) {
    static int started = 0;
    if (!started)
        Core_Init(0);
    started = 1;
    if (size > (1u << 20))
        return;
    Image *image = NULL;
    Image_Create(&image);
    if (Image_LoadFromMemory(image, data, (int32_t)size)) {
        int32_t width = 0, height = 0;
        ImageFuzz_Check(Image_GetSize(image, &width, &height) == 1);
        ImageFuzz_Check(width >= 1 && height >= 1 && width <= IMAGE_MAXSIDE &&
                        height <= IMAGE_MAXSIDE);
        uint8_t *pixels = NULL;
        int32_t count = 0;
        ImageFuzz_Check(Image_GetPixels(image, &pixels, &count) == 1);
        ImageFuzz_Check(count == width * height * 4);
        std::vector<uint8_t> premultiplied(pixels, pixels + count);  // reads every byte
        Image_ReleasePixels(image, &pixels, &count);
        if ((int64_t)width * height <= 65536) {
            Image_PremultiplyPixels(premultiplied.data(), width * height);
            ImageBitmap bitmap = {width, height, width * 4, premultiplied.data()};
            ImageFuzz_Check(ImageFuzz_RoundTrip(image, &bitmap, IMAGE_MIME_PNG) == premultiplied);
            ImageFuzz_Check(ImageFuzz_RoundTrip(image, &bitmap, IMAGE_MIME_BMP) == premultiplied);
        }
    }
    Image_Delete(&image);
}
