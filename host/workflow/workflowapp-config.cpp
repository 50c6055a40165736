// workflowapp-config.cpp - the application's configuration: the defaults
// table, loading app.json into the Config, the application macros, the
// host, registry and TLS lists, and the option tree as JSON.
#include <string.h>

#include "core/macro.h"
#include "core/memstream.h"
#include "core/text.h"
#include "core/url.h"
#include "core/utf16.h"
#include "docs/json.h"
#include "net/webget.h"
#include "platform/fileops.h"
#include "platform/path.h"
#include "platform/pathguard.h"
#include "platform/registry.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "security/tls1.h"
#include "workflow/workflowapp-private.h"

// Feeds the process's one WorkflowApp: its Config and its Macros dictionary are the state nearly
// all functions here share, reached through WorkflowApp_Get. WorkflowApp_LoadConfig is the driver
// and its order matters: merge the dictionary, start observing changes, publish macros, resolve
// folders, expand the remaining texts, then hand the host, registry and TLS settings to their
// layers. Expansion calls back into WorkflowApp_ResolveMacro, so a macro has to be added before
// the text that uses it is expanded. The list settings go through one field splitter with a
// handler per kind. For display, the options are copied into a separate dictionary and written
// from there.
#define WORKFLOWAPP_TEXTSIZE 4096       // option values, macros and lists as read
#define WORKFLOWAPP_HOSTLISTSIZE 2048   // a hostname list after expansion
#define WORKFLOWAPP_REGLISTSIZE 1024    // a registry list after expansion
#define WORKFLOWAPP_REGPATHSIZE 320     // one registry path of that list
#define WORKFLOWAPP_CIPHERLISTSIZE 320  // a cipher list after expansion

// The last two columns hold the boolean and the number, so a row fills the one that matches its
// type: Storage.HttpPipeline has 1 in the fourth column, Storage.Requests has 2 in the fifth.
// Texts in braces stay as written here; WorkflowApp_LoadConfig expands them once the macros are
// known.
static const ConfigDefault WorkflowAppDefaults[] = {
    {CONFIG_TYPE_STRING, "LocalStorage", "{UserAppData}Quorvane{PathSlash}", 0, 0},
    {CONFIG_TYPE_BOOLEAN, "RequiresElevated", NULL, 0, 0},
    {CONFIG_TYPE_NUMBER, "Alias.LimitSize", NULL, 0, 33554432},
    // No real collector: a deployment names its own in app.json.
    {CONFIG_TYPE_STRING, "Analytics.Endpoint", "https://analytics.invalid/track/", 0, 0},
    {CONFIG_TYPE_STRING, "Analytics.Key", "", 0, 0},
    {CONFIG_TYPE_NUMBER, "Analytics.SendInterval", NULL, 0, 300},
    {CONFIG_TYPE_NUMBER, "Catalog.LimitSize", NULL, 0, 33554432},
    {CONFIG_TYPE_NUMBER, "Metafile.LimitSize", NULL, 0, 33554432},
    {CONFIG_TYPE_NUMBER, "Storage.Requests", NULL, 0, 2},
    {CONFIG_TYPE_STRING, "Storage.DeltaExtension", ".brevodelta", 0, 0},
    {CONFIG_TYPE_STRING, "Storage.PieceExtension", ".brevopiece", 0, 0},
    {CONFIG_TYPE_STRING, "Storage.PartialExtension", ".brevopartial", 0, 0},
    {CONFIG_TYPE_STRING, "Storage.LockDirectory", "{ModuleDirectory}_lock{PathSlash}", 0, 0},
    {CONFIG_TYPE_NUMBER, "Storage.CacheSize", NULL, 0, 67108864},
    {CONFIG_TYPE_BOOLEAN, "Storage.SelfUpdate", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "Storage.SystemBuffer", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "Storage.HttpPipeline", NULL, 1, 0},
    {CONFIG_TYPE_BOOLEAN, "Storage.HttpPersistent", NULL, 1, 0},
    {CONFIG_TYPE_STRING, "TLS1.Cipher", "aes256-sha256,aes256-sha,aes128-sha256,aes128-sha", 0, 0},
    {CONFIG_TYPE_STRING, "TLS1.VersionMin", "1.0", 0, 0},
    {CONFIG_TYPE_STRING, "TLS1.VersionMax", "1.2", 0, 0},
};

