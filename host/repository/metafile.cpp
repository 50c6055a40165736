// metafile.cpp - see metafile.h.
#include "repository/metafile.h"

#include <string.h>

#include "core/base64.h"
#include "repository/docfields.h"
#include "repository/metafile-private.h"

// ---------------------------------------------------------------------------
// FileList

static int FileList_Destroy(FileList **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, FILELIST_MAGIC);
    FileList *list = *handle;
    // Gives back Index, which belongs to neither the table nor the pool deleted next.
    FileList_Clear(list);
    HashTable_Delete(&list->Names);
    Pool_Delete(&list->EntryPool);
    return Class_End(handle, sizeof(FileList), memoryFlags, __FILE__, __LINE__);
}

int FileList_Create(FileList **out) {
    CLASS_CHECK_OUT(out);
    FileList *list = (FileList *)MEMORY_ALLOC(sizeof(FileList), MEMORY_HEAP);
    Class_Begin(list, FILELIST_MAGIC, (ClassDeleteFunctionEx)FileList_Destroy);
    Pool_Create(&list->EntryPool, __FILE__, __LINE__);
    Pool_SetMemberSize(list->EntryPool, sizeof(FileListEntry));
    Pool_SetChunkSize(list->EntryPool, FILELIST_POOLCHUNK);
    Pool_SetUntracked(list->EntryPool);
    // Keys are the document's own name texts: the table stores the pointer.
    HashTable_Create(&list->Names);
    HashTable_SetKeySize(list->Names, sizeof(const char *));
    HashTable_SetKeyCopy(list->Names, HashTable_CopyBytes);
    HashTable_SetHash(list->Names, HashTable_HashStringNoCase);
    HashTable_SetCompare(list->Names, HashTable_CompareStringPointerNoCase);
    *out = list;
    return 1;
}

int FileList_Delete(FileList **list) {
    return FileList_Destroy(list, MEMORY_HEAP);
}

// Brings the list back to empty but keeps the table and the pool for the next build. The entries
// hold pointers into the document, so the list has to be cleared or rebuilt when that document
// goes.
int FileList_Clear(FileList *list) {
    CLASS_CHECK(list, FILELIST_MAGIC);
    if (list->Index != NULL)
        MEMORY_FREE(list->Index, (int64_t)list->IndexCount * sizeof(FileListEntry *), MEMORY_HEAP);
    list->Index = NULL;
    list->IndexCount = 0;
    list->Count = 0;
    list->First = NULL;
    list->Files = NULL;
    list->TotalLength = 0;
    list->TotalPadding = 0;
    // The table lets go of the entries before the pool frees their memory.
    HashTable_Clear(list->Names);
    Pool_FreeAll(list->EntryPool);
    return 1;
}

// Logs the item and empties the list, so a failed build never leaves a part of the files behind.
// It returns 0 for FileList_Build to pass straight on.
static int FileList_Refuse(FileList *list, int32_t item, const char *reason, const char *name) {
    Debug_Printf("FileList.%08X - file %d (%s): %s\n", (uint32_t)(uintptr_t)list, item,
                 name != NULL ? name : "?", reason);
    FileList_Clear(list);
    return 0;
}

// The entry's own members; the reason it is refused, or NULL.
static const char *FileList_ReadEntry(Dictionary *files, DictionaryNode *node, const char **name,
                                      int64_t *size, int64_t *pad) {
    Dictionary *entry = NULL;
    if (!Dictionary_IsNodeType(files, node, DICTIONARY_TYPE_DICTIONARY) ||
        !Dictionary_GetNodeDictionary(files, node, &entry) || entry == NULL)
        return "not an object";
    if (!DocFields_GetString(entry, "name", name))
        return "no name";
    // A name may not hold "." components, unlike a link target further down, so one file has no
    // second spelling through them.
    if (!DocFields_IsRelativePath(*name, 0))
        return "name is not a relative path below the tree";
    // A missing size or pad reads as 0, so an entry with just a name is an empty file.
    if (!DocFields_GetWholeNumber(entry, "size", 0, size) || *size < 0)
        return "size is not a whole number >= 0";
    // The upper bound lets FileList_Build narrow the pad to the entry's 32-bit field without loss.
    if (!DocFields_GetWholeNumber(entry, "pad", 0, pad) || *pad < 0 || *pad > INT32_MAX)
        return "pad is not a whole number from 0 to 2^31 - 1";
    DictionaryNode *linkNode = NULL;
    // Looked up without its type first, to tell a missing link, which is fine, from one that is
    // not a String, which is refused. An empty link text passes without the path check.
    if (DocFields_FindMember(entry, "link", &linkNode)) {
        const char *link = NULL;
        if (!DocFields_GetString(entry, "link", &link))
            return "link is not a String";
        if (link[0] != 0 && !DocFields_IsRelativePath(link, 1))
            return "link target leaves the tree";
    }
    return NULL;
}

