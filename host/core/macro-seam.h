// seam: stand-ins for the string and base64 headers until they land on
// main; each block switches to the real header as soon as it exists.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <stdarg.h>
#include <ctype.h>

#include "core/emu-core.h"

#if __has_include("core/emu-str.h")
#include "core/emu-str.h"
#else
// seam: narrow string library
static inline int32_t String_Print(char *buffer, int32_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, (size_t)size, format, ap);
    va_end(ap);
    return n;
}
static inline uint64_t Seam_ParseDigits(const char *t, int *hex) {
    uint64_t v = 0;
    *hex = 0;
    if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        *hex = 1;
        for (t += 2;; t++) {
            int d = (*t >= '0' && *t <= '9')   ? *t - '0'
                    : (*t >= 'a' && *t <= 'f') ? *t - 'a' + 10
                    : (*t >= 'A' && *t <= 'F') ? *t - 'A' + 10
                                               : -1;
            if (d < 0)
                break;
            v = v * 16 + (uint64_t)d;
        }
        return v;
    }
    for (; *t >= '0' && *t <= '9'; t++) v = v * 10 + (uint64_t)(*t - '0');
    return v;
}
static inline int64_t String_ParseInt64(const char *t) {
    if (t == NULL)
        return 0;
    int neg = 0, hex = 0;
    if (*t == '-' || *t == '+')
        neg = *t++ == '-';
    uint64_t v = Seam_ParseDigits(t, &hex);
    return (int64_t)((neg && !hex) ? 0 - v : v);
}
static inline uint64_t String_ParseUInt64(const char *t) {
    if (t == NULL || *t == '-')
        return 0;
    if (*t == '+')
        t++;
    int hex = 0;
    return Seam_ParseDigits(t, &hex);
}
static inline uint32_t String_ParseUInt32(const char *t) {
    return (uint32_t)String_ParseUInt64(t);
}
static inline int String_ParseBool(const char *text, int32_t *value, int32_t def) {
    char w[10];
    int i = 0;
    for (; i < 9 && text[i]; i++)
        w[i] = (char)((text[i] >= 'a' && text[i] <= 'z') ? text[i] - 32 : text[i]);
    w[i] = 0;
    *value = def;
    if (!w[0])
        return 1;
    if (!strcmp(w, "1") || !strcmp(w, "TRUE") || !strcmp(w, "YES") || !strcmp(w, "ON")) {
        *value = 1;
        return 1;
    }
    if (!strcmp(w, "0") || !strcmp(w, "FALSE") || !strcmp(w, "NO") || !strcmp(w, "OFF")) {
        *value = 0;
        return 1;
    }
    return 0;
}
static inline int String_EncodeHex(const void *data, int32_t length, char *out, int32_t max) {
    const uint8_t *d = (const uint8_t *)data;
    int32_t i = 0;
    for (; i < length && 2 * i + 2 < max; i++) sprintf(out + 2 * i, "%02X", d[i]);
    out[2 * i] = 0;
    return i == length;
}
static inline int String_DecodeHex(const char *text, void *out) {
    uint8_t *o = (uint8_t *)out;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    int32_t n = 0;
    while (text[0] && text[1] && n < 8191 && isxdigit((unsigned char)text[0]) &&
           isxdigit((unsigned char)text[1])) {
        char b[3] = {text[0], text[1], 0};
        o[n++] = (uint8_t)strtol(b, NULL, 16);
        text += 2;
    }
    o[n] = 0;
    return text[0] == 0;
}
static inline int String_Find(const char *text, const char *part, const char **position) {
    *position = NULL;
    if (!text[0])
        return 0;
    const char *f = strstr(text, part);
    *position = f;
    return f != NULL;
}
static inline int String_TrimChars(char *text, const char *chars) {
    if (!chars[0])
        return 1;
    size_t n = strlen(text);
    while (n > 0 && strchr(chars, text[n - 1])) text[--n] = 0;
    size_t s = 0;
    while (s < n && strchr(chars, text[s])) s++;
    memmove(text, text + s, n - s + 1);
    return 1;
}
static inline int String_Replace(const char *find, const char *rep, char *buffer, int32_t size) {
    size_t fl = strlen(find), rl = strlen(rep);
    if (!fl || !buffer[0])
        return 0;
    for (char *p = buffer; *p;) {
        if (strncmp(p, find, fl) == 0) {
            size_t len = strlen(buffer);
            if (len - fl + rl + 1 > (size_t)size)
                return 0;
            memmove(p + rl, p + fl, strlen(p + fl) + 1);
            memcpy(p, rep, rl);
            p += rl;
        } else {
            p++;
        }
    }
    return 1;
}
static inline int String_ParseVersion(const char *t, int32_t *v) {
    v[0] = v[1] = v[2] = v[3] = 0;
    if (!t[0])
        return 0;
    int ok = 1;
    for (int part = 0; part < 4; part++) {
        v[part] = (int32_t)String_ParseInt64(t);
        while (*t && *t != '.' && *t != ',') {
            if (part < 3 && (*t < '0' || *t > '9'))
                ok = 0;
            t++;
        }
        if (!*t)
            break;
        t++;
    }
    return ok;
}
static inline int String_CompareVersion(const char *a, const char *b, int32_t *order) {
    int32_t x[4], y[4];
    *order = 0;
    if (!String_ParseVersion(a, x) || !String_ParseVersion(b, y))
        return 0;
    for (int i = 0; i < 4; i++)
        if (x[i] != y[i]) {
            *order = x[i] > y[i] ? 1 : -1;
            break;
        }
    return 1;
}
static inline int String_GenerateRandom(char *out, int32_t size) {
    out[0] = 0;
    if (size < 2)
        return 1;
    FILE *f = fopen("/dev/urandom", "rb");
    if (!f)
        return 0;
    for (int32_t i = 0; i < size - 1; i++) {
        int v = fgetc(f) % 35;
        out[i] = (char)(v < 26 ? ((v % 2) ? 'A' + v : 'a' + v) : '1' + (v - 26));
    }
    fclose(f);
    out[size - 1] = 0;
    return 1;
}
static inline int String_GenerateGuid(char *out, int32_t size) {
    char r[40];
    FILE *f = fopen("/dev/urandom", "rb");
    for (int i = 0; i < 16; i++) sprintf(r + 2 * i, "%02x", f ? fgetc(f) & 255 : 0);
    if (f)
        fclose(f);
    snprintf(out, (size_t)size, "%s", r);
    return 1;
}
#endif

