// Locks and events under several threads: exclusion, recursion, wake-ups.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <string>

#include "support/core_fixture.h"
#include "core/sync.h"
#include "core/ticks.h"

namespace {

class SyncTest : public CoreTest {};

// Value is a plain integer without atomic access, so the lock alone keeps the additions from being
// lost.
struct Counter {
    CriticalSection *Lock;
    int64_t Value;
};

void *AddMany(void *argument) {
    Counter *counter = (Counter *)argument;
    for (int i = 0; i < 20000; i++) {
        CriticalSection_Enter(counter->Lock);
        // Each entry needs its own leave. After the first leave below, the thread still owns the
        // section, and only the second lets another one in.
        CriticalSection_Enter(counter->Lock);  // recursive: the owner enters again
        // Reading and writing in two steps leaves a gap in which another thread could read the
        // same old value, so a lock that failed to exclude would tend to show as a total below
        // 80000.
        int64_t v = counter->Value;
        counter->Value = v + 1;
        CriticalSection_Leave(counter->Lock);
        CriticalSection_Leave(counter->Lock);
    }
    return NULL;
}

TEST_F(SyncTest, CriticalSectionRecursiveAndExclusiveAcrossThreads) {
    Counter counter = {NULL, 0};
    ASSERT_EQ(1, CriticalSection_Create(&counter.Lock));
    ASSERT_TRUE(CriticalSection_IsValid(counter.Lock));
    pthread_t threads[4];
    for (pthread_t &t : threads) ASSERT_EQ(0, pthread_create(&t, NULL, AddMany, &counter));
    // The joins must come before the total is read: they wait for the last addition and make it
    // visible to this thread.
    for (pthread_t &t : threads) pthread_join(t, NULL);
    EXPECT_EQ(4 * 20000, counter.Value);
    // Deleting takes the address of the pointer and sets it to NULL, so a second delete finds
    // nothing and returns 0.
    EXPECT_EQ(1, CriticalSection_Delete(&counter.Lock));
    EXPECT_EQ(nullptr, counter.Lock);
    EXPECT_EQ(0, CriticalSection_Delete(&counter.Lock));
    EXPECT_EQ(0, CriticalSection_Create(NULL));
    EXPECT_FALSE(CriticalSection_IsValid(NULL));
}

TEST_F(SyncTest, SignalWaitSetAndResetSemantics) {
    Signal *manual = NULL, *automatic = NULL;
    ASSERT_EQ(1, Signal_Create(&manual));
    ASSERT_EQ(1, Signal_Create(&automatic));
    ASSERT_EQ(1, Signal_SetAutoReset(automatic));
    uint32_t signalled = 7;
    // The return value tells whether the wait itself worked, and the output tells whether the
    // signal was set. The start value of 7 shows that a time-out really writes 0.
    EXPECT_EQ(1, Signal_Wait(manual, &signalled, 10, __FILE__, __LINE__));
    EXPECT_EQ(0u, signalled);  // nobody set it: time-out, not failure
    Signal_Set(manual, 1, __FILE__, __LINE__);
    Signal_Set(automatic, 1, __FILE__, __LINE__);
    uint32_t set = 0;
    struct {
        Signal *signal;
        uint32_t first, second;
    } cases[] = {{manual, 1, 1}, {automatic, 1, 0}};
    // Asking is not free of side effects: on an auto-reset signal the first question that finds it
    // set also resets it, so the second sees 0. The manual signal stays set.
    for (const auto &c : cases) {
        EXPECT_EQ(1, Signal_IsSet(c.signal, &set));
        EXPECT_EQ(c.first, set);
        EXPECT_EQ(1, Signal_IsSet(c.signal, &set));
        EXPECT_EQ(c.second, set);
    }
    Signal_Set(manual, 0, __FILE__, __LINE__);  // any value but 1 resets
    EXPECT_EQ(1, Signal_IsSet(manual, &set));
    EXPECT_EQ(0u, set);
    // Turning a set manual signal into an auto-reset one loses the state.
    Signal_Set(manual, 1, __FILE__, __LINE__);
    Signal_SetAutoReset(manual);
    EXPECT_EQ(1, Signal_IsSet(manual, &set));
    EXPECT_EQ(0u, set);
    Signal_Delete(&manual);
    Signal_Delete(&automatic);
    EXPECT_EQ(nullptr, manual);
}

void *SetAfterStart(void *argument) {
    Signal_Set((Signal *)argument, 1, __FILE__, __LINE__);
    return NULL;
}

TEST_F(SyncTest, SignalUnlimitedWaitEndsWhenAnotherThreadSets) {
    Signal *signal = NULL;
    ASSERT_EQ(1, Signal_Create(&signal));
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, NULL, SetAfterStart, signal));
    uint32_t signalled = 0;
    // The other thread may set the signal before or after this wait begins. Both orders work,
    // because a manual signal stays set until it is reset.
    EXPECT_EQ(1, Signal_Wait(signal, &signalled, -1, __FILE__, __LINE__));
    EXPECT_EQ(1u, signalled);
    // The thread may still be inside Signal_Set when the wait returns, so the signal may be
    // deleted only after the join.
    pthread_join(thread, NULL);
    Signal_Delete(&signal);
}

