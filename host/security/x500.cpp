// x500.cpp - distinguished names reduced to CN, O and OU.
#include "security/x500.h"

#include <string.h>

// Holds a distinguished name as three fixed text fields and compares or hands out those fields.
// X500_Decode fills them from a parsed Name node, and X500_IsEqual and the getters then read only
// this stored text, so the node is not needed after decoding. The other calls check the object
// against the magic number set here, so creation comes first, and X500_Delete clears the caller's
// handle.
int X500_Create(X500 **out) {
    SECURITY_CHECK_POINTER(out);
    X500 *name = (X500 *)SECURITY_ALLOC(sizeof(X500));
    memset(name, 0, sizeof(*name));
    Class_Begin(&name->Header, X500_MAGIC, NULL);
    Class_SetDeleteFunction(name, (ClassDeleteFunction)X500_Delete);
    *out = name;
    return 1;
}

int X500_Delete(X500 **handle) {
    SECURITY_CHECK_POINTER(handle);
    X500 *name = *handle;
    SECURITY_CHECK(name, X500_MAGIC);
    Class_EndInPlace(&name->Header);
    SECURITY_FREE(name, sizeof(X500));
    *handle = NULL;
    return 1;
}

int X500_Decode(X500 *name, ASN *node) {
    SECURITY_CHECK(name, X500_MAGIC);
    // Emptied first, so an object used again keeps no text from an earlier name, even when the
    // node is refused.
    name->CommonName[0] = name->Organization[0] = name->OrganizationalUnit[0] = 0;
    if (node == NULL || node->Tag != (ASN_CONSTRUCTED | ASN_TAG_SEQUENCE))
        return 0;
    int found = 0;
    for (int32_t i = 0; i < node->ChildCount; i++) {
        ASN *rdn = node->Children[i];
        ASN *attribute = ASN_GetChild(rdn, 0);
        if (rdn->Tag != (ASN_CONSTRUCTED | ASN_TAG_SET) || attribute == NULL)
            return 0;
        char oid[ASN_TEXTSIZE];
        if (!ASN_GetOID(ASN_GetChild(attribute, 0), oid))
            return 0;
        char *field = NULL;
        if (strcmp(oid, "2.5.4.3") == 0)
            field = name->CommonName;
        else if (strcmp(oid, "2.5.4.10") == 0)
            field = name->Organization;
        else if (strcmp(oid, "2.5.4.11") == 0)
            field = name->OrganizationalUnit;
        // Other attribute types, such as country, are stepped over; a name made only of those ends
        // with found still 0.
        if (field == NULL)
            continue;
        // A value that does not read as text would leave the field empty
        // and the name looking like another: refuse the name instead.
        if (!ASN_GetString(ASN_GetChild(attribute, 1), field))
            return 0;
        found = 1;
    }
    return found;
}

int X500_IsEqual(X500 *a, X500 *b) {
    SECURITY_CHECK(a, X500_MAGIC);
    SECURITY_CHECK(b, X500_MAGIC);
    // A missing attribute is an empty string here, so it matches only another missing or empty
    // one.
    return strcmp(a->CommonName, b->CommonName) == 0 &&
           strcmp(a->Organization, b->Organization) == 0 &&
           strcmp(a->OrganizationalUnit, b->OrganizationalUnit) == 0;
}

int X500_GetCommonName(X500 *name, char *text) {
    SECURITY_CHECK(name, X500_MAGIC);
    SECURITY_CHECK_POINTER(text);
    // Copies the whole field whatever the length of the string, so text needs room for
    // X500_TEXTSIZE bytes.
    memcpy(text, name->CommonName, X500_TEXTSIZE);
    return 1;
}

int X500_GetOrganization(X500 *name, char *text) {
    SECURITY_CHECK(name, X500_MAGIC);
    SECURITY_CHECK_POINTER(text);
    memcpy(text, name->Organization, X500_TEXTSIZE);
    return 1;
}
