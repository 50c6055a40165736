// base64.h - Base64 (RFC 4648, standard alphabet, '=' padding) of whole
// buffers, and decoding of the URL-safe form. No line breaks, no whitespace,
// no streaming. Threads: plain functions of their arguments.
// Nothing is ever written at or beyond outSize.
#pragma once

#include <stdint.h>

// outLength = characters written + 1 (the terminator). 1 when every byte was
// encoded, 0 when the output area filled first (the text is still
// terminated when outSize >= 1).
int Base64_Encode(const void *data, int32_t length, char *out, int32_t outSize, int32_t *outLength);
// Decodes a NUL-terminated text; outLength = decoded bytes. 1 when the text
// ended cleanly at a group boundary. '=' counts only as the last one or two
// characters of the text (after a complete last group they are
// superfluous and ignored). A padded last group still writes three bytes (the
// padding as zeros) but counts only the real ones. Malformed text: 0, and
// outLength is not to be used.
int Base64_Decode(const char *text, void *out, int32_t outSize, int32_t *outLength);
// length characters of base64url text ('-' and '_'), padding optional.
int Base64_DecodeUrl(const char *text, int32_t length, void *out, int32_t outSize,
                     int32_t *outLength);
// Output area for the whole text and its terminator: 4 * ceil(length / 3) + 1.
int Base64_GetEncodedSize(int32_t length, int32_t *size);
// An output area that always suffices to decode a text of length characters.
int Base64_GetDecodedSize(int32_t length, int32_t *size);
