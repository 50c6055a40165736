// webget_fetch - the HTTP client as a command for bench/webget-vs-curl.sh:
//   webget_fetch [--ca ROOT.der] --out FILE URL
//     one download through the file sink;
//   webget_fetch [--ca ROOT.der] [--window N] [--depth D] --list FILE
//     every URL of FILE (one a line) over one connection, N requests queued
//     at a time (default 16, so GETs pipeline) with at most D on the wire
//     (default: the connection's), the bodies dropped.
// Exit status 0 when every request succeeded; a failure is printed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/services.h"
#include "benchtrust.h"
#include "net/webgetconnection.h"
#include "platform/thread.h"
#include "security/tls1.h"

namespace {

int Fetch_Drop(WebGetRequest *, void *context, const uint8_t *, uint32_t size, uint32_t *consumed,
               uint32_t *, uint32_t *) {
    *(int64_t *)context += size;
    *consumed = size;
    return 1;
}

// 1 when the request ended without an error; prints the error otherwise.
int Fetch_Check(WebGetRequest *request) {
    uint32_t code = 0, extension = 0;
    WebGetRequest_GetError(request, &code, &extension);
    int32_t status = 0;
    WebGetRequest_GetStatusCode(request, &status);
    if (code == 0 && status >= 200 && status <= 299)
        return 1;
    char url[WEBGETREQUEST_URLSIZE] = "";
    WebGetRequest_GetUrl(request, url);
    fprintf(stderr, "%s: error %u (%u), status %d\n", url, code, extension, (int)status);
    return 0;
}

int Fetch_One(WebGetConnection *connection, const char *url, const char *out) {
    WebGetRequest *request = NULL;
    WebGetRequest_Create(&request);
    WebGetRequest_SetUrl(request, url);
    WebGetRequest_SetDataToFile(request);
    WebGetRequest_SetOutputFile(request, out);
    WebGetConnection_AddRequest(connection, request);
    WebGetConnection_WaitForRequest(connection, request);
    int ok = Fetch_Check(request);
    WebGetRequest_Delete(&request);
    return ok;
}

int Fetch_List(WebGetConnection *connection, const char *listPath, size_t window) {
    std::vector<std::string> urls;
    FILE *list = fopen(listPath, "r");
    if (list == NULL)
        return 0;
    char line[WEBGETREQUEST_URLSIZE];
    while (fgets(line, sizeof(line), list) != NULL) {
        line[strcspn(line, "\r\n")] = 0;
        if (line[0] != 0)
            urls.push_back(line);
    }
    fclose(list);
    int64_t bytes = 0;
    size_t next = 0;
    int ok = 1;
    std::vector<WebGetRequest *> queued;
    while (ok && (next < urls.size() || !queued.empty())) {
        while (next < urls.size() && queued.size() < window) {
            WebGetRequest *request = NULL;
            WebGetRequest_Create(&request);
            WebGetRequest_SetUrl(request, urls[next++].c_str());
            WebGetRequest_SetDataCallback(request, &bytes, Fetch_Drop);
            WebGetConnection_AddRequest(connection, request);
            queued.push_back(request);
        }
        WebGetConnection_Process(connection);
        // Answers end in queue order; the finished ones make room.
        size_t done = 0;
        while (done < queued.size() && WebGetRequest_IsDone(queued[done])) {
            ok = ok && Fetch_Check(queued[done]);
            WebGetRequest_Delete(&queued[done]);
            done++;
        }
        queued.erase(queued.begin(), queued.begin() + (long)done);
        if (done == 0 && !queued.empty())
            Thread_WaitForWake();
    }
    for (WebGetRequest *request : queued) WebGetRequest_Delete(&request);
    printf("%zu files, %lld bytes\n", urls.size(), (long long)bytes);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const char *ca = NULL, *out = NULL, *list = NULL, *url = NULL;
    size_t window = 16;
    int32_t depth = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--ca") == 0 && i + 1 < argc)
            ca = argv[++i];
        else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc)
            out = argv[++i];
        else if (strcmp(argv[i], "--list") == 0 && i + 1 < argc)
            list = argv[++i];
        else if (strcmp(argv[i], "--window") == 0 && i + 1 < argc)
            window = (size_t)atoi(argv[++i]);
        else if (strcmp(argv[i], "--depth") == 0 && i + 1 < argc)
            depth = atoi(argv[++i]);
        else
            url = argv[i];
    }
    if ((list == NULL && (out == NULL || url == NULL)) || window < 1) {
        fprintf(
            stderr,
            "usage: webget_fetch [--ca ROOT.der] (--out FILE URL | [--window N] [--depth D] --list "
            "FILE)\n");
        return 2;
    }
    if (!HostServices_Start(0, "webget")) {
        fprintf(stderr, "services did not start\n");
        return 1;
    }
    TLS1_ResetSettings();
    TLS1_ApplyOptions(NULL);  // the default versions and suites
    if (ca != NULL && !Bench_TrustRoot(ca)) {
        fprintf(stderr, "cannot trust %s\n", ca);
        HostServices_Stop();
        return 1;
    }
    WebGetConnection *connection = NULL;
    WebGetConnection_Create(&connection);
    if (depth > 0)
        WebGetConnection_SetPipelineDepth(connection, depth);
    int ok = list != NULL ? Fetch_List(connection, list, window) : Fetch_One(connection, url, out);
    WebGetConnection_Delete(&connection);
    HostServices_Stop();
    return ok ? 0 : 1;
}
