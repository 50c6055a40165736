// asn.h - a DER reader (with the BER indefinite-length form): a tree of
// nodes pointing into the caller's buffer, and typed getters for integers,
// object identifiers, strings and times. There is no encoder.
// The buffer must stay unchanged and alive while the tree is used. Deleting
// a node deletes its subtree. A tree belongs to one thread at a time.
//
// Strictness: a header or contents past the end of its enclosing contents
// fails; a definite-length constructed element is used exactly; only at top
// level may zero bytes follow the last element (certificate-table padding).
// The high-number tag form, lengths of more than 4 bytes and nesting deeper
// than ASN_MAXDEPTH levels fail. The contents of a primitive BIT STRING
// (after its bit-count byte, when that is 0) or OCTET STRING are parsed as
// DER on trial; children read that way hang under the string, and a failed
// trial never fails the outer decode.
#pragma once

#include "security/bigint.h"

#define ASN_MAGIC 0xe7d274d9u
#define ASN_TEXTSIZE 320
#define ASN_MAXDEPTH 64

#define ASN_TAG_BOOLEAN 1
#define ASN_TAG_INTEGER 2
#define ASN_TAG_BITSTRING 3
#define ASN_TAG_OCTETSTRING 4
#define ASN_TAG_NULL 5
#define ASN_TAG_OID 6
#define ASN_TAG_UTF8STRING 12
#define ASN_TAG_SEQUENCE 16
#define ASN_TAG_SET 17
#define ASN_TAG_PRINTABLESTRING 19
#define ASN_TAG_T61STRING 20
#define ASN_TAG_IA5STRING 22
#define ASN_TAG_UTCTIME 23
#define ASN_TAG_GENERALIZEDTIME 24
#define ASN_TAG_BMPSTRING 30

#define ASN_CONSTRUCTED 0x20
#define ASN_CLASSMASK 0xc0
#define ASN_CONTEXT 0x80

struct ASN {
    ClassHeader Header;  // Magic only: nodes are many and never shared
    const uint8_t *Encoded;
    uint8_t Tag;
    int32_t Length;  // contents; for indefinite form, the bytes its children took
    const uint8_t *Contents;
    ASN **Children;  // owned array of owned nodes
    int32_t ChildCount;
    int32_t ChildCapacity;
};

int ASN_Create(ASN **out);
int ASN_Delete(ASN **node);
// Parses the whole buffer into the root's children. 0 for NULL data, an
// empty buffer or bad DER; a failure inside a constructed element removes
// everything under the root, elements completed before a failing top-level
// element stay (a caller reusing a root clears it first).
int ASN_Decode(ASN *root, const uint8_t *data, int32_t length);
int ASN_Clear(ASN *node);

// Child at index (below 0 gives the first); NULL past the end or for NULL.
ASN *ASN_GetChild(ASN *node, int32_t index);
int ASN_GetChildCount(ASN *node, int32_t *count);
int ASN_GetTag(ASN *node, uint8_t *tag);
int32_t ASN_GetTagNumber(ASN *node);  // tag AND 31; 0 for NULL
const uint8_t *ASN_GetEncoded(ASN *node);
int32_t ASN_GetEncodedLength(ASN *node);
const uint8_t *ASN_GetContents(ASN *node);
int32_t ASN_GetLength(ASN *node);

// Getters: 0 for NULL or another tag number (class bits are not looked at),
// outputs cleared first.
// INTEGER of at most 4 contents bytes, unsigned big-endian; no bytes give 0.
int ASN_GetUInt32(ASN *node, uint32_t *value);
int ASN_GetBigInt(ASN *node, BigInt *value);  // unsigned magnitude
// Dotted decimal in ASN_TEXTSIZE bytes; an arc above 32 bits, a padded or
// cut arc, or a text that does not fit fails.
int ASN_GetOID(ASN *node, char *text);
// UTF8String, PrintableString, T61String and IA5String byte for byte;
// BMPString (even length) as UTF-8. A NUL inside or a text that does not fit
// ASN_TEXTSIZE bytes with its terminator fails.
int ASN_GetString(ASN *node, char *text);
// UTCTime (YY of 50 and above is 19YY, else 20YY) or GeneralizedTime as
// seconds since 1970 (negative before it); "Z" or a +hhmm/-hhmm offset, or
// none (UTC). Fields out of range fail.
int ASN_GetTime(ASN *node, double *time);
// The element right after the first OBJECT IDENTIFIER with that dotted text
// in pre-order, within the same parent.
int ASN_FindAfterOid(ASN *node, const char *oid, ASN **out);
