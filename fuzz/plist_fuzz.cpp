// Fuzzes the property-list loader through a file: any input is read without
// harm, and a list it accepts saves, loads again and saves the same file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/dictionary.h"
#include "core/core.h"
#include "docs/plist.h"

// Each run writes the input to a file, loads it into a new dictionary and saves it, then loads
// that result and saves it again. The two saved files must match byte for byte. The paths are set
// once at start-up and carry the process id, so fuzzers running side by side do not overwrite each
// other's files.
static char InputPath[64], FirstPath[64], SecondPath[64];

static void Check(int condition) {
    if (!condition)
        abort();
}

// The caller frees the text, which is not terminated; the extra byte keeps the allocation above
// zero for an empty file.
static long ReadAll(const char *path, char **text) {
    FILE *f = fopen(path, "rb");
    Check(f != NULL);
    fseek(f, 0, SEEK_END);
    long length = ftell(f);
    fseek(f, 0, SEEK_SET);
    *text = (char *)malloc((size_t)length + 1);
    Check(fread(*text, 1, (size_t)length, f) == (size_t)length);
    fclose(f);
    return length;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    snprintf(InputPath, sizeof InputPath, "/tmp/plist_fuzz.%d.in", (int)getpid());
    snprintf(FirstPath, sizeof FirstPath, "/tmp/plist_fuzz.%d.1", (int)getpid());
    snprintf(SecondPath, sizeof SecondPath, "/tmp/plist_fuzz.%d.2", (int)getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    FILE *f = fopen(InputPath, "wb");
    Check(f != NULL);
    fwrite(data, 1, size, f);
    fclose(f);
    Dictionary *root = NULL;
    Dictionary_Create(&root);
    Plist *plist = NULL;
    Plist_Create(&plist);
    Plist_SetDictionary(plist, root);
    if (Plist_LoadFile(plist, InputPath) && Plist_SaveFile(plist, FirstPath)) {
        // Entries left from the first load could hide ones the saved file lost.
        Dictionary_Clear(root);
        Check(Plist_LoadFile(plist, FirstPath) == 1);
        Check(Plist_SaveFile(plist, SecondPath) == 1);
        char *first = NULL, *second = NULL;
        long firstLength = ReadAll(FirstPath, &first);
        long secondLength = ReadAll(SecondPath, &second);
        // The lengths are compared first, so memcmp cannot run past the shorter text.
        Check(firstLength == secondLength && memcmp(first, second, (size_t)firstLength) == 0);
        free(first);
        free(second);
    }
    Plist_Delete(&plist);
    Dictionary_Delete(&root);
    unlink(InputPath);
    return 0;
}
