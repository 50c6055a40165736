// security_fixture.h - a core per test with the log on the console, so a
// test can capture the messages on stderr; leaks are checked at the end.
#pragma once

#include "support/core_fixture.h"

class SecurityTest : public CoreTest {
   protected:
    SecurityTest() : CoreTest(DEBUG_CONSOLE | DEBUG_CMDLINE) {}
};