#if __has_include("core/base64.h")
#include "core/base64.h"
#else
// seam: base64
static inline int Base64_Encode(const void *data, int32_t length, char *out, int32_t outSize,
                                int32_t *outLength) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const uint8_t *d = (const uint8_t *)data;
    int32_t w = 0, ok = 1;
    *outLength = 0;
    for (int32_t i = 0; i < length; i += 3) {
        if (w + 5 > outSize) {
            ok = 0;
            break;
        }
        uint32_t v = (uint32_t)d[i] << 16;
        if (i + 1 < length)
            v |= (uint32_t)d[i + 1] << 8;
        if (i + 2 < length)
            v |= d[i + 2];
        out[w++] = t[(v >> 18) & 63];
        out[w++] = t[(v >> 12) & 63];
        out[w++] = i + 1 < length ? t[(v >> 6) & 63] : '=';
        out[w++] = i + 2 < length ? t[v & 63] : '=';
    }
    out[w] = 0;
    *outLength = w + 1;
    return ok;
}
static inline int Base64_Decode(const char *text, void *outVoid, int32_t outSize,
                                int32_t *outLength) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint8_t *out = (uint8_t *)outVoid;
    *outLength = 0;
    if (outSize <= 4) {
        if (outSize > 0)
            out[0] = 0;
        return 0;
    }
    int32_t written = 0;
    for (;;) {
        if (text[0] == 0) {
            out[written] = 0;
            return 1;
        }
        uint32_t v = 0;
        for (int k = 0; k < 4; k++) {
            char c = text[k];
            if (c == 0)
                return 0;
            const char *p = c == '=' ? NULL : strchr(t, c);
            if (c != '=' && p == NULL)
                return 0;
            if (c == '=')
                (*outLength)--;
            v = (v << 6) | (uint32_t)(p ? p - t : 0);
        }
        text += 4;
        out[written++] = (uint8_t)(v >> 16);
        out[written++] = (uint8_t)(v >> 8);
        out[written++] = (uint8_t)v;
        *outLength += 3;
        if (*outLength >= outSize - 4 || written >= outSize - 4) {
            out[written] = 0;
            return 0;
        }
    }
}
#endif