struct MutexProbe {
    Mutex *mutex;
    int32_t timeout;
    int result;
    int unlockResult;
};

void *TryLock(void *argument) {
    MutexProbe *probe = (MutexProbe *)argument;
    // This must come before the lock attempt. Afterwards the thread might own the mutex, and the
    // unlock would prove nothing.
    probe->unlockResult = Mutex_Unlock(probe->mutex);  // not the owner here
    probe->result = Mutex_Lock(probe->mutex, probe->timeout);
    // Ends while owning it when the lock succeeded: abandoned.
    return NULL;
}

// The owner could always lock again, so only another thread can show whether the mutex is taken.
// The join means that this thread has ended on return, and with it any chance that it would still
// unlock a mutex it got.
int LockFromOtherThread(Mutex *mutex, int32_t timeout, int *unlockResult = NULL) {
    MutexProbe probe = {mutex, timeout, -1, -1};
    pthread_t thread;
    pthread_create(&thread, NULL, TryLock, &probe);
    pthread_join(thread, NULL);
    if (unlockResult != NULL)
        *unlockResult = probe.unlockResult;
    return probe.result;
}

TEST_F(SyncTest, MutexOwnershipRecursionAndAbandonment) {
    // Named per process: other runs of this test on the machine share the
    // runtime directory.
    std::string named = "emuwin-test-mutex-" + std::to_string(getpid());
    // The same steps run for an unnamed and a named mutex, which must behave alike.
    for (const char *name : {(const char *)NULL, named.c_str()}) {
        SCOPED_TRACE(name != NULL ? name : "(unnamed)");
        Mutex *mutex = NULL;
        ASSERT_EQ(1, Mutex_Create(&mutex, name));
        ASSERT_TRUE(Mutex_IsValid(mutex));
        EXPECT_EQ(1, Mutex_Lock(mutex, 0));
        EXPECT_EQ(1, Mutex_Lock(mutex, 0));  // the owner enters again
        int unlockResult = -1;
        EXPECT_EQ(0, LockFromOtherThread(mutex, 0, &unlockResult));
        EXPECT_EQ(0, unlockResult);
        EXPECT_EQ(0, LockFromOtherThread(mutex, 20));
        EXPECT_EQ(1, Mutex_Unlock(mutex));
        EXPECT_EQ(0, LockFromOtherThread(mutex, 0));  // one ownership left
        EXPECT_EQ(1, Mutex_Unlock(mutex));
        // The other thread takes it and ends owning it: abandoned, which
        // the next lock counts as acquired.
        EXPECT_EQ(1, LockFromOtherThread(mutex, 0));
        EXPECT_EQ(1, Mutex_Lock(mutex, 0));
        EXPECT_EQ(1, Mutex_Unlock(mutex));
        // The mutex was locked once after being abandoned, so one unlock gives it up and a second
        // has nothing to release.
        EXPECT_EQ(0, Mutex_Unlock(mutex));  // not owned any more
        EXPECT_EQ(1, Mutex_Delete(&mutex));
        EXPECT_EQ(nullptr, mutex);
        EXPECT_FALSE(Mutex_IsValid(NULL));
    }
}

