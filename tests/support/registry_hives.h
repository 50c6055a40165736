// registry_hives.h - registry tests on hives of their own: the machine and
// user hives below the test's temp folder instead of the real ones.
#pragma once

#include <string>

#include "platform/registry-os.h"
#include "support/core_fixture.h"

class RegistryHivesTest : public CoreTest {
   protected:
    explicit RegistryHivesTest(const char *upTo) : CoreTest(0, upTo) {}
    void SetUp() override {
        CoreTest::SetUp();
        UseHives(CoreTest_TempDir("hives"));
    }
    void TearDown() override {
        RegistryOS_SetHiveRoots(NULL, NULL);
        CoreTest::TearDown();
    }
    void UseHives(const std::string &folder) {
        Hives = folder;
        RegistryOS_SetHiveRoots((Hives + "/machine").c_str(), (Hives + "/user").c_str());
    }
    std::string Hives;
};
