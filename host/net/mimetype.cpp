// mimetype.cpp - the extension table and its lookup by the CRC-32 of the
// upper-cased extension.
#include "net/mimetype.h"

#include <string.h>

#include "core/core.h"
#include "security/hash.h"

// Finds a media type for a path by hashing its last extension and looking that key up in an index
// over a constant table. MimeType_Init hashes every row once and leaves the index sorted in
// MimeTypeEntries, the one piece of state the other functions share. MimeType_Lookup and
// MimeType_GetEntry only read it, so Init has to finish before they can find anything. Until then,
// and again after MimeType_Free, they answer 0. The texts handed out belong to the constant table,
// not to the index, so they stay valid after MimeType_Free.
typedef struct MimeTypeRow {
    const char *Extension;
    const char *Type;
    const char *Subtype;
} MimeTypeRow;

// Pairs a row with its hash, so the sort moves these small entries while the constant rows stay
// where they are.
typedef struct MimeTypeEntry {
    uint32_t Key;
    const MimeTypeRow *Row;
} MimeTypeEntry;

// The order of rows is free, since MimeType_Init sorts by key and not by text. An extension should
// appear once: with two rows of the same key the sort keeps their order, and MimeType_Lookup stops
// at the first, so the later one would never be found. Extensions are written without the dot,
// because the lookup hashes the text after it.
static const MimeTypeRow MimeTypeRows[] = {
    // text (20)
    {"asc", "text", "plain"},
    {"c", "text", "plain"},
    {"cpp", "text", "plain"},
    {"css", "text", "css"},
    {"etx", "text", "x-setext"},
    {"h", "text", "plain"},
    {"hpp", "text", "plain"},
    {"htm", "text", "html"},
    {"html", "text", "html"},
    {"nfo", "text", "plain"},
    {"rtf", "text", "rtf"},
    {"rtx", "text", "richtext"},
    {"sgm", "text", "sgml"},
    {"sgml", "text", "sgml"},
    {"shtm", "text", "html"},
    {"shtml", "text", "html"},
    {"tsv", "text", "tab-separated-values"},
    {"txt", "text", "plain"},
    {"xml", "text", "xml"},
    {"htc", "text", "x-component"},
    // image (21)
    {"bmp", "image", "bmp"},
    {"cgm", "image", "cgm"},
    {"cmx", "image", "x-cmd"},
    {"gif", "image", "gif"},
    {"ief", "image", "ief"},
    {"jfif", "image", "jpeg"},
    {"jpe", "image", "jpeg"},
    {"jpeg", "image", "jpeg"},
    {"jpg", "image", "jpeg"},
    {"pbm", "image", "x-portable-bitmap"},
    {"pgm", "image", "x-portable-graymap"},
    {"pnm", "image", "x-portable-anymap"},
    {"png", "image", "png"},
    {"ppm", "image", "x-portable-pixmap"},
    {"ras", "image", "x-cmu-raster"},
    {"rgb", "image", "x-rgb"},
    {"tif", "image", "tiff"},
    {"tiff", "image", "tiff"},
    {"xbm", "image", "x-xbitmap"},
    {"xpm", "image", "x-xpixmap"},
    {"xwd", "image", "x-xwindowdump"},
    // audio (22)
    {"aif", "audio", "x-aiff"},
    {"aifc", "audio", "x-aiff"},
    {"aiff", "audio", "x-aiff"},
    {"au", "audio", "basic"},
    {"kar", "audio", "midi"},
    {"m3u", "audio", "x-mpegurl"},
    {"mid", "audio", "midi"},
    {"midi", "audio", "midi"},
    {"mp2", "audio", "mpeg"},
    {"mp3", "audio", "mpeg"},
    {"mp3url", "audio", "x-mpegurl"},
    {"mpga", "audio", "mpeg"},
    {"pls", "audio", "x-scpls"},
    {"ra", "audio", "x-realaudio"},
    {"rm", "audio", "x-pn-realaudio"},
    {"ram", "audio", "x-pn-realaudio"},
    {"rpm", "audio", "x-pn-realaudio-plugin"},
    {"stream", "audio", "x-qt-stream"},
    {"snd", "audio", "basic"},
    {"wav", "audio", "wav"},
    {"wax", "audio", "x-ms-wax"},
    {"wma", "audio", "x-ms-wma"},
    // video (16)
    {"asf", "video", "x-ms-asf"},
    {"asx", "video", "x-ms-asf"},
    {"avi", "video", "x-msvideo"},
    {"mov", "video", "quicktime"},
    {"movie", "video", "x-sgi-movie"},
    {"mpe", "video", "mpeg"},
    {"mpeg", "video", "mpeg"},
    {"mpg", "video", "mpeg"},
    {"mv", "video", "x-sgi-movie"},
    {"qt", "video", "quicktime"},
    {"viv", "video", "vnd.vivo"},
    {"vx", "video", "x-rad-screenplay"},
    {"wm", "video", "x-ms-wm"},
    {"wmv", "video", "x-ms-wmv"},
    {"wmx", "video", "x-ms-wmx"},
    {"wvx", "video", "x-ms-wvx"},
    // application (100)
    {"a", "application", "octet-stream"},
    {"aam", "application", "x-authorware-map"},
    {"aas", "application", "x-authorware-seg"},
    {"ai", "application", "postscript"},
    {"atom", "application", "atom+xml"},
    {"bat", "application", "cd"},
    {"bcpio", "application", "x-bcpio"},
    {"bin", "application", "octet-stream"},
    {"cdf", "application", "x-netcdf"},
    {"cip", "application", "wordperfect5.1"},
    {"class", "application", "octet-stream"},
    {"cpio", "application", "x-cpio"},
    {"cpt", "application", "mac-compactpro"},
    {"csh", "application", "x-csh"},
    {"dcr", "application", "x-director"},
    {"dir", "application", "x-director"},
    {"dll", "application", "octet-stream"},
    {"dmg", "application", "octet-stream"},
    {"dms", "application", "octet-stream"},
    {"doc", "application", "msword"},
    {"dump", "application", "octet-stream"},
    {"dvi", "application", "x-dvi"},
    {"dxr", "application", "x-director"},
    {"eps", "application", "postscript"},
    {"exe", "application", "octet-stream"},
    {"ez", "application", "andrew-inset"},
    {"fgd", "application", "x-director"},
    {"gram", "application", "srgs"},
    {"grxml", "application", "srgs+xml"},
    {"gtar", "application", "x-gtar"},
    {"gz", "application", "x-gzip"},
    {"hdf", "application", "x-hdf"},
    {"hqx", "application", "mac-binhex40"},
    {"iv", "application", "x-inventor"},
    {"js", "application", "x-javascript"},
    {"latex", "application", "x-latex"},
    {"lha", "application", "octet-stream"},
    {"lzh", "application", "octet-stream"},
    {"man", "application", "x-troff-man"},
    {"mathml", "application", "mathml+xml"},
    {"me", "application", "x-troff-me"},
    {"mif", "application", "x-mif"},
    {"ms", "application", "x-troff-ms"},
    {"nc", "application", "x-netcdf"},
    {"o", "application", "octet-stream"},
    {"oda", "application", "oda"},
    {"ogg", "application", "ogg"},
    {"pac", "application", "x-ns-proxy-autoconfig"},
    {"pdf", "application", "pdf"},
    {"pgn", "application", "x-chess-pgn"},
    {"phtml", "application", "x-httpd-php3"},
    {"phps", "application", "x-httpd-php3-source"},
    {"ppt", "application", "vnd.ms-powerpoint"},
    {"ps", "application", "postscript"},
    {"rdf", "application", "rdf+xml"},
    {"roff", "application", "x-troff"},
    {"sea", "application", "macbinary"},
    {"sh", "application", "x-sh"},
    {"shar", "application", "x-shar"},
    {"sit", "application", "x-stuffit"},
    {"skd", "application", "x-koan"},
    {"skm", "application", "x-koan"},
    {"skp", "application", "x-koan"},
    {"skt", "application", "x-koan"},
    {"smi", "application", "smil"},
    {"smil", "application", "smil"},
    {"so", "application", "octet-stream"},
    {"spl", "application", "futuresplash"},
    {"spr", "application", "x-sprite"},
    {"sprite", "application", "x-sprite"},
    {"src", "application", "x-wais-source"},
    {"sv4cpio", "application", "x-sv4cpio"},
    {"sv4crc", "application", "x-sv4crc"},
    {"swf", "application", "x-shockwave-flash"},
    {"t", "application", "x-troff"},
    {"tar", "application", "x-tar"},
    {"tcl", "application", "x-tcl"},
    {"tex", "application", "x-tex"},
    {"texi", "application", "x-texinfo"},
    {"texinfo", "application", "x-texinfo"},
    {"tr", "application", "x-troff"},
    {"tsp", "application", "dsptype"},
    {"ustar", "application", "x-ustar"},
    {"vcd", "application", "x-cdlink"},
    {"vmd", "application", "vocaltec-media-desc"},
    {"vmf", "application", "vocaltec-media-file"},
    {"wg", "application", "x-worldgroup"},
    {"wmd", "application", "x-ms-wmd"},
    {"wmp", "application", "webmap"},
    {"wmz", "application", "x-ms-wmz"},
    {"wp", "application", "wordperfect5.1"},
    {"wp5", "application", "wordperfect5.1"},
    {"wp6", "application", "wordperfect5.1"},
    {"wsrc", "application", "x-wais-source"},
    {"xls", "application", "x-excel"},
    {"xul", "application", "vnd.mozilla.xul+xml"},
    {"z", "application", "x-compress"},
    {"zip", "application", "zip"},
    {"eot", "application", "vnd.ms-fontobject"},
    {"woff", "application", "x-font-woff"},
    // message (1)
    {"mime", "message", "rfc822"},
    // model (7)
    {"igs", "model", "iges"},
    {"iges", "model", "iges"},
    {"mesh", "model", "mesh"},
    {"msh", "model", "mesh"},
    {"silo", "model", "mesh"},
    {"vrml", "model", "vrml"},
    {"wrl", "model", "vrml"},
    // font (2)
    {"ttf", "font", "ttf"},
    {"otf", "font", "otf"},
};