// Two signals fix the order between the threads: locked says that the mutex is owned, and release
// allows the owner to give it up.
struct Holder {
    Mutex *mutex;
    Signal *locked;
    Signal *release;
};

void *HoldThenRelease(void *argument) {
    Holder *holder = (Holder *)argument;
    Mutex_Lock(holder->mutex, -1);
    Signal_Set(holder->locked, 1, __FILE__, __LINE__);
    uint32_t signalled = 0;
    Signal_Wait(holder->release, &signalled, -1, __FILE__, __LINE__);
    Mutex_Unlock(holder->mutex);
    return NULL;
}

TEST_F(SyncTest, MutexUnlimitedLockWaitsForTheOwner) {
    Holder holder = {NULL, NULL, NULL};
    ASSERT_EQ(1, Mutex_Create(&holder.mutex, NULL));
    Signal_Create(&holder.locked);
    Signal_Create(&holder.release);
    pthread_t thread;
    pthread_create(&thread, NULL, HoldThenRelease, &holder);
    uint32_t signalled = 0;
    // Without this wait, the attempt below could run before the thread has the mutex and would
    // succeed.
    Signal_Wait(holder.locked, &signalled, -1, __FILE__, __LINE__);
    EXPECT_EQ(0, Mutex_Lock(holder.mutex, 0));
    Signal_Set(holder.release, 1, __FILE__, __LINE__);
    // The owner may or may not have unlocked by now. The unlimited wait covers both cases, so no
    // sleep is needed.
    EXPECT_EQ(1, Mutex_Lock(holder.mutex, -1));
    EXPECT_EQ(1, Mutex_Unlock(holder.mutex));
    // The thread uses the holder on this stack and may still be leaving Mutex_Unlock, so it has to
    // end before anything is deleted.
    pthread_join(thread, NULL);
    Mutex_Delete(&holder.mutex);
    Signal_Delete(&holder.locked);
    Signal_Delete(&holder.release);
}

// A 32-bit tick source that wraps: the emulated count must grow by the
// true differences.
const uint32_t kReadings[] = {0xFFFFFF00u, 0xFFFFFFF0u, 0x00000010u, 0x00001000u, 0x00001000u};
size_t ReadingIndex = 0;
// There is no end check, so each of the five Time_GetTickCount calls may take one reading at most,
// and installing the reader must take none.
uint32_t NextReading() {
    return kReadings[ReadingIndex++];
}

TEST_F(SyncTest, TickCountEmulationCarriesThe32BitWrap) {
    ASSERT_EQ(1, EmuWin_Init());
    uint64_t before = Time_GetTickCount();
    ReadingIndex = 0;
    ASSERT_EQ(1, Time_SetTickReader(NextReading));
    const uint64_t expected[] = {0xFFFFFF00ull, 0xFFFFFFF0ull, 0x100000010ull, 0x100001000ull,
                                 0x100001000ull};
    for (uint64_t value : expected) EXPECT_EQ(value, Time_GetTickCount());
    // NULL removes the reader. This must come before the next tick query, because the prepared
    // readings are used up.
    Time_SetTickReader(NULL);
    uint64_t after = Time_GetTickCount();
    EXPECT_GE(after, before);  // back on the monotonic clock
    EXPECT_GE(Time_GetTickSeconds(), (double)after / 1000.0);
    EmuWin_Deinit();
}

}  // namespace
