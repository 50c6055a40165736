// asn.cpp - the DER reader. Positions are offsets checked against the end
// of the enclosing contents before use, so no length can carry a position
// past the buffer.
#include "security/asn.h"

#include <stdio.h>
#include <string.h>

#include "core/utf16.h"

// Turns a DER buffer into a tree of nodes and reads typed values out of it. ASN_Decode walks the
// bytes with ASN_DecodeLevel, which reads a header, appends a node to its parent and recurses into
// constructed contents; primitive strings get a trial parse through ASN_TryStringContents. Nodes
// point into the caller's buffer, while child arrays and the nodes in them belong to the parent
// and go with ASN_Clear or ASN_Delete. The typed getters check the tag number before they touch
// the contents, and ASN_FindAfterOid combines a tree walk with ASN_GetOID.
static ASN *ASN_NewNode(void) {
    ASN *node = (ASN *)SECURITY_ALLOC(sizeof(ASN));
    memset(node, 0, sizeof(*node));
    node->Header.Magic = ASN_MAGIC;
    return node;
}

// The new root has NULL Encoded and Contents, and decoding fills only its children, so the
// integer, OID, string and time getters answer 0 for a root.
int ASN_Create(ASN **out) {
    SECURITY_CHECK_POINTER(out);
    *out = ASN_NewNode();
    return 1;
}

// Frees the subtree through ASN_Delete, which calls back here for the next level down. The node
// itself stays valid, so a root can be decoded into again.
int ASN_Clear(ASN *node) {
    SECURITY_CHECK(node, ASN_MAGIC);
    for (int32_t i = 0; i < node->ChildCount; i++) ASN_Delete(&node->Children[i]);
    if (node->Children != NULL)
        SECURITY_FREE(node->Children, (size_t)node->ChildCapacity * sizeof(ASN *));
    node->Children = NULL;
    // Capacity is reset only after the free above, which needs it for the size of the block.
    node->ChildCount = node->ChildCapacity = 0;
    return 1;
}

int ASN_Delete(ASN **handle) {
    SECURITY_CHECK_POINTER(handle);
    ASN *node = *handle;
    SECURITY_CHECK(node, ASN_MAGIC);
    ASN_Clear(node);
    // Cleared before the memory goes back, so the dead block no longer carries the mark of a live
    // node.
    node->Header.Magic = 0;
    SECURITY_FREE(node, sizeof(ASN));
    *handle = NULL;
    return 1;
}

// Takes ownership of child. The array starts at 4 slots and doubles when full: the fifth child
// moves four pointers into a block of 8, and the old block is freed with its old capacity.
static void ASN_Append(ASN *parent, ASN *child) {
    if (parent->ChildCount == parent->ChildCapacity) {
        int32_t capacity = parent->ChildCapacity ? parent->ChildCapacity * 2 : 4;
        ASN **children = (ASN **)SECURITY_ALLOC((size_t)capacity * sizeof(ASN *));
        if (parent->ChildCount > 0)
            memcpy(children, parent->Children, (size_t)parent->ChildCount * sizeof(ASN *));
        if (parent->Children != NULL)
            SECURITY_FREE(parent->Children, (size_t)parent->ChildCapacity * sizeof(ASN *));
        parent->Children = children;
        parent->ChildCapacity = capacity;
    }
    parent->Children[parent->ChildCount++] = child;
}

// Tag numbers the reader accepts: 0-12, 16-28 and 30.
static int ASN_IsSupportedTag(uint8_t tag) {
    // The mask drops the class and constructed bits, so a context tag such as 0xAD counts as
    // number 13 and is refused too.
    uint8_t number = tag & 31;
    return !(number >= 13 && number <= 15) && number != 29 && number != 31;
}

// Tag and length as read, before a node exists for them. The contents start HeaderLength bytes
// after the tag.
struct ASNHeader {
    uint8_t Tag;
    int32_t HeaderLength;
    int32_t Length;  // -1 for the indefinite form
};

