// storage_support.h - metafiles for the storage tests (files of given
// sizes and pads, or a publisher's output) and storage requests bound to
// them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/dictionary.h"
#include "docs/json.h"
#include "repository/metafile-private.h"
#include "repository/metafile.h"
#include "repository/storage.h"
#include "repository/storagerequest-private.h"
#include "repository/storagerequest.h"
#include "security/hash.h"

struct StorageTestFile {
    std::string name;
    int64_t size;
    int32_t pad;
    std::string extra = "";  // more members of the entry: ",\"mtime\":1.5"
};

// A metafile text of the files with zero digests of the given algorithm,
// as many as the stream needs.
inline std::string StorageTest_MetaText(const std::vector<StorageTestFile> &files,
                                        int32_t pieceSize) {
    std::string list;
    int64_t total = 0;
    for (const StorageTestFile &f : files) {
        list += (list.empty() ? "" : ",") + std::string("{\"name\":\"") + f.name +
                "\",\"size\":" + std::to_string(f.size) + ",\"pad\":" + std::to_string(f.pad) + "}";
        total += f.size + f.pad;
    }
    int64_t count = (total + pieceSize - 1) / pieceSize;
    std::string digests;
    for (int64_t i = 0; i < count; i++)
        digests += (i ? "," : "") + std::string("\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"");
    return "{\"id\":\"t\",\"files\":[" + list +
           "],\"pieces\":{\"size\":" + std::to_string(pieceSize) + ",\"digests\":[" + digests +
           "]}}";
}

// The same with each piece's real digest (SHA1) of the files' contents;
// sizes come from the contents.
inline std::string StorageTest_MetaTextOf(const std::vector<StorageTestFile> &files,
                                          const std::vector<std::string> &contents,
                                          int32_t pieceSize, std::string *stream = nullptr) {
    std::string bytes, list;
    for (size_t i = 0; i < files.size(); i++) {
        bytes += contents[i] + std::string((size_t)files[i].pad, '\0');
        list += (i ? "," : "") + std::string("{\"name\":\"") + files[i].name +
                "\",\"size\":" + std::to_string(contents[i].size()) +
                ",\"pad\":" + std::to_string(files[i].pad) + files[i].extra + "}";
    }
    std::string digests;
    for (size_t at = 0; at < bytes.size(); at += (size_t)pieceSize) {
        std::string piece = bytes.substr(at, (size_t)pieceSize);
        piece.resize((size_t)pieceSize, '\0');
        uint8_t digest[20];
        Hash_ComputeBuffer(&SHA1Interface, piece.data(), pieceSize, digest, sizeof digest);
        char text[64];
        int32_t length = 0;
        Base64_Encode(digest, 20, text, sizeof text, &length);
        digests += (at ? ",\"" : "\"") + std::string(text, (size_t)length) + "\"";
    }
    if (stream != nullptr)
        *stream = bytes;
    return "{\"id\":\"t\",\"files\":[" + list +
           "],\"pieces\":{\"size\":" + std::to_string(pieceSize) + ",\"digests\":[" + digests +
           "]}}";
}

// One parsed and validated metafile; the test owns it until Free.
struct StorageTestMeta {
    Dictionary *Root = nullptr;
    MetaFile *Meta = nullptr;

    bool Load(const std::string &text) {
        Free();
        Dictionary_Create(&Root);
        JSON *json = nullptr;
        Json_Create(&json);
        Json_SetDictionary(json, Root);
        int32_t parsed = Json_ParseBuffer(json, text.data(), (int32_t)text.size());
        Json_Delete(&json);
        MetaFile_Create(&Meta);
        uint32_t code = 0, codeEx = 0;
        return parsed && MetaFile_Validate(Meta, Root, &code, &codeEx);
    }

    // Binds a request to the metafile (it is reset first).
    void Bind(StorageRequest *request) {
        Dictionary *pieces = nullptr, *files = nullptr;
        MetaFile_GetPieces(Meta, &pieces);
        MetaFile_GetFiles(Meta, &files);
        StorageRequest_Reset(request);
        StorageRequest_SetPieces(request, pieces);
        StorageRequest_SetPieceList(request, Meta->Pieces);
        StorageRequest_SetFiles(request, files);
        StorageRequest_SetFileList(request, Meta->Files);
    }

    // The index of a segment's file in "files".
    int32_t FileIndex(StorageSegment *segment) {
        Dictionary *files = nullptr;
        MetaFile_GetFiles(Meta, &files);
        int32_t index = -1;
        Dictionary_GetNodeIndex(files, segment->File, &index);
        return index;
    }

    void Free() {
        if (Meta != nullptr)
            MetaFile_Delete(&Meta);
        if (Root != nullptr)
            Dictionary_Delete(&Root);
    }
};

// Puts bytes into the request's buffer as its data, in the form the flags
// say.
inline bool StorageTest_Fill(StorageRequest *request, const std::string &data, uint32_t flags) {
    if (!StorageRequest_AllocBuffer(request) || (int32_t)data.size() > request->BufferCapacity)
        return false;
    memcpy(request->Buffer, data.data(), data.size());
    StorageRequest_SetDataLength(request, (int32_t)data.size());
    StorageRequest_ClearFlags(request,
                              STORAGEREQUEST_PADDED | STORAGEREQUEST_ZLIB | STORAGEREQUEST_VCDIFF);
    StorageRequest_SetFlags(request, flags);
    return true;
}

inline std::string StorageTest_Data(StorageRequest *request, int32_t length) {
    return std::string((const char *)request->Buffer, (size_t)length);
}

// The request's first piece hashed as the verify step does.
inline bool StorageTest_PieceVerifies(StorageRequest *request) {
    int32_t index = -1;
    StorageRequest_GetPieceIndex(request, &index);
    PieceList *list = request->PieceList;
    if (index < 0 || list == nullptr || index >= list->TableCount)
        return false;
    uint8_t digest[HASH_MAXDIGESTSIZE], expected[HASH_MAXDIGESTSIZE];
    Hash_ComputeBuffer(list->Algorithm, request->Buffer, list->PieceSize, digest, sizeof digest);
    PieceList_GetDigest(list, index, expected);
    return memcmp(digest, expected, (size_t)list->DigestSize) == 0;
}

// A storage's statistics, read by key.
struct StorageTestStatistics {
    Dictionary *Stats = nullptr;
    explicit StorageTestStatistics(struct Storage *store) {
        Dictionary_Create(&Stats);
        Storage_GetStatistics(store, Stats);
    }
    ~StorageTestStatistics() { Dictionary_Delete(&Stats); }
    std::string Text(const char *key) {
        char text[400] = "";
        Dictionary_GetString(Stats, key, text, sizeof text);
        return text;
    }
    int32_t Number(const char *key) {
        int32_t value = -1;
        Dictionary_GetInt32(Stats, key, &value);
        return value;
    }
};