// Taken from the array itself, so a new row needs no other change. The allocation, the release and
// every loop bound use it, and the cast keeps comparisons with int32_t indexes signed.
#define MIMETYPE_ROWCOUNT ((int32_t)(sizeof(MimeTypeRows) / sizeof(MimeTypeRows[0])))

// Owned by this module from MimeType_Init to MimeType_Free. It takes no lock, so building and
// freeing must not overlap with lookups.
static MimeTypeEntry *MimeTypeEntries = NULL;  // sorted by key; NULL before Init

// Turns an extension of length characters, without its dot, into the number the index is sorted
// by. Both the build and the lookup go through here, so a stored key and a queried key come from
// the same hash. Case folding is left to the hash call; nothing here changes the text.
static uint32_t MimeType_Key(const char *extension, int32_t length) {
    uint8_t digest[4] = {0, 0, 0, 0};
    Hash_ComputeStringCRC(extension, length, 0, digest);
    // Reads the digest with its first byte as the most significant, whatever the host's byte
    // order: 12 34 56 78 in hex becomes 0x12345678. The casts come before the shifts because a
    // byte of 0x80 or more, promoted to int, would overflow when shifted by 24.
    return ((uint32_t)digest[0] << 24) | ((uint32_t)digest[1] << 16) | ((uint32_t)digest[2] << 8) |
           digest[3];
}

