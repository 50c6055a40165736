// filesystemscript.cpp - the "ORB.FileSystem" script class: times, existence,
// erasing, copying and making folders, free space and group grants. Every
// failure comes back as a false, an error number or a time of 0.
#include "platform/fileops.h"
#include "platform/filequery.h"
#include "platform/filesystem.h"
#include "runtime/apigen.h"
#include "runtime/platformscript.h"

// The time queries keep their error here, apart from the answer.
static uint32_t FileSystemScriptTimeError = 0;

// Both time queries write this one variable, so read it right after the query in question, before
// another one runs.
uint32_t FileSystemScript_GetTimeError(void) {
    return FileSystemScriptTimeError;
}

// The error goes to the shared variable rather than into the answer. A script that gets 0 asks for
// the time error to learn why.
static int32_t FileSystemScript_GetModifiedTime(void *, const ApiGenValue *a, ApiGenValue *answer) {
    if (!File_GetModifiedTime(a[0].Text, &answer->Float64, &FileSystemScriptTimeError))
        answer->Float64 = 0;
    // The 1 tells the dispatcher that the method ran; a failed lookup shows only in the answer.
    return 1;
}

// Fails the same way as the modified time: the answer is forced to 0, whatever the query left in
// it.
static int32_t FileSystemScript_GetCreationTime(void *, const ApiGenValue *a, ApiGenValue *answer) {
    if (!File_GetCreationTime(a[0].Text, &answer->Float64, &FileSystemScriptTimeError))
        answer->Float64 = 0;
    return 1;
}

static int32_t FileSystemScript_SetGroup(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = File_SetSecurity(a[0].Text, a[1].Text);
    return 1;
}

// Not static, unlike its neighbours, so code outside can use the same handler. When the query
// fails, the answer keeps the value it came in with.
int32_t PlatformScript_GetFreeDiskSpace(void *, const ApiGenValue *a, ApiGenValue *answer) {
    uint64_t bytes = 0;
    // The script's number is signed. A count of 2^63 bytes would turn negative in the cast, so
    // anything above INT64_MAX is answered as INT64_MAX.
    if (Platform_GetDiskSpaceFromPath(a[0].Text, &bytes))
        answer->Int64 = bytes > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)bytes;
    return 1;
}

static int32_t FileSystemScript_FileExists(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = File_Exists(a[0].Text);
    return 1;
}

// Answers the error number, not a success flag: it starts at 0 and stays 0 unless the erase sets
// it.
static int32_t FileSystemScript_FileErase(void *, const ApiGenValue *a, ApiGenValue *answer) {
    uint32_t error = 0;
    File_EraseFile(a[0].Text, 1, &error);
    answer->Int32 = (int32_t)error;
    return 1;
}

static int32_t FileSystemScript_FileCopy(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Platform_CopyFile(a[0].Text, a[1].Text, 0);
    return 1;
}

static int32_t FileSystemScript_DirectoryExists(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = File_ExistsAsDirectory(a[0].Text);
    return 1;
}

// The call's own result is dropped; as with erasing, an answer of 0 means no error was reported.
static int32_t FileSystemScript_DirectoryCreate(void *, const ApiGenValue *a, ApiGenValue *answer) {
    uint32_t error = 0;
    File_CreateDirectory(a[0].Text, 0, &error);
    answer->Int32 = (int32_t)error;
    return 1;
}

static int32_t FileSystemScript_DirectoryErase(void *, const ApiGenValue *a, ApiGenValue *answer) {
    uint32_t error = 0;
    File_EraseTree(a[0].Text, 1, &error);
    answer->Int32 = (int32_t)error;
    return 1;
}

// Each row gives the script's method name, the answer type, the handler and the named arguments.
// Handlers read arguments by position, so the order matters: for fileCopy, a[0] is sourceFilename
// and a[1] is targetFilename. The answer type must match the ApiGenValue member the handler
// writes.
static const ApiGenMethod FileSystemScriptMethods[] = {
    {"getModifiedTime",
     APIGEN_FLOAT64,
     FileSystemScript_GetModifiedTime,
     {{"fileName", APIGEN_TEXT}}},
    {"getCreationTime",
     APIGEN_FLOAT64,
     FileSystemScript_GetCreationTime,
     {{"fileName", APIGEN_TEXT}}},
    {"setGroup",
     APIGEN_BOOLEAN,
     FileSystemScript_SetGroup,
     {{"fileName", APIGEN_TEXT}, {"type", APIGEN_TEXT}}},
    {"getFreeDiskSpace", APIGEN_INT64, PlatformScript_GetFreeDiskSpace, {{"path", APIGEN_TEXT}}},
    {"fileExists", APIGEN_BOOLEAN, FileSystemScript_FileExists, {{"fileName", APIGEN_TEXT}}},
    {"fileErase", APIGEN_INT32, FileSystemScript_FileErase, {{"fileName", APIGEN_TEXT}}},
    {"fileCopy",
     APIGEN_BOOLEAN,
     FileSystemScript_FileCopy,
     {{"sourceFilename", APIGEN_TEXT}, {"targetFilename", APIGEN_TEXT}}},
    {"directoryExists",
     APIGEN_BOOLEAN,
     FileSystemScript_DirectoryExists,
     {{"directory", APIGEN_TEXT}}},
    {"directoryCreate",
     APIGEN_INT32,
     FileSystemScript_DirectoryCreate,
     {{"directory", APIGEN_TEXT}}},
    {"directoryErase", APIGEN_INT32, FileSystemScript_DirectoryErase, {{"directory", APIGEN_TEXT}}},
};

// The row count comes from the table's size, so a new method needs only a new row.
int32_t FileSystemScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    return ApiGen_Dispatch(
        "Path", FileSystemScriptMethods,
        (int32_t)(sizeof(FileSystemScriptMethods) / sizeof(FileSystemScriptMethods[0])),
        userContext, binding, result);
}

// The initialiser goes by position, so the entries must stay in the order of the InteropClass
// fields.
const InteropClass FileSystemScriptClass = {
    "ORB.FileSystem",           // Name
    INTEROP_CLASSLIBRARY_CORE,  // Library
    NULL,                       // Create: one shared instance, no native object
    FileSystemScript_Invoke,    // Invoke
    NULL,                       // Release
    NULL,                       // Process
};
