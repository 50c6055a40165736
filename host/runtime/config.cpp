// config.cpp - options as Dictionary nodes holding "value", "default" and
// "flags", and their announcement through the notification center.
#include "runtime/config.h"

#include <math.h>
#include <string.h>

#include "core/dictionary.h"
#include "core/text.h"
#include "runtime/notification.h"

// Keeps each option as a node of one Dictionary; the node's child Dictionary holds the members
// "value", "default" and "flags". An option handle is that node, so lookups walk the nodes by key
// and the getters and setters then go through Config_GetChild to reach a member. Setting a value
// stores the text first and then announces it, while defaults and flags are stored silently. The
// calls that take a name find or create the option and pass the handle on. Loading a document
// flattens its tree into dotted names and feeds them through the same adding functions.
#define CONFIG_MAGIC 0x921ab73cu

struct Config {
    ClassHeader Class;
    TraceContext Trace;          // "Config"
    struct Dictionary *Options;  // owned; case-insensitive, duplicates allowed
};

#define CONFIG_CHECK(config) CLASS_CHECK((config), CONFIG_MAGIC)

// Registered with Class_Begin and also called directly by Config_Delete. The options must go
// before Class_End, which ends the block holding the only owning pointer to them.
static int Config_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, CONFIG_MAGIC);
    Config *config = (Config *)*handle;
    if (config->Options != NULL)
        Dictionary_Delete(&config->Options);
    return Class_End(handle, sizeof(Config), memoryFlags, __FILE__, __LINE__);
}

int Config_Create(Config **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    // Config_Delete passes the same MEMORY_HEAP flag and Config_Destroy the same size; change them
    // together.
    Config *config = (Config *)MEMORY_ALLOC(sizeof(Config), MEMORY_HEAP);
    Class_Begin(config, CONFIG_MAGIC, Config_Destroy);
    Trace_SetDefaults(&config->Trace, "Config", config);
    Dictionary_Create(&config->Options);
    // The tree lives as long as the process and its values are set again
    // and again: texts from the string pool are only freed all at once, so
    // every set would grow it. Heap texts are freed as they are replaced.
    Dictionary_SetUseStringPool(config->Options, 0);
    Dictionary_SetCaseSensitive(config->Options, 0);
    // Config_AppendOption relies on this: the scalars of one array become several options that
    // share a name.
    Dictionary_SetAllowDuplicates(config->Options, 1);
    Dictionary_Clear(config->Options);
    *out = config;
    return 1;
}

int Config_Delete(Config **config) {
    CLASS_CHECK_HANDLE(config, CONFIG_MAGIC);
    return Config_Destroy((void **)config, MEMORY_HEAP);
}

// Hands out the live tree, which the Config still owns. Changes made directly through it bypass
// Config_Announce, so no listener hears of them.
int Config_GetDictionary(Config *config, Dictionary **dictionary) {
    CONFIG_CHECK(config);
    CLASS_CHECK_OUT(dictionary);
    *dictionary = config->Options;
    return config->Options != NULL;
}

// Option handles are nodes of this tree, so a handle obtained earlier must not be used after the
// call.
int Config_Clear(Config *config) {
    CONFIG_CHECK(config);
    return Dictionary_Clear(config->Options);
}

// ---------------------------------------------------------------------------
// Finding options

static ConfigOption *Config_Match(Config *config, const char *pattern, ConfigOption *node) {
    // The search starts with the given node itself. To continue after a match, the caller has to
    // pass the node behind it, as Config_FindNextOption does.
    while (node != NULL) {
        // A node without a key can never match, not even the pattern "*".
        if (node->Key != NULL && String_MatchPatternNoCase(node->Key, pattern))
            return node;
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(config->Options, node, &next);
        node = next;
    }
    return NULL;
}

int Config_FindOption(Config *config, const char *pattern, ConfigOption **option) {
    CONFIG_CHECK(config);
    CLASS_CHECK_OUT(option);
    CLASS_CHECK_POINTER(pattern);
    DictionaryNode *first = NULL;
    Dictionary_GetFirstNode(config->Options, &first);
    *option = Config_Match(config, pattern, first);
    return *option != NULL;
}

