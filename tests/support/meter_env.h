// meter_env.h - a core, the meter manager and a tick source the test moves
// by hand, so refills and speeds happen exactly when a test says.
#pragma once

#include <atomic>

#include "core/meter.h"
#include "core/ticks.h"
#include "support/macro_env.h"

inline std::atomic<uint32_t> MeterTestTicks{1000};  // milliseconds

inline uint32_t MeterTest_ReadTicks(void) {
    return MeterTestTicks.load();
}

inline void MeterTest_Advance(double seconds) {
    MeterTestTicks.fetch_add((uint32_t)(seconds * 1000.0 + 0.5));
}

class MeterEnvTest : public CoreEnvTest {
   protected:
    void SetUp() override {
        CoreEnvTest::SetUp();
        MeterTestTicks = 1000;
        ASSERT_EQ(1, EmuWin_Init());
        ASSERT_EQ(1, EmuWin_SetTickReader(MeterTest_ReadTicks));
        ASSERT_EQ(1, Meter_Init());
    }
    void TearDown() override {
        Meter_Deinit();
        EXPECT_EQ(nullptr, GlobalMeterManager);
        EmuWin_SetTickReader(NULL);
        EmuWin_Deinit();
        CoreEnvTest::TearDown();
    }
    // Moves the clock and runs one main-tick step.
    static void Tick(double seconds) {
        MeterTest_Advance(seconds);
        Meter_Process();
    }
};