// Lays the files end to end in one stream, each followed by its pad. A file of 100 bytes with pad
// 28 and then one of 50 get the stream offsets 0 and 128, with a total length of 150 and a total
// padding of 28. The entries keep the document's order, and the searches by offset depend on that.
int FileList_Build(FileList *list, Dictionary *files) {
    CLASS_CHECK(list, FILELIST_MAGIC);
    FileList_Clear(list);
    if (files == NULL)
        return 0;
    int32_t count = 0;
    Dictionary_GetCount(files, &count);
    // About two names per bucket, so a large tree's lookups stay short.
    HashTable_SetBucketCount(list->Names, (uint32_t)(count / 2));
    // 250 files need 3 slots and get 3; 200 files need 2 and also get 3. A slot beyond the files
    // stays unused, and an empty list still has one.
    list->IndexCount = count / FILELIST_GROUPSIZE + 1;
    list->Index = (FileListEntry **)MEMORY_ALLOC(
        (int64_t)list->IndexCount * sizeof(FileListEntry *), MEMORY_HEAP);
    list->Files = files;

    int64_t offset = 0;
    int32_t item = 0;
    FileListEntry *previous = NULL;
    DictionaryNode *node = NULL;
    for (Dictionary_GetFirstNode(files, &node); node != NULL; node = node->Next, item++) {
        const char *name = NULL;
        int64_t size = 0, pad = 0;
        const char *reason = FileList_ReadEntry(files, node, &name, &size, &pad);
        if (reason != NULL)
            return FileList_Refuse(list, item, reason, name);
        // Subtracts from the maximum instead of adding, so the test itself cannot overflow; the
        // second half runs only once size is known to fit.
        if (size > INT64_MAX - offset || pad > INT64_MAX - offset - size)
            return FileList_Refuse(list, item, "the stream passes 2^63 bytes", name);
        FileListEntry *entry =
            (FileListEntry *)Pool_Alloc(list->EntryPool, sizeof(FileListEntry), __FILE__, __LINE__);
        // Next has to start as NULL because it ends the walks, and Span as 0 because the sizes are
        // added onto it.
        memset(entry, 0, sizeof(*entry));
        entry->Node = node;
        entry->StreamOffset = offset;
        entry->Size = size;
        entry->Pad = (int32_t)pad;
        if (previous != NULL)
            previous->Next = entry;
        else
            list->First = entry;
        previous = entry;
        // One walk of the bucket: a name seen before (case ignored) only
        // replaces a value, and the count stays.
        int32_t named = 0;
        // Count is raised only at the end of the round, so with 5 files stored a new name makes
        // the table 6, while a repeated one leaves it at 5 and is refused.
        if (!HashTable_Set(list->Names, name, entry) || !HashTable_GetCount(list->Names, &named) ||
            named != list->Count + 1)
            return FileList_Refuse(list, item, "another file has this name (case ignored)", name);
        // Items 0 to 99 share slot 0 and item 100 opens slot 1. The first entry of a group
        // collects the span of the whole group, which the search by offset reads to skip groups.
        FileListEntry **slot = &list->Index[item / FILELIST_GROUPSIZE];
        if (*slot == NULL)
            *slot = entry;
        (*slot)->Span += size + pad;
        list->TotalLength += size;
        list->TotalPadding += pad;
        offset += size + pad;
        list->Count++;
    }
    return 1;
}

// Upper and lower case of ASCII letters match here, as in the check for repeated names. The node
// returned belongs to the document, not to the list.
int FileList_FindByName(FileList *list, const char *name, DictionaryNode **node,
                        int64_t *streamOffset) {
    CLASS_CHECK(list, FILELIST_MAGIC);
    CLASS_CHECK_OUT(node);
    CLASS_CHECK_OUT(streamOffset);
    *node = NULL;
    *streamOffset = 0;
    void *value = NULL;
    if (name == NULL || !HashTable_Get(list->Names, name, &value))
        return 0;
    FileListEntry *entry = (FileListEntry *)value;
    *node = entry->Node;
    *streamOffset = entry->StreamOffset;
    return 1;
}

static int FileListEntry_Holds(const FileListEntry *entry, int64_t offset) {
    // The first test lets an empty file hold its own start. The second looks only at the end, so
    // it is right only for a walk in stream order that begins early enough: with files at 0 to 127
    // and from 128, offset 127 stops at the first and 128 at the second. A pad counts as part of
    // the file before it.
    return entry->StreamOffset == offset || entry->StreamOffset + entry->Size + entry->Pad > offset;
}

