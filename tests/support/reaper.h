// reaper.h - the launch tests' view of their children: the reaper polled
// until it waits for none (bounded), and ps's list of this process's
// children with their states.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"

// The children the reaper still waits for after polling up to 15 s.
inline uint32_t Support_ReapAll(void) {
    uint32_t waiting = Platform_ProcessReap();
    for (int i = 0; i < 3000 && waiting > 0; i++) {
        usleep(5000);
        waiting = Platform_ProcessReap();
    }
    return waiting;
}

// "<pid> <stat>" lines of this process's children, as ps lists them.
inline std::string Support_ListChildren(void) {
    std::string listed;
    FILE *ps = popen(("ps -o pid=,stat= --ppid " + std::to_string(getpid())).c_str(), "r");
    char line[256];
    while (ps != NULL && fgets(line, sizeof line, ps) != NULL) listed += line;
    if (ps != NULL)
        pclose(ps);
    return listed;
}
