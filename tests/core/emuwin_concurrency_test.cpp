// Locks and events under several threads: exclusion, recursion, wake-ups.
#include <gtest/gtest.h>

#include <pthread.h>

#include "core/emu-win.h"

namespace {

// Four threads each raise one shared counter 20000 times under a lock they enter twice, so a lost
// update leaves the total below 80000. The Counter lives on the test's stack, which is why the
// threads are joined before the value is read and the lock deleted.
struct Counter {
    CriticalSection *Lock;
    int64_t Value;
};

void *AddMany(void *argument) {
    Counter *counter = (Counter *)argument;
    for (int i = 0; i < 20000; i++) {
        CriticalSection_Enter(counter->Lock);
        CriticalSection_Enter(counter->Lock);  // recursive: the owner enters again
        int64_t v = counter->Value;
        counter->Value = v + 1;
        CriticalSection_Leave(counter->Lock);
        CriticalSection_Leave(counter->Lock);
    }
    return NULL;
}

TEST(CriticalSection, RecursiveAndExclusiveAcrossThreads) {
    Counter counter = {NULL, 0};
    ASSERT_EQ(1, CriticalSection_Create(&counter.Lock));
    ASSERT_TRUE(CriticalSection_IsValid(counter.Lock));
    pthread_t threads[4];
    for (pthread_t &t : threads) ASSERT_EQ(0, pthread_create(&t, NULL, AddMany, &counter));
    for (pthread_t &t : threads) pthread_join(t, NULL);
    EXPECT_EQ(4 * 20000, counter.Value);
    EXPECT_EQ(1, CriticalSection_Delete(&counter.Lock));
    EXPECT_EQ(nullptr, counter.Lock);
    // The first delete set the pointer to NULL, so this one finds no lock and returns 0.
    EXPECT_EQ(0, CriticalSection_Delete(&counter.Lock));
    EXPECT_EQ(0, CriticalSection_Create(NULL));
    EXPECT_FALSE(CriticalSection_IsValid(NULL));
}

}  // namespace
