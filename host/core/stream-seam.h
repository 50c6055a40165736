// stream-seam.h - private to the stream family (stream, memstream, bufstream,
// nullstream, bufferio, dupstream).
// seam: stand-ins for the class header, allocator, checks and formatter of
// the core runtime until emu-core.h and emu-str.h are on main; each macro is
// replaced by the real call then.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// seam: ClassHeader
struct StreamSeamHeader {
    // Holds 32 hex digits and the terminator, 33 bytes in all.
    char InstanceId[40];
    // STREAMSEAM_CHECK casts the object to this header to read Magic, so the header must be the
    // first member of a checked type.
    uint32_t Magic;
    uint32_t ReferenceCount;
    void *DeleteFunction;
    void *DeleteFunctionEx;
};

// Leaves through _exit, which skips exit handlers and stdio flushing, hence the explicit fflush.
// Being noreturn, it lets checks omit a failure path.
[[noreturn]] static inline void StreamSeam_Abort(const char *file, int line, const char *format,
                                                 ...) {
    va_list arguments;
    va_start(arguments, format);
    fprintf(stderr, "\n\nABORT: ");
    vfprintf(stderr, format, arguments);
    fprintf(stderr, "\n[%s:%d]\n", file, line);
    va_end(arguments);
    fflush(stderr);
    _exit(1);
}

// seam: Memory_Alloc(size, MEMORY_HEAP, file, line) / Memory_Free
static inline void *StreamSeam_Alloc(size_t size, const char *file, int line) {
    // Memory comes zeroed. A size of 0 becomes 1 because calloc may return NULL for an empty
    // request, which would look like exhaustion.
    void *block = calloc(1, size ? size : 1);
    if (block == NULL)
        StreamSeam_Abort(file, line, "Out of memory (%zu)", size);
    return block;
}
// A macro, so that file and line name the caller.
#define STREAMSEAM_ALLOC(size) StreamSeam_Alloc((size), __FILE__, __LINE__)
// The size is evaluated after the free, so it must not be read from the block itself.
#define STREAMSEAM_FREE(block, size) (free(block), (void)(size))

// seam: the class system's null and magic check
#define STREAMSEAM_CHECK(object, magic)                                                         \
    do {                                                                                        \
        if ((object) == NULL)                                                                   \
            StreamSeam_Abort(__FILE__, __LINE__, "Pointer is NULL\n");                          \
        if (((const StreamSeamHeader *)(object))->Magic != (magic))                             \
            StreamSeam_Abort(__FILE__, __LINE__,                                                \
                             "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)\n", \
                             (const void *)(object), (unsigned)(magic),                         \
                             (unsigned)((const StreamSeamHeader *)(object))->Magic);            \
    } while (0)
// For pointers without a class header: tests for NULL and no magic.
#define STREAMSEAM_CHECK_PTR(pointer)                                  \
    do {                                                               \
        if ((pointer) == NULL)                                         \
            StreamSeam_Abort(__FILE__, __LINE__, "Pointer is NULL\n"); \
    } while (0)
// The condition is evaluated in every build, unlike the standard assert; the message arguments
// only on failure.
#define STREAMSEAM_ASSERT(condition, ...)                      \
    do {                                                       \
        if (!(condition))                                      \
            StreamSeam_Abort(__FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

// seam: Class_Begin (magic, first reference, generated and tracked id)
static inline void StreamSeam_Begin(void *object, uint32_t magic) {
    // Each source including this header gets its own counter, so numbers can repeat between
    // sources; the address in the id tells live objects apart.
    static uint64_t counter;
    StreamSeamHeader *header = (StreamSeamHeader *)object;
    header->Magic = magic;
    header->ReferenceCount = 1;
    // Relaxed order is enough: threads need distinct numbers, not ordering. The first value is 1.
    uint64_t n = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
    // An object at 0x5000 with n 3 gets 0000000000005000 followed by 0000000000000003.
    snprintf(header->InstanceId, sizeof(header->InstanceId), "%016llx%016llx",
             (unsigned long long)(uintptr_t)object, (unsigned long long)n);
}
// seam: Class_UntrackInstance and header clearing
static inline void StreamSeam_End(void *object) {
    // Clearing Magic makes a later check against a nonzero magic abort. The block is not freed
    // here, so this must come before STREAMSEAM_FREE.
    memset(object, 0, sizeof(StreamSeamHeader));
}

// seam: String_GetFormattedLengthV / String_PrintV / String_FormatToWriter
static inline int32_t StreamSeam_FormattedLengthV(const char *format, va_list arguments) {
    va_list copy;
    // vsnprintf consumes its list; the copy lets the caller use the same arguments again for
    // StreamSeam_PrintV.
    va_copy(copy, arguments);
    int n = vsnprintf(NULL, 0, format, copy);
    va_end(copy);
    // The terminator is not counted, so a buffer needs one byte more.
    return n < 0 ? 0 : n;
}
static inline int32_t StreamSeam_PrintV(char *buffer, int32_t size, const char *format,
                                        va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    int n = vsnprintf(buffer, (size_t)size, format, copy);
    va_end(copy);
    if (n < 0)
        return 0;
    // vsnprintf returns the untruncated length. An 11-character text with size 8 stores 7
    // characters and returns 7; size must be at least 1.
    return n < size ? n : size - 1;
}

// seam: trace lines through TraceContext; silent until the log lands.
#define STREAMSEAM_TRACE(...) \
    do {                      \
    } while (0)

// seam: CriticalSection (recursive)
struct StreamSeamLock {
    pthread_mutex_t Mutex;
};
static inline void StreamSeamLock_Init(StreamSeamLock *lock) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Lets a thread holding the lock enter again instead of deadlocking.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock->Mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}
static inline void StreamSeamLock_Destroy(StreamSeamLock *lock) {
    pthread_mutex_destroy(&lock->Mutex);
}
static inline void StreamSeamLock_Enter(StreamSeamLock *lock) {
    pthread_mutex_lock(&lock->Mutex);
}
// Must run on the thread that entered, once per Enter, before others can get in.
static inline void StreamSeamLock_Leave(StreamSeamLock *lock) {
    pthread_mutex_unlock(&lock->Mutex);
}