// The header at pos, which must lie wholly before end.
static int ASN_ReadHeader(const uint8_t *data, int32_t pos, int32_t end, ASNHeader *h) {
    if (end - pos < 2)
        return 0;
    h->Tag = data[pos];
    if (!ASN_IsSupportedTag(h->Tag))
        return 0;  // includes the high-number form (31)
    uint8_t first = data[pos + 1];
    if (first < 0x80) {
        h->HeaderLength = 2;
        h->Length = first;
        return 1;
    }
    int32_t count = first & 0x7f;
    if (count == 0) {
        if (!(h->Tag & ASN_CONSTRUCTED))
            return 0;  // only constructed elements may use the indefinite form
        h->HeaderLength = 2;
        h->Length = -1;
        return 1;
    }
    // The length bytes must lie before end, which has to be known before the loop reads them. 82
    // 01 2C gives count 2, length 300 and HeaderLength 4.
    if (count > 4 || end - pos - 2 < count)
        return 0;
    uint32_t length = 0;
    for (int32_t i = 0; i < count; i++) length = (length << 8) | data[pos + 2 + i];
    // Keeps Length a non-negative int32_t, so that -1 can only mean the indefinite form.
    if (length > 0x7fffffffu)
        return 0;
    h->HeaderLength = 2 + count;
    h->Length = (int32_t)length;
    return 1;
}

static int ASN_AllZero(const uint8_t *data, int32_t pos, int32_t end) {
    for (int32_t i = pos; i < end; i++)
        if (data[i] != 0)
            return 0;
    return 1;
}

// Declared ahead because the string trial and the level decoder call each other.
static int ASN_DecodeLevel(ASN *parent, const uint8_t *data, int32_t start, int32_t end,
                           int indefinite, int32_t depth, int topLevel, int32_t *taken);

// Tries the contents of a primitive string as DER; the outcome is ignored.
static void ASN_TryStringContents(ASN *node, const uint8_t *data, int32_t start, int32_t end,
                                  int32_t depth) {
    if (ASN_GetTagNumber(node) == ASN_TAG_BITSTRING) {
        if (end - start < 2 || data[start] != 0)
            return;  // bits to ignore: not whole bytes of DER
        start++;
    }
    if (end - start < 2)
        return;
    int32_t taken = 0;
    // The trial runs one level deeper than the string itself, so strings nested in strings also
    // end at ASN_MAXDEPTH.
    ASN_DecodeLevel(node, data, start, end, 0, depth, 0, &taken);
}