// A group ending exactly at the offset may still end with empty files that
// start there, so the search starts in it; the walk goes on into the next
// group when they are not there.
static int FileList_GroupReaches(const FileListEntry *first, int64_t offset) {
    return first->StreamOffset + first->Span >= offset;
}

// Halves over the groups, then walks entries, so a lookup in a large tree touches few of them.
// Where empty files share an offset with the file after them, the first in order is returned. The
// end of the stream finds nothing unless an empty file lies there.
int FileList_FindByOffset(FileList *list, DictionaryNode **node, int64_t offset,
                          int64_t *fileStreamOffset) {
    CLASS_CHECK(list, FILELIST_MAGIC);
    CLASS_CHECK_OUT(node);
    CLASS_CHECK_OUT(fileStreamOffset);
    *node = NULL;
    *fileStreamOffset = 0;
    if (offset < 0 || list->Count == 0)
        return 0;
    // Group ends only grow, so the first group that reaches the offset is
    // found by halving; every entry before it ends before the offset.
    int32_t low = 0, high = (list->Count - 1) / FILELIST_GROUPSIZE + 1;
    // high starts as the number of groups that hold files, 2 for 200 files, so the unused slot of
    // Index is never read. The loop ends with low at the first group that reaches the offset, or
    // at that number when none does.
    while (low < high) {
        int32_t middle = low + (high - low) / 2;
        if (FileList_GroupReaches(list->Index[middle], offset))
            high = middle;
        else
            low = middle + 1;
    }
    // No group reaches the offset: 250 files make 3 groups, and low 3 gives 300, past the last
    // file.
    if (low * FILELIST_GROUPSIZE >= list->Count)
        return 0;
    // Next leads across the border between groups, which matters when the offset is exactly the
    // end of this group and the file starting there is the first of the next.
    for (FileListEntry *entry = list->Index[low]; entry != NULL; entry = entry->Next) {
        if (FileListEntry_Holds(entry, offset)) {
            *node = entry->Node;
            *fileStreamOffset = entry->StreamOffset;
            return 1;
        }
    }
    return 0;
}

int FileList_GetTotalLength(FileList *list, int64_t *length) {
    CLASS_CHECK(list, FILELIST_MAGIC);
    CLASS_CHECK_OUT(length);
    *length = list->TotalLength;
    return 1;
}

int FileList_GetTotalPadding(FileList *list, int64_t *padding) {
    CLASS_CHECK(list, FILELIST_MAGIC);
    CLASS_CHECK_OUT(padding);
    *padding = list->TotalPadding;
    return 1;
}

int FileList_GetFirstEntry(FileList *list, FileListEntry **entry) {
    CLASS_CHECK(list, FILELIST_MAGIC);
    CLASS_CHECK_OUT(entry);
    *entry = list->First;
    return *entry != NULL;
}

// ---------------------------------------------------------------------------
// Entry accessors

static int FileList_GetEntryObject(Dictionary *files, DictionaryNode *node, Dictionary **entry) {
    *entry = NULL;
    // The accessors work on the document's nodes alone and need no FileList. A failure leaves
    // entry NULL, which the DocFields readers treat like a missing member.
    if (files == NULL || node == NULL ||
        !Dictionary_IsNodeType(files, node, DICTIONARY_TYPE_DICTIONARY))
        return 0;
    return Dictionary_GetNodeDictionary(files, node, entry) && *entry != NULL;
}

int FileList_GetFirstFile(Dictionary *files, DictionaryNode **node) {
    CLASS_CHECK_OUT(node);
    *node = NULL;
    return files != NULL && Dictionary_GetFirstNode(files, node) && *node != NULL;
}

// Gives 0 with next NULL after the last file, so a loop can run on the result alone.
int FileList_GetNextFile(Dictionary *files, DictionaryNode *node, DictionaryNode **next) {
    CLASS_CHECK_OUT(next);
    *next = NULL;
    return files != NULL && node != NULL && Dictionary_GetNextNode(files, node, next) &&
           *next != NULL;
}

int FileList_GetFileName(Dictionary *files, DictionaryNode *node, char *buffer, int32_t size) {
    Dictionary *entry = NULL;
    // The result can be ignored: with entry NULL the copy below empties the buffer and gives 0.
    FileList_GetEntryObject(files, node, &entry);
    return DocFields_CopyString(entry, "name", METAFILE_NAMESIZE, buffer, size);
}

