// localization.cpp - locale choice, string tables loaded on first use, the
// lookup's fallback order and the localizing message box.
#include "app/localization.h"

#include <string.h>

#include "app/skinapp.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "core/utf16.h"
#include "docs/json.h"
#include "platform/dialog.h"
#include "platform/sysinfo.h"

// Replaces a text key, in the caller's own buffer, with its translation. Localize turns the
// language and country into up to six locale names, takes each one's table from
// Localization_GetTable, which calls the installed loader the first time a name comes up, and
// writes the first value found through Localization_Decode. Tables, overrides and loader share one
// static state, so Localization_Init has to run first; until then Localize returns 0. A loader is
// set after Localization_Init, because that call puts the file loader back.
#define LOCALIZATION_ENTITYNAMEMAX 32

typedef struct Localization {
    Dictionary *Locales;  // one child per locale asked for; empty when not loaded
    // An empty override means none is set, and the platform's user setting is asked instead.
    char LanguageOverride[LOCALIZATION_OVERRIDESIZE];
    char CountryOverride[LOCALIZATION_OVERRIDESIZE];
    void *LoaderContext;
    LocalizationLoadFunction Loader;
} Localization;

static Localization GlobalLocalization;

// Parses a table's bytes and merges its single top-level object into
// target, replacing keys it already has.
static int Localization_MergeTable(const char *bytes, int32_t count, Dictionary *target) {
    if (bytes == NULL || count <= 0)
        return 0;
    Dictionary *document = NULL;
    JSON *json = NULL;
    Dictionary_Create(&document);
    Json_Create(&json);
    Json_SetDictionary(json, document);
    int ok = Json_ParseBuffer(json, bytes, count) != 0;
    if (ok) {
        Dictionary *root = NULL;
        Dictionary_Unwrap(document, &root);
        // When unwrapping yields the document itself, the table counts as failed and target is not
        // touched.
        ok = root != document && Dictionary_Merge(target, root, 1);
    }
    Json_Delete(&json);
    Dictionary_Delete(&document);
    return ok;
}

// The loader Localization_Init installs. It merges by the same rule as Localization_MergeTable,
// but the parser reads the file itself and the context is not used.
static int Localization_LoadFile(void *context, const char *entryPath, Dictionary *target) {
    (void)context;
    Dictionary *document = NULL;
    JSON *json = NULL;
    Dictionary_Create(&document);
    Json_Create(&json);
    Json_SetDictionary(json, document);
    int ok = Json_LoadFile(json, entryPath) != 0;
    if (ok) {
        Dictionary *root = NULL;
        Dictionary_Unwrap(document, &root);
        ok = root != document && Dictionary_Merge(target, root, 1);
    }
    Json_Delete(&json);
    Dictionary_Delete(&document);
    return ok;
}

// The table is needed at once: the entry is read whole within the call.
static int Localization_LoadSkinEntry(void *context, const char *entryPath, Dictionary *target) {
    (void)context;
    uint8_t *bytes = NULL;
    int32_t count = 0;
    if (!SkinApp_ReadEntry(entryPath, &bytes, &count))
        return 0;
    int ok = Localization_MergeTable((const char *)bytes, count, target);
    // The buffer is released with one byte more than the entry's count, and only after the merge
    // has finished reading it.
    MEMORY_FREE(bytes, count + 1, MEMORY_HEAP);
    return ok;
}

int Localization_Init(void) {
    Localization *state = &GlobalLocalization;
    // A second call keeps the tables already loaded, yet still clears both overrides and resets
    // the loader.
    if (state->Locales == NULL)
        Dictionary_Create(&state->Locales);
    state->LanguageOverride[0] = 0;
    state->CountryOverride[0] = 0;
    state->LoaderContext = NULL;
    state->Loader = Localization_LoadFile;
    return state->Locales != NULL;
}

int Localization_Deinit(void) {
    Localization *state = &GlobalLocalization;
    if (state->Locales != NULL)
        Dictionary_Delete(&state->Locales);
    state->Loader = NULL;
    return 1;
}

int Localization_SetSkinLoader(void) {
    return Localization_SetLoader(NULL, Localization_LoadSkinEntry);
}

// Affects only locales not asked for yet: tables already held stay, including the empty ones left
// by a failed load. With a NULL loader each newly asked locale gets an empty table that stays.
int Localization_SetLoader(void *context, LocalizationLoadFunction load) {
    GlobalLocalization.LoaderContext = context;
    GlobalLocalization.Loader = load;
    return 1;
}

static int Localization_GetPart(const char *override, int (*user)(char *, uint32_t), char *out,
                                int32_t size) {
    if (out == NULL || size <= 0)
        return 0;
    // Emptied first, so a platform call that fails without writing leaves an empty string rather
    // than old bytes.
    out[0] = 0;
    if (override[0] != 0) {
        String_Copy(out, override, size);
        return 1;
    }
    return user(out, (uint32_t)size);
}

