// metafile.h - one published version of the installed tree: its file
// entries in stream order and the digests of the fixed-size pieces the
// content stream is cut into, with the two indexes built when a document
// arrives: the FileList (files by name and by stream offset) and the
// PieceList (digests by piece).
//
// The content stream: the files of "files" in list order, each followed by
// its "pad" zero bytes. Piece i covers stream bytes [i * size, (i + 1) *
// size); bytes past the end of the stream count as zeros.
//
// Every document is outside input. MetaFile_Validate accepts only a
// metafile the copy engine can act on without harm (976 otherwise): piece
// size 1 B to 64 MiB; a known algorithm; every digest a Base64 String of
// exactly the digest size; as many digests as the stream needs; sizes and
// pads whole numbers >= 0, each pad inside one piece; names relative paths
// below the tree, unique ignoring ASCII case; link targets relative and
// without "..".
//
// The lists point into the document (entry nodes, name texts): whoever
// clears or replaces the document resets the MetaFile first.
//
// Owner: the repository (MetaFile), the MetaFile (its lists). Threads: the
// validation builds the lists on the I/O worker that parsed the document;
// afterwards they are only read, by any thread, until the next reset.
#pragma once

#include <stdint.h>

#include "core/dictionary.h"
#include "core/hashtbl.h"
#include "core/pool.h"
#include "repository/asyncjson.h"
#include "security/hash.h"

#define METAFILE_MAGIC 0xB3608146u
#define FILELIST_MAGIC 0x15D2193Fu
#define PIECELIST_MAGIC 0xAA51EAEBu

#define FILELIST_GROUPSIZE 100  // entries per index slot
#define FILELIST_POOLCHUNK 50   // entries allocated at a time
#define METAFILE_IDSIZE 134     // "id": up to 133 characters
#define METAFILE_NAMESIZE 320   // "name", "link": up to 319 bytes
#define METAFILE_MASKSIZE 8192  // a mask text: up to 8191 characters
#define PIECELIST_HEXSIZE 134   // a digest as hex text
#define PIECELIST_MAXPIECESIZE (64 * 1024 * 1024)
#define PIECELIST_DEFAULTALGORITHM "SHA1"

typedef struct FileListEntry FileListEntry;
typedef struct FileList FileList;
typedef struct PieceList PieceList;
typedef struct MetaFile MetaFile;

// ---------------------------------------------------------------------------
// MetaFile

int MetaFile_Create(MetaFile **out);
int MetaFile_Delete(MetaFile **meta);
// Resets the document (waiting for a validation in flight), drops the lists.
int MetaFile_Reset(MetaFile *meta);
// The document: fetched, read, saved, ticked and judged as asyncjson.h
// says; each start answers 0 while busy. A save replaces path atomically
// with the document's JSON text (the copy engine's "completeIndex" marks
// included); a failed one leaves the old file and gives 964.
int MetaFile_Load(MetaFile *meta, const char *url);
int MetaFile_LoadFile(MetaFile *meta, const char *path);
int MetaFile_SaveFile(MetaFile *meta, const char *path);
int MetaFile_Tick(MetaFile *meta);
int MetaFile_SetLimitSize(MetaFile *meta, int32_t bytes);  // option "metafile.limitSize"
int MetaFile_SetRetryCallback(MetaFile *meta, void *context, AsyncJsonRetryFunction fn);
// Its lines go where the parent's go (the owner's print function).
int MetaFile_SetTraceParent(MetaFile *meta, TraceContext *parent);
int MetaFile_IsBusy(MetaFile *meta);
int MetaFile_IsLoaded(MetaFile *meta);
// The load finished for good (loaded or given up).
int MetaFile_IsDone(MetaFile *meta);
int MetaFile_IsSaved(MetaFile *meta);
int MetaFile_GetResumeTime(MetaFile *meta, double *time);
int MetaFile_GetDocument(MetaFile *meta, AsyncJson **document);
// The document's validation: builds both lists from the parsed document.
// 1 when the metafile is usable; else 0 with code 976 (extension 0), the
// lists empty and the reason in the developer log.
int MetaFile_Validate(MetaFile *meta, Dictionary *document, uint32_t *code, uint32_t *codeEx);
// Getters of the validated document; 0 before a validation succeeded and
// while the document is busy.
int MetaFile_GetDictionary(MetaFile *meta, Dictionary **document);
int MetaFile_GetId(MetaFile *meta, char *buffer, int32_t size);  // size >= 134
int MetaFile_GetFiles(MetaFile *meta, Dictionary **files);
int MetaFile_GetPieces(MetaFile *meta, Dictionary **pieces);
// A mask's Base64 text from "masks"; 0 when missing, not a String or longer
// than 8191 characters.
int MetaFile_GetMask(MetaFile *meta, const char *name, char *buffer, int32_t size);
int MetaFile_GetFileList(MetaFile *meta, FileList **list);
int MetaFile_GetPieceList(MetaFile *meta, PieceList **list);
// The document's status keys (asyncjson.h) and "totalLength" and
// "totalPadding" (Int64).
int MetaFile_GetStatistics(MetaFile *meta, Dictionary *statistics);

