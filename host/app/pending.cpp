// pending.cpp - stand-ins for services not built yet (app/pending.h).
#include "app/pending.h"

#include "core/core.h"

// Logs once per service, so a loop that asks every tick stays quiet.
static int Pending_Refuse(int *logged, const char *what) {
    if (!*logged) {
        *logged = 1;
        Debug_Printf("%s not available\n", what);
    }
    return 0;
}

static int PendingCrash = 0;
static int PendingUpdate = 0;
static int PendingRelaunch = 0;
static int PendingImplode = 0;

int Crash_Init(void) {
    return Pending_Refuse(&PendingCrash, "Crash reporting");
}

int Crash_Shutdown(void) {
    return 1;
}

int Host_ApplyUpdate(void) {
    Pending_Refuse(&PendingUpdate, "Self-update");
    return 1;  // nothing pending to apply
}

int Host_Relaunch(const char *commandLine, const char *elevationRights) {
    (void)commandLine;
    (void)elevationRights;
    return Pending_Refuse(&PendingRelaunch, "Relaunch");
}

int Implode_Run(const char *path) {
    (void)path;
    return Pending_Refuse(&PendingImplode, "Self-removal");
}