// Avoids the copy of FileList_GetFileName; the text lies in the document and is valid only as long
// as that is.
int FileList_GetFileNamePtr(Dictionary *files, DictionaryNode *node, const char **name) {
    CLASS_CHECK_OUT(name);
    *name = NULL;
    Dictionary *entry = NULL;
    return FileList_GetEntryObject(files, node, &entry) && DocFields_GetString(entry, "name", name);
}

int FileList_GetFileSize(Dictionary *files, DictionaryNode *node, int64_t *size) {
    CLASS_CHECK_OUT(size);
    *size = 0;
    Dictionary *entry = NULL;
    // A missing size answers 1 with 0, the same reading that FileList_Build uses.
    return FileList_GetEntryObject(files, node, &entry) &&
           DocFields_GetWholeNumber(entry, "size", 0, size);
}

int FileList_GetFilePad(Dictionary *files, DictionaryNode *node, int32_t *pad) {
    CLASS_CHECK_OUT(pad);
    *pad = 0;
    Dictionary *entry = NULL;
    int64_t value = 0;
    // Repeats the range test of the build, since these nodes need not have passed through one, and
    // the value is narrowed to 32 bits afterwards.
    if (!FileList_GetEntryObject(files, node, &entry) ||
        !DocFields_GetWholeNumber(entry, "pad", 0, &value) || value < 0 || value > INT32_MAX)
        return 0;
    *pad = (int32_t)value;
    return 1;
}

int FileList_GetFileModifiedTime(Dictionary *files, DictionaryNode *node, double *mtime) {
    CLASS_CHECK_OUT(mtime);
    *mtime = 0.0;
    Dictionary *entry = NULL;
    DictionaryNode *member = NULL;
    return FileList_GetEntryObject(files, node, &entry) &&
           DocFields_FindMember(entry, "mtime", &member) &&
           Dictionary_GetNodeFloat64(entry, member, mtime);
}

int FileList_GetFileAttributes(Dictionary *files, DictionaryNode *node, int32_t *attributes) {
    CLASS_CHECK_OUT(attributes);
    *attributes = 0;
    Dictionary *entry = NULL;
    DictionaryNode *member = NULL;
    return FileList_GetEntryObject(files, node, &entry) &&
           DocFields_FindMember(entry, "attr", &member) &&
           Dictionary_GetNodeInt32(entry, member, attributes);
}

int FileList_GetFileLink(Dictionary *files, DictionaryNode *node, char *buffer, int32_t size) {
    Dictionary *entry = NULL;
    FileList_GetEntryObject(files, node, &entry);
    // A missing link gives 0 and an empty buffer; a link that is present but empty gives 1 and the
    // same empty buffer, so the result and the text have to be read together.
    return DocFields_CopyString(entry, "link", METAFILE_NAMESIZE, buffer, size);
}

// Gives 0 only when the node is no file object. A missing index answers 1 with -1, so callers test
// the index and not just the result.
int FileList_GetFileCompleteIndex(Dictionary *files, DictionaryNode *node, int32_t *index) {
    CLASS_CHECK_OUT(index);
    *index = -1;
    Dictionary *entry = NULL;
    int64_t value = -1;
    if (!FileList_GetEntryObject(files, node, &entry))
        return 0;
    if (!DocFields_GetWholeNumber(entry, "completeIndex", -1, &value) || value < -1 ||
        value > INT32_MAX)
        return 1;  // unreadable counts as not completed
    *index = (int32_t)value;
    return 1;
}

// Writes into the document's own entry, where FileList_GetFileCompleteIndex reads it back; the
// FileList holds no copy that would need an update.
int FileList_SetFileCompleteIndex(Dictionary *files, DictionaryNode *node, int32_t index) {
    Dictionary *entry = NULL;
    return FileList_GetEntryObject(files, node, &entry) &&
           Dictionary_SetInt32(entry, "completeIndex", index);
}

// ---------------------------------------------------------------------------
// PieceList

static int PieceList_Destroy(PieceList **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, PIECELIST_MAGIC);
    PieceList_Clear(*handle);
    return Class_End(handle, sizeof(PieceList), memoryFlags, __FILE__, __LINE__);
}

int PieceList_Create(PieceList **out) {
    CLASS_CHECK_OUT(out);
    PieceList *list = (PieceList *)MEMORY_ALLOC(sizeof(PieceList), MEMORY_HEAP);
    Class_Begin(list, PIECELIST_MAGIC, (ClassDeleteFunctionEx)PieceList_Destroy);
    *out = list;
    return 1;
}

int PieceList_Delete(PieceList **list) {
    return PieceList_Destroy(list, MEMORY_HEAP);
}

