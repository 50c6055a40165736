// Fuzzes the cookie jar: each input line is a Set-Cookie value answered by
// one of a few hosts (its first byte picks which), then the Cookie line
// built for every host must stay within its limit and hold no line break.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app/services.h"
#include "net/webget.h"
#include "net/webgetrequest.h"

static void Check(int condition) {
    if (!condition)
        abort();
}

static const char *const kHosts[] = {"http://a.example/", "http://www.a.example:81/",
                                     "http://evila.example/", "http://10.0.0.1/"};

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    HostServices_Start(0, "webget");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8000)
        return 0;
    WebGetRequest *request = NULL;
    WebGetRequest_Create(&request);
    std::string input((const char *)data, size);
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        WebGetRequest_SetUrl(request, kHosts[(uint8_t)line[0] % 4]);
        std::string answer = "HTTP/1.1 200 OK\r\nSet-Cookie: " + line.substr(1) + "\r\n\r\n";
        uint32_t code = 0, extension = 0;
        WebGetRequest_ParseResponseHeader(request, (const uint8_t *)answer.data(),
                                          (int32_t)answer.size(), &code, &extension);
    }
    for (const char *host : kHosts) {
        WebGetRequest_SetUrl(request, host);
        char *headers = NULL;
        int32_t capacity = 0;
        WebGetRequest_GetRequestHeaders(request, &headers, &capacity);
        headers[0] = 0;
        WebGetRequest_BuildHeaders(request);
        char cookie[1024];
        if (WebGet_HeaderGetValue(headers, "Cookie", cookie, sizeof(cookie)))
            Check(strlen(cookie) <= 511 && strpbrk(cookie, "\r\n") == NULL);
    }
    WebGetRequest_Delete(&request);
    return 0;
}
