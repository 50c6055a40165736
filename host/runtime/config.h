// config.h - a named set of options, each with a value, a default and flags,
// kept in a Dictionary. Names match ignoring ASCII case and may be patterns
// with '*'. Reading takes the value when there is one, else the default.
// Every value that is set is announced by the notification
// "Config"/"OptionChanged" (sender: the Config's instance id, info
// {"key":..., "value":...}) before the setter returns; pages and the log
// see the value of a secret name (Config_IsSecretName) as "(hidden)".
//
// Owner: whoever created it (Config_Create / Config_Delete). Threads: used on
// the main thread; a setter called on another thread waits until the main
// thread has delivered the notification. Values and default texts are stored
// unchanged: outside text is never used as a format.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/core.h"

struct Dictionary;
struct DictionaryNode;

#define CONFIG_FLAG_LOADED 32    // set on options made by Config_LoadDictionary
#define CONFIG_MAXNAMESIZE 1024  // a flattened name: at most 1023 characters

typedef enum ConfigType {
    CONFIG_TYPE_STRING = 1,
    CONFIG_TYPE_NUMBER = 4,
    CONFIG_TYPE_BOOLEAN = 5,
} ConfigType;

// One row of an owner's defaults table; the rows stay the owner's.
typedef struct ConfigDefault {
    uint32_t Type;  // ConfigType: which of the three fields is used
    const char *Name;
    const char *String;  // type 1
    int32_t Integer;     // type 5: 0 or 1
    double Number;       // type 4
} ConfigDefault;

typedef struct Config Config;

// An option handle is the option's node in the Config's Dictionary.
typedef struct DictionaryNode ConfigOption;

int Config_Create(Config **out);
int Config_Delete(Config **config);
int Config_GetDictionary(Config *config, struct Dictionary **dictionary);
int Config_Clear(Config *config);  // no notifications

int Config_FindOption(Config *config, const char *pattern, ConfigOption **option);
int Config_FindNextOption(Config *config, const char *pattern, ConfigOption *option,
                          ConfigOption **next);
int Config_GetFirstOption(Config *config, ConfigOption **option);
int Config_GetNextOption(Config *config, ConfigOption *option, ConfigOption **next);
int Config_GetOptionName(Config *config, ConfigOption *option, const char **name);
int Config_SetOptionName(Config *config, ConfigOption *option, const char *name);
int Config_GetOptionType(Config *config, ConfigOption *option, uint32_t *type);

// Finds the option by name or pattern (a pattern keeps the found option's
// name), else appends one of that name.
int Config_AddOption(Config *config, const char *name, const char *value, int32_t flags,
                     ConfigOption **option);
int Config_AppendOption(Config *config, const char *name, const char *value, int32_t ignored,
                        ConfigOption **option);

int Config_SetValue(Config *config, ConfigOption *option, const char *format, ...);
int Config_SetValueV(Config *config, ConfigOption *option, const char *format, va_list arguments);
int Config_GetValueString(Config *config, ConfigOption *option, char *buffer, int32_t size);
int Config_GetValueStringPtr(Config *config, ConfigOption *option, const char **text);
int Config_GetValueFloat64(Config *config, ConfigOption *option, double *number);
int Config_GetValueBoolean(Config *config, ConfigOption *option, int32_t *flag);

int Config_SetDefault(Config *config, ConfigOption *option, const char *format, ...);
int Config_SetDefaultV(Config *config, ConfigOption *option, const char *format, va_list arguments);
int Config_SetDefaultFloat64(Config *config, ConfigOption *option, double number);
int Config_GetDefaultString(Config *config, ConfigOption *option, char *buffer, int32_t size);
int Config_GetDefaultStringPtr(Config *config, ConfigOption *option, const char **text);
int Config_GetDefaultFloat64(Config *config, ConfigOption *option, double *number);
int Config_GetDefaultBoolean(Config *config, ConfigOption *option, int32_t *flag);
int Config_SetOptionFlags(Config *config, ConfigOption *option, int32_t flags);

// 1 for a name that holds a credential (it ends in "key", "password",
// "secret", "token", "authorization" or "cookie", ASCII case ignored): its
// value shows as "(hidden)" in the log and to pages.
int Config_IsSecretName(const char *name);

// By name (a pattern finds the first match): the value, else the default.
int Config_SetOption(Config *config, const char *name, const char *format, ...);
int Config_GetString(Config *config, const char *name, char *buffer, int32_t size);
// Truncated toward zero and saturated to the 32-bit range; a text that reads
// as NaN gives 0 and the result 0.
int Config_GetInt32(Config *config, const char *name, int32_t *value);
int Config_GetBoolean(Config *config, const char *name, int32_t *flag);

// Fatal "Unknown config type (%d)" for a row of another type.
int Config_LoadDefaults(Config *config, const ConfigDefault *rows, int32_t count);
// Flattens a (parsed) Dictionary into dotted option names; scalars of an
// array become one option each. Empty objects and arrays are skipped. A
// document's names are matched exactly, never as patterns. 1.
int Config_LoadDictionary(Config *config, struct Dictionary *dictionary);