int Config_FindNextOption(Config *config, const char *pattern, ConfigOption *option,
                          ConfigOption **next) {
    CONFIG_CHECK(config);
    CLASS_CHECK_OUT(next);
    CLASS_CHECK_POINTER(pattern);
    *next = NULL;
    // A null handle ends the walk with 0; it does not start again at the first option.
    if (option == NULL)
        return 0;
    DictionaryNode *after = NULL;
    Dictionary_GetNextNode(config->Options, option, &after);
    *next = Config_Match(config, pattern, after);
    return *next != NULL;
}

int Config_GetFirstOption(Config *config, ConfigOption **option) {
    CONFIG_CHECK(config);
    CLASS_CHECK_OUT(option);
    *option = NULL;
    Dictionary_GetFirstNode(config->Options, option);
    return *option != NULL;
}

// The handle is taken by value, so a caller may pass the same variable as option and next, as the
// exact search in Config_AddOptionFound does.
int Config_GetNextOption(Config *config, ConfigOption *option, ConfigOption **next) {
    CONFIG_CHECK(config);
    CLASS_CHECK_OUT(next);
    *next = NULL;
    if (option == NULL)
        return 0;
    Dictionary_GetNextNode(config->Options, option, next);
    return *next != NULL;
}

int Config_GetOptionName(Config *config, ConfigOption *option, const char **name) {
    CONFIG_CHECK(config);
    CLASS_CHECK_OUT(name);
    *name = NULL;
    if (option == NULL)
        return 0;
    return Dictionary_GetNodeKeyPtr(config->Options, option, name) && *name != NULL;
}

// Renames the node in place: value, default and flags stay, and nothing is announced. A null
// handle is a failed check here, whereas Config_GetOptionName answers 0 for it.
int Config_SetOptionName(Config *config, ConfigOption *option, const char *name) {
    CONFIG_CHECK(config);
    CLASS_CHECK_POINTER(option);
    return Dictionary_SetNodeKey(config->Options, option, name);
}

int Config_GetOptionType(Config *config, ConfigOption *option, uint32_t *type) {
    CONFIG_CHECK(config);
    CLASS_CHECK_OUT(type);
    *type = 0;
    CLASS_CHECK_POINTER(option);
    int32_t nodeType = 0;
    Dictionary_GetNodeType(config->Options, option, &nodeType);
    nodeType &= 0x7f;
    if (nodeType == DICTIONARY_TYPE_BOOLEAN)
        *type = CONFIG_TYPE_BOOLEAN;
    else if (nodeType == DICTIONARY_TYPE_INT64 || nodeType == DICTIONARY_TYPE_FLOAT64)
        *type = CONFIG_TYPE_NUMBER;
    else
        *type = CONFIG_TYPE_STRING;
    return 1;
}

// The option's child Dictionary, or NULL (then the operation answers 0).
static Dictionary *Config_GetChild(Config *config, ConfigOption *option) {
    CONFIG_CHECK(config);
    if (option == NULL)
        return NULL;
    Dictionary *child = NULL;
    if (!Dictionary_GetNodeDictionary(config->Options, option, &child))
        return NULL;
    return child;
}

// Adds without searching first, so a second call with the same name makes a second option. The new
// option has none of the three members yet, and reading them answers 0 until they are set.
static ConfigOption *Config_NewOption(Config *config, const char *name) {
    DictionaryNode *node = NULL;
    Dictionary_AddDictionary(config->Options, name, NULL, &node);
    return node;
}

// ---------------------------------------------------------------------------
// Values and defaults

// Option names that hold credentials, by their ending. Their values never
// reach the log or a page.
int Config_IsSecretName(const char *name) {
    static const char *const suffixes[] = {"key",   "password",      "secret",
                                           "token", "authorization", "cookie"};
    if (name == NULL)
        return 0;
    // Only the ending counts: "api.accessToken" is secret and "token.count" is not. The test knows
    // no word boundaries, so a name such as "monkey" is secret too because it ends in "key".
    for (const char *suffix : suffixes)
        if (String_EndsWithNoCase(name, suffix))
            return 1;
    return 0;
}