int PieceList_Clear(PieceList *list) {
    CLASS_CHECK(list, PIECELIST_MAGIC);
    // The size passed to the free is worked out from TableCount and DigestSize, so both must still
    // hold their values from the build and are reset only afterwards.
    if (list->Table != NULL)
        MEMORY_FREE(list->Table, (int64_t)list->TableCount * list->DigestSize, MEMORY_HEAP);
    list->Table = NULL;
    list->TableCount = 0;
    list->DigestSize = 0;
    list->PieceSize = 0;
    list->Algorithm = NULL;
    return 1;
}

// An item of -1 stands for the pieces object as a whole, any other for the position in the digests
// list. The table is emptied, so no half-decoded digests remain.
static int PieceList_Refuse(PieceList *list, int32_t item, const char *reason) {
    Debug_Printf("PieceList.%08X - digest %d: %s\n", (uint32_t)(uintptr_t)list, item, reason);
    PieceList_Clear(list);
    return 0;
}

// One digest: a Base64 String of exactly size bytes.
static int PieceList_DecodeDigest(Dictionary *digests, DictionaryNode *node, int32_t size,
                                  uint8_t *out) {
    if (!Dictionary_IsNodeType(digests, node, DICTIONARY_TYPE_STRING) || node->Value == NULL)
        return 0;
    // A padded last group writes three bytes: room for one group more.
    uint8_t decoded[HASH_MAXDIGESTSIZE + 3];
    int32_t length = 0;
    // Bounds the text before it is decoded. If the largest digest had 32 bytes, the limit would be
    // 4 * 11 = 44 characters, and the scan would stop at the 45th.
    if (strnlen(node->Value, 4 * (HASH_MAXDIGESTSIZE / 3 + 1) + 1) >
        4 * (HASH_MAXDIGESTSIZE / 3 + 1))
        return 0;
    // The exact length is required, so a digest made with an algorithm of another size is refused.
    // The slot is written only after both tests.
    if (!Base64_Decode(node->Value, decoded, sizeof decoded, &length) || length != size)
        return 0;
    memcpy(out, decoded, (size_t)size);
    return 1;
}

// Checks the size, algorithm and count first, then decodes the digests into one flat table in
// which digest i starts at i * DigestSize. Nothing is kept from the document but numbers and
// bytes, so the finished table does not depend on its lifetime.
int PieceList_Build(PieceList *list, Dictionary *pieces) {
    CLASS_CHECK(list, PIECELIST_MAGIC);
    PieceList_Clear(list);
    if (pieces == NULL)
        return PieceList_Refuse(list, -1, "no pieces object");
    int32_t pieceSize = 0;
    if (!PieceList_GetPieceSize(pieces, &pieceSize))
        return PieceList_Refuse(list, -1, "piece size is not 1 B to 64 MiB");
    const HashInterface *algorithm = NULL;
    if (!PieceList_GetAlgorithm(pieces, &algorithm))
        return PieceList_Refuse(list, -1, "unknown algorithm");
    Dictionary *digests = NULL;
    if (!DocFields_GetList(pieces, "digests", &digests))
        return PieceList_Refuse(list, -1, "no digests list");
    int32_t count = 0;
    Dictionary_GetCount(digests, &count);
    // Multiplied in 64 bits; with 32-byte digests up to 67108863 of them pass.
    if ((int64_t)count * algorithm->DigestSize > INT32_MAX)
        return PieceList_Refuse(list, -1, "too many digests");
    // These are set before the table is filled because PieceList_Refuse clears the list, and the
    // free there needs the count and the digest size.
    list->Algorithm = algorithm;
    list->PieceSize = pieceSize;
    list->DigestSize = algorithm->DigestSize;
    list->TableCount = count;
    // An empty digests list is valid at this point; MetaFile_CheckStream then accepts it only for
    // a stream of 0 bytes.
    if (count == 0)
        return 1;
    list->Table = (uint8_t *)MEMORY_ALLOC((int64_t)count * list->DigestSize, MEMORY_HEAP);
    int32_t item = 0;
    DictionaryNode *node = NULL;
    for (Dictionary_GetFirstNode(digests, &node); node != NULL; node = node->Next, item++) {
        uint8_t *slot = list->Table + (int64_t)item * list->DigestSize;
        if (!PieceList_DecodeDigest(digests, node, list->DigestSize, slot))
            return PieceList_Refuse(list, item, "not Base64 of exactly the digest size");
    }
    return 1;
}