// One level: elements from start up to end (definite) or up to the end of
// contents marker (indefinite). taken receives the bytes used.
static int ASN_DecodeLevel(ASN *parent, const uint8_t *data, int32_t start, int32_t end,
                           int indefinite, int32_t depth, int topLevel, int32_t *taken) {
    // Elements directly under the root are level 0. Without this limit, a long run of two-byte
    // headers such as 30 80 would recurse until the stack is used up.
    if (depth > ASN_MAXDEPTH)
        return 0;
    int32_t pos = start;
    int32_t elements = 0;
    for (;;) {
        // Equality is enough, since pos cannot pass end: each length is checked against the bytes
        // left. An empty level fails here, which is why elements of length 0 are not recursed into
        // below.
        if (pos == end) {
            if (indefinite || elements == 0)
                return 0;  // no end-of-contents marker, or nothing at all
            *taken = pos - start;
            return 1;
        }
        // Must come before the header is read, because 00 00 would be taken for an end-of-contents
        // marker and fail. One element has to precede the padding, so a buffer of zeros alone is
        // refused.
        if (topLevel && elements > 0 && ASN_AllZero(data, pos, end)) {
            *taken = end - start;
            return 1;
        }
        ASNHeader h;
        if (!ASN_ReadHeader(data, pos, end, &h))
            return 0;
        if (h.Tag == 0) {
            // End of contents: only as 00 00 and only where one is awaited.
            if (!indefinite || h.Length != 0)
                return 0;
            pos += 2;
            *taken = pos - start;
            return 1;
        }
        // Context tags 0x80 and 0xA0 also have number 0 but carry class bits, so they pass.
        if ((h.Tag & (ASN_CLASSMASK | 31)) == 0)
            return 0;  // a universal tag 0 with the constructed bit
        int32_t contents = pos + h.HeaderLength;
        // Comparing with the bytes left, rather than adding to contents, cannot overflow for a
        // length near 2^31.
        if (h.Length >= 0 && h.Length > end - contents)
            return 0;
        ASN *node = ASN_NewNode();
        node->Encoded = data + pos;
        node->Tag = h.Tag;
        node->Contents = data + contents;
        node->Length = h.Length;
        // From here the parent owns the node, so a failure further down releases it through
        // ASN_Clear.
        ASN_Append(parent, node);
        // For the indefinite form this is a placeholder, replaced once the child level reports how
        // many bytes it used.
        int32_t next = contents + h.Length;
        if (h.Tag & ASN_CONSTRUCTED) {
            int ok = 1;
            int32_t used = 0;
            if (h.Length < 0) {
                // The end is not known yet, so the child level may run up to the enclosing end and
                // stops at its marker. The count includes the marker: 30 80 05 00 00 00 gives
                // Length 4, and the next element starts at offset 6.
                ok = ASN_DecodeLevel(node, data, contents, end, 1, depth + 1, 0, &used);
                node->Length = used;
                next = contents + used;
            } else if (h.Length > 0) {
                ok = ASN_DecodeLevel(node, data, contents, next, 0, depth + 1, 0, &used);
            }
            if (!ok) {
                // Each constructed level clears its parent while the failure unwinds, so the root
                // ends up empty. Inside a string trial the unwinding stops at the string, whose
                // outcome is ignored.
                ASN_Clear(parent);
                return 0;
            }
        } else if (h.Length > 0 && (ASN_GetTagNumber(node) == ASN_TAG_BITSTRING ||
                                    ASN_GetTagNumber(node) == ASN_TAG_OCTETSTRING)) {
            // Class bits are not part of the tag number, so a primitive context element numbered 3
            // or 4 is tried in the same way.
            ASN_TryStringContents(node, data, contents, next, depth + 1);
        }
        elements++;
        pos = next;
    }
}

int ASN_Decode(ASN *root, const uint8_t *data, int32_t length) {
    SECURITY_CHECK(root, ASN_MAGIC);
    if (data == NULL || length < 1)
        return 0;
    int32_t taken = 0;
    return ASN_DecodeLevel(root, data, 0, length, 0, 0, 1, &taken);
}

ASN *ASN_GetChild(ASN *node, int32_t index) {
    if (node == NULL)
        return NULL;
    SECURITY_CHECK(node, ASN_MAGIC);
    if (index < 0)
        index = 0;
    if (index >= node->ChildCount)
        return NULL;
    return node->Children[index];
}

int ASN_GetChildCount(ASN *node, int32_t *count) {
    SECURITY_CHECK_POINTER(count);
    *count = 0;
    // The count is already 0, so a caller may loop over the children of a NULL node without a test
    // of its own.
    if (node == NULL)
        return 0;
    SECURITY_CHECK(node, ASN_MAGIC);
    *count = node->ChildCount;
    return 1;
}

int ASN_GetTag(ASN *node, uint8_t *tag) {
    SECURITY_CHECK_POINTER(tag);
    *tag = 0;
    if (node == NULL)
        return 0;
    SECURITY_CHECK(node, ASN_MAGIC);
    *tag = node->Tag;
    return 1;
}

int32_t ASN_GetTagNumber(ASN *node) {
    if (node == NULL)
        return 0;
    SECURITY_CHECK(node, ASN_MAGIC);
    return node->Tag & 31;
}