// Builds the index once; a repeated call finds it and changes nothing. Calls are not counted, so a
// single MimeType_Free undoes any number of them.
int MimeType_Init(void) {
    if (MimeTypeEntries != NULL)
        return 1;
    // The index grows in a local pointer, so a non-NULL MimeTypeEntries means a filled and sorted
    // one.
    MimeTypeEntry *entries =
        (MimeTypeEntry *)MEMORY_ALLOC(sizeof(MimeTypeEntry) * MIMETYPE_ROWCOUNT, MEMORY_HEAP);
    // Insertion sort: the table is small and built once.
    for (int32_t i = 0; i < MIMETYPE_ROWCOUNT; i++) {
        const MimeTypeRow *row = &MimeTypeRows[i];
        uint32_t key = MimeType_Key(row->Extension, (int32_t)strlen(row->Extension));
        int32_t at = i;
        // Entries 0 to i - 1 are already sorted and slot i is still free, so shifting larger keys
        // up by one overwrites nothing needed. With keys 5 and 9 in place and 7 arriving, 9 moves
        // to slot 2 and 7 lands in slot 1. The strict comparison leaves equal keys in table order.
        while (at > 0 && entries[at - 1].Key > key) {
            entries[at] = entries[at - 1];
            at--;
        }
        entries[at].Key = key;
        entries[at].Row = row;
    }
    MimeTypeEntries = entries;
    return 1;
}

