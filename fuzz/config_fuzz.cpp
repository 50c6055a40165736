// Fuzzes the loading of settings documents: the input is parsed as JSON and
// flattened into a Config, every option is read back through every getter,
// and the parsed info is fired to a page observer whose JSON text must parse
// again.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/config.h"
#include "core/dictionary.h"
#include "core/core.h"
#include "docs/json.h"
#include "runtime/notification.h"
#include "platform/thread.h"

static void Check(int condition) {
    if (!condition)
        abort();
}

static int CheckPayload(void *, const char *, const char *json, int32_t flag) {
    Check(flag == 0);
    Dictionary *dictionary = NULL;
    JSON *parser = NULL;
    Dictionary_Create(&dictionary);
    Json_Create(&parser);
    Json_SetDictionary(parser, dictionary);
    // A key of up to 119 bytes of broken UTF-8 is sent as U+FFFD escapes, up
    // to 357 bytes once read: valid JSON that our reader's key limit refuses.
    int32_t error = 0;
    if (Json_ParseBuffer(parser, json, (int32_t)strlen(json)) != 1 &&
        (Json_GetError(parser, &error), error != JSON_ERROR_KEYLENGTH)) {
        fprintf(stderr, "page JSON does not parse: %s\n", json);
        abort();
    }
    Json_Delete(&parser);
    Dictionary_Delete(&dictionary);
    return 1;
}

static NotificationCenterScriptInstance *Page = NULL;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    Thread_Init();
    NotificationCenter_Init();
    NotificationCenter_CreateScriptInstance(&Page);
    NotificationCenter_BindScriptInstance(Page, &Page, CheckPayload);
    NotificationCenter_AddInteropObserver("Fuzz", "Load", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192)
        return 0;
    Dictionary *document = NULL;
    JSON *json = NULL;
    Dictionary_Create(&document);
    Json_Create(&json);
    Json_SetDictionary(json, document);
    if (Json_ParseBuffer(json, (const char *)data, (int32_t)size)) {
        Config *config = NULL;
        Config_Create(&config);
        Config_LoadDictionary(config, document);
        ConfigOption *option = NULL;
        for (Config_GetFirstOption(config, &option); option != NULL;
             Config_GetNextOption(config, option, &option)) {
            const char *name = NULL;
            Check(Config_GetOptionName(config, option, &name) == 1 && name != NULL);
            char text[64];
            int32_t number = 0, flag = 0;
            Config_GetString(config, name, text, sizeof(text));
            Config_GetInt32(config, name, &number);
            Config_GetBoolean(config, name, &flag);
        }
        Config_Delete(&config);
        Dictionary *info = NULL;
        Dictionary_Unwrap(document, &info);
        NotificationCenter_Fire("Fuzz", "Load", "fuzz\"sender\\", info);
        NotificationCenter_ReleaseInteropReference("fuzz\"sender\\");
        NotificationCenter_Process();
    }
    Json_Delete(&json);
    Dictionary_Delete(&document);
    return 0;
}