int WorkflowApp_LoadDefaults(Config *config) {
    return Config_LoadDefaults(
        config, WorkflowAppDefaults,
        (int32_t)(sizeof(WorkflowAppDefaults) / sizeof(WorkflowAppDefaults[0])));
}

// ---------------------------------------------------------------------------
// Reading options

// The option's value text, else its default text, whatever its type.
static int WorkflowApp_GetOptionText(Config *config, ConfigOption *option, const char **text) {
    // The value wins over the default even when it is an empty text, as long as
    // Config_GetValueStringPtr reports success.
    if (Config_GetValueStringPtr(config, option, text))
        return 1;
    return Config_GetDefaultStringPtr(config, option, text);
}

// Lends the app's own Config; the caller must not delete it. Without an app the result is NULL and
// 0.
int WorkflowApp_GetConfig(Config **config) {
    CLASS_CHECK_OUT(config);
    WorkflowApp *app = WorkflowApp_Get();
    *config = app != NULL ? app->Config : NULL;
    return *config != NULL;
}

// Tries three sources in turn: the option's value, the option's default, then defaultValue.
// Whichever is taken has its numeric entities decoded, the caller's defaultValue included. Returns
// 0 when all three are missing.
int WorkflowApp_GetConfigString(const char *name, const char *defaultValue, char *out,
                                int32_t size) {
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(out);
    // Cleared before the first failing return below, so a caller that ignores the result still
    // reads a terminated, empty text.
    if (size > 0)
        out[0] = 0;
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL || app->Config == NULL || size < 1)
        return 0;
    ConfigOption *option = NULL;
    const char *text = NULL;
    // A failed lookup may leave text unset, so both failures are replaced by the caller's
    // fallback, which may itself be NULL.
    if (!Config_FindOption(app->Config, name, &option) ||
        !WorkflowApp_GetOptionText(app->Config, option, &text))
        text = defaultValue;
    if (text == NULL)
        return 0;
    StringUtf16_DecodeNumericEntitiesUtf8(text, out, size);
    return 1;
}

// ---------------------------------------------------------------------------
// Macros

static WorkflowAppMacroFunction WorkflowAppMacroChanged = NULL;
static void *WorkflowAppMacroContext = NULL;

int WorkflowApp_SetMacroFunction(WorkflowAppMacroFunction function, void *context) {
    // The context is stored before the function. WorkflowApp_AddMacro loads them the other way
    // round, so a thread that sees this function also sees the context stored ahead of it.
    __atomic_store_n(&WorkflowAppMacroContext, context, __ATOMIC_RELEASE);
    __atomic_store_n(&WorkflowAppMacroChanged, function, __ATOMIC_RELEASE);
    return 1;
}

// Adds or replaces one macro and then tells the registered function, if there is one. An empty
// name is refused, while an empty value is accepted.
int WorkflowApp_AddMacro(const char *name, const char *value) {
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(value);
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL || name[0] == 0)
        return 0;
    // Passing the value through "%s" keeps a percent sign in it from being read as a format.
    if (!Dictionary_SetString(app->Macros, name, "%s", value))
        return 0;
    // Called after the dictionary holds the new value, so the function can read it back. It is
    // told neither the name nor the value, and it is not called when the store failed.
    WorkflowAppMacroFunction changed = __atomic_load_n(&WorkflowAppMacroChanged, __ATOMIC_ACQUIRE);
    if (changed != NULL)
        changed(__atomic_load_n(&WorkflowAppMacroContext, __ATOMIC_ACQUIRE));
    return 1;
}

int WorkflowApp_GetMacros(Dictionary **macros) {
    CLASS_CHECK_OUT(macros);
    WorkflowApp *app = WorkflowApp_Get();
    *macros = app != NULL ? app->Macros : NULL;
    return *macros != NULL;
}

// The lookup behind WorkflowApp_ExpandString, with the signature String_Expand expects; the
// context is unused because the app is found through WorkflowApp_Get. Returns 0 for an unknown
// name or a value that does not fit whole.
int WorkflowApp_ResolveMacro(void *, const char *name, char *out, int32_t size) {
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    // Tested ahead of the dictionary, so a configured macro of the same name cannot replace the
    // version. It also resolves when no app exists yet.
    if (String_EqualsNoCase(name, "AppVersion")) {
        if (String_Length(WORKFLOWAPP_VERSION) >= size)
            return 0;
        String_Copy(out, WORKFLOWAPP_VERSION, size);
        return 1;
    }
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL)
        return 0;
    const char *value = NULL;
    if (!Dictionary_HasKey(app->Macros, name) ||
        !Dictionary_GetStringPtr(app->Macros, name, &value) || value == NULL)
        return 0;
    // The terminator needs a byte as well: with size 10 a value of 9 characters fits and one of 10
    // is refused.
    if (String_Length(value) >= size)
        return 0;  // a cut value would be another value
    String_Copy(out, value, size);
    return 1;
}

