// bufferio.cpp - locked FIFO byte buffer. The held bytes run from Start
// for Length bytes: a read only moves Start on, and the bytes are moved down
// to the front only when an append finds the tail of the block too short
// while the block as a whole has room. The block never shrinks.
#include "core/bufferio.h"

#include "core/sync.h"
#include "core/text.h"
#include "core/stream-private.h"

struct BufferIO {
    ClassHeader Header;
    CriticalSection *Lock;
    uint32_t RefCount;         // borrowed pointers; interlocked
    int32_t TransactionStart;  // -1: none open
    int32_t MaxSize;
    uint8_t *Buffer;
    int32_t Capacity;
    int32_t Start;   // offset of the oldest held byte; under the lock
    int32_t Length;  // written under the lock; read without it where allowed
};

#define BUFFERIO_CHECK(b) CLASS_CHECK(b, BUFFERIO_MAGIC)

static int32_t BufferIO_LoadLength(BufferIO *b) {
    return __atomic_load_n(&b->Length, __ATOMIC_ACQUIRE);
}
static void BufferIO_StoreLength(BufferIO *b, int32_t length) {
    __atomic_store_n(&b->Length, length, __ATOMIC_RELEASE);
}

static int BufferIO_Destroy(BufferIO **bufferIO, uint32_t memoryFlags);

int BufferIO_Create(BufferIO **out) {
    CLASS_CHECK_POINTER(out);
    *out = NULL;
    BufferIO *b = (BufferIO *)MEMORY_ALLOC_HEAP(sizeof(BufferIO));
    Class_Begin(b, BUFFERIO_MAGIC, (ClassDeleteFunctionEx)BufferIO_Destroy);
    CriticalSection_Create(&b->Lock);
    b->TransactionStart = -1;
    b->MaxSize = BUFFERIO_MAXSIZE;
    *out = b;
    return 1;
}

static int BufferIO_Destroy(BufferIO **bufferIO, uint32_t memoryFlags) {
    CLASS_CHECK_POINTER(bufferIO);
    BufferIO *b = *bufferIO;
    BUFFERIO_CHECK(b);
    uint32_t borrowed = __atomic_load_n(&b->RefCount, __ATOMIC_ACQUIRE);
    CORE_CHECK(borrowed == 0,
               "Assertion failed (BufferIO->RefCount == 0)\nReference to buffer i/o not "
               "released before being reset [%d]\n",
               (int)borrowed);
    if (b->Buffer != NULL)
        MEMORY_FREE_HEAP(b->Buffer, (size_t)b->Capacity);
    CriticalSection_Delete(&b->Lock);
    return Class_End(bufferIO, sizeof(BufferIO), memoryFlags, __FILE__, __LINE__);
}

int BufferIO_Delete(BufferIO **bufferIO) {
    return BufferIO_Destroy(bufferIO, MEMORY_HEAP);
}

int32_t BufferIO_GetGrowthSize(int32_t requiredLength) {
    if (requiredLength < 0 || requiredLength > BUFFERIO_MAXSIZE)
        return 0;
    int32_t pages = (requiredLength + BUFFERIO_PAGESIZE - 1) / BUFFERIO_PAGESIZE;
    int32_t newSize = (int32_t)((double)pages * 1.5) * BUFFERIO_PAGESIZE;
    return newSize < BUFFERIO_MAXSIZE ? newSize : BUFFERIO_MAXSIZE;
}

// Under the lock.
static int BufferIO_Grow(BufferIO *b, int32_t requiredLength) {
    if (requiredLength > b->MaxSize)
        return 0;
    int32_t newSize = BufferIO_GetGrowthSize(requiredLength);
    if (newSize > b->MaxSize)
        newSize = b->MaxSize;
    CORE_CHECK(requiredLength <= newSize,
               "Assertion failed (RequiredLength <= NewSize)\nIO Buffer exceeds maximum "
               "size (%d <= %d)",
               requiredLength, newSize);
    uint8_t *block = (uint8_t *)MEMORY_ALLOC_HEAP((size_t)newSize);
    if (b->Length > 0)
        memcpy(block, b->Buffer + b->Start, (size_t)b->Length);
    if (b->Buffer != NULL)
        MEMORY_FREE_HEAP(b->Buffer, (size_t)b->Capacity);
    b->Buffer = block;
    b->Capacity = newSize;
    b->Start = 0;
    return 1;
}