const uint8_t *ASN_GetEncoded(ASN *node) {
    if (node == NULL)
        return NULL;
    SECURITY_CHECK(node, ASN_MAGIC);
    return node->Encoded;
}

// Contents minus Encoded is the header size: 30 82 01 2C gives 4 + 300 = 304. For an indefinite
// element the sum also covers its end-of-contents marker.
int32_t ASN_GetEncodedLength(ASN *node) {
    if (node == NULL || node->Encoded == NULL)
        return 0;
    SECURITY_CHECK(node, ASN_MAGIC);
    return (int32_t)(node->Contents - node->Encoded) + node->Length;
}

const uint8_t *ASN_GetContents(ASN *node) {
    if (node == NULL)
        return NULL;
    SECURITY_CHECK(node, ASN_MAGIC);
    return node->Contents;
}

int32_t ASN_GetLength(ASN *node) {
    if (node == NULL)
        return 0;
    SECURITY_CHECK(node, ASN_MAGIC);
    return node->Length;
}

// The node when it is a primitive of that tag number, else NULL.
static ASN *ASN_Typed(ASN *node, int32_t number) {
    if (node == NULL)
        return NULL;
    SECURITY_CHECK(node, ASN_MAGIC);
    // Encoded is NULL in a node that no decode has filled, such as the root, and its Contents
    // cannot be read.
    if ((node->Tag & 31) != number || node->Encoded == NULL)
        return NULL;
    return node;
}

// The sign bit has no meaning here: FF gives 255 and 01 00 gives 256. A leading zero byte counts
// towards the limit, so 00 80 00 00 00 is refused.
int ASN_GetUInt32(ASN *node, uint32_t *value) {
    SECURITY_CHECK_POINTER(value);
    *value = 0;
    node = ASN_Typed(node, ASN_TAG_INTEGER);
    if (node == NULL || node->Length > 4)
        return 0;
    uint32_t v = 0;
    for (int32_t i = 0; i < node->Length; i++) v = (v << 8) | node->Contents[i];
    *value = v;
    return 1;
}

int ASN_GetBigInt(ASN *node, BigInt *value) {
    SECURITY_CHECK(value, BIGINT_MAGIC);
    BigInt_SetZero(value);
    node = ASN_Typed(node, ASN_TAG_INTEGER);
    if (node == NULL)
        return 0;
    // The value was set to zero above, so contents without bytes succeed without a conversion.
    if (node->Length == 0)
        return 1;
    return BigInt_FromBytes(value, node->Contents, node->Length);
}

// Appends a formatted number; 0 when the text would not fit.
static int ASN_AppendNumber(char *text, int32_t *used, const char *format, uint32_t number) {
    int n = snprintf(text + *used, (size_t)(ASN_TEXTSIZE - *used), format, number);
    // snprintf returns the length the full text would have, so a result that reaches the space
    // left means it was cut. used then stays as it was.
    if (n < 0 || n >= ASN_TEXTSIZE - *used)
        return 0;
    *used += n;
    return 1;
}