// Expands the macros of in into out. Both may be the same buffer, as WorkflowApp_ApplyTls does
// with the cipher list. The callers here that use two buffers compare the length with the size
// first, so the copy starts from the whole text.
int WorkflowApp_ExpandString(const char *in, char *out, int32_t size) {
    CLASS_CHECK_POINTER(in);
    CLASS_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    if (in != out)
        String_Copy(out, in, size);
    return String_Expand(out, size, NULL, WorkflowApp_ResolveMacro);
}

// ---------------------------------------------------------------------------
// Lists

typedef int (*WorkflowAppFieldFunction)(void *context, const char *field);

// Calls function with every blank-trimmed, non-empty field of the list
// split at ","; a field longer than fieldSize - 1 is skipped with a log
// line, never cut (a cut host or path names another one).
static int WorkflowApp_ForEachField(const char *list, int32_t fieldSize, void *context,
                                    WorkflowAppFieldFunction function) {
    // Sized for the largest fieldSize passed in, that of the host list; the second length test
    // below keeps the copy inside it for other sizes too.
    char field[WORKFLOWAPP_HOSTLISTSIZE];
    int result = 1;
    const char *start = list;
    while (1) {
        const char *end = strchr(start, ',');
        // Worked example: in "a.com, b.com" the first field has length 5. The next starts after
        // the comma as " b.com", length 6, and is trimmed to "b.com".
        const int32_t length = end != NULL ? (int32_t)(end - start) : String_Length(start);
        // The length is taken before trimming, so surrounding blanks count towards the limit.
        if (length >= fieldSize || length >= (int32_t)sizeof(field)) {
            Debug_Printf("List entry too long, skipped (%.40s...)\n", start);
            // A bad field only marks the result; the walk goes on, so the entries after it still
            // take effect.
            result = 0;
        } else {
            memcpy(field, start, (size_t)length);
            field[length] = 0;
            String_TrimSpaces(field);
            if (field[0] != 0 && !function(context, field))
                result = 0;
        }
        // The last field has no comma after it and ends the walk. An empty list or a trailing
        // comma yields one empty field, which is dropped without counting as a failure.
        if (end == NULL)
            break;
        start = end + 1;
    }
    return result;
}

// The client's whitelist is matched against a URL's host alone, so the
// port of an entry is dropped: kept, it would match no URL at all.
static int WorkflowApp_AddHostField(void *, const char *field) {
    char host[WORKFLOWAPP_HOSTLISTSIZE];
    // An entry that yields an empty host is refused here, so no empty name reaches the whitelist.
    if (!Url_GetHost(field, host, sizeof(host)) || host[0] == 0) {
        Debug_Printf("No host in whitelist entry (%s)\n", field);
        return 0;
    }
    return WebGet_AuthorizeAdd(host);
}

// Returns 0 when the list is too long or when an entry failed; in the second case the good entries
// stay added.
int WorkflowApp_AddHostnameWhitelist(const char *list) {
    CLASS_CHECK_POINTER(list);
    char expanded[WORKFLOWAPP_HOSTLISTSIZE];
    if (String_Length(list) >= (int32_t)sizeof(expanded))
        return 0;
    WorkflowApp_ExpandString(list, expanded, sizeof(expanded));
    return WorkflowApp_ForEachField(expanded, WORKFLOWAPP_HOSTLISTSIZE, NULL,
                                    WorkflowApp_AddHostField);
}

// The context is the address of the caller's local flag, valid because the walk finishes before
// WorkflowApp_AddRegistryWhitelist returns.
static int WorkflowApp_AddRegistryField(void *context, const char *field) {
    return Registry_AddWhitelistPath(*(const int32_t *)context, field);
}