// Reads name and value back from the tree, so it must run after the value was stored; what goes
// out is the finished text, not the format. A missing name or value becomes an empty text because
// both are printed as strings.
static void Config_Announce(Config *config, ConfigOption *option) {
    const char *name = NULL;
    const char *value = NULL;
    Config_GetOptionName(config, option, &name);
    Config_GetValueStringPtr(config, option, &value);
    if (name == NULL)
        name = "";
    if (value == NULL)
        value = "";
    // Without a notification center the value is still stored and logged; only the notification is
    // left out.
    if (GlobalNotificationCenter != NULL)
        NotificationCenter_FireWithJSON("Config", "OptionChanged",
                                        Class_ConvertToInstanceId(config),
                                        "{\"key\":\"%js\",\"value\":\"%js\"}", name, value);
    if (Trace_IsEnabled(&config->Trace, 0))
        Trace_Print(&config->Trace, 0, "Option node set ['%js' = '%js']", name,
                    Config_IsSecretName(name) ? "(hidden)" : value);
}

// The format is interpreted, so text from elsewhere has to be passed as an argument of "%s". The
// argument list is used up here: the caller may only end it afterwards, not read it again.
int Config_SetValueV(Config *config, ConfigOption *option, const char *format, va_list arguments) {
    Dictionary *child = Config_GetChild(config, option);
    CLASS_CHECK_POINTER(format);
    if (child == NULL)
        return 0;
    // A failed store returns before the announcement, so listeners are told only of values that
    // are in the tree.
    if (!Dictionary_SetStringV(child, "value", format, arguments))
        return 0;
    Config_Announce(config, option);
    return 1;
}

int Config_SetValue(Config *config, ConfigOption *option, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = Config_SetValueV(config, option, format, arguments);
    va_end(arguments);
    return result;
}

// Copies a member only if it is stored as a string. A number, such as a default set by
// Config_SetDefaultFloat64, is not converted and gives 0; Config_GetMemberText has no such
// restriction.
static int Config_GetMemberString(Config *config, ConfigOption *option, const char *member,
                                  char *buffer, int32_t size) {
    CLASS_CHECK_POINTER(buffer);
    // Emptied before any lookup, so a caller that ignores the result still finds a terminated
    // text. With a size of 0 or less the buffer is not touched.
    if (size > 0)
        buffer[0] = 0;
    Dictionary *child = Config_GetChild(config, option);
    int32_t type = 0;
    // The mask drops bit 0x80 before the comparison, so a type with that bit set still counts as a
    // string.
    if (child == NULL || !Dictionary_GetType(child, member, &type) ||
        (type & 0x7f) != DICTIONARY_TYPE_STRING)
        return 0;
    return Dictionary_GetString(child, member, buffer, size);
}

// Answers 0 only when the member is absent; a member without text gives "" and 1. The pointer is
// the child Dictionary's own text, not a copy, and setting the member again can free it, so copy
// it if it must last.
static int Config_GetMemberText(Config *config, ConfigOption *option, const char *member,
                                const char **text) {
    CLASS_CHECK_OUT(text);
    *text = NULL;
    Dictionary *child = Config_GetChild(config, option);
    if (child == NULL)
        return 0;
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(child, member, NULL, &node) || node == NULL)
        return 0;
    const char *value = NULL;
    int32_t length = 0;
    Dictionary_GetNodeValue(child, node, &value, &length);
    *text = value != NULL ? value : "";
    return 1;
}

// The result says whether the member exists, not whether its text is a number. A value of "abc"
// therefore still answers 1, and Config_GetInt32 does not go on to the default.
static int Config_GetMemberFloat64(Config *config, ConfigOption *option, const char *member,
                                   double *number) {
    CLASS_CHECK_OUT(number);
    *number = 0;
    const char *text = NULL;
    if (!Config_GetMemberText(config, option, member, &text))
        return 0;
    *number = String_ParseDouble(text);
    return 1;
}

