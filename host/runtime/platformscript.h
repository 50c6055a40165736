// platformscript.h - the platform's script classes: "ORB.Process" and
// "ORB.Pipe" (one Process or Pipe per script instance, stepped every
// tick; processscript.cpp, pipescript.cpp), and "ORB.Registry",
// "ORB.FileSystem" and "ORB.Platform" (one shared instance each, no native
// object; registryscript.cpp, filesystemscript.cpp, platformscript.cpp).
// Each dispatcher follows runtime/apigen.h; each class is a record of
// runtime/interopclass.h.
//
// Threads: main thread (the interop manager's callers).
#pragma once

#include <stdint.h>

#include "core/dictionary.h"
#include "runtime/apigen.h"
#include "runtime/interop-plugin.h"
#include "runtime/interopclass.h"

extern const InteropClass ProcessScriptClass;
extern const InteropClass PipeScriptClass;
extern const InteropClass RegistryScriptClass;
extern const InteropClass FileSystemScriptClass;
extern const InteropClass PlatformScriptClass;

// Label "Registry": keyExists, deleteKey, deleteValue, setString,
// getString, setInt32, getInt32, setInt64, getInt64 (view, [security,]
// type, key[, name][, value | defaultValue]).
int32_t RegistryScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result);

// Label "Path": getModifiedTime, getCreationTime, setGroup,
// getFreeDiskSpace, fileExists, fileErase, fileCopy, directoryExists,
// directoryCreate, directoryErase.
int32_t FileSystemScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result);
// The system error the last time query failed with (0 after one that
// worked); script never sees it.
uint32_t FileSystemScript_GetTimeError(void);

// Label "Platform": translateError, timeToRFC1123, shellOpen, reboot,
// findWindow, findProcess, createShortcut, removeShortcut,
// authenticateX509, getUserLanguage, getUserCountry, getFreeDiskSpace,
// resetSystemIdleTimer, access.
int32_t PlatformScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result);
// The certificate-file check of the signature layer, which this layer
// cannot name; the host installs it. Without one authenticateX509 answers
// false with a log line.
typedef int (*PlatformScriptCertificateCheck)(const char *path);
void PlatformScript_SetCertificateCheck(PlatformScriptCertificateCheck check);
// getFreeDiskSpace of both classes: the free bytes below path, 0 when they
// cannot be asked.
int32_t PlatformScript_GetFreeDiskSpace(void *userContext, const ApiGenValue *arguments,
                                        ApiGenValue *answer);

// Label "Pipe" (user context: the instance's Pipe): getName, setName,
// getBufferSize, setBufferSize, getOpenExisting, setOpenExisting, start,
// write (Base64 text; answers the bytes written).
int32_t PipeScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result);
// A new Pipe for a script instance, its id copied into instanceId.
int32_t PipeScript_Create(const char *className, char *instanceId, int32_t instanceIdSize,
                          void *creationContext, InteropPostCallback postCallback,
                          void **userContext);
int32_t PipeScript_Process(void *userContext);  // one poll

// Label "Process" (user context: the instance's Process): getApplicationName,
// setApplicationName, getShortApplicationName, getRunningTime, getId,
// getArguments, setArguments, getWorkingDirectory, setWorkingDirectory,
// getShowWindow, setShowWindow, getElevationRights, setElevationRights,
// getSHA1, setSHA1, getSHA1Target, setSHA1Target, getAuthenticateType,
// setAuthenticateType, getAuthenticateTarget, setAuthenticateTarget, launch.
int32_t ProcessScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result);
// A new Process for a script instance, its id copied into instanceId.
int32_t ProcessScript_Create(const char *className, char *instanceId, int32_t instanceIdSize,
                             void *creationContext, InteropPostCallback postCallback,
                             void **userContext);
int32_t ProcessScript_Process(void *userContext);  // one step
