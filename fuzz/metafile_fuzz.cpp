// Fuzzes the metafile validation: any JSON text is either refused with 976
// and empty lists, or gives lists that hold the stream's rules: offsets are
// running sums, every pad stays in one piece, the digests cover the stream
// exactly, names are relative and below the tree, and every entry is found
// again by its name and by its start offset.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/errors.h"
#include "docs/json.h"
#include "repository/docfields.h"
#include "repository/metafile-private.h"
#include "repository/metafile.h"

// One dictionary, JSON parser and metafile are made at start-up and shared by every run. A run
// parses the input into Root, validates Root into Meta, checks whichever outcome came back and
// resets Meta for the next input. For an accepted metafile, the file list is walked from First and
// then the piece table by index. A broken rule aborts the process, which the fuzzer reports as a
// crash.
static void Check(bool condition) {
    if (!condition)
        abort();
}

static void Quiet(void *, const char *, ...) {}

static Dictionary *Root;
static JSON *Json;
static MetaFile *Meta;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    Dictionary_Create(&Root);
    Json_Create(&Json);
    Json_SetDictionary(Json, Root);
    Json_SetPrintCallback(Json, NULL, Quiet);
    return MetaFile_Create(&Meta);
}

static void CheckAccepted(void) {
    FileList *files = Meta->Files;
    PieceList *pieces = Meta->Pieces;
    const int64_t pieceSize = pieces->PieceSize;
    Check(pieceSize >= 1 && pieceSize <= PIECELIST_MAXPIECESIZE);
    Check(pieces->DigestSize >= 1 && pieces->DigestSize <= HASH_MAXDIGESTSIZE);
    int64_t offset = 0, length = 0, padding = 0;
    int32_t count = 0;
    for (FileListEntry *entry = files->First; entry != NULL; entry = entry->Next, count++) {
        Check(entry->StreamOffset == offset && entry->Size >= 0 && entry->Pad >= 0);
        int64_t end = entry->StreamOffset + entry->Size;
        // The first and last pad bytes must fall in the same piece. With pieces of 100 and an end
        // of 250, a pad of 50 ends at byte 299, still in piece 2; a pad of 51 would reach piece 3.
        // Without a pad, the last byte would lie before the first, so the test is skipped.
        if (entry->Pad > 0)
            Check(end / pieceSize == (end + entry->Pad - 1) / pieceSize);
        const char *name = NULL;
        Check(FileList_GetFileNamePtr(files->Files, entry->Node, &name));
        Check(DocFields_IsRelativePath(name, 0));
        DictionaryNode *node = NULL;
        int64_t found = -1;
        Check(FileList_FindByName(files, name, &node, &found) && node == entry->Node &&
              found == entry->StreamOffset);
        // The node is not compared, because an entry with neither size nor pad shares its offset
        // with the one after it.
        Check(FileList_FindByOffset(files, &node, entry->StreamOffset, &found));
        Check(found <= entry->StreamOffset);
        offset += entry->Size + entry->Pad;
        length += entry->Size;
        padding += entry->Pad;
    }
    Check(count == files->Count && length == files->TotalLength && padding == files->TotalPadding);
    // Rounds up without adding to offset first, which could overflow: 250 bytes in pieces of 100
    // need 2 + 1 = 3, and an empty stream needs none.
    int64_t needed = offset / pieceSize + (offset % pieceSize != 0);
    Check(needed == pieces->TableCount);
    for (int32_t i = 0; i < pieces->TableCount; i++) {
        uint8_t digest[HASH_MAXDIGESTSIZE];
        int32_t index = -1;
        PieceList_GetDigest(pieces, i, digest);
        // Equal pieces have equal digests, so the lookup may give an earlier index than i, but not
        // a later one.
        Check(PieceList_FindDigest(pieces, digest, &index) && index <= i);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192)
        return 0;
    if (!Json_ParseBuffer(Json, (const char *)data, (int32_t)size))
        return 0;
    // Both start nonzero, so the checks for 0 below also prove that the validation wrote them.
    uint32_t code = 1, codeEx = 1;
    if (MetaFile_Validate(Meta, Root, &code, &codeEx)) {
        Check(code == 0 && codeEx == 0);
        CheckAccepted();
    } else {
        Check(code == WEBGET_ERROR_INVALIDCONTENT && codeEx == 0);
        Check(Meta->Files->Count == 0 && Meta->Files->First == NULL);
        Check(Meta->Pieces->TableCount == 0 && Meta->Pieces->Table == NULL);
    }
    MetaFile_Reset(Meta);
    return 0;
}
