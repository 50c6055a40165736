// chromium_bench.cpp - the Chromium engine as the host drives it: start to
// first paint (browser process included), and milliseconds from a native
// message to the paint of the frame it changed, at 1280x720. Prints
// "start_ms N" and "frame_ms N" (median) for chromium-vs-headless.sh.
// With --bridge SKINDIR (a folder holding bridge.html) the page is served
// by the skin web server and reports its synchronous bridge calls per
// second as "R:<rate>" in its title; printed as "bridge_calls_per_s N".
// Usage: chromium_bench PAGE.html [ROUNDS] | chromium_bench --bridge SKINDIR
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/services.h"
#include "app/skinfile.h"
#include "app/skinwebserver.h"
#include "browser/chromium/chromiumbrowser.h"
#include "browser/chromium/chromiumruntime.h"
#include "browser/chromium/devtoolsclient.h"
#include "core/core.h"
#include "core/text.h"
#include "runtime/interop.h"
#include "security/auth.h"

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

static const char BridgeToken[] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
static char BridgeServer[64];
static int BridgeWindow;
static char BridgeRate[64];
static int32_t BridgeAsked;

static int ChromiumBench_Lookup(const char *instanceId, void **window) {
    if (strcmp(instanceId, "bench") != 0)
        return 0;
    *window = &BridgeWindow;
    return 1;
}

static int ChromiumBench_Source(char *server, int32_t serverSize, char *token, int32_t tokenSize) {
    String_Copy(server, BridgeServer, serverSize);
    String_Copy(token, BridgeToken, tokenSize);
    return 1;
}

static void ChromiumBench_OnTargets(void *, const DevToolsReply *reply) {
    BridgeAsked = 0;
    Dictionary *infos = NULL, *info = NULL;
    if (reply->Result == NULL || !Dictionary_GetList(reply->Result, "targetInfos", &infos))
        return;
    for (int32_t i = 0; Dictionary_GetDictionaryAt(infos, i, &info); i++) {
        const char *title = NULL;
        if (Dictionary_GetStringPtr(info, "title", &title) && title != NULL &&
            strncmp(title, "R:", 2) == 0)
            String_Copy(BridgeRate, title + 2, sizeof(BridgeRate));
    }
}

static int ChromiumBench_Bridge(const char *skin) {
    if (!HostServices_Start(0, NULL) || !Authenticate_Disable() || !Interop_AddHostLibraries())
        return 1;
    SkinFile_Init();
    SkinWebServer *server = NULL;
    const std::string folder = std::string(skin) + "/";
    if (!SkinFile_SetSkin(folder.c_str()) || !SkinWebServer_Create(&server))
        return 1;
    SkinWebServer_SetPort(server, 0);
    SkinWebServer_SetWindowLookup(server, ChromiumBench_Lookup);
    SkinWebServer_SetInteropToken(server, BridgeToken);
    SkinWebServer_Start(server);
    for (int i = 0; i < 2000 && !SkinWebServer_IsListening(server); i++) {
        SkinWebServer_Process(server);
        usleep(1000);
    }
    SkinWebServer_GetUrl(server, BridgeServer, sizeof(BridgeServer));
    SkinWebServer_SetContentUrl(server, BridgeServer);
    ChromiumBrowser_SetBridgeSource(ChromiumBench_Source);
    const WebBrowserInterface *table = ChromiumBrowser_GetInterface();
    WebBrowser *browser = NULL;
    WebBrowserHostWindow window = {&BridgeWindow, NULL, "bench"};
    if (!table->Init() || !table->CreateInstance(&browser) || !table->Embed(browser, &window, NULL))
        return 1;
    table->SetSize(browser, 400, 300);
    const std::string url = std::string(BridgeServer) + "bridge.html";
    table->Navigate(browser, url.c_str());
    const double end = ChromiumBench_Now() + 60000;
    double asked = 0;
    while (BridgeRate[0] == 0 && ChromiumBench_Now() < end) {
        int fd = ChromiumRuntime_GetReadFd();
        if (fd >= 0) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 0);  // the skin server has no descriptor here: keep turning
        }
        table->Process(browser);
        SkinWebServer_Process(server);
        Interop_Process();
        if (!BridgeAsked && ChromiumBench_Now() - asked > 200) {
            asked = ChromiumBench_Now();
            BridgeAsked =
                DevToolsClient_Send(ChromiumRuntime_GetClient(), NULL, "Target.getTargets", NULL,
                                    NULL, ChromiumBench_OnTargets, NULL);
        }
    }
    if (BridgeRate[0] != 0)
        printf("bridge_calls_per_s %s\n", BridgeRate);
    table->Unembed(browser);
    table->ReleaseInstance(&browser);
    table->Shutdown();
    ChromiumBrowser_SetBridgeSource(NULL);
    SkinWebServer_Delete(&server);
    SkinFile_Deinit();
    HostServices_Stop();
    return BridgeRate[0] != 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc > 2 && strcmp(argv[1], "--bridge") == 0)
        return ChromiumBench_Bridge(argv[2]);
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