int Localization_GetLanguage(char *out, int32_t size) {
    return Localization_GetPart(GlobalLocalization.LanguageOverride, Platform_GetUserLanguage, out,
                                size);
}

int Localization_GetCountry(char *out, int32_t size) {
    return Localization_GetPart(GlobalLocalization.CountryOverride, Platform_GetUserCountry, out,
                                size);
}

// At most three characters, as the overrides hold.
static void Localization_CopyPart(char *out, const char *text, int32_t length) {
    // The length is clamped to 0..3 before the copy, so "english" (7) is stored as "eng" and the
    // terminator lands inside the 4 bytes of out. The cut counts bytes and the content is not
    // checked.
    if (length < 0)
        length = 0;
    if (length > LOCALIZATION_OVERRIDESIZE - 1)
        length = LOCALIZATION_OVERRIDESIZE - 1;
    memcpy(out, text, (size_t)length);
    out[length] = 0;
}

// An empty text clears the override, which brings the platform's language back; NULL changes
// nothing.
int Localization_SetLanguage(const char *text) {
    if (text == NULL)
        return 0;
    const char *dash = NULL;
    // "pt-br" gives "br", the part after the dash.
    const char *part = String_FindChar(text, '-', &dash) ? dash + 1 : text;
    Localization_CopyPart(GlobalLocalization.LanguageOverride, part, String_Length(part));
    return 1;
}

int Localization_SetCountry(const char *text) {
    if (text == NULL)
        return 0;
    const char *dash = NULL;
    // Only a text with a dash touches the language: "br" alone sets the country and leaves an
    // earlier language override in force.
    if (String_FindChar(text, '-', &dash)) {
        Localization_CopyPart(GlobalLocalization.LanguageOverride, text, (int32_t)(dash - text));
        Localization_CopyPart(GlobalLocalization.CountryOverride, dash + 1,
                              String_Length(dash + 1));
    } else {
        Localization_CopyPart(GlobalLocalization.CountryOverride, text, String_Length(text));
    }
    return 1;
}

