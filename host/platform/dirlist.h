// dirlist.h - DirectoryList: the entries of one directory (or of one
// pattern), and walks of a whole tree with a callback per entry: at every
// level the subdirectories (each before or after its own subtree), then
// the level's files, optionally filtered by name patterns.
//
// Entries come sorted (platform/filesystem.h). A link is never a directory
// here: a walk reports it as a file and never enters it. An entry whose
// path would not fit DIRECTORYLIST_PATHSIZE is skipped with a log line and
// makes the walk answer 0 (a cut path would name another file).
// Owner: its creator. Threads: one thread at a time; walks run on the
// caller's thread, one list on the stack per level.
#pragma once

#include <stdint.h>

#define DIRECTORYLIST_MAGIC 0x146F58AEu
#define DIRECTORYLIST_PATHSIZE 320

#define DIRECTORYLIST_FILES 0x1
#define DIRECTORYLIST_DIRECTORIES 0x2

#define DIRECTORYLIST_PARENTFIRST 1
#define DIRECTORYLIST_CHILDRENFIRST 2

typedef struct DirectoryList DirectoryList;

// Called per walked entry (a directory with its trailing '/'); answers
// non-zero to go on. A directory's 0 prunes it; a file's 0 fails the walk
// (the remaining files are still visited).
typedef int (*DirectoryListCallback)(DirectoryList *list, void *context, int32_t depth,
                                     const char *path);

int DirectoryList_Create(DirectoryList **out);
int DirectoryList_Delete(DirectoryList **list);  // ends a running enumeration
// For lists in caller memory (aligned for pointers).
int32_t DirectoryList_GetInstanceSize(void);
int DirectoryList_Construct(void *memory);
int DirectoryList_Destruct(DirectoryList *list);

// isPattern 0: path is a directory (with its trailing separator); 1: a
// directory and a name pattern ("dir/*.der"). 1 when there is a first entry.
int DirectoryList_Open(DirectoryList *list, int isPattern, const char *path);
int DirectoryList_Next(DirectoryList *list);
int DirectoryList_Close(DirectoryList *list);
int DirectoryList_IsDirectory(DirectoryList *list);
int DirectoryList_IsDotEntry(DirectoryList *list);
int DirectoryList_GetName(DirectoryList *list, char *out);  // DIRECTORYLIST_PATHSIZE
int DirectoryList_SetBasePath(DirectoryList *list, const char *path);
int DirectoryList_GetBasePath(DirectoryList *list, char *out);  // DIRECTORYLIST_PATHSIZE

int DirectoryList_SetFilesOnly(DirectoryList *list);
int DirectoryList_SetChildrenFirst(DirectoryList *list);
int DirectoryList_SetCallback(DirectoryList *list, void *context, DirectoryListCallback callback);
// Walk lines only when "DirectoryList" is named in the verbose option.
int DirectoryList_DisableTraceForce(DirectoryList *list);

// Walks the tree below path. patterns: ';'-separated name patterns for the
// files (ASCII case ignored; NULL or empty: all). 1 unless a callback or a
// skipped entry failed it.
int DirectoryList_Enumerate(DirectoryList *list, const char *path, const char *patterns);
int DirectoryList_Trace(DirectoryList *list, const char *format, ...);