// Each arc is a run of 7-bit groups, high group first, with the top bit set on all but the last
// byte. 2A 86 48 reads as 42 and 6 * 128 + 72 = 840, which gives "1.2.840".
int ASN_GetOID(ASN *node, char *text) {
    SECURITY_CHECK_POINTER(text);
    text[0] = 0;
    node = ASN_Typed(node, ASN_TAG_OID);
    if (node == NULL || node->Length < 1)
        return 0;
    int32_t used = 0;
    int first = 1;
    for (int32_t i = 0; i < node->Length;) {
        if (node->Contents[i] == 0x80)
            goto fail;  // padded arc: one number, two spellings
        uint64_t arc = 0;
        for (;;) {
            if (i >= node->Length)
                goto fail;  // cut inside an arc
            uint8_t b = node->Contents[i++];
            arc = (arc << 7) | (b & 0x7f);
            // The first number packs two arcs as 40 * x + y, so it may exceed 32 bits by up to 80.
            // Testing after each byte also keeps the 64-bit shift from overflowing.
            if (arc > 0xffffffffu + (first ? 80ull : 0ull))
                goto fail;
            if (!(b & 0x80))
                break;
        }
        if (first) {
            // Below 80 the first arc is 0 or 1 and the second at most 39; from 80 on it is 2 with
            // no such bound. 42 splits into 1 and 2, 120 into 2 and 40.
            uint32_t x = arc < 80 ? (uint32_t)(arc / 40) : 2;
            uint64_t y = arc - 40ull * x;
            if (y > 0xffffffffu || !ASN_AppendNumber(text, &used, "%u", x) ||
                !ASN_AppendNumber(text, &used, ".%u", (uint32_t)y))
                goto fail;
            first = 0;
        } else if (!ASN_AppendNumber(text, &used, ".%u", (uint32_t)arc)) {
            goto fail;
        }
    }
    return 1;
fail:
    // Arcs already written are dropped, so a caller that ignores the result sees an empty text and
    // not a prefix of the identifier.
    text[0] = 0;
    return 0;
}

int ASN_GetString(ASN *node, char *text) {
    SECURITY_CHECK_POINTER(text);
    text[0] = 0;
    if (node == NULL)
        return 0;
    SECURITY_CHECK(node, ASN_MAGIC);
    int32_t number = node->Tag & 31;
    int32_t length = node->Length;
    const uint8_t *contents = node->Contents;
    if (node->Encoded == NULL)
        return 0;
    switch (number) {
        case ASN_TAG_UTF8STRING:
        case ASN_TAG_PRINTABLESTRING:
        case ASN_TAG_T61STRING:
        case ASN_TAG_IA5STRING:
            // An embedded NUL would end the C string early, so that "a", NUL, "b" would compare
            // equal to "a".
            if (length >= ASN_TEXTSIZE || (length > 0 && memchr(contents, 0, (size_t)length)))
                return 0;
            if (length > 0)
                memcpy(text, contents, (size_t)length);
            text[length] = 0;
            return 1;
        case ASN_TAG_BMPSTRING: {
            if (length % 2 != 0 || length / 2 >= ASN_TEXTSIZE)
                return 0;
            char16_t units[ASN_TEXTSIZE];
            for (int32_t i = 0; i < length / 2; i++) {
                units[i] = (char16_t)((contents[2 * i] << 8) | contents[2 * i + 1]);
                if (units[i] == 0)
                    return 0;
            }
            units[length / 2] = 0;
            int32_t needed = StringUtf16_Utf8Length(units);
            // Units that fit do not mean bytes that fit: 200 units of U+20AC need 600 bytes in
            // UTF-8.
            if (needed >= ASN_TEXTSIZE)
                return 0;
            StringUtf16_ToUtf8(text, units, ASN_TEXTSIZE);
            return 1;
        }
        default:
            return 0;
    }
}