// Makes room for size more bytes behind the held ones, under the lock: the
// block grows when it holds too little room in all (the growth rule sees
// only Length), else the held bytes move down once when the tail is short.
// 0 when the result would pass the maximum size.
static int BufferIO_Reserve(BufferIO *b, int32_t size) {
    if (b->Capacity - b->Length < size) {
        int64_t required = (int64_t)b->Length + size;
        return required <= b->MaxSize && BufferIO_Grow(b, (int32_t)required);
    }
    if (b->Capacity - b->Start - b->Length < size) {
        memmove(b->Buffer, b->Buffer + b->Start, (size_t)b->Length);
        b->Start = 0;
    }
    return 1;
}

int BufferIO_Write(BufferIO *b, const void *data, int32_t size) {
    BUFFERIO_CHECK(b);
    if (size == 0)
        return 1;
    if (size < 0)
        return 0;
    CLASS_CHECK_POINTER(data);
    CriticalSection_Enter(b->Lock);
    if (!BufferIO_Reserve(b, size)) {
        CriticalSection_Leave(b->Lock);
        return 0;
    }
    memcpy(b->Buffer + b->Start + b->Length, data, (size_t)size);
    BufferIO_StoreLength(b, b->Length + size);
    CriticalSection_Leave(b->Lock);
    return 1;
}

int BufferIO_WritePrintfV(BufferIO *b, const char *format, va_list arguments) {
    BUFFERIO_CHECK(b);
    CLASS_CHECK_POINTER(format);
    int32_t n = String_GetFormattedLengthV(format, arguments);
    if (n <= 0)
        return 1;
    CriticalSection_Enter(b->Lock);
    if (!BufferIO_Reserve(b, n + 1)) {  // the formatter writes a NUL
        CriticalSection_Leave(b->Lock);
        return 0;
    }
    String_PrintV((char *)b->Buffer + b->Start + b->Length, n + 1, format, arguments);
    BufferIO_StoreLength(b, b->Length + n);
    CriticalSection_Leave(b->Lock);
    return 1;
}

int BufferIO_WritePrintf(BufferIO *b, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = BufferIO_WritePrintfV(b, format, arguments);
    va_end(arguments);
    return result;
}

// Drops k held bytes from the front, under the lock. Inside a transaction
// (only its owner can get here) the bytes taken from before its start are
// gone for good, so a rollback must not bring their places back.
static void BufferIO_Consume(BufferIO *b, int32_t k) {
    int32_t rest = b->Length - k;
    b->Start = rest > 0 ? b->Start + k : 0;  // drained: appends start at the front again
    BufferIO_StoreLength(b, rest);
    if (b->TransactionStart != -1)
        b->TransactionStart = b->TransactionStart > k ? b->TransactionStart - k : 0;
}

int BufferIO_Read(BufferIO *b, void *output, int32_t maximum, int32_t *count) {
    BUFFERIO_CHECK(b);
    CLASS_CHECK_POINTER(count);
    *count = 0;
    if (BufferIO_LoadLength(b) == 0 || maximum <= 0)
        return 1;
    CriticalSection_Enter(b->Lock);
    int32_t k = maximum < b->Length ? maximum : b->Length;
    if (k > 0) {
        if (output != NULL)
            memcpy(output, b->Buffer + b->Start, (size_t)k);
        BufferIO_Consume(b, k);
    }
    CriticalSection_Leave(b->Lock);
    *count = k;
    return 1;
}

