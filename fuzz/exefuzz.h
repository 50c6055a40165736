// exefuzz.h - what the executable-reader fuzz targets share: the services
// they run on, the input as a file and as a stream, and the rule that a
// reader allocates no more than the file it reads (plus its fixed work
// areas), whatever sizes the file claims.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "app/services.h"
#include "core/core.h"
#include "core/memstream.h"

// Fixed work areas: the digest's read chunk and the document parsers' pools.
#define EXEFUZZ_SLACK (1 << 20)

// The services up to the platform, which installs the document readers.
#define EXEFUZZ_INITIALIZE()                               \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) { \
        if (!HostServices_Start(0, "platform"))            \
            abort();                                       \
        return 0;                                          \
    }

typedef struct ExeFuzzInput {
    int Descriptor;
    char Path[64];
    MemoryStream *Memory;
    Stream *Input;
    MemoryStatistics Before;
    size_t Size;
} ExeFuzzInput;

static inline int ExeFuzz_Open(ExeFuzzInput *input, const uint8_t *data, size_t size) {
    input->Size = size;
    input->Descriptor = memfd_create("exefuzz", MFD_CLOEXEC);
    if (input->Descriptor < 0)
        return 0;
    if (size > 0 && write(input->Descriptor, data, size) != (ssize_t)size) {
        close(input->Descriptor);
        return 0;
    }
    snprintf(input->Path, sizeof(input->Path), "/proc/self/fd/%d", input->Descriptor);
    MemoryStream_Create(&input->Memory);
    MemoryStream_AttachBuffer(input->Memory, (void *)data, (int32_t)size, (int32_t)size);
    MemoryStream_GetStream(input->Memory, &input->Input);
    Memory_GetStatistics(&input->Before);
    return 1;
}

static inline void ExeFuzz_Close(ExeFuzzInput *input) {
    MemoryStatistics after;
    Memory_GetStatistics(&after);
    int64_t allowed = input->Before.BytesInUse + (int64_t)input->Size + EXEFUZZ_SLACK;
    if (after.PeakBytes > input->Before.PeakBytes && after.PeakBytes > allowed)
        abort();  // allocated beyond the file
    MemoryStream_Delete(&input->Memory);
    close(input->Descriptor);
}
