// pathguard.h - the folders a tree erase must never take: the root, the
// user's home folder, the running program's folder and every folder above
// one of them. A wrong setting (an empty macro, a stray "..") that names
// one of them would otherwise wipe the installation or the user's data at
// every start; the callers that erase configured folders ask here first.
// Threads: any.
#pragma once

#include <stdint.h>

// 1 when the folder is protected: it is "/", the home folder, the module
// folder or an ancestor of either, it is not absolute, it cannot be
// normalised, or home or module folder cannot be learnt (nothing can then
// be judged safe). 0 when it may be erased. Names are compared after
// normalising; links along the way are not followed.
int Path_IsProtectedDirectory(const char *path);