// Reads count decimal digits at *p.
static int ASN_ReadDigits(const uint8_t **p, const uint8_t *end, int32_t count, int32_t *value) {
    if (end - *p < count)
        return 0;
    int32_t v = 0;
    for (int32_t i = 0; i < count; i++) {
        uint8_t c = (*p)[i];
        if (c < '0' || c > '9')
            return 0;
        v = v * 10 + (c - '0');
    }
    *p += count;
    *value = v;
    return 1;
}

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
static int64_t ASN_DaysFromCivil(int64_t y, int32_t m, int32_t d) {
    // Starting the year in March puts the leap day at its end, so the month formula needs no leap
    // case.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// month indexes the table, so it must be 1 to 12 on entry. 2000 is a leap year, 1900 is not.
static int ASN_DaysInMonth(int32_t year, int32_t month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return days[month - 1] + (month == 2 && leap);
}

int ASN_GetTime(ASN *node, double *time) {
    SECURITY_CHECK_POINTER(time);
    *time = 0;
    if (node == NULL)
        return 0;
    SECURITY_CHECK(node, ASN_MAGIC);
    int32_t number = node->Tag & 31;
    if ((number != ASN_TAG_UTCTIME && number != ASN_TAG_GENERALIZEDTIME) || node->Encoded == NULL)
        return 0;
    const uint8_t *p = node->Contents, *end = p + node->Length;
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (number == ASN_TAG_UTCTIME) {
        if (!ASN_ReadDigits(&p, end, 2, &year))
            return 0;
        year += year >= 50 ? 1900 : 2000;
    } else if (!ASN_ReadDigits(&p, end, 4, &year)) {
        return 0;
    }
    if (!ASN_ReadDigits(&p, end, 2, &month) || !ASN_ReadDigits(&p, end, 2, &day) ||
        !ASN_ReadDigits(&p, end, 2, &hour))
        return 0;
    // Minutes and seconds are optional and are recognised by a digit in their place; a single
    // digit there fails.
    if (p < end && *p >= '0' && *p <= '9') {
        if (!ASN_ReadDigits(&p, end, 2, &minute))
            return 0;
        if (p < end && *p >= '0' && *p <= '9' && !ASN_ReadDigits(&p, end, 2, &second))
            return 0;
    }
    if (number == ASN_TAG_GENERALIZEDTIME && p < end && (*p == '.' || *p == ',')) {
        p++;  // fractions of a second count for nothing
        if (p == end || *p < '0' || *p > '9')
            return 0;
        while (p < end && *p >= '0' && *p <= '9') p++;
    }
    int64_t offset = 0;
    if (p < end && *p == 'Z') {
        p++;
    } else if (p < end && (*p == '+' || *p == '-')) {
        int sign = *p++ == '+' ? 1 : -1;
        int32_t oh = 0, om = 0;
        if (!ASN_ReadDigits(&p, end, 2, &oh) || !ASN_ReadDigits(&p, end, 2, &om) || oh > 23 ||
            om > 59)
            return 0;
        offset = sign * (oh * 3600 + om * 60);
    }
    // p must have reached the end, so trailing bytes are refused. The month range is tested before
    // ASN_DaysInMonth uses it as an index.
    if (p != end || month < 1 || month > 12 || day < 1 || day > ASN_DaysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 60)
        return 0;
    if (second == 60)
        second = 59;  // a leap second: the system time has none
    // The day count is 64-bit, which keeps the product from overflowing for dates after 2038.
    // Subtracting the offset gives UTC: 12:00 with +0200 becomes 10:00.
    int64_t seconds =
        ASN_DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    *time = (double)seconds;
    return 1;
}

// Pre-order search; 1 when node itself is the OID, 2 when found below.
static int ASN_Find(ASN *node, const char *oid, ASN **out) {
    char text[ASN_TEXTSIZE];
    if ((node->Tag & 31) == ASN_TAG_OID && !(node->Tag & ASN_CONSTRUCTED) &&
        ASN_GetOID(node, text) && strcmp(text, oid) == 0)
        return 1;
    for (int32_t i = 0; i < node->ChildCount; i++) {
        int found = ASN_Find(node->Children[i], oid, out);
        if (found == 2)
            return 2;
        if (found == 1) {
            if (i + 1 < node->ChildCount) {
                *out = node->Children[i + 1];
                return 2;
            }
            return 0;  // the OID has no successor: look further on
        }
    }
    return 0;
}

int ASN_FindAfterOid(ASN *node, const char *oid, ASN **out) {
    SECURITY_CHECK_POINTER(oid);
    SECURITY_CHECK_POINTER(out);
    *out = NULL;
    if (node == NULL)
        return 0;
    SECURITY_CHECK(node, ASN_MAGIC);
    // An answer of 1 means the starting node is itself the OID; its successor lies outside this
    // subtree, so that counts as not found.
    return ASN_Find(node, oid, out) == 2;
}
