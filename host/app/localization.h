// localization.h - the texts the host shows are keys looked up in the
// skin's string tables "locale/<name>.json" (a JSON object of key/text
// pairs). The locale comes from the user's settings unless a page overrode
// it; tables are loaded on first use and a table that failed to load stays
// empty for the rest of the process.
//
// Owner: process-wide state, from Localization_Init to Localization_Deinit.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

struct Dictionary;

#define LOCALIZATION_OVERRIDESIZE 4  // at most 3 characters
#define LOCALIZATION_LOCALESIZE 320  // "locale/%s.json"
#define LOCALIZATION_CAPTIONSIZE 1024
#define LOCALIZATION_TEXTSIZE 4096

// Fills target with the table of one entry path; a table that cannot be
// read leaves target as it is.
typedef int (*LocalizationLoadFunction)(void *context, const char *entryPath,
                                        struct Dictionary *target);

int Localization_Init(void);  // the file loader: paths relative to the current folder
int Localization_Deinit(void);
// Tables come from the skin from now on (the skin application's reader).
int Localization_SetSkinLoader(void);
int Localization_SetLoader(void *context, LocalizationLoadFunction load);

// 1 when text (capacity bytes, in and out) was replaced by its
// translation, 0 when it stays: no tables, or none holds the key.
int Localize(char *text, int32_t capacity);

// The override when set, else the user's language (ISO 639) or country
// (ISO 3166) from the platform; lower case is the caller's business.
int Localization_GetLanguage(char *out, int32_t size);
int Localization_GetCountry(char *out, int32_t size);
// "pt-br": the language override becomes "br" (the part after the '-').
int Localization_SetLanguage(const char *text);
// "pt-br": language override "pt", country override "br".
int Localization_SetCountry(const char *text);

// The platform's message-box hook: both keys localized, then the plain box.
int Localization_MessageBox(void *owner, const char *textKey, const char *captionKey,
                            uint32_t type);
// Decodes numeric character references and named entities in place.
int Localization_DecodeEntities(char *text, int32_t capacity);
