// Fuzzes the DER reader and every getter over every node of the tree;
// certificates, PKCS #7 and PKCS #12 files from servers and downloads
// reach it unchecked.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/core.h"
#include "security/asn.h"

static void Check(bool condition) {
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return Core_Init(0);
}

static void Visit(ASN *node, const uint8_t *begin, const uint8_t *end, int depth) {
    Check(depth <= ASN_MAXDEPTH + 1);
    for (int32_t i = 0; i < node->ChildCount; i++) {
        ASN *child = ASN_GetChild(node, i);
        // Every node lies wholly inside the buffer.
        Check(ASN_GetEncoded(child) >= begin && ASN_GetContents(child) >= ASN_GetEncoded(child));
        Check(ASN_GetContents(child) + ASN_GetLength(child) <= end);
        char text[ASN_TEXTSIZE];
        uint32_t value = 0;
        double time = 0;
        if (ASN_GetOID(child, text) || ASN_GetString(child, text))
            Check(strlen(text) < ASN_TEXTSIZE);
        ASN_GetUInt32(child, &value);
        ASN_GetTime(child, &time);
        BigInt *bi = NULL;
        BigInt_Create(&bi);
        ASN_GetBigInt(child, bi);
        BigInt_Delete(&bi);
        Visit(child, begin, end, depth + 1);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    std::vector<uint8_t> copy(data, data + size);  // its own block: overreads show
    ASN *root = NULL;
    ASN_Create(&root);
    if (ASN_Decode(root, copy.data(), (int32_t)copy.size()))
        Visit(root, copy.data(), copy.data() + copy.size(), 0);
    ASN *found = NULL;
    ASN_FindAfterOid(root, "1.2.840.113549.1.7.2", &found);
    ASN_Delete(&root);
    return 0;
}
