// metafile-private.h - the layout of FileListEntry, FileList, PieceList and
// MetaFile. Only host/repository (and its tests) reach into them; everyone else
// goes through metafile.h.
#pragma once

#include "repository/metafile.h"

struct FileListEntry {
    DictionaryNode *Node;  // the entry's object in "files"
    int64_t Span;          // first entry of a group only: size + pad of the group
    int64_t StreamOffset;
    int64_t Size;
    int32_t Pad;
    FileListEntry *Next;
};

struct FileList {
    ClassHeader Class;
    Pool *EntryPool;        // untracked: entries are only freed all at once
    HashTable *Names;       // name text (the document's) -> entry, ASCII case ignored
    FileListEntry **Index;  // the first entry of each group
    int32_t IndexCount;     // count / 100 + 1
    int32_t Count;
    FileListEntry *First;
    Dictionary *Files;  // the "files" list the entries point into
    int64_t TotalLength;
    int64_t TotalPadding;
};

struct PieceList {
    ClassHeader Class;
    const HashInterface *Algorithm;
    int32_t PieceSize;
    int32_t DigestSize;
    int32_t TableCount;
    uint8_t *Table;  // TableCount * DigestSize bytes
};

struct MetaFile {
    ClassHeader Class;
    TraceContext Trace;    // "MetaFile"
    Dictionary *Document;  // the validated document (not owned)
    Dictionary *Object;    // its top-level object
    FileList *Files;
    PieceList *Pieces;
    AsyncJson *Json;  // the loaded document, validated by MetaFile_Validate
};