// Releases the index with the same size it was allocated with. Clearing the pointer afterwards
// makes a second call harmless and lets MimeType_Init build again.
int MimeType_Free(void) {
    if (MimeTypeEntries != NULL)
        MEMORY_FREE(MimeTypeEntries, sizeof(MimeTypeEntry) * MIMETYPE_ROWCOUNT, MEMORY_HEAP);
    MimeTypeEntries = NULL;
    return 1;
}

// Walks back from the end of the path to the nearest dot and hashes what follows it. "a/b.tar.gz"
// is looked up as "gz", and ".gz" as well, since the walk includes the first character. Nothing is
// stripped from the end, so "a.gif?x" is hashed as "gif?x".
int MimeType_Lookup(const char *path, const char **type, const char **subtype) {
    CLASS_CHECK_POINTER(type);
    CLASS_CHECK_POINTER(subtype);
    *type = "application";
    *subtype = "octet-stream";
    // The defaults are already in place here, so a caller that ignores the result still has a
    // usable type.
    if (path == NULL || MimeTypeEntries == NULL)
        return 0;
    const char *end = path + strlen(path);
    const char *dot = NULL;
    // p stands one past the character under test, so the loop covers index 0 without forming a
    // pointer before path. An empty path skips it.
    for (const char *p = end; p > path; p--) {
        char c = p[-1];
        if (c == '.') {
            dot = p - 1;
            break;
        }
        // A separator met before a dot means that the last segment has no extension: in
        // "dir.d/file" the dot belongs to the directory.
        if (c == '/' || c == ':' || c == '\\')
            return 0;
    }
    // The second test catches a trailing dot, as in "name.", which would leave zero characters to
    // hash.
    if (dot == NULL || dot + 1 == end)
        return 0;
    // The length leaves out the dot and the NUL: for "a.gz", end is at 4 and dot at 1, which gives
    // 2.
    uint32_t key = MimeType_Key(dot + 1, (int32_t)(end - dot - 1));
    // Keys ascend, so the scan can stop at the first one above the key sought; an unknown
    // extension rarely costs the full table.
    for (int32_t i = 0; i < MIMETYPE_ROWCOUNT && MimeTypeEntries[i].Key <= key; i++) {
        if (MimeTypeEntries[i].Key == key) {
            *type = MimeTypeEntries[i].Row->Type;
            *subtype = MimeTypeEntries[i].Row->Subtype;
            return 1;
        }
    }
    return 0;
}

// Answers 0 before the build, so a loop from 0 to this count over MimeType_GetEntry simply does
// nothing.
int32_t MimeType_GetCount(void) {
    return MimeTypeEntries != NULL ? MIMETYPE_ROWCOUNT : 0;
}

// The index follows key order, not the order of the rows in the source. Each output may be NULL
// when the caller has no use for it, and a result of 0 leaves them all untouched.
int MimeType_GetEntry(int32_t index, uint32_t *key, const char **extension, const char **type,
                      const char **subtype) {
    if (MimeTypeEntries == NULL || index < 0 || index >= MIMETYPE_ROWCOUNT)
        return 0;
    const MimeTypeEntry *entry = &MimeTypeEntries[index];
    if (key != NULL)
        *key = entry->Key;
    if (extension != NULL)
        *extension = entry->Row->Extension;
    if (type != NULL)
        *type = entry->Row->Type;
    if (subtype != NULL)
        *subtype = entry->Row->Subtype;
    return 1;
}
