// chromium_bench.cpp - the Chromium engine as the host drives it: start to
// first paint (browser process included), and milliseconds from a native
// message to the paint of the frame it changed, at 1280x720. Prints
// "start_ms N" and "frame_ms N" (median) for chromium-vs-headless.sh.
// Usage: chromium_bench PAGE.html [ROUNDS]
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/services.h"
#include "browser/chromium/chromiumbrowser.h"
#include "browser/chromium/chromiumruntime.h"
#include "core/core.h"

static int32_t Painted;
static int32_t PagePainted;  // a frame showed the page's own colour (#204080)

static int ChromiumBench_OnPaint(WebBrowser *, void *, const uint8_t *pixels, int32_t size,
                                 int32_t width, int32_t height) {
    if (getenv("CHROMIUM_BENCH_TRACE") != NULL)
        fprintf(stderr, "paint %dx%d\n", (int)width, (int)height);
    if (width == 1280 && height == 720)
        Painted++;
    if (size >= 4 && pixels[0] == 0x80 && pixels[1] == 0x40 && pixels[2] == 0x20)
        PagePainted = 1;
    return 1;
}

static double ChromiumBench_Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

// Steps the engine as the host loop does until a new frame is painted.
static int ChromiumBench_WaitPaint(const WebBrowserInterface *table, WebBrowser *browser,
                                   int32_t seen, double limitMs) {
    const double end = ChromiumBench_Now() + limitMs;
    while (Painted <= seen) {
        if (ChromiumBench_Now() > end)
            return 0;
        int fd = ChromiumRuntime_GetReadFd();
        if (fd >= 0) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 5);
        }
        table->Process(browser);
    }
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: chromium_bench PAGE.html [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? atoi(argv[2]) : 60;
    if (!HostServices_Start(0, NULL)) {
        fprintf(stderr, "chromium_bench: services did not start\n");
        return 1;
    }
    const WebBrowserInterface *table = ChromiumBrowser_GetInterface();
    WebBrowser *browser = NULL;
    const double start = ChromiumBench_Now();
    WebBrowserHostWindow window = {NULL, NULL, "bench"};
    if (!table->Init() || !table->CreateInstance(&browser)) {
        fprintf(stderr, "chromium_bench: no browser\n");
        return 1;
    }
    table->SetPaintCallback(browser, NULL, ChromiumBench_OnPaint);
    table->SetSize(browser, 1280, 720);
    const std::string url = std::string("file://") + argv[1];
    int ok = table->Embed(browser, &window, NULL);
    if (!ok)
        fprintf(stderr, "chromium_bench: embed refused\n");
    // Before the page is ready the URL is kept and sent then (answered 0).
    table->Navigate(browser, url.c_str());
    while (ok && !PagePainted) ok = ChromiumBench_WaitPaint(table, browser, Painted, 30000);
    if (!ok)
        fprintf(stderr, "chromium_bench: no first paint\n");
    if (ok)
        printf("start_ms %.1f\n", ChromiumBench_Now() - start);
    // The page recolours itself on every message; the frame that shows it
    // ends the round.
    std::vector<double> times;
    for (int i = 0; ok && i < rounds; i++) {
        // Let the frames of the last change pass first.
        ChromiumBench_WaitPaint(table, browser, Painted, 100);
        char payload[32];
        snprintf(payload, sizeof(payload), "{\"n\":%d}", i);
        const int32_t seen = Painted;
        const double sent = ChromiumBench_Now();
        ok = table->DispatchEvent(browser, "bench", payload, NULL) &&
             ChromiumBench_WaitPaint(table, browser, seen, 5000);
        if (ok)
            times.push_back(ChromiumBench_Now() - sent);
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        printf("frame_ms %.2f\n", times[times.size() / 2]);
    }
    table->Unembed(browser);
    table->ReleaseInstance(&browser);
    table->Shutdown();
    HostServices_Stop();
    return ok ? 0 : 1;
}