int WorkflowApp_AddRegistryWhitelist(int32_t readWrite, const char *list) {
    CLASS_CHECK_POINTER(list);
    char expanded[WORKFLOWAPP_REGLISTSIZE];
    if (String_Length(list) >= (int32_t)sizeof(expanded))
        return 0;
    WorkflowApp_ExpandString(list, expanded, sizeof(expanded));
    // Any non-zero readWrite becomes 1, so the registry layer sees just 0 or 1.
    int32_t flag = readWrite ? 1 : 0;
    return WorkflowApp_ForEachField(expanded, WORKFLOWAPP_REGPATHSIZE, &flag,
                                    WorkflowApp_AddRegistryField);
}

static int WorkflowApp_EnableCipherField(void *, const char *field) {
    const uint8_t suite = TLS1_GetCipherId(field);
    // 0 is the answer for an unknown name, so it must not be passed on as a suite.
    if (suite == 0) {
        Debug_Printf("Unknown TLS cipher (%s)\n", field);
        return 0;
    }
    return TLS1_EnableCipher(suite);
}

// Enables the named suites one by one. An unknown name makes the result 0 but leaves the others
// enabled.
int WorkflowApp_EnableTlsCiphers(const char *list) {
    CLASS_CHECK_POINTER(list);
    char expanded[WORKFLOWAPP_CIPHERLISTSIZE];
    if (String_Length(list) >= (int32_t)sizeof(expanded))
        return 0;
    WorkflowApp_ExpandString(list, expanded, sizeof(expanded));
    return WorkflowApp_ForEachField(expanded, WORKFLOWAPP_CIPHERLISTSIZE, NULL,
                                    WorkflowApp_EnableCipherField);
}

// ---------------------------------------------------------------------------
// Loading app.json

// Every change of an option after the load reaches the loaded plug-ins.
static int WorkflowApp_OnOptionChanged(void *, const char *, const char *, const char *,
                                       Dictionary *info) {
    // A notification without details or without a key has nothing to forward and counts as
    // handled.
    if (info == NULL)
        return 1;
    const char *key = NULL;
    const char *value = NULL;
    Dictionary_GetStringPtr(info, "key", &key);
    Dictionary_GetStringPtr(info, "value", &value);
    if (key == NULL || key[0] == 0)
        return 1;
    // An option without a value text is forwarded as an empty text, so plug-ins do not receive
    // NULL.
    Interop_SetOptionAll(key, value != NULL ? value : "");
    return 1;
}

int WorkflowApp_ObserveOptions(WorkflowApp *app) {
    // The flag keeps a repeated WorkflowApp_LoadConfig from adding the same observer twice, which
    // would forward each change twice.
    if (app->ObservingOptions)
        return 1;
    app->ObservingOptions = 1;
    return NotificationCenter_AddInstanceObserver("Config", "OptionChanged",
                                                  Class_ConvertToInstanceId(app->Config), app,
                                                  WorkflowApp_OnOptionChanged);
}

// Removes the observer with the same instance, context and function it was added with, so
// app->Config must still be the same object at this point. Does nothing when not observing.
int WorkflowApp_UnobserveOptions(WorkflowApp *app) {
    if (!app->ObservingOptions)
        return 1;
    app->ObservingOptions = 0;
    return NotificationCenter_RemoveInstanceObserver("Config", "OptionChanged",
                                                     Class_ConvertToInstanceId(app->Config), app,
                                                     WorkflowApp_OnOptionChanged);
}

// The option's text with numeric entities decoded into out
// (WORKFLOWAPP_TEXTSIZE bytes); 0 when it has neither value nor default.
static int WorkflowApp_GetDecodedOption(Config *config, ConfigOption *option, char *out) {
    const char *text = NULL;
    // Leaves an empty text on failure; WorkflowApp_LoadMacros relies on that.
    out[0] = 0;
    if (!WorkflowApp_GetOptionText(config, option, &text) || text == NULL)
        return 0;
    StringUtf16_DecodeNumericEntitiesUtf8(text, out, WORKFLOWAPP_TEXTSIZE);
    return 1;
}

