// hostupdate.cpp - self-update at start, relaunch and self-removal at exit
// (app/hostupdate.h).
#include "app/hostupdate.h"

#include "core/cmdline.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/dirlist.h"
#include "platform/fileops.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/process.h"

// Replaces the program's files at start, and at exit starts the program again or removes it.
// HostUpdate_Apply erases what the last update left behind, then moves the tree of the update
// folder into the executable's folder. HostUpdate_RunExitAction picks at most one action and
// passes it to HostUpdate_Relaunch or Implode_Run; the latter leaves the deletion to a shell
// script that gets its paths through environment variables. The Host_ functions look up the
// running executable and call their HostUpdate_ counterparts, which take its path as a parameter.
static int HostUpdate_GetExecutablePath(char *out) {
    if (!Platform_GetModuleFileName(NULL, out, PATH_CAPACITY)) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

// The executable's folder with its trailing '/'.
static int HostUpdate_GetDirectory(const char *executablePath, char *out) {
    if (!Path_CopyWhole(out, PATH_CAPACITY, executablePath) || !Path_RemoveFileName(out))
        return 0;
    // An empty folder must count as failure: as a prefix it would match any source path in
    // HostUpdate_MoveDirectory.
    return out[0] != 0;
}

// Best effort: a failed erase or move does not change the answer, so start-up goes on with the
// files as they are. For "/opt/app/host" the two folders are "/opt/app/host_locked/" and
// "/opt/app/host.update/".
int HostUpdate_Apply(const char *executablePath) {
    char folder[PATH_CAPACITY];
    uint32_t error = 0;
    // Files that were in use at the last update.
    if (String_Print(folder, sizeof(folder), "%s_locked/", executablePath) > 0 &&
        File_ExistsAsDirectory(folder))
        File_EraseTree(folder, HOSTUPDATE_TRIES, &error);
    if (String_Print(folder, sizeof(folder), "%s.update/", executablePath) > 0 &&
        File_ExistsAsDirectory(folder))
        HostUpdate_MoveDirectory(executablePath, folder);
    // A separate updater executable is named from the extension, which
    // executables here do not carry: nothing to delete.
    return 1;
}

int Host_ApplyUpdate(void) {
    char path[PATH_CAPACITY];
    if (!HostUpdate_GetExecutablePath(path))
        return 1;
    return HostUpdate_Apply(path);
}

// State of one move, shared by the calls of HostUpdate_MoveEntry. Source and Directory point into
// buffers of HostUpdate_MoveDirectory and are valid only while it runs.
typedef struct HostMoveWalk {
    const char *Source;     // normalised, trailing '/'
    const char *Directory;  // the executable's folder, trailing '/'
    int32_t Failed;
    // A folder for the log line; it stays empty when the walk itself fails without a failed entry.
    char FailedTarget[PATH_CAPACITY];
} HostMoveWalk;

static int HostUpdate_MoveEntry(DirectoryList *list, void *context, int32_t depth,
                                const char *path) {
    (void)list;
    (void)depth;
    HostMoveWalk *walk = (HostMoveWalk *)context;
    int32_t length = String_Length(path);
    // An empty source folder is therefore not made at the target.
    if (length > 0 && path[length - 1] == '/')
        return 1;  // folders are made as their files arrive
    if (walk->Failed)
        return 0;  // the first failure stops the move
    char target[PATH_CAPACITY];
    // Swaps the source prefix for the executable's folder: with "/opt/app/host.update/" as Source,
    // "/opt/app/host.update/data/a.txt" becomes "/opt/app/data/a.txt". A target that fills the
    // buffer to PATH_CAPACITY - 1 characters is treated as cut and fails the move.
    if (!String_StartsWith(path, walk->Source) ||
        String_Print(target, sizeof(target), "%s%s", walk->Directory,
                     path + String_Length(walk->Source)) <= 0 ||
        String_Length(target) >= PATH_CAPACITY - 1) {
        walk->Failed = 1;
        String_Copy(walk->FailedTarget, walk->Directory, sizeof(walk->FailedTarget));
        return 0;
    }
    uint32_t error = 0;
    // The target's folders come first, since a file cannot be moved into a folder that does not
    // exist.
    if (File_CreateDirectoryTree(target, 1, 0, &error) &&
        File_MoveFile(path, target, HOSTUPDATE_TRIES, &error))
        return 1;
    walk->Failed = 1;
    String_Copy(walk->FailedTarget, target, sizeof(walk->FailedTarget));
    Path_RemoveFileName(walk->FailedTarget);
    return 0;
}

int HostUpdate_MoveDirectory(const char *executablePath, const char *source) {
    char directory[PATH_CAPACITY];
    char normal[PATH_CAPACITY];
    // A failure in any of these steps empties normal, so the one test below covers them all and
    // directory is not read unset.
    if (!HostUpdate_GetDirectory(executablePath, directory) ||
        !Path_CopyWhole(normal, sizeof(normal), source) ||
        !Path_Normalize(normal, sizeof(normal), 1, '/'))
        normal[0] = 0;
    // Byte-exact: paths here are case-sensitive, so "A/" is not inside "a/".
    if (normal[0] == 0 || !String_StartsWith(normal, directory)) {
        Debug_Printf("Source directory (%s) must be a child of the executable directory\n\n",
                     source);
        return 0;
    }
    // Equal paths pass the prefix test above, and the erase at the end would then remove the
    // executable's own folder.
    if (String_Equals(normal, directory)) {
        Debug_Printf("Source directory (%s) must not be the executable directory\n\n", source);
        return 0;
    }
    if (!File_ExistsAsDirectory(normal)) {
        Debug_Printf("Source directory (%s) must exist\n\n", source);
        return 0;
    }
    HostMoveWalk walk = {normal, directory, 0, ""};
    DirectoryList *list = NULL;
    if (!DirectoryList_Create(&list))
        return 0;
    DirectoryList_SetCallback(list, &walk, HostUpdate_MoveEntry);
    int walked = DirectoryList_Enumerate(list, normal, NULL);
    DirectoryList_Delete(&list);
    // Nothing is rolled back: files already moved stay in place, and the source is not erased. As
    // the update folder still exists, the next HostUpdate_Apply tries the remaining files.
    if (!walked || walk.Failed) {
        Debug_Printf("Unable to move directory (%s) to (%s)\n\n", normal,
                     walk.FailedTarget[0] != 0 ? walk.FailedTarget : directory);
        return 0;
    }
    uint32_t error = 0;
    // The files have left by now and only folders remain. A failed erase does not turn the
    // finished move into a failure.
    File_EraseTree(normal, HOSTUPDATE_TRIES, &error);
    return 1;
}

int Host_MoveDirectory(const char *source) {
    char path[PATH_CAPACITY];
    if (!HostUpdate_GetExecutablePath(path))
        return 0;
    return HostUpdate_MoveDirectory(path, source);
}

// Answers whether the launch succeeded, not how the new process fares. It runs in the executable's
// folder, whatever the current directory of this process is.
int HostUpdate_Relaunch(const char *executablePath, const char *commandLine,
                        const char *elevationRights) {
    char directory[PATH_CAPACITY];
    if (!HostUpdate_GetDirectory(executablePath, directory))
        return 0;
    Process *process = NULL;
    if (!Process_Create(&process))
        return 0;
    Process_SetApplicationName(process, executablePath);
    Process_SetArguments(process, commandLine != NULL ? commandLine : "");
    Process_SetWorkingDirectory(process, directory);
    Process_SetShowWindow(process, 1);
    Process_SetElevationRights(process, Process_GetElevationRightsFromName(elevationRights));
    int launched = Process_Launch(process);
    Process_Delete(&process);  // the program runs on; nobody waits for it
    return launched;
}

int Host_Relaunch(const char *commandLine, const char *elevationRights) {
    char path[PATH_CAPACITY];
    if (!HostUpdate_GetExecutablePath(path))
        return 0;
    return HostUpdate_Relaunch(path, commandLine, elevationRights);
}

// The order of the tests is the priority: with restart and implodePath both set, the program is
// relaunched and nothing is removed. The action is written before it is tried, so an answer of 0
// still tells which one failed; with nothing to do the answer is 1.
int HostUpdate_RunExitAction(const char *executablePath, const char *commandLine, int restart,
                             int restartElevated, const char *implodePath, int32_t *action) {
    *action = HOSTUPDATE_EXIT_NONE;
    // The saved line starts with the program; the new one gets the rest.
    const char *arguments = "";
    if (commandLine == NULL || !CmdLine_GetArguments(commandLine, &arguments))
        arguments = "";
    if (restartElevated) {
        *action = HOSTUPDATE_EXIT_RESTARTELEVATED;
        char line[PROCESS_ARGUMENTSSIZE];
        String_Copy(line, arguments, sizeof(line));
        // 11 is the length of " --elevated"; any other result means it did not fit whole. The
        // option is looked for first, so repeated elevated restarts do not add it again.
        if (!CmdLine_HasOption(line, "elevated") &&
            String_Append(line, " --elevated", sizeof(line)) != 11)
            return 0;  // a cut line would start something else
        return HostUpdate_Relaunch(executablePath, line, "Elevated");
    }
    if (restart) {
        *action = HOSTUPDATE_EXIT_RESTART;
        return HostUpdate_Relaunch(executablePath, arguments, "AsInvoker");
    }
    if (implodePath != NULL && implodePath[0] != 0) {
        *action = HOSTUPDATE_EXIT_IMPLODE;
        return Implode_Run(implodePath);
    }
    return 1;
}

// Three delete attempts with a wait between them, then the two folders
// when empty, then the script and its private folder. Every path comes
// from a variable, quoted, so no name is parsed by the shell.
int Implode_FormatScript(char *out, int32_t capacity, int selfDelete) {
    // The attempt variable grows from Z to ZZ to ZZZ, which gives at most three deletes and two
    // waits. The -L test is needed beside -e because -e is false for a symbolic link whose target
    // is gone. The rmdir command refuses a folder that still holds something, so other files there
    // survive.
    static const char kBody[] =
        "#!/bin/sh\n"
        "# shellcheck disable=SC2154 # the host exports every Implode variable\n"
        "attempt=Z\n"
        "while :; do\n"
        "    rm -f -- \"$ImplodeFileName0\"\n"
        "    if [ ! -e \"$ImplodeFileName0\" ] && [ ! -L \"$ImplodeFileName0\" ]; then\n"
        "        break\n"
        "    fi\n"
        "    if [ \"$attempt\" = ZZZ ]; then\n"
        "        break\n"
        "    fi\n"
        "    eval \"$ImplodeSleep\"\n"
        "    attempt=\"${attempt}Z\"\n"
        "done\n"
        "rmdir -- \"$ImplodeDirectory\"\n"
        "rmdir -- \"$ImplodeGrandparentDirectory\"\n";
    static const char kSelf[] =
        "rm -f -- \"$ImplodeSelfFileName\"\n"
        "rmdir -- \"${ImplodeSelfFileName%/*}\"\n";
    out[0] = 0;
    String_Append(out, kBody, capacity);
    if (selfDelete)
        String_Append(out, kSelf, capacity);
    // A full buffer shows only as a shorter text, so the length is compared with the sum of the
    // parts; a cut script must not be started.
    return String_Length(out) ==
           (int32_t)(sizeof(kBody) - 1) + (selfDelete ? (int32_t)(sizeof(kSelf) - 1) : 0);
}

int Implode_Run(const char *path) {
    int32_t level = 0;
    int verbose = Debug_IsVerbose("Implode", &level) != 0;
    char file[PATH_CAPACITY];
    char directory[PATH_CAPACITY];
    char grandparent[PATH_CAPACITY];
    // For "/opt/app/host" this gives "/opt/app/" and "/opt/". The grandparent is normalised
    // without its trailing '/' first, so that Path_RemoveFileName has a last name to take off. A
    // path lacking either folder ends here, before permissions or variables are touched.
    if (path == NULL || !Path_CopyWhole(file, sizeof(file), path) ||
        !Path_Normalize(file, sizeof(file), 0, '/') ||
        !Path_CopyWhole(directory, sizeof(directory), file) || !Path_RemoveFileName(directory) ||
        directory[0] == 0 || !Path_CopyWhole(grandparent, sizeof(grandparent), directory) ||
        !Path_Normalize(grandparent, sizeof(grandparent), 0, '/') ||
        !Path_RemoveFileName(grandparent) || grandparent[0] == 0)
        return 0;
    // Deleting an entry needs write access to the folder that holds it, so the folders matter as
    // well as the file.
    File_MakeWritable(file);
    File_MakeWritable(directory);
    File_MakeWritable(grandparent);
    // The script knows no paths of its own, so these variables must be set before it is started.
    ImplodeOS_SetVariable("ImplodeFileName0", file);
    ImplodeOS_SetVariable("ImplodeDirectory", directory);
    ImplodeOS_SetVariable("ImplodeGrandparentDirectory", grandparent);
    if (verbose) {
        Debug_Printf("Implode - File %d - %!s\n", 0, file);
        Debug_Printf("Implode - Parent Directory - %!s\n", directory);
        Debug_Printf("Implode - Grandparent Directory - %!s\n", grandparent);
    }
    char *text = (char *)MEMORY_ALLOC(IMPLODE_SCRIPTSIZE, MEMORY_HEAP);
    char temp[PATH_CAPACITY];
    char script[PATH_CAPACITY];
    int started = 0;
    // The steps depend on each other, and the first failure leaves started at 0. In verbose mode
    // the script is built without its self-delete part and stays on disk.
    if (Implode_FormatScript(text, IMPLODE_SCRIPTSIZE, !verbose) &&
        Platform_GetTempDirectory(temp, sizeof(temp)) &&
        ImplodeOS_WriteScript(temp, text, String_Length(text), script, sizeof(script))) {
        // The script evaluates this between attempts, so two waits make about 10 seconds in all.
        static const char kSleep[] = "sleep 5";
        ImplodeOS_SetVariable("ImplodeSleep", kSleep);
        // Set only now because the script's path is not known until it has been written.
        ImplodeOS_SetVariable("ImplodeSelfFileName", script);
        if (verbose) {
            Debug_Printf("Implode - Sleep Command - %!s\n", kSleep);
            Debug_Printf("Implode - Filename - %!s\n", script);
        }
        started = ImplodeOS_StartDetached(script, temp);
    }
    MEMORY_FREE(text, IMPLODE_SCRIPTSIZE, MEMORY_HEAP);
    return started;
}
