// Fuzzes the response header parser and what follows it: the status line,
// cookies, lengths, encodings, byte ranges (the first input byte picks the
// requested range), then the body steps over the rest of the input.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "app/services.h"
#include "net/webgetrequest.h"

static void Check(int condition) {
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    HostServices_Start(0, "webget");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 20000)
        return 0;
    WebGetRequest *request = NULL;
    WebGetRequest_Create(&request);
    WebGetRequest_SetUrl(request, "http://www.fuzz.example:8080/dir/name.bin");
    // The low four bits give 0 to 15 and the high four 0 to 1500 in steps of 100: a first byte of
    // 0x53 passes 3 and 500.
    WebGetRequest_SetByteRange(request, data[0] & 0x0f, (data[0] >> 4) * 100);
    uint32_t code = 0, extension = 0;
    int ok = WebGetRequest_ParseResponseHeader(request, data + 1, (int32_t)(size - 1), &code,
                                               &extension);
    // A refused header must also say why, with a code from 950 to 989.
    Check(ok || (code >= 950 && code <= 989));
    int32_t length = 0;
    WebGetRequest_GetResponseHeaderLength(request, &length);
    // The body pointer and the unsigned count of bytes left are both derived from this length, so
    // a larger value would wrap the subtraction and walk past the input.
    Check(length >= 0 && length < WEBGETREQUEST_HEADERLIMIT && (size_t)length <= size - 1);
    if (ok && WebGetRequest_HeaderDone(request, 0, &code, &extension)) {
        const uint8_t *body = data + 1 + length;
        uint32_t left = (uint32_t)(size - 1 - (size_t)length);
        while (left > 0) {
            uint32_t used = 0;
            if (!WebGetRequest_ReceiveBody(request, body, left, &used, &code, &extension))
                break;
            Check(used <= left);
            // A step may succeed without taking anything; since the same bytes would be offered
            // again, the loop has to stop here.
            if (used == 0)
                break;
            body += used;
            left -= used;
        }
        // This runs after a failed body step too, and either result is accepted.
        WebGetRequest_FinishBody(request, 0, &code, &extension);
    }
    WebGetRequest_BuildHeaders(request);
    char *headers = NULL;
    int32_t capacity = 0;
    WebGetRequest_GetRequestHeaders(request, &headers, &capacity);
    Check((int32_t)strlen(headers) < capacity);
    WebGetRequest_Delete(&request);
    return 0;
}