// Publishes each option below "Macros" as an application macro, named by the last part of the
// option name.
static int WorkflowApp_LoadMacros(Config *config) {
    ConfigOption *option = NULL;
    Config_FindOption(config, "Macros.*", &option);
    for (; option != NULL; Config_FindNextOption(config, "Macros.*", option, &option)) {
        const char *name = NULL;
        const char *leaf = NULL;
        char value[WORKFLOWAPP_TEXTSIZE];
        Config_GetOptionName(config, option, &name);
        // leaf points at the last dot: for "Macros.Site" it is ".Site", so the macro is called
        // "Site". "Macros.Net.Proxy" gives "Proxy". A name that ends in a dot is skipped.
        if (name == NULL || !String_FindLastChar(name, '.', &leaf) || leaf[1] == 0)
            continue;
        // The result is not needed: an option without any text leaves value empty and becomes an
        // empty macro.
        WorkflowApp_GetDecodedOption(config, option, value);
        WorkflowApp_AddMacro(leaf + 1, value);
    }
    return 1;
}

// Expands a folder option in place (PATH_CAPACITY) and normalises it with
// a trailing separator; 0 when it is empty or cannot be expanded whole.
static int WorkflowApp_ExpandFolderOption(Config *config, const char *name, char *folder) {
    ConfigOption *option = NULL;
    const char *text = NULL;
    folder[0] = 0;
    if (!Config_FindOption(config, name, &option) ||
        !WorkflowApp_GetOptionText(config, option, &text) || text == NULL || text[0] == 0)
        return 0;
    // The tests run in order and stop at the first failure: the raw text must fit, then the
    // expansion must succeed, and only then is the path normalised.
    if (String_Length(text) >= PATH_CAPACITY ||
        !WorkflowApp_ExpandString(text, folder, PATH_CAPACITY) ||
        !Path_Normalize(folder, PATH_CAPACITY, 1, '/')) {
        Debug_Printf("Unable to expand %s (%s)\n", name, text);
        // A failed step may have left part of a path, which a caller must not use as a folder.
        folder[0] = 0;
        return 0;
    }
    // Stored back as the option's value even when the text came from the default, so later readers
    // get the finished path.
    Config_SetValue(config, option, "%s", folder);
    return 1;
}

// Stale repository locks must not survive a start, but a wrong setting
// must never take the installation or the user's data with them.
static int WorkflowApp_EraseLockDirectory(Config *config) {
    char folder[PATH_CAPACITY];
    // An empty setting and one that could not be expanded both end here with nothing erased.
    if (!WorkflowApp_ExpandFolderOption(config, "Storage.LockDirectory", folder))
        return 1;
    // Tested on the expanded, normalised path, the same text File_EraseTree receives, rather than
    // on the setting as written.
    if (Path_IsProtectedDirectory(folder)) {
        Debug_Printf("Refusing to erase protected lock directory (%s)\n", folder);
        return 0;
    }
    uint32_t lastError = 0;
    return File_EraseTree(folder, 1, &lastError);
}

// Expands one text member ("value" or "default") of the option and stores
// it back when the expansion changed it.
static int WorkflowApp_ExpandOptionMember(Config *config, ConfigOption *option, Dictionary *child,
                                          const char *member) {
    int32_t type = 0;
    const char *text = NULL;
    // Only the low seven bits of the type are compared. Members that are not texts, or texts
    // without "{", are left alone.
    if (!Dictionary_GetType(child, member, &type) || (type & 0x7f) != DICTIONARY_TYPE_STRING ||
        !Dictionary_GetStringPtr(child, member, &text) || text == NULL ||
        !String_ContainsChar(text, '{'))
        return 1;
    char expanded[WORKFLOWAPP_TEXTSIZE];
    // A text that is too long or cannot be expanded keeps its original form, and this still counts
    // as success.
    if (String_Length(text) >= (int32_t)sizeof(expanded) ||
        !WorkflowApp_ExpandString(text, expanded, sizeof(expanded)) ||
        String_Equals(expanded, text))
        return 1;
    // The member is either "default" or "value", so its first letter is enough to choose the
    // setter.
    if (member[0] == 'd')
        return Config_SetDefault(config, option, "%s", expanded);
    return Config_SetValue(config, option, "%s", expanded);
}

// Expands both texts of each option, so a reader that falls back to the default also gets an
// expanded one.
static int WorkflowApp_ExpandTextOptions(Config *config) {
    Dictionary *options = NULL;
    Config_GetDictionary(config, &options);
    ConfigOption *option = NULL;
    Config_GetFirstOption(config, &option);
    for (; option != NULL; Config_GetNextOption(config, option, &option)) {
        Dictionary *child = NULL;
        // The option handle doubles as a node of the Config's dictionary, which gives access to
        // its "default" and "value" members.
        if (!Dictionary_GetNodeDictionary(options, option, &child) || child == NULL)
            continue;
        WorkflowApp_ExpandOptionMember(config, option, child, "default");
        WorkflowApp_ExpandOptionMember(config, option, child, "value");
    }
    return 1;
}

