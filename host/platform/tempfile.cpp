// tempfile.cpp - see tempfile.h. The name starts with '.' so listings skip
// it, and carries the process id and a serial so that savers in several
// threads or processes never pick the same one.
#include "platform/tempfile.h"

#include <string.h>

#include "core/core.h"
#include "core/sysfile.h"
#include "core/text.h"
#include "platform/filesystem.h"
#include "platform/platform.h"

// Creates that find their name taken before giving up.
#define TEMPFILE_TRIES 100
// "/." "." "." ".tmp" and two 32-bit numbers around the folder and name.
#define TEMPFILE_NAMEEXTRA (8 + 2 * 10)

static uint32_t TempFileSerial = 0;  // atomic

static int TempFile_Fail(uint32_t code, uint32_t *error) {
    Platform_SetLastError(code);
    *error = code;
    return 0;
}

int TempFile_CreateBeside(const char *target, uint32_t mode, TempFile *temp, uint32_t *error) {
    CLASS_CHECK_POINTER(target);
    CLASS_CHECK_POINTER(temp);
    CLASS_CHECK_POINTER(error);
    *error = 0;
    temp->Handle = SYSFILE_NONE;
    temp->Exists = 0;
    temp->Path[0] = 0;
    temp->Folder[0] = 0;
    const char *slash = strrchr(target, '/');
    const char *name = slash != NULL ? slash + 1 : target;
    size_t folderLength = slash == NULL ? 1 : slash == target ? 1 : (size_t)(slash - target);
    if (folderLength + strlen(name) + TEMPFILE_NAMEEXTRA >= TEMPFILE_PATHSIZE - 1)
        return TempFile_Fail(PLATFORM_ERROR_FILENAME_EXCED_RANGE, error);
    if (slash == NULL)
        String_Copy(temp->Folder, ".", TEMPFILE_PATHSIZE);
    else
        String_Copy(temp->Folder, slash == target ? "/" : target, (int32_t)folderLength + 1);
    for (int32_t attempt = 0; attempt < TEMPFILE_TRIES; attempt++) {
        uint32_t serial = __atomic_fetch_add(&TempFileSerial, 1, __ATOMIC_RELAXED);
        String_Print(temp->Path, TEMPFILE_PATHSIZE, "%s/.%s.%u.%u.tmp", temp->Folder, name,
                     Platform_GetCurrentProcessId(), serial);
        if (SysFile_Open(temp->Path, FILE_WRITE, SYSFILE_CREATE | SYSFILE_EXCLUSIVE, mode,
                         &temp->Handle, error)) {
            temp->Exists = 1;
            return 1;
        }
        if (*error != PLATFORM_ERROR_FILE_EXISTS)
            break;  // only a taken name is worth another try
    }
    return 0;
}

int TempFile_Commit(TempFile *temp, const char *target, uint32_t how, uint32_t *error,
                    uint32_t *folderError) {
    CLASS_CHECK_POINTER(temp);
    CLASS_CHECK_POINTER(target);
    CLASS_CHECK_POINTER(error);
    *error = 0;
    if (folderError != NULL)
        *folderError = 0;
    if (!temp->Exists)
        return TempFile_Fail(PLATFORM_ERROR_INVALID_HANDLE, error);
    uint32_t move = (how & TEMPFILE_REPLACE) ? PLATFORM_MOVE_REPLACE : 0;
    if (!SysFile_Close(&temp->Handle) || !Platform_MoveFile(0, temp->Path, target, move)) {
        *error = Platform_GetLastError();
        if (*error == 0)
            *error = PLATFORM_ERROR_GEN_FAILURE;  // a failure never reads as "no error"
        TempFile_Discard(temp);
        return 0;
    }
    temp->Exists = 0;
    uint32_t synced = 0;
    if (how & TEMPFILE_SYNCFOLDER)
        SysFile_SyncFolderOf(temp->Path, &synced);
    if (folderError != NULL)
        *folderError = synced;
    return 1;
}

int TempFile_Discard(TempFile *temp) {
    CLASS_CHECK_POINTER(temp);
    uint32_t kept = Platform_GetLastError();
    SysFile_Close(&temp->Handle);
    if (temp->Exists)
        Platform_DeleteFile(NULL, temp->Path);
    temp->Exists = 0;
    Platform_SetLastError(kept);
    return 1;
}
