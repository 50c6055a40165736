// Fuzzes the chunk decoder and the inflater behind it: the first byte
// chooses gzip and where to split the input: whole, split in two and byte
// by byte it must end the same way, and when it succeeds, with the same
// bytes and state.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app/services.h"
#include "net/webgetrequest.h"

static void Check(int condition) {
    if (!condition)
        abort();
}

struct Result {
    int Ok;
    uint32_t Code;
    std::string Body;
    int Complete;
};

// One request reused through Reset, as owners do; its buffers stay.
static WebGetRequest *request = NULL;

static Result Decode(const uint8_t *data, size_t size, int gzip, size_t step) {
    WebGetRequest_Reset(request);
    const char *header = gzip ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                "Content-Encoding: gzip\r\n\r\n"
                              : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    uint32_t code = 0, extension = 0;
    Check(WebGetRequest_ParseResponseHeader(request, (const uint8_t *)header,
                                            (int32_t)strlen(header), &code, &extension));
    Check(WebGetRequest_HeaderDone(request, 0, &code, &extension));
    std::string pending;
    int ok = 1;
    for (size_t at = 0; at < size && ok;) {
        size_t n = size - at < step ? size - at : step;
        pending.append((const char *)data + at, n);
        at += n;
        while (ok && !pending.empty()) {
            uint32_t used = 0;
            ok = WebGetRequest_ReceiveBody(request, (const uint8_t *)pending.data(),
                                           (uint32_t)pending.size(), &used, &code, &extension);
            Check(used <= pending.size());
            pending.erase(0, used);
            if (used == 0)
                break;
        }
    }
    if (ok)
        ok = WebGetRequest_FinishBody(request, 0, &code, &extension);
    Result result;
    result.Ok = ok;
    result.Code = ok ? 0 : code;
    const uint8_t *body = NULL;
    int64_t length = 0;
    WebGetRequest_GetBody(request, &body, &length);
    result.Body.assign((const char *)body, (size_t)length);
    result.Complete = WebGetRequest_IsChunkedComplete(request);
    return result;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    HostServices_Start(0, "webget");
    WebGetRequest_Create(&request);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    int gzip = data[0] & 1;
    Result whole = Decode(data + 1, size - 1, gzip, size);
    Result halves = Decode(data + 1, size - 1, gzip, (size_t)(data[0] >> 1) + 1);
    Result bytes = Decode(data + 1, size - 1, gzip, 1);
    // A failure may come after more or less output, as the batches fall; a
    // success must be the same bytes and state.
    for (const Result *other : {&halves, &bytes}) {
        Check(whole.Ok == other->Ok && whole.Code == other->Code);
        Check(!whole.Ok || (whole.Body == other->Body && whole.Complete == other->Complete));
    }
    return 0;
}