// As with numbers, an existing member answers 1 whatever its text says, which keeps
// Config_GetBoolean from trying the default.
static int Config_GetMemberBoolean(Config *config, ConfigOption *option, const char *member,
                                   int32_t *flag) {
    CLASS_CHECK_OUT(flag);
    *flag = 0;
    const char *text = NULL;
    if (!Config_GetMemberText(config, option, member, &text))
        return 0;
    String_ParseBool(text, flag, 0);
    return 1;
}

int Config_GetValueString(Config *config, ConfigOption *option, char *buffer, int32_t size) {
    return Config_GetMemberString(config, option, "value", buffer, size);
}

int Config_GetValueStringPtr(Config *config, ConfigOption *option, const char **text) {
    return Config_GetMemberText(config, option, "value", text);
}

int Config_GetValueFloat64(Config *config, ConfigOption *option, double *number) {
    return Config_GetMemberFloat64(config, option, "value", number);
}

int Config_GetValueBoolean(Config *config, ConfigOption *option, int32_t *flag) {
    return Config_GetMemberBoolean(config, option, "value", flag);
}

// Unlike Config_SetValueV this announces nothing, even when the option has no value and the new
// default changes what readers get.
int Config_SetDefaultV(Config *config, ConfigOption *option, const char *format,
                       va_list arguments) {
    Dictionary *child = Config_GetChild(config, option);
    CLASS_CHECK_POINTER(format);
    if (child == NULL)
        return 0;
    return Dictionary_SetStringV(child, "default", format, arguments);
}

int Config_SetDefault(Config *config, ConfigOption *option, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = Config_SetDefaultV(config, option, format, arguments);
    va_end(arguments);
    return result;
}

int Config_SetDefaultFloat64(Config *config, ConfigOption *option, double number) {
    Dictionary *child = Config_GetChild(config, option);
    if (child == NULL)
        return 0;
    return Dictionary_SetFloat64(child, "default", number);
}

int Config_GetDefaultString(Config *config, ConfigOption *option, char *buffer, int32_t size) {
    return Config_GetMemberString(config, option, "default", buffer, size);
}

int Config_GetDefaultStringPtr(Config *config, ConfigOption *option, const char **text) {
    return Config_GetMemberText(config, option, "default", text);
}

int Config_GetDefaultFloat64(Config *config, ConfigOption *option, double *number) {
    return Config_GetMemberFloat64(config, option, "default", number);
}

int Config_GetDefaultBoolean(Config *config, ConfigOption *option, int32_t *flag) {
    return Config_GetMemberBoolean(config, option, "default", flag);
}

// Replaces the stored flags as a whole. To add one flag, the caller must pass the old ones along
// with it.
int Config_SetOptionFlags(Config *config, ConfigOption *option, int32_t flags) {
    Dictionary *child = Config_GetChild(config, option);
    if (child == NULL)
        return 0;
    return Dictionary_SetInt64(child, "flags", (int64_t)flags);
}

// ---------------------------------------------------------------------------
// Adding options

// exact: a name loaded from a document is a name of its own, so a key
// holding '*' cannot take over the options it would match as a pattern.
static int Config_AddOptionFound(Config *config, const char *name, const char *value, int32_t flags,
                                 int exact, ConfigOption **option) {
    CONFIG_CHECK(config);
    CLASS_CHECK_POINTER(name);
    ConfigOption *node = NULL;
    // Here the name acts as a pattern and the first match is taken. The exact branch compares
    // whole keys instead, still ignoring case, and steps over nodes without a key.
    if (!exact) {
        Config_FindOption(config, name, &node);
    } else {
        Config_GetFirstOption(config, &node);
        while (node != NULL && (node->Key == NULL || !String_EqualsNoCase(node->Key, name)))
            Config_GetNextOption(config, node, &node);
    }
    // A pattern that matches nothing becomes the name of the new option as it is written, '*'
    // included.
    if (node == NULL)
        node = Config_NewOption(config, name);
    // The caller's spelling of the name; a pattern keeps the name of the
    // option it found, which later lookups by that name still need.
    if (exact || strchr(name, '*') == NULL)
        Config_SetOptionName(config, node, name);
    // Passed through "%s" so that a percent sign in the value stays plain text. The announcement
    // happens inside this call, so a listener runs before the flags below are stored. A null value
    // leaves the present value alone and announces nothing.
    if (value != NULL)
        Config_SetValue(config, node, "%s", value);
    // Zero means "leave the flags as they are", so this function cannot clear them;
    // Config_SetOptionFlags can.
    if (flags != 0)
        Config_SetOptionFlags(config, node, flags);
    if (option != NULL)
        *option = node;
    return 1;
}

