// Decoding a chunked gzip answer (WEBGET_BENCH_DIR/body.chunked, written by
// bench/webget-vs-zcat.sh) through the request's body steps in 64 KiB
// batches, in inflated bytes per second; the sink drops the bytes, as
// `zcat > /dev/null` does beside it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app/services.h"
#include "benchfiles.h"
#include "net/webgetrequest.h"

namespace {

// Pushes one chunked gzip body, held in memory, through a fresh request per iteration.
// BM_DecodeChunkedGzip parses a fixed response header first, which announces both encodings, then
// feeds the body in batches and finishes it. DropBytes accepts everything it is given and adds the
// size to the iteration's counter, which becomes the byte rate.
int DropBytes(WebGetRequest *, void *context, const uint8_t *, uint32_t size, uint32_t *consumed,
              uint32_t *, uint32_t *) {
    *(int64_t *)context += size;
    *consumed = size;
    return 1;
}

void BM_DecodeChunkedGzip(benchmark::State &state) {
    const char *dir = getenv("WEBGET_BENCH_DIR");
    std::string body = dir != NULL ? Bench_ReadFile(std::string(dir) + "/body.chunked") : "";
    // An unset variable and an empty file end here alike, before the services start, so there is
    // nothing to stop.
    if (body.empty()) {
        state.SkipWithError("WEBGET_BENCH_DIR names no folder with body.chunked");
        return;
    }
    HostServices_Start(0, "webget");
    const char *header =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n";
    int64_t inflated = 0;
    for (auto _ : state) {
        WebGetRequest *request = NULL;
        WebGetRequest_Create(&request);
        int64_t delivered = 0;
        WebGetRequest_SetDataCallback(request, &delivered, DropBytes);
        uint32_t code = 0, extension = 0;
        WebGetRequest_ParseResponseHeader(request, (const uint8_t *)header, (int32_t)strlen(header),
                                          &code, &extension);
        WebGetRequest_HeaderDone(request, 0, &code, &extension);
        size_t at = 0, pending = 0;
        int ok = 1;
        while (ok && at < body.size()) {
            // A 64 KiB receive window, as a socket would hand it over.
            pending = body.size() - at < 65536 ? body.size() - at : 65536;
            uint32_t used = 0;
            ok = WebGetRequest_ReceiveBody(request, (const uint8_t *)body.data() + at,
                                           (uint32_t)pending, &used, &code, &extension);
            // A call that takes nothing would repeat forever; the checks after the loop decide
            // whether the body was complete.
            if (used == 0)
                break;
            // Advances by what was taken, not by what was offered: if 60000 of 65536 bytes are
            // used, the next batch starts at 60000.
            at += used;
        }
        if (!ok || !WebGetRequest_FinishBody(request, 0, &code, &extension) ||
            !WebGetRequest_IsChunkedComplete(request)) {
            state.SkipWithError("the body did not decode");
            // The break skips the delete at the end of the loop body, so the request is released
            // here.
            WebGetRequest_Delete(&request);
            break;
        }
        // Every iteration decodes the same body, so one iteration's count times the iterations
        // gives the total.
        inflated = delivered;
        WebGetRequest_Delete(&request);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * inflated);
    HostServices_Stop();
}

}  // namespace

BENCHMARK(BM_DecodeChunkedGzip)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
