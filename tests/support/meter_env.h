// meter_env.h - a core, the meter manager and a tick source the test moves
// by hand, so refills and speeds happen exactly when a test says.
#pragma once

#include "core/meter.h"
#include "support/core_fixture.h"
#include "support/manualclock.h"

class MeterEnvTest : public CoreTest {
   protected:
    void SetUp() override {
        ASSERT_EQ(1, ManualClock_Start(1000));
        CoreTest::SetUp();
        ASSERT_EQ(1, Meter_Init());
    }
    void TearDown() override {
        Meter_Deinit();
        EXPECT_EQ(nullptr, GlobalMeterManager);
        CoreTest::TearDown();
    }
    // Moves the clock and runs one main-tick step.
    static void Tick(double seconds) {
        ManualClock_Advance((uint32_t)(seconds * 1000.0 + 0.5));
        Meter_Process();
    }
};