int Config_AddOption(Config *config, const char *name, const char *value, int32_t flags,
                     ConfigOption **option) {
    return Config_AddOptionFound(config, name, value, flags, 0, option);
}

// Never looks for an existing option, so repeated calls with one name pile up options in the tree.
// Config_FindOption returns the first of them and Config_FindNextOption reaches the rest. The
// loaded flag is set whatever the caller passes.
int Config_AppendOption(Config *config, const char *name, const char *value, int32_t ignored,
                        ConfigOption **option) {
    (void)ignored;
    CONFIG_CHECK(config);
    CLASS_CHECK_POINTER(name);
    ConfigOption *node = Config_NewOption(config, name);
    Config_SetOptionName(config, node, name);
    if (value != NULL)
        Config_SetValue(config, node, "%s", value);
    Config_SetOptionFlags(config, node, CONFIG_FLAG_LOADED);
    if (option != NULL)
        *option = node;
    return 1;
}

// ---------------------------------------------------------------------------
// By name

int Config_SetOption(Config *config, const char *name, const char *format, ...) {
    ConfigOption *option = NULL;
    // The null value makes this a silent find-or-create, so a listener hears of the change once,
    // from Config_SetValueV below.
    Config_AddOption(config, name, NULL, 0, &option);
    va_list arguments;
    va_start(arguments, format);
    int result = Config_SetValueV(config, option, format, arguments);
    va_end(arguments);
    return result;
}

int Config_GetString(Config *config, const char *name, char *buffer, int32_t size) {
    CLASS_CHECK_POINTER(buffer);
    if (size > 0)
        buffer[0] = 0;
    ConfigOption *option = NULL;
    if (!Config_FindOption(config, name, &option))
        return 0;
    // The default is tried when the value is absent and also when it is stored as something other
    // than a string. Only the first matching option is consulted; later matches are not searched
    // for a value.
    if (Config_GetValueString(config, option, buffer, size))
        return 1;
    return Config_GetDefaultString(config, option, buffer, size);
}

int Config_GetInt32(Config *config, const char *name, int32_t *value) {
    CLASS_CHECK_OUT(value);
    *value = 0;
    ConfigOption *option = NULL;
    if (!Config_FindOption(config, name, &option))
        return 0;
    double number = 0;
    // The default is read only if the option has no "value" member at all.
    if (!Config_GetValueFloat64(config, option, &number) &&
        !Config_GetDefaultFloat64(config, option, &number))
        return 0;
    // Truncation of a value outside the 32-bit range is undefined: clamp it.
    if (isnan(number))
        return 0;
    // NaN has to be gone by now: it fails both comparisons and would reach the cast. For example,
    // 3000000000 gives 2147483647, -3000000000 gives -2147483648 and -3.7 gives -3.
    if (number >= 2147483647.0)
        *value = INT32_MAX;
    else if (number <= -2147483648.0)
        *value = INT32_MIN;
    else
        *value = (int32_t)number;
    return 1;
}

int Config_GetBoolean(Config *config, const char *name, int32_t *flag) {
    CLASS_CHECK_OUT(flag);
    *flag = 0;
    ConfigOption *option = NULL;
    if (!Config_FindOption(config, name, &option))
        return 0;
    if (Config_GetValueBoolean(config, option, flag))
        return 1;
    return Config_GetDefaultBoolean(config, option, flag);
}

// ---------------------------------------------------------------------------
// Tables and documents

