// webkitbridge.h - the pieces of the page bridge that need no view: the
// hash method and the URL rules, reachable by tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The hash method: the digest of text (length bytes of UTF-8) as lower-case
// hexadecimal into out. An unknown algorithm or a text longer than 32-bit
// lengths allow is refused ("Invalid argument format"), never fatal.
int WebKitBridge_Hash(const char *algorithm, const char *text, size_t length, char *out,
                      int32_t size);
// "scheme://host:port" in lower case ("file://" for files); 0 when none.
int WebKitBridge_GetOrigin(const char *url, char *out, int32_t size);
// The URL cut at its first "#" and its first "?".
int WebKitBridge_CutUrl(const char *url, char *out, int32_t size);
