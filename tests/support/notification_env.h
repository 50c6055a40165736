// notification_env.h - the event environment plus the notification center.
#pragma once

#include "runtime/notification.h"
#include "support/eventqueue_env.h"

// Initializes the notification center once the event environment is up, and shuts it down before
// the base stops the services and counts leaked blocks.
class NotificationEnvTest : public EventEnvTest {
   protected:
    void SetUp() override {
        EventEnvTest::SetUp();
        ASSERT_EQ(1, NotificationCenter_Init());
    }
    void TearDown() override {
        NotificationCenter_Shutdown();
        EXPECT_EQ(nullptr, GlobalNotificationCenter);
        EventEnvTest::TearDown();
    }
};