// Copies DigestSize bytes, so out must have room for them. An index outside the table fails the
// CORE_CHECK instead of returning 0, so callers test the range beforehand.
int PieceList_GetDigest(PieceList *list, int32_t index, uint8_t *out) {
    CLASS_CHECK(list, PIECELIST_MAGIC);
    CLASS_CHECK_POINTER(out);
    CORE_CHECK(index >= 0 && index < list->TableCount,
               "Assertion failed (Index >= 0 && Index < PieceListIndex->TableCount)\n"
               "Index out of bounds");
    memcpy(out, list->Table + (int64_t)index * list->DigestSize, (size_t)list->DigestSize);
    return 1;
}

int PieceList_GetDigestHex(PieceList *list, int32_t index, char *out, int32_t size) {
    // Sized for the largest digest, as the list's own size is known only at run time.
    uint8_t digest[HASH_MAXDIGESTSIZE];
    PieceList_GetDigest(list, index, digest);
    return Hash_BytesToHex(digest, list->DigestSize, 0, out, size);
}

int PieceList_FindDigest(PieceList *list, const uint8_t *digest, int32_t *index) {
    CLASS_CHECK(list, PIECELIST_MAGIC);
    CLASS_CHECK_POINTER(digest);
    CLASS_CHECK_OUT(index);
    // Every slot is compared, so the time says nothing about which matched.
    int32_t found = -1;
    for (int32_t i = 0; i < list->TableCount; i++) {
        int32_t equal = Memory_EqualsConstantTime(list->Table + (int64_t)i * list->DigestSize,
                                                  digest, list->DigestSize);
        // Keeps the lowest match without leaving the loop: with equal digests at 2 and 5, found
        // becomes 2, and at 5 the test found < 0 gives 0.
        int32_t first = equal & (found < 0);
        found = first ? i : found;
    }
    *index = found;
    return found >= 0;
}

int PieceList_GetPieceSize(Dictionary *pieces, int32_t *size) {
    CLASS_CHECK_OUT(size);
    *size = 0;
    int64_t value = 0;
    // The default of 0 lies below the minimum, so a missing size is refused along with a bad one.
    if (pieces == NULL || !DocFields_GetWholeNumber(pieces, "size", 0, &value) || value < 1 ||
        value > PIECELIST_MAXPIECESIZE)
        return 0;
    *size = (int32_t)value;
    return 1;
}

int PieceList_GetDigestCount(Dictionary *pieces, int32_t *count) {
    CLASS_CHECK_OUT(count);
    *count = 0;
    Dictionary *digests = NULL;
    return pieces != NULL && DocFields_GetList(pieces, "digests", &digests) &&
           Dictionary_GetCount(digests, count);
}

int PieceList_GetAlgorithm(Dictionary *pieces, const HashInterface **algorithm) {
    CLASS_CHECK_OUT(algorithm);
    *algorithm = NULL;
    if (pieces == NULL)
        return 0;
    const char *name = PIECELIST_DEFAULTALGORITHM;
    DictionaryNode *node = NULL;
    // Only a missing "algorithm" falls back to the default name. One that is present but not a
    // String fails, so the digests are not read under the wrong algorithm.
    if (DocFields_FindMember(pieces, "algorithm", &node) &&
        !DocFields_GetString(pieces, "algorithm", &name))
        return 0;
    return Hash_GetInterfaceByName(name, algorithm);
}

// With pieces of 1000 bytes, offset 999 lies in piece 0 and 1000 in piece 1. The index is not
// compared with any list, so an offset past the stream still gets one.
int PieceList_GetPieceIndex(int32_t pieceSize, int32_t *index, int64_t offset) {
    CLASS_CHECK_OUT(index);
    *index = 0;
    if (pieceSize < 1 || offset < 0)
        return 0;
    int64_t value = offset / pieceSize;
    // Small pieces and a large offset can pass 32 bits: at 1 byte per piece, offset 2^31 has no
    // index.
    if (value > INT32_MAX)
        return 0;
    *index = (int32_t)value;
    return 1;
}

// ---------------------------------------------------------------------------
// MetaFile

static int MetaFile_Destroy(MetaFile **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, METAFILE_MAGIC);
    MetaFile *meta = *handle;
    // Json goes before the two lists, because its validate callback builds into them.
    AsyncJson_Delete(&meta->Json);
    FileList_Delete(&meta->Files);
    PieceList_Delete(&meta->Pieces);
    return Class_End(handle, sizeof(MetaFile), memoryFlags, __FILE__, __LINE__);
}

static int MetaFile_OnValidate(AsyncJson *, void *context, Dictionary *document, uint32_t *code,
                               uint32_t *codeEx) {
    return MetaFile_Validate((MetaFile *)context, document, code, codeEx);
}

