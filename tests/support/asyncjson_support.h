// asyncjson_support.h - what the document tests share: a validation that
// records where it ran and rejects documents carrying "reject", a retry
// callback that records its calls, python3-jwt tokens, and the owner's
// loop (tick, drain the event queue) until documents are no longer busy.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/errors.h"
#include "repository/asyncjson.h"
#include "runtime/eventqueue.h"
#include "support/core_fixture.h"

struct AsyncJsonSeen {
    pthread_t Main = pthread_self();
    int Validations = 0;  // written by the worker, read after the finish ran
    int OnMainThread = 0;
};

inline int AsyncJsonTest_Validate(AsyncJson *, void *context, Dictionary *document, uint32_t *code,
                                  uint32_t *codeEx) {
    AsyncJsonSeen *seen = (AsyncJsonSeen *)context;
    seen->Validations++;
    if (pthread_equal(seen->Main, pthread_self()))
        seen->OnMainThread++;
    Dictionary *top = nullptr;
    Dictionary_Unwrap(document, &top);
    if (top != nullptr && Dictionary_HasKey(top, "reject")) {
        *code = WEBGET_ERROR_INVALIDCONTENT;
        *codeEx = 0;
        return 0;
    }
    return 1;
}

struct AsyncJsonRetryCall {
    int32_t ErrorCount;
    int32_t Type;
    uint32_t Code;
    uint32_t CodeEx;
};

struct AsyncJsonRetries {
    int32_t Response = 4;  // retry the same step
    std::vector<AsyncJsonRetryCall> Calls;
};

// Answers Response with a resume time of 1000 + the error count.
inline int32_t AsyncJsonTest_Retry(AsyncJson *, void *context, int32_t errorCount, int32_t type,
                                   uint32_t code, uint32_t codeEx, double *retryTime) {
    AsyncJsonRetries *retries = (AsyncJsonRetries *)context;
    retries->Calls.push_back({errorCount, type, code, codeEx});
    *retryTime = 1000.0 + errorCount;
    return retries->Response;
}

// The owner's loop until none of the documents is busy; false when they
// are still busy after far longer than any of them needs.
inline bool AsyncJsonTest_Wait(std::initializer_list<AsyncJson *> docs) {
    for (int round = 0; round < 60000; round++) {
        bool busy = false;
        for (AsyncJson *doc : docs) {
            AsyncJson_Tick(doc);
            busy = busy || AsyncJson_IsBusy(doc);
        }
        EventQueue_Process();
        if (!busy)
            return true;
        usleep(1000);
    }
    return false;
}

// The loaded document's top-level "doc" String, "" when none.
inline std::string AsyncJsonTest_DocMember(AsyncJson *doc) {
    Dictionary *document = nullptr, *top = nullptr;
    if (!AsyncJson_GetDictionary(doc, &document))
        return "";
    Dictionary_Unwrap(document, &top);
    char buffer[256] = "";
    if (top == nullptr || !Dictionary_GetString(top, "doc", buffer, sizeof buffer))
        return "";
    return buffer;
}

// The loaded document as JSON text.
inline std::string AsyncJsonTest_Text(AsyncJson *doc) {
    Dictionary *document = nullptr;
    if (!AsyncJson_GetDictionary(doc, &document))
        return "";
    JSON *json = nullptr;
    Json_Create(&json);
    Json_SetDictionary(json, document);
    std::string text(1 << 16, '\0');
    int32_t length = 0;
    if (!Json_WriteBuffer(json, &text[0], (int32_t)text.size(), &length))
        length = 0;
    Json_SetDictionary(json, nullptr);
    Json_Delete(&json);
    text.resize((size_t)length);
    return text;
}

inline size_t AsyncJsonTest_Count(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// "NAME TOKEN" lines of tools/peers/jws_peer.py over the code-signing test
// certificates in dir; "" when python3-jwt could not make them.
inline std::string AsyncJsonTest_PeerTokens(const std::string &dir) {
    int status = -1;
    std::string out = CoreTest_RunCommand(
        "/usr/bin/python3 " HOST_SOURCE_DIR "/tools/peers/jws_peer.py '" + dir + "'", &status);
    return status == 0 ? out : "";
}