int BufferIO_Move(BufferIO *destination, BufferIO *source) {
    BUFFERIO_CHECK(destination);
    BUFFERIO_CHECK(source);
    if (BufferIO_LoadLength(source) == 0 &&
        destination->MaxSize - BufferIO_LoadLength(destination) > 0)
        return 1;
    // Destination before source, always: two movers cannot deadlock.
    CriticalSection_Enter(destination->Lock);
    CriticalSection_Enter(source->Lock);
    int32_t room = destination->MaxSize - destination->Length;
    int32_t k = room < source->Length ? room : source->Length;
    int result = BufferIO_Write(destination, source->Buffer + source->Start, k);
    if (result && k > 0)
        BufferIO_Consume(source, k);
    CriticalSection_Leave(source->Lock);
    CriticalSection_Leave(destination->Lock);
    return result;
}

int BufferIO_Peek(BufferIO *b, uint8_t **data, int32_t *length) {
    BUFFERIO_CHECK(b);
    CLASS_CHECK_POINTER(data);
    CLASS_CHECK_POINTER(length);
    *data = NULL;
    *length = 0;
    if (b->Buffer == NULL)
        return 0;
    __atomic_add_fetch(&b->RefCount, 1, __ATOMIC_ACQ_REL);
    *data = b->Buffer + b->Start;
    *length = BufferIO_LoadLength(b);
    return 1;
}

int BufferIO_Release(BufferIO *b, uint8_t **data) {
    BUFFERIO_CHECK(b);
    CLASS_CHECK_POINTER(data);
    if (*data == NULL)
        return 1;
    *data = NULL;
    __atomic_sub_fetch(&b->RefCount, 1, __ATOMIC_ACQ_REL);
    return 1;
}

int BufferIO_GetLength(BufferIO *b, int32_t *count) {
    BUFFERIO_CHECK(b);
    CLASS_CHECK_POINTER(count);
    *count = BufferIO_LoadLength(b);
    return 1;
}

int BufferIO_GetSpace(BufferIO *b, int32_t *count) {
    BUFFERIO_CHECK(b);
    CLASS_CHECK_POINTER(count);
    *count = b->MaxSize - BufferIO_LoadLength(b);
    return 1;
}

int BufferIO_Reset(BufferIO *b) {
    BUFFERIO_CHECK(b);
    CriticalSection_Enter(b->Lock);
    CORE_CHECK(b->TransactionStart == -1,
               "Assertion failed (BufferIO->TransactionStart == -1)\nUnable to reset "
               "during transaction");
    BufferIO_StoreLength(b, 0);
    b->Start = 0;
    CriticalSection_Leave(b->Lock);
    return 1;
}

int BufferIO_Lock(BufferIO *b) {
    BUFFERIO_CHECK(b);
    CriticalSection_Enter(b->Lock);
    return 1;
}

int BufferIO_Unlock(BufferIO *b) {
    BUFFERIO_CHECK(b);
    CriticalSection_Leave(b->Lock);
    return 1;
}

int BufferIO_BeginTransaction(BufferIO *b) {
    BUFFERIO_CHECK(b);
    CriticalSection_Enter(b->Lock);
    CORE_CHECK(b->TransactionStart == -1,
               "Assertion failed (BufferIO->TransactionStart == -1)\nBuffer already in "
               "transaction");
    b->TransactionStart = b->Length;
    return 1;
}

int BufferIO_EndTransaction(BufferIO *b, int32_t rollback) {
    BUFFERIO_CHECK(b);
    CORE_CHECK(b->TransactionStart != -1,
               "Assertion failed (BufferIO->TransactionStart != -1)\nBuffer not in "
               "transaction");
    // TransactionStart counts the older bytes still held (reads inside the
    // transaction lower it), so this drops exactly the appended ones.
    if (rollback == 1)
        BufferIO_StoreLength(b, b->TransactionStart);
    b->TransactionStart = -1;
    CriticalSection_Leave(b->Lock);
    return 1;
}

int32_t BufferIO_GetCapacity(BufferIO *b) {
    BUFFERIO_CHECK(b);
    CriticalSection_Enter(b->Lock);
    int32_t capacity = b->Capacity;
    CriticalSection_Leave(b->Lock);
    return capacity;
}