int MetaFile_Create(MetaFile **out) {
    CLASS_CHECK_OUT(out);
    MetaFile *meta = (MetaFile *)MEMORY_ALLOC(sizeof(MetaFile), MEMORY_HEAP);
    Class_Begin(meta, METAFILE_MAGIC, (ClassDeleteFunctionEx)MetaFile_Destroy);
    Trace_SetDefaults(&meta->Trace, "MetaFile", meta);
    FileList_Create(&meta->Files);
    PieceList_Create(&meta->Pieces);
    AsyncJson_Create(&meta->Json);
    // Registered after both lists exist, since MetaFile_Validate clears and fills them straight
    // away.
    AsyncJson_SetValidateCallback(meta->Json, meta, MetaFile_OnValidate);
    *out = meta;
    return 1;
}

int MetaFile_Delete(MetaFile **meta) {
    return MetaFile_Destroy(meta, MEMORY_HEAP);
}

// The validation's own start: the document stays as it is.
static void MetaFile_ClearLists(MetaFile *meta) {
    // The file entries and the two pointers below lead into the same document, so they are dropped
    // together.
    FileList_Clear(meta->Files);
    PieceList_Clear(meta->Pieces);
    meta->Document = NULL;
    meta->Object = NULL;
}

int MetaFile_Reset(MetaFile *meta) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    // First: a validation in flight on a worker is building the lists.
    AsyncJson_Reset(meta->Json);
    MetaFile_ClearLists(meta);
    return 1;
}

int MetaFile_Load(MetaFile *meta, const char *url) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_Load(meta->Json, url);
}

int MetaFile_LoadFile(MetaFile *meta, const char *path) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_LoadFile(meta->Json, path);
}

int MetaFile_SaveFile(MetaFile *meta, const char *path) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_SaveFile(meta->Json, path);
}

int MetaFile_Tick(MetaFile *meta) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_Tick(meta->Json);
}

int MetaFile_SetLimitSize(MetaFile *meta, int32_t bytes) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_SetLimitSize(meta->Json, bytes);
}

int MetaFile_SetRetryCallback(MetaFile *meta, void *context, AsyncJsonRetryFunction fn) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_SetRetryCallback(meta->Json, context, fn);
}

int MetaFile_SetTraceParent(MetaFile *meta, TraceContext *parent) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    CLASS_CHECK_POINTER(parent);
    meta->Trace.PrintContext = parent->PrintContext;
    meta->Trace.PrintFunction = parent->PrintFunction;
    return 1;
}

int MetaFile_IsBusy(MetaFile *meta) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_IsBusy(meta->Json);
}

int MetaFile_IsLoaded(MetaFile *meta) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_IsLoaded(meta->Json);
}

int MetaFile_IsDone(MetaFile *meta) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_IsDone(meta->Json);
}

int MetaFile_IsSaved(MetaFile *meta) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_IsSaved(meta->Json);
}

int MetaFile_GetResumeTime(MetaFile *meta, double *time) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    return AsyncJson_GetResumeTime(meta->Json, time);
}

int MetaFile_GetDocument(MetaFile *meta, AsyncJson **document) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    CLASS_CHECK_OUT(document);
    *document = meta->Json;
    return 1;
}

// The validated top-level object; none while a load or save runs.
static Dictionary *MetaFile_Object(MetaFile *meta) {
    return AsyncJson_IsBusy(meta->Json) ? NULL : meta->Object;
}

// What the lists alone cannot see: each pad stays inside one piece (a piece
// is assembled from whole pads), and the digests cover the stream exactly.
static const char *MetaFile_CheckStream(MetaFile *meta) {
    // Reached only after both builds succeeded, so the piece size is at least 1 and the divisions
    // are defined. The 64-bit type keeps the arithmetic in the range of the stream offsets.
    const int64_t pieceSize = meta->Pieces->PieceSize;
    for (FileListEntry *entry = meta->Files->First; entry != NULL; entry = entry->Next) {
        // A file without a pad has to be skipped: ending at 1000 with pieces of 1000, it would
        // compare piece 1 with piece 0 and be refused for nothing.
        if (entry->Pad == 0)
            continue;
        int64_t end = entry->StreamOffset + entry->Size;
        // Compares the pieces of the pad's first and last byte. With pieces of 1000 and a file
        // ending at 900, a pad of 100 stays in piece 0, while a pad of 101 has its last byte at
        // 1000 in piece 1 and is refused.
        if (end / pieceSize != (end + entry->Pad - 1) / pieceSize)
            return "a pad crosses a piece boundary";
    }
    int64_t total = meta->Files->TotalLength + meta->Files->TotalPadding;
    // Rounds up: 2000 bytes in pieces of 1000 need 2 digests, 2500 need 3 and 0 need none. Adding
    // the remainder's piece separately avoids an overflow when the total is close to 2^63.
    int64_t needed = total / pieceSize + (total % pieceSize != 0 ? 1 : 0);
    if (needed != meta->Pieces->TableCount)
        return "the digests do not cover the stream exactly";
    return NULL;
}