int Config_LoadDefaults(Config *config, const ConfigDefault *rows, int32_t count) {
    CONFIG_CHECK(config);
    // Tested before the rows pointer, so an empty table may be passed as null.
    if (count < 1)
        return 1;
    CLASS_CHECK_POINTER(rows);
    for (int32_t i = 0; i < count; i++) {
        const ConfigDefault *row = &rows[i];
        ConfigOption *option = NULL;
        // With a null value and no flags, an option that already exists keeps both. The table can
        // therefore be loaded after values were set, and loading it again only rewrites the
        // defaults.
        Config_AddOption(config, row->Name, NULL, 0, &option);
        switch (row->Type) {
            case CONFIG_TYPE_STRING:
                Config_SetDefault(config, option, "%s", row->String != NULL ? row->String : "");
                break;
            case CONFIG_TYPE_NUMBER:
                Config_SetDefaultFloat64(config, option, row->Number);
                break;
            case CONFIG_TYPE_BOOLEAN:
                // Booleans are stored as the number 1 or 0, and any nonzero Integer counts as 1.
                // Config_GetMemberBoolean later parses the text form of that number.
                Config_SetDefaultFloat64(config, option, row->Integer ? 1.0 : 0.0);
                break;
            default:
                Debug_SetLocation(__FILE__, __LINE__);
                Debug_Abort("Unknown config type (%d)", (int32_t)row->Type);
        }
    }
    return 1;
}

// name holds the prefix (its length is nameLength) and is restored on return.
static int Config_LoadNodes(Config *config, Dictionary *dictionary, char *name, int32_t nameLength,
                            int inList) {
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(dictionary, &node);
    while (node != NULL) {
        // An array element has no key and keeps the prefix as its name. With the prefix "audio"
        // (length 5), the key "volume" gives "audio.volume", while both elements of an array under
        // "devices" are called "audio.devices".
        if (node->Key != NULL) {
            if (nameLength > 0)
                String_Print(name + nameLength, CONFIG_MAXNAMESIZE - nameLength, ".%s", node->Key);
            else
                String_Copy(name, node->Key, CONFIG_MAXNAMESIZE);
        }
        int32_t type = 0;
        Dictionary_GetNodeType(dictionary, node, &type);
        // Descends with the name built so far as the new prefix. The list flag describes only the
        // direct parent: in "list":[{"x":1},{"x":2}] the scalars sit in objects, so both go to the
        // single option "list.x", which ends as 2.
        if (type == DICTIONARY_TYPE_LIST || type == DICTIONARY_TYPE_DICTIONARY) {
            // An empty container names no option: it is passed over.
            Dictionary *child = NULL;
            if (Dictionary_GetNodeDictionary(dictionary, node, &child))
                Config_LoadNodes(config, child, name, String_Length(name),
                                 type == DICTIONARY_TYPE_LIST);
        } else if (name[0] == 0 || (node->Key == NULL && !inList)) {
            // A scalar without a name (an empty key at the top, an unnamed
            // node outside an array) names no option.
        } else {
            const char *value = NULL;
            int32_t length = 0;
            Dictionary_GetNodeValue(dictionary, node, &value, &length);
            // A null in the document is stored as the text "null"; any other scalar without text
            // becomes an empty value.
            if (value == NULL)
                value = type == DICTIONARY_TYPE_NULL ? "null" : "";
            // Array elements are appended, other scalars overwrite the option of the same name.
            // Loading one document twice thus doubles its array options but leaves one option for
            // each named scalar.
            if (inList)
                Config_AppendOption(config, name, value, 0, NULL);
            else
                Config_AddOptionFound(config, name, value, CONFIG_FLAG_LOADED, 1, NULL);
        }
        // Cuts the name back to the prefix. Without this the next sibling lacking a key would
        // inherit the name of this one.
        name[nameLength] = 0;
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(dictionary, node, &next);
        node = next;
    }
    return 1;
}

int Config_LoadDictionary(Config *config, Dictionary *dictionary) {
    CONFIG_CHECK(config);
    Dictionary *root = NULL;
    Dictionary_Unwrap(dictionary, &root);
    // One buffer serves all levels of the recursion: each level writes behind its prefix and cuts
    // its part off again. It must start empty, because an empty name is how scalars without a name
    // at the top are recognized and skipped.
    char name[CONFIG_MAXNAMESIZE];
    name[0] = 0;
    return Config_LoadNodes(config, root, name, 0, 0);
}
