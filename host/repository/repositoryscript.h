// repositoryscript.h - the "ORB.Repository" script class: the record the
// repository pseudo-library answers (runtime/interopclass.h). Its create
// function takes a new reference to the live repository whose instance id
// the page gives, and logs "Instance %s is not a type of %s\n" for any other
// id; the dispatcher is Repository_Invoke (repository.h).
//
// Threads: main thread (the interop manager's callers, the start-up rows).
#pragma once

#include "runtime/interopclass.h"

extern const InteropClass RepositoryScriptClass;
// From the interop start-up row, after the runtime's classes; the stop row
// unregisters it.
int RepositoryScript_Register(void);
int RepositoryScript_Unregister(void);
