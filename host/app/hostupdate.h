// hostupdate.h - the executable updates, restarts and removes itself:
// files staged in "<exe>.update/" are mirrored into the executable's folder
// at start and "<exe>_locked/" is erased; a restart relaunches the program
// through the process layer; self-removal leaves a detached /bin/sh script
// that deletes the executable once this process has ended.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#define HOSTUPDATE_TRIES 20
#define IMPLODE_SCRIPTSIZE 32768

// Applies a pending update beside the running executable; always 1.
int Host_ApplyUpdate(void);
// Mirrors every file below source into the executable's folder, then
// erases source. 1 when every file was moved.
int Host_MoveDirectory(const char *source);
// Starts the executable with commandLine as arguments, in its folder, with
// rights "Elevated" or "AsInvoker"; does not wait. 1 when it started.
int Host_Relaunch(const char *commandLine, const char *elevationRights);
// Writes and starts the removal script for path; 1 when it was started.
int Implode_Run(const char *path);

// The same for a given executable path (tests run them on a stand-in).
int HostUpdate_Apply(const char *executablePath);
int HostUpdate_MoveDirectory(const char *executablePath, const char *source);
int HostUpdate_Relaunch(const char *executablePath, const char *commandLine,
                        const char *elevationRights);
// What the host does as it exits, in this order of precedence: an
// elevated restart, a plain restart, self-removal of implodePath (empty:
// none). commandLine is the saved line, the program first; a restart
// passes what follows the program, with " --elevated" added for an
// elevated one unless the switch is there.
// *action gets the HOSTUPDATE_EXIT_* taken; 1 when it started.
enum HostUpdateExitAction {
    HOSTUPDATE_EXIT_NONE = 0,
    HOSTUPDATE_EXIT_RESTARTELEVATED = 1,
    HOSTUPDATE_EXIT_RESTART = 2,
    HOSTUPDATE_EXIT_IMPLODE = 3,
};
int HostUpdate_RunExitAction(const char *executablePath, const char *commandLine, int restart,
                             int restartElevated, const char *implodePath, int32_t *action);
// The removal script's text (IMPLODE_SCRIPTSIZE bytes); selfDelete 0
// leaves the script behind for inspection.
int Implode_FormatScript(char *out, int32_t capacity, int selfDelete);

// OS half (host/linux) ---------------------------------------------------------
// Creates a private 0700 folder below tempDirectory and in it the new file
// "implode.sh" (0700, never through a link); path gets its name.
int ImplodeOS_WriteScript(const char *tempDirectory, const char *text, int32_t length, char *path,
                          int32_t capacity);
// Sets a variable of this process, inherited by what it starts.
int ImplodeOS_SetVariable(const char *name, const char *value);
// Runs /bin/sh script in its own session, stdio on /dev/null, in
// directory; nobody waits for it.
int ImplodeOS_StartDetached(const char *script, const char *directory);
