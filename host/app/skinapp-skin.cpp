// skinapp-skin.cpp - what the skin application asks of the skin: entries
// read through the skin file service's extractor, the cached archive, the
// skin's certificates, and the skin web server's life.
#include "app/skinapp-private.h"
#include "app/skinfile.h"
#include "app/skinwebserver.h"
#include "core/text.h"

#include <string.h>

static int SkinAppSkinReader_Create(void **reader) {
    SkinFileExtract *extractor = NULL;
    if (!SkinFileExtract_Create(&extractor))
        return 0;
    *reader = extractor;
    return 1;
}

static int SkinAppSkinReader_Delete(void **reader) {
    SkinFileExtract *extractor = (SkinFileExtract *)*reader;
    *reader = NULL;
    return SkinFileExtract_Delete(&extractor);
}

// An empty entry only resets: the bytes read before are dropped.
static int SkinAppSkinReader_Start(void *reader, const char *entry) {
    SkinFileExtract *extractor = (SkinFileExtract *)reader;
    SkinFileExtract_Reset(extractor);
    if (entry == NULL || entry[0] == 0)
        return 1;
    return SkinFileExtract_SetEntryPath(extractor, entry) && SkinFileExtract_Start(extractor);
}

static int SkinAppSkinReader_Process(void *reader) {
    return SkinFileExtract_Process((SkinFileExtract *)reader);
}

static int SkinAppSkinReader_IsDone(void *reader) {
    return SkinFileExtract_IsDone((SkinFileExtract *)reader);
}

static int SkinAppSkinReader_IsSuccessful(void *reader) {
    return SkinFileExtract_IsSuccessful((SkinFileExtract *)reader);
}

static int SkinAppSkinReader_GetData(void *reader, const uint8_t **bytes, int32_t *count) {
    int64_t length = 0;
    *bytes = NULL;
    *count = 0;
    if (!SkinFileExtract_GetData((SkinFileExtract *)reader, bytes, &length))
        return 0;
    if (length < 0 || length > 0x7ffffffe) {
        *bytes = NULL;
        return 0;
    }
    *count = (int32_t)length;
    return 1;
}

const SkinAppEntryReader SkinAppSkinFileReader = {
    "SkinFileExtract",
    SkinAppSkinReader_Create,        // Create
    SkinAppSkinReader_Delete,        // Delete
    SkinAppSkinReader_Start,         // Start
    SkinAppSkinReader_Process,       // Process
    SkinAppSkinReader_IsDone,        // IsDone
    SkinAppSkinReader_IsSuccessful,  // IsSuccessful
    SkinAppSkinReader_GetData,       // GetData
};

int SkinApp_CacheSkin(void) {
    return SkinFile_CacheSkin();
}

int SkinApp_LoadSkinCertificates(void) {
    return SkinFile_LoadCertificates();
}

// The skin web server's listening address goes to the host as given (its
// "ContentUrl"); the server learns the same URL as the origin pages send.
static int SkinApp_OnListening(WebServer *server, void *context, const uint32_t *address,
                               int32_t port) {
    (void)server;
    (void)context;
    SkinApp *app = GlobalSkinApp;
    if (app == NULL || app->WebServer == NULL)
        return 1;
    char url[SKINWEBSERVER_URLSIZE] = "";
    if (SkinWebServer_GetUrl(app->WebServer, url, sizeof(url)))
        SkinWebServer_SetContentUrl(app->WebServer, url);
    if (app->ListeningCallback != NULL && address != NULL)
        app->ListeningCallback(*address, (uint16_t)port);
    return 1;
}

// Borrowed: the window stays in the list while the request runs.
static int SkinApp_LookupWindow(const char *instanceId, void **window) {
    SkinWindow *found = NULL;
    if (!SkinApp_FindWindow(instanceId, &found))
        return 0;
    *window = found;
    Class_Release(&found);
    return 1;
}

int SkinApp_CreateWebServer(SkinApp *app) {
    if (!SkinWebServer_Create(&app->WebServer))
        return 0;
    SkinWebServer_SetListenCallback(app->WebServer, SkinApp_OnListening);
    SkinWebServer_SetWindowLookup(app->WebServer, SkinApp_LookupWindow);
    // A fresh secret per run; without one every interop request is refused.
    if (SkinWebServer_CreateToken(app->InteropToken, sizeof(app->InteropToken)))
        SkinWebServer_SetInteropToken(app->WebServer, app->InteropToken);
    return 1;
}

int SkinApp_DeleteWebServer(SkinApp *app) {
    if (app->WebServer != NULL) {
        SkinWebServer_Stop(app->WebServer);
        SkinWebServer_Delete(&app->WebServer);
    }
    memset(app->InteropToken, 0, sizeof(app->InteropToken));
    return 1;
}

int SkinApp_StartWebServer(SkinApp *app) {
    if (app->WebServer == NULL)
        return 0;
    SkinWebServer_SetPort(app->WebServer, app->ListenPort);
    return SkinWebServer_Start(app->WebServer);
}

int SkinApp_StepWebServer(SkinApp *app) {
    return app->WebServer == NULL || SkinWebServer_Process(app->WebServer);
}

int SkinApp_IsWebServerListening(SkinApp *app) {
    return app->WebServer != NULL && SkinWebServer_IsListening(app->WebServer);
}

int SkinApp_GetWebServerUrl(char *out, int32_t size) {
    if (out == NULL || size <= 0)
        return 0;
    out[0] = 0;
    SkinApp *app = GlobalSkinApp;
    return app != NULL && app->WebServer != NULL && SkinWebServer_IsListening(app->WebServer) &&
           SkinWebServer_GetUrl(app->WebServer, out, size);
}

int SkinApp_GetInteropToken(char *out, int32_t size) {
    if (out == NULL || size <= 0)
        return 0;
    out[0] = 0;
    SkinApp *app = GlobalSkinApp;
    if (app == NULL || app->InteropToken[0] == 0 || size < (int32_t)sizeof(app->InteropToken))
        return 0;
    String_Copy(out, app->InteropToken, size);
    return 1;
}
