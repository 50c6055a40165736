// stream_env.h - one core for the whole test program of a stream test,
// checked for leaked blocks when the program ends. Define
// STREAM_TEST_CORE_FLAGS before including it to route the log (for
// example DEBUG_CONSOLE to read log lines from stderr).
#pragma once

#include "support/core_fixture.h"

#ifndef STREAM_TEST_CORE_FLAGS
#define STREAM_TEST_CORE_FLAGS 0
#endif

inline ::testing::Environment *const StreamCoreEnv = ::testing::AddGlobalTestEnvironment(
    new CoreEnvironment(STREAM_TEST_CORE_FLAGS | DEBUG_CMDLINE));