typedef int (*WorkflowAppListFunction)(int32_t flag, const char *list);

// Adapts the host list, which has no read/write flag, to the signature shared with the registry
// lists.
static int WorkflowApp_AddHostList(int32_t, const char *list) {
    return WorkflowApp_AddHostnameWhitelist(list);
}

// Every option of that exact name (arrays give one option per item).
static int WorkflowApp_ApplyListOptions(Config *config, const char *name, int32_t flag,
                                        WorkflowAppListFunction function) {
    ConfigOption *option = NULL;
    Config_FindOption(config, name, &option);
    for (; option != NULL; Config_FindNextOption(config, name, option, &option)) {
        char list[WORKFLOWAPP_TEXTSIZE];
        // The result of function is ignored, so a list with a bad entry does not stop the lists
        // after it.
        if (WorkflowApp_GetDecodedOption(config, option, list) && list[0] != 0)
            function(flag, list);
    }
    return 1;
}

// Writes the expanded name as the option's value even if it came from the default. A missing name
// is not an error.
static int WorkflowApp_ExpandName(Config *config) {
    ConfigOption *option = NULL;
    const char *text = NULL;
    if (!Config_FindOption(config, "Name", &option) ||
        !WorkflowApp_GetOptionText(config, option, &text) || text == NULL)
        return 1;
    char expanded[WORKFLOWAPP_TEXTSIZE];
    if (String_Length(text) >= (int32_t)sizeof(expanded))
        return 0;
    WorkflowApp_ExpandString(text, expanded, sizeof(expanded));
    return Config_SetValue(config, option, "%s", expanded);
}

// "1.0", "1.1" or "1.2"; anything else leaves the setting.
static int WorkflowApp_ApplyTlsVersion(Config *config, const char *name,
                                       int (*apply)(uint8_t version)) {
    char text[WORKFLOWAPP_CIPHERLISTSIZE];
    if (!WorkflowApp_GetConfigString(name, "", text, sizeof(text)) || text[0] == 0)
        return 1;
    (void)config;
    // The match is exact, so " 1.2" with a blank is refused and TLS1_ParseVersion sees nothing but
    // the three known texts.
    if (!String_Equals(text, "1.0") && !String_Equals(text, "1.1") && !String_Equals(text, "1.2"))
        return 0;
    return apply(TLS1_ParseVersion(text));
}

static int WorkflowApp_ApplyTls(Config *config) {
    char ciphers[WORKFLOWAPP_CIPHERLISTSIZE];
    // Expanded in place. An empty or failed expansion leaves the enabled ciphers as they are.
    if (WorkflowApp_GetConfigString("TLS1.Cipher", "", ciphers, sizeof(ciphers)) &&
        WorkflowApp_ExpandString(ciphers, ciphers, sizeof(ciphers)) && ciphers[0] != 0)
        WorkflowApp_EnableTlsCiphers(ciphers);
    WorkflowApp_ApplyTlsVersion(config, "TLS1.VersionMin", TLS1_SetVersionMin);
    WorkflowApp_ApplyTlsVersion(config, "TLS1.VersionMax", TLS1_SetVersionMax);
    return 1;
}

// Applies a parsed app.json. It returns 0 only without an app or its Config; the results of the
// single steps are ignored, so one bad setting does not keep the rest from loading.
int WorkflowApp_LoadConfig(Dictionary *dictionary) {
    CLASS_CHECK(dictionary, DICTIONARY_MAGIC);
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL || app->Config == NULL)
        return 0;
    Config *config = app->Config;
    Config_LoadDictionary(config, dictionary);
    // Unless the app was observing already, the merge above is over before the observer exists, so
    // it is not forwarded option by option.
    WorkflowApp_ObserveOptions(app);
    // Comes before the expansions below, which look these macros up.
    WorkflowApp_LoadMacros(config);

    char folder[PATH_CAPACITY];
    WorkflowApp_ExpandFolderOption(config, "LocalStorage", folder);
    // Added before the lock directory and the other texts are expanded, so they may use
    // {LocalStorage}. If the folder failed, the macro is empty.
    WorkflowApp_AddMacro("LocalStorage", folder);
    WorkflowApp_EraseLockDirectory(config);

    // Runs before the lists, the name and the TLS settings are read, so those steps see expanded
    // options.
    WorkflowApp_ExpandTextOptions(config);
    WorkflowApp_ApplyListOptions(config, "HostnameWhitelist", 0, WorkflowApp_AddHostList);
    WorkflowApp_ApplyListOptions(config, "RegistryWhitelist.ReadOnly", 0,
                                 WorkflowApp_AddRegistryWhitelist);
    WorkflowApp_ApplyListOptions(config, "RegistryWhitelist.ReadWrite", 1,
                                 WorkflowApp_AddRegistryWhitelist);
    WorkflowApp_ExpandName(config);
    WorkflowApp_ApplyTls(config);
    return 1;
}

