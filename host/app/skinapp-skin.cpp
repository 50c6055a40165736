// skinapp-skin.cpp - what the skin application asks of the skin: entries
// read through the skin file service's extractor, the cached archive, the
// skin's certificates, and the skin web server's life.
#include "app/skinapp-private.h"
#include "app/skinfile.h"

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

// The skin web server is not part of this build yet: the application goes
// on as if it listened, and pages load without it.
int SkinApp_StartWebServer(SkinApp *app) {
    (void)app;
    return 1;
}

int SkinApp_StepWebServer(SkinApp *app) {
    (void)app;
    return 1;
}

int SkinApp_IsWebServerListening(SkinApp *app) {
    (void)app;
    return 1;
}

int SkinApp_GetWebServerUrl(char *out, int32_t size) {
    if (out != NULL && size > 0)
        out[0] = 0;
    return 0;
}