// Builds both lists from the document and publishes Document and Object last. The chain stops at
// the first reason, so the stream check sees two complete lists. Called through the callback while
// the AsyncJson is busy, it writes lists that the owner must leave alone until the busy state
// ends.
int MetaFile_Validate(MetaFile *meta, Dictionary *document, uint32_t *code, uint32_t *codeEx) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    MetaFile_ClearLists(meta);
    Dictionary *object = NULL, *files = NULL, *pieces = NULL;
    const char *reason = NULL;
    if (!DocFields_GetObject(document, &object))
        reason = "not a JSON object";
    else if (!DocFields_GetList(object, "files", &files))
        reason = "no \"files\" list";
    else if (!DocFields_GetObjectMember(object, "pieces", &pieces))
        reason = "no \"pieces\" object";
    else if (!PieceList_Build(meta->Pieces, pieces))
        reason = "unusable \"pieces\"";
    else if (!FileList_Build(meta->Files, files))
        reason = "unusable \"files\"";
    else
        reason = MetaFile_CheckStream(meta);
    if (!DocFields_Finish("MetaFile", meta, reason, code, codeEx)) {
        // A refused list has emptied just itself, and after a failed stream check both are still
        // full, so both are cleared here.
        MetaFile_ClearLists(meta);
        return 0;
    }
    meta->Document = document;
    meta->Object = object;
    return 1;
}

int MetaFile_GetDictionary(MetaFile *meta, Dictionary **document) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    CLASS_CHECK_OUT(document);
    *document = MetaFile_Object(meta) != NULL ? meta->Document : NULL;
    return *document != NULL;
}

int MetaFile_GetId(MetaFile *meta, char *buffer, int32_t size) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    // "id" is not checked by MetaFile_Validate, so this can give 0 for a validated metafile too.
    return DocFields_CopyString(MetaFile_Object(meta), "id", METAFILE_IDSIZE, buffer, size);
}

int MetaFile_GetFiles(MetaFile *meta, Dictionary **files) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    CLASS_CHECK_OUT(files);
    *files = NULL;
    Dictionary *object = MetaFile_Object(meta);
    return object != NULL && DocFields_GetList(object, "files", files);
}

int MetaFile_GetPieces(MetaFile *meta, Dictionary **pieces) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    CLASS_CHECK_OUT(pieces);
    *pieces = NULL;
    Dictionary *object = MetaFile_Object(meta);
    return object != NULL && DocFields_GetObjectMember(object, "pieces", pieces);
}

int MetaFile_GetMask(MetaFile *meta, const char *name, char *buffer, int32_t size) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    Dictionary *masks = NULL;
    // "masks" may be missing; the pointer then stays NULL and the copy gives 0 with an empty
    // buffer, the same answer as for an unknown name.
    DocFields_GetObjectMember(MetaFile_Object(meta), "masks", &masks);
    return DocFields_CopyString(masks, name, METAFILE_MASKSIZE, buffer, size);
}

// Makes no busy test. The pointer stays the same for the life of the MetaFile, which owns the
// list, but a validation rebuilds the contents, so callers read them only when MetaFile_IsBusy
// gives 0.
int MetaFile_GetFileList(MetaFile *meta, FileList **list) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    CLASS_CHECK_OUT(list);
    *list = meta->Files;
    return 1;
}

// The same holds as for MetaFile_GetFileList: borrowed, and to be read only while nothing is being
// validated.
int MetaFile_GetPieceList(MetaFile *meta, PieceList **list) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    CLASS_CHECK_OUT(list);
    *list = meta->Pieces;
    return 1;
}

int MetaFile_GetStatistics(MetaFile *meta, Dictionary *statistics) {
    CLASS_CHECK(meta, METAFILE_MAGIC);
    AsyncJson_GetStatus(meta->Json, statistics);
    // The totals are growing in FileList_Build while a validation runs, so 0 is given for both
    // until it is over. After a refused document they are 0 as well, because the lists were
    // cleared.
    if (AsyncJson_IsBusy(meta->Json))
        return Dictionary_SetInt64(statistics, "totalLength", 0) &&
               Dictionary_SetInt64(statistics, "totalPadding", 0);
    return Dictionary_SetInt64(statistics, "totalLength", meta->Files->TotalLength) &&
           Dictionary_SetInt64(statistics, "totalPadding", meta->Files->TotalPadding);
}