// "&#65;", "&#x41;": the code point and the bytes taken; 0 when it is none.
static int Localization_ParseNumeric(const char *src, uint32_t *code, int32_t *consumed) {
    // The caller has already matched "&#", so reading starts behind it. For "&#x41;" the digits
    // start at 3, the value becomes 4 * 16 + 1 = 65, the ';' is at 5 and 6 bytes are consumed.
    int32_t at = 2;
    uint32_t base = 10;
    if (src[at] == 'x' || src[at] == 'X') {
        base = 16;
        at++;
    }
    uint32_t value = 0;
    int32_t digits = 0;
    for (;; at++, digits++) {
        // The helper also knows the hex letters, so the base has to be checked as well: in "&#6A;"
        // the 'A' ends the decimal digits, and the missing ';' then refuses the reference.
        int digit = String_HexDigitValue(src[at]);
        if (digit < 0 || (uint32_t)digit >= base)
            break;
        if (digits > 8)
            return 0;
        value = value * base + (uint32_t)digit;
    }
    // Zero would end the text early, surrogates have no valid UTF-8 form, and 0x10FFFF is the last
    // code point.
    if (digits == 0 || src[at] != ';' || value == 0 || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    *consumed = at + 1;
    return 1;
}

// Decodes src into dst (capacity bytes); a character that does not fit
// whole ends the text. Line breaks stay.
static int Localization_Decode(const char *src, char *dst, int32_t capacity) {
    if (capacity < 1)
        return 0;
    int32_t at = 0;
    int32_t i = 0;
    while (src[i] != 0) {
        char encoded[8];
        int32_t length = 0;
        int32_t consumed = 0;
        if (src[i] == '&' && src[i + 1] == '#') {
            uint32_t code = 0;
            // On failure length stays 0, so the '&' is copied below as a plain character and the
            // rest of the reference follows as ordinary text.
            if (Localization_ParseNumeric(src + i, &code, &consumed))
                length = StringUtf8_EncodeChar(code, encoded);
        } else if (src[i] == '&') {
            // Looks for the ';' across at most 32 name characters, so a lone '&' does not scan the
            // whole text. For "&amp;" end stops at i + 4 and 5 bytes are consumed.
            int32_t end = i + 1;
            while (src[end] != 0 && src[end] != ';' && end - i <= LOCALIZATION_ENTITYNAMEMAX) end++;
            if (src[end] == ';') {
                length = StringUtf16_DecodeEntityUtf8(src + i, encoded, sizeof(encoded));
                consumed = end - i + 1;
            }
        }
        if (length <= 0) {
            // A plain character, copied whole.
            encoded[0] = src[i];
            length = 1;
            consumed = 1;
            // Takes up to three UTF-8 continuation bytes along with their lead byte, so a cut
            // cannot split the character. The terminating NUL is not a continuation byte and stops
            // the loop.
            while (length < 4 && ((uint8_t)src[i + length] & 0xC0) == 0x80) {
                encoded[length] = src[i + length];
                length++;
            }
            consumed = length;
        }
        // One byte is kept for the terminator. With capacity 4, "ab" followed by a two-byte
        // character needs 2 + 2 > 3, so the result is "ab"; the call still returns 1.
        if (at + length > capacity - 1)
            break;
        memcpy(dst + at, encoded, (size_t)length);
        at += length;
        i += consumed;
    }
    dst[at] = 0;
    return 1;
}

int Localization_DecodeEntities(char *text, int32_t capacity) {
    if (text == NULL || capacity < 1)
        return 0;
    int32_t length = String_Length(text);
    // Decoding copies with memcpy and writes from the start of text, so it must read from a
    // separate copy.
    char *copy = (char *)MEMORY_ALLOC(length + 1, MEMORY_HEAP);
    memcpy(copy, text, (size_t)length + 1);
    Localization_Decode(copy, text, capacity);
    MEMORY_FREE(copy, length + 1, MEMORY_HEAP);
    return 1;
}

// The table of one locale, loaded on first use; a table that failed stays
// empty and is not asked for again.
static Dictionary *Localization_GetTable(Localization *state, const char *locale) {
    DictionaryNode *node = NULL;
    Dictionary *table = NULL;
    if (Dictionary_FindNode(state->Locales, locale, NULL, &node) && node != NULL) {
        Dictionary_GetNodeDictionary(state->Locales, node, &table);
        return table;
    }
    // The empty child is added before the loader runs and the loader's result is ignored; that is
    // how a failure is remembered. The table belongs to Locales, and callers only borrow it.
    if (!Dictionary_AddDictionary(state->Locales, locale, &table, &node) || table == NULL)
        return NULL;
    char entry[LOCALIZATION_LOCALESIZE];
    String_Print(entry, sizeof(entry), "locale/%s.json", locale);
    if (state->Loader != NULL)
        state->Loader(state->LoaderContext, entry, table);
    return table;
}

int Localize(char *text, int32_t capacity) {
    Localization *state = &GlobalLocalization;
    if (state->Locales == NULL || text == NULL || capacity < 1)
        return 0;
    char language[LOCALIZATION_OVERRIDESIZE * 4] = "";
    char country[LOCALIZATION_OVERRIDESIZE * 4] = "";
    Localization_GetLanguage(language, sizeof(language));
    Localization_GetCountry(country, sizeof(country));
    // The names serve as table keys and as file names, so "PT" and "pt" must not become two
    // locales.
    String_ToLower(language);
    String_ToLower(country);
    // Each name has 32 bytes, just enough for two parts of 15 characters, the dash and the
    // terminator.
    char names[6][LOCALIZATION_OVERRIDESIZE * 8];
    // Most specific first: "pt" and "br" give "pt-br", "pt", "br", then the fixed "en-us", "en",
    // "us".
    String_Print(names[0], sizeof(names[0]), "%s-%s", language, country);
    String_Copy(names[1], language, sizeof(names[1]));
    String_Copy(names[2], country, sizeof(names[2]));
    String_Copy(names[3], "en-us", sizeof(names[3]));
    String_Copy(names[4], "en", sizeof(names[4]));
    String_Copy(names[5], "us", sizeof(names[5]));
    // Names may repeat, as for an "en" user in "us"; the repeat finds the table already loaded.
    // Without a country the first name is "pt-" and is skipped.
    for (int32_t i = 0; i < 6; i++) {
        // Nothing to name: no locale without a language or a country.
        if (names[i][0] == 0 || names[i][0] == '-' || names[i][String_Length(names[i]) - 1] == '-')
            continue;
        Dictionary *table = Localization_GetTable(state, names[i]);
        DictionaryNode *node = NULL;
        const char *value = NULL;
        // A missing table, a missing key or a value without a string moves on to the next locale,
        // so a partly translated table falls back key by key.
        if (table == NULL || !Dictionary_FindNode(table, text, NULL, &node) || node == NULL ||
            !Dictionary_GetNodeStringPtr(table, node, &value) || value == NULL)
            continue;
        // The caller's capacity, whatever the length: no intermediate cut.
        Localization_Decode(value, text, capacity);
        return 1;
    }
    // The buffer still holds the key, so that is what the user gets to see.
    Debug_Printf("Failed to localize (%s)\n", text);
    return 0;
}

int Localization_MessageBox(void *owner, const char *textKey, const char *captionKey,
                            uint32_t type) {
    char caption[LOCALIZATION_CAPTIONSIZE] = "";
    char text[LOCALIZATION_TEXTSIZE] = "";
    if (captionKey != NULL) {
        // The key is copied because Localize overwrites its buffer. An untranslated key is shown
        // as it is, and a NULL key gives an empty string.
        String_Copy(caption, captionKey, sizeof(caption));
        Localize(caption, sizeof(caption));
    }
    if (textKey != NULL) {
        String_Copy(text, textKey, sizeof(text));
        Localize(text, sizeof(text));
    }
    return Platform_MessageBox(owner, text, caption, type, 0);
}
