// x500.h - the three attributes of a distinguished name the system uses:
// common name, organization and organizational unit (UTF-8). Names compare
// by these three alone, byte for byte.
#pragma once

#include "security/asn.h"

#define X500_MAGIC 0x0cbdaec3u
#define X500_TEXTSIZE ASN_TEXTSIZE

struct X500 {
    ClassHeader Header;
    char Organization[X500_TEXTSIZE];        // 2.5.4.10
    char OrganizationalUnit[X500_TEXTSIZE];  // 2.5.4.11
    char CommonName[X500_TEXTSIZE];          // 2.5.4.3
};

int X500_Create(X500 **out);
int X500_Delete(X500 **name);
// From a Name node: the first attribute of each RDN, a later RDN of a type
// overwriting an earlier one. 1 when at least one of the three was found;
// 0 also when one of them does not read as text (a NUL inside, too long).
int X500_Decode(X500 *name, ASN *node);
int X500_IsEqual(X500 *a, X500 *b);
int X500_GetCommonName(X500 *name, char *text);  // X500_TEXTSIZE bytes
int X500_GetOrganization(X500 *name, char *text);