// ---------------------------------------------------------------------------
// The option tree as JSON

// Copies every option (duplicates kept) into tree, secrets hidden.
static int WorkflowApp_CopyOptions(Config *config, Dictionary *tree) {
    Dictionary *options = NULL;
    Config_GetDictionary(config, &options);
    // Must be set before the first add: the items of an array share one option name and would
    // otherwise not all be kept.
    Dictionary_SetAllowDuplicates(tree, 1);
    ConfigOption *option = NULL;
    Config_GetFirstOption(config, &option);
    for (; option != NULL; Config_GetNextOption(config, option, &option)) {
        const char *name = NULL;
        Dictionary *source = NULL;
        Dictionary *copy = NULL;
        Config_GetOptionName(config, option, &name);
        if (name == NULL || !Dictionary_GetNodeDictionary(options, option, &source) ||
            source == NULL)
            continue;
        Dictionary_AddDictionary(tree, name, &copy, NULL);
        // The hiding below works on this copy, so the live Config keeps its real values.
        Dictionary_Copy(copy, source, NULL, NULL);
        if (!Config_IsSecretName(name))
            continue;
        // Only a member that exists is replaced, so the output still shows whether a value or a
        // default was set.
        if (Dictionary_HasKey(copy, "value"))
            Dictionary_SetString(copy, "value", "%s", "(hidden)");
        if (Dictionary_HasKey(copy, "default"))
            Dictionary_SetString(copy, "default", "%s", "(hidden)");
    }
    return 1;
}

// On success the caller owns the text and releases it with WorkflowApp_FreeConfigJSON; on failure
// *out stays NULL.
int WorkflowApp_GetConfigJSON(char **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL || app->Config == NULL)
        return 0;
    Dictionary *root = NULL;
    Dictionary *tree = NULL;
    Dictionary_Create(&root);
    Dictionary_AddDictionary(root, NULL, &tree, NULL);
    WorkflowApp_CopyOptions(app->Config, tree);

    JSON *json = NULL;
    MemoryStream *memory = NULL;
    Stream *stream = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, root);
    MemoryStream_Create(&memory);
    // The length of the JSON is not known beforehand, so the buffer has to grow while it is
    // written.
    MemoryStream_SetAutoGrow(memory);
    MemoryStream_GetStream(memory, &stream);
    int result = Json_WriteStream(json, stream);
    const int32_t length = MemoryStream_GetLength(memory);
    // An empty output counts as a failure, even if the writer reported success.
    if (result && length > 0) {
        uint8_t *data = NULL;
        MemoryStream_LockBuffer(memory, &data);
        // The stream's bytes carry no terminator, so one more byte is allocated: 12 bytes of JSON
        // take 13.
        char *text = (char *)MEMORY_ALLOC(length + 1, MEMORY_HEAP);
        memcpy(text, data, (size_t)length);
        text[length] = 0;
        MemoryStream_UnlockBuffer(memory, &data);
        *out = text;
    } else {
        Debug_Printf("Unable to write the configuration as JSON\n");
        result = 0;
    }
    // Reached on both paths, since the text handed out is a separate copy. The stream was obtained
    // from memory and is not deleted on its own.
    MemoryStream_Delete(&memory);
    Json_Delete(&json);
    Dictionary_Delete(&root);
    return result;
}

// The size given back is worked out from the text's length, so it matches the allocation only
// while the text keeps its length; a caller must not shorten it first. A NULL text is accepted.
int WorkflowApp_FreeConfigJSON(char **text) {
    CLASS_CHECK_POINTER(text);
    if (*text == NULL)
        return 1;
    *text = (char *)MEMORY_FREE(*text, String_Length(*text) + 1, MEMORY_HEAP);
    return 1;
}