// ---------------------------------------------------------------------------
// FileList

int FileList_Create(FileList **out);
int FileList_Delete(FileList **list);
// files: the "files" list. 0 (and the list cleared) when an entry breaks a
// rule of the header; the reason goes to the developer log.
int FileList_Build(FileList *list, Dictionary *files);
int FileList_Clear(FileList *list);
int FileList_FindByName(FileList *list, const char *name, DictionaryNode **node,
                        int64_t *streamOffset);
// The first entry that starts at offset or ends (pad included) after it: an
// empty file starting at offset comes before the file holding that byte.
int FileList_FindByOffset(FileList *list, DictionaryNode **node, int64_t offset,
                          int64_t *fileStreamOffset);
int FileList_GetTotalLength(FileList *list, int64_t *length);
int FileList_GetTotalPadding(FileList *list, int64_t *padding);
// Walk the entries from the first, in stream order.
int FileList_GetFirstEntry(FileList *list, FileListEntry **entry);

// Entry accessors on the "files" list (files) and one entry object (node).
int FileList_GetFirstFile(Dictionary *files, DictionaryNode **node);
int FileList_GetNextFile(Dictionary *files, DictionaryNode *node, DictionaryNode **next);
int FileList_GetFileName(Dictionary *files, DictionaryNode *node, char *buffer, int32_t size);
int FileList_GetFileNamePtr(Dictionary *files, DictionaryNode *node, const char **name);
int FileList_GetFileSize(Dictionary *files, DictionaryNode *node, int64_t *size);
int FileList_GetFilePad(Dictionary *files, DictionaryNode *node, int32_t *pad);
int FileList_GetFileModifiedTime(Dictionary *files, DictionaryNode *node, double *mtime);
int FileList_GetFileAttributes(Dictionary *files, DictionaryNode *node, int32_t *attributes);
int FileList_GetFileLink(Dictionary *files, DictionaryNode *node, char *buffer, int32_t size);
// -1 when absent.
int FileList_GetFileCompleteIndex(Dictionary *files, DictionaryNode *node, int32_t *index);
int FileList_SetFileCompleteIndex(Dictionary *files, DictionaryNode *node, int32_t index);

// ---------------------------------------------------------------------------
// PieceList

int PieceList_Create(PieceList **out);
int PieceList_Delete(PieceList **list);
// pieces: the "pieces" object. Checks "size", "algorithm" and every digest
// (see the header); 0 and the list cleared when one fails.
int PieceList_Build(PieceList *list, Dictionary *pieces);
int PieceList_Clear(PieceList *list);
// out: 64 bytes. An index outside [0, TableCount) is fatal.
int PieceList_GetDigest(PieceList *list, int32_t index, uint8_t *out);
int PieceList_GetDigestHex(PieceList *list, int32_t index, char *out, int32_t size);
// Compares with every slot in constant time, whatever matches; the first
// equal slot's index, or 0 with -1.
int PieceList_FindDigest(PieceList *list, const uint8_t *digest, int32_t *index);

// On the "pieces" object itself.
int PieceList_GetPieceSize(Dictionary *pieces, int32_t *size);
int PieceList_GetDigestCount(Dictionary *pieces, int32_t *count);
int PieceList_GetAlgorithm(Dictionary *pieces, const HashInterface **algorithm);
// offset / pieceSize; 0 when pieceSize < 1.
int PieceList_GetPieceIndex(int32_t pieceSize, int32_t *index, int64_t offset);
