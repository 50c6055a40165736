// dnsmessage.cpp - DNS message encoding and decoding with name compression.
#include "net/dnsmessage.h"

#include <string.h>

#include "core/system.h"
#include "core/text.h"

// A length byte with its top two bits set marks a compression pointer, so a label's length has the
// low six bits: 0x3F = 63.
#define DNS_MAXLABEL 63
#define DNS_MAXNAMEOFFSETS 256  // label offsets remembered for compression

// The codec's failure lines go to the developer log, not to a trace: most
// have their given texts, and the readers and writers that meet them work
// on bytes and have no object to trace through.
static const char *const DnsSectionNames[] = {"ANList", "NSList", "ARList"};

// Wire numbers are big-endian: 01 00 reads as 256. Neither reader checks bounds, so callers first
// prove that the bytes lie inside the message.
static uint32_t Dns_Get16(const uint8_t *p) {
    return (uint32_t)p[0] << 8 | p[1];
}
static uint32_t Dns_Get32(const uint8_t *p) {
    return Dns_Get16(p) << 16 | Dns_Get16(p + 2);
}

// The types whose data is exactly one domain name. Decoding expands that name to text and encoding
// compresses it again, so both sides must agree on this list.
static int Dns_IsNameType(uint16_t type) {
    return type == DNS_TYPE_NS || type == DNS_TYPE_CNAME || type == DNS_TYPE_PTR;
}

// Questions and records share the shape of their first fields, so one list
// serves both.
struct DnsNode {
    // These three fields must stay the first of DnsQuestion and DnsRecord, in this order: the list
    // functions reach them through a cast to DnsNode.
    ClassHeader Header;
    DnsNode *Next;
    DnsNode *Prev;
};

// The new node goes to the end, so lists keep the order in which entries were added or read. Next
// is not set here: the end of the list depends on MEMORY_ALLOC returning zeroed memory.
static void *DnsList_Append(DnsList *list, int32_t size, uint32_t magic) {
    DnsNode *node = (DnsNode *)MEMORY_ALLOC(size, MEMORY_HEAP);
    node->Header.Magic = magic;
    node->Prev = (DnsNode *)list->Last;
    if (list->Last != NULL)
        ((DnsNode *)list->Last)->Next = node;
    else
        list->First = node;
    list->Last = node;
    list->Count++;
    return node;
}

// The size must be the one DnsList_Append was given for this list. Pointers to the entries that
// callers got from the Add or GetFirst functions are dead afterwards.
static void DnsList_Free(DnsList *list, int32_t size) {
    DnsNode *node = (DnsNode *)list->First;
    while (node != NULL) {
        // Next is read before the node is freed, and the magic is wiped so that a stale pointer no
        // longer carries a valid mark.
        DnsNode *next = node->Next;
        node->Header.Magic = 0;
        MEMORY_FREE(node, size, MEMORY_HEAP);
        node = next;
    }
    // Leaves an empty list that can be appended to or freed again at once.
    memset(list, 0, sizeof(*list));
}

// ---------------------------------------------------------------------------
// Message object

int DnsMessage_Create(DnsMessage **out) {
    CLASS_CHECK_OUT(out);
    DnsMessage *message = (DnsMessage *)MEMORY_ALLOC(sizeof(DnsMessage), MEMORY_HEAP);
    // The magic has to be in place before DnsMessage_Clear, which checks it. Clear also frees the
    // lists, so these must already read as empty in the fresh allocation.
    Class_Begin(message, DNSMESSAGE_MAGIC, NULL);
    DnsMessage_Clear(message);
    *out = message;
    return 1;
}

// Frees the entries but leaves the header's counts alone; DnsMessage_Clear zeroes them itself, and
// a decode overwrites them from the received header.
static void DnsMessage_FreeLists(DnsMessage *message) {
    DnsList_Free(&message->Questions, sizeof(DnsQuestion));
    for (DnsList &list : message->Records) DnsList_Free(&list, sizeof(DnsRecord));
}

int DnsMessage_Delete(DnsMessage **message) {
    CLASS_CHECK_HANDLE(message, DNSMESSAGE_MAGIC);
    DnsMessage_FreeLists(*message);
    return Class_End(message, sizeof(DnsMessage), MEMORY_HEAP, __FILE__, __LINE__);
}

// Ids are unpredictable, and a thread does not reuse one of its last
// DNS_RECENTIDS, so a late reply never matches a newer query.
#define DNS_RECENTIDS 1024
// A ring of the last ids drawn by this thread. Being thread-local it needs no lock, but two
// threads may still draw the same id.
static thread_local uint16_t DnsRecentIds[DNS_RECENTIDS];
static thread_local int32_t DnsRecentNext, DnsRecentUsed;

// Draws random 16-bit ids until one is not in the ring, then records it. Answers 0, with id 0 and
// nothing recorded, when the platform gives no random bytes.
static int DnsMessage_DrawId(uint16_t *id) {
    *id = 0;
    // The number of draws is bounded so the loop must end. At most 1024 of 65536 ids are excluded,
    // so one draw misses with a chance of 1 in 64 at worst; should all 64 draws miss, the last
    // candidate is used.
    for (int32_t attempt = 0; attempt < 64; attempt++) {
        uint8_t bytes[2];
        if (!Platform_GetRandomBytes(bytes, 2))
            return 0;
        uint16_t candidate = (uint16_t)(bytes[0] << 8 | bytes[1]);
        int fresh = 1;
        // Slots from DnsRecentUsed on still hold their initial 0 and must not be compared, or id 0
        // would count as used from the start.
        for (int32_t i = 0; i < DnsRecentUsed && fresh; i++) fresh = DnsRecentIds[i] != candidate;
        *id = candidate;
        if (fresh)
            break;
    }
    DnsRecentIds[DnsRecentNext] = *id;
    // After slot 1023 the next id overwrites slot 0, the oldest one.
    DnsRecentNext = (DnsRecentNext + 1) % DNS_RECENTIDS;
    if (DnsRecentUsed < DNS_RECENTIDS)
        DnsRecentUsed++;
    return 1;
}

// Makes the message ready for a new query: no entries, all flags and counts 0, and a newly drawn
// id. Everything is reset even when the draw fails; the answer is then 0 and the id is 0.
int DnsMessage_Clear(DnsMessage *message) {
    CLASS_CHECK(message, DNSMESSAGE_MAGIC);
    DnsMessage_FreeLists(message);
    message->QR = message->Opcode = message->AA = message->TC = 0;
    message->RD = message->RA = message->Z = message->RCODE = 0;
    message->QDCount = message->ANCount = message->NSCount = message->ARCount = 0;
    int ok = DnsMessage_DrawId(&message->Id);
    if (!ok)
        Debug_Printf("DNS: no random bytes for the message id\n");
    return ok;
}

// Maps a section index to its header count. The order must match Records, DnsSectionNames and the
// order of the sections on the wire. The index is not checked here; callers assert it or loop over
// 0 to 2.
static uint16_t *DnsMessage_GetCount(DnsMessage *message, int32_t section) {
    uint16_t *counts[] = {&message->ANCount, &message->NSCount, &message->ARCount};
    return counts[section];
}

// The new question starts as type and class 255 (any), with an empty name, until the setters
// narrow it. It belongs to the message and lives until the next clear, decode or delete.
int DnsMessage_AddQuestion(DnsMessage *message, DnsQuestion **question) {
    CLASS_CHECK(message, DNSMESSAGE_MAGIC);
    CLASS_CHECK_OUT(question);
    DnsQuestion *q =
        (DnsQuestion *)DnsList_Append(&message->Questions, sizeof(DnsQuestion), DNSQUESTION_MAGIC);
    DnsQuestion_SetTypeAny(q);
    DnsQuestion_SetClassAny(q);
    // Encoding writes this header count, not the list's own, so the two have to grow together.
    message->QDCount++;
    *question = q;
    return 1;
}

// Refuses a name that would not fit with its NUL and leaves the field as it was. Label lengths and
// empty labels are not looked at here; a bad one makes the encoding fail in DnsWriter_PutName.
static int Dns_SetName(char *field, const char *name) {
    CLASS_CHECK_POINTER(name);
    if (String_Length(name) >= DNS_NAMESIZE) {
        Debug_Printf("DNS: name of %d characters refused\n", String_Length(name));
        return 0;
    }
    String_Copy(field, name, DNS_NAMESIZE);
    return 1;
}

int DnsQuestion_SetName(DnsQuestion *question, const char *name) {
    CLASS_CHECK(question, DNSQUESTION_MAGIC);
    return Dns_SetName(question->Name, name);
}

int DnsQuestion_SetTypeAny(DnsQuestion *question) {
    return DnsQuestion_SetType(question, 255);
}
int DnsQuestion_SetClassAny(DnsQuestion *question) {
    return DnsQuestion_SetClass(question, 255);
}

int DnsQuestion_SetType(DnsQuestion *question, uint16_t type) {
    CLASS_CHECK(question, DNSQUESTION_MAGIC);
    question->Type = type;
    return 1;
}

int DnsQuestion_SetClass(DnsQuestion *question, uint16_t klass) {
    CLASS_CHECK(question, DNSQUESTION_MAGIC);
    question->Class = klass;
    return 1;
}

int DnsMessage_AddRecord(DnsMessage *message, int32_t section, DnsRecord **record) {
    CLASS_CHECK(message, DNSMESSAGE_MAGIC);
    CLASS_CHECK_OUT(record);
    // Must precede the append, since section indexes Records directly.
    CORE_ASSERT(section >= 0 && section < 3);
    *record =
        (DnsRecord *)DnsList_Append(&message->Records[section], sizeof(DnsRecord), DNSRECORD_MAGIC);
    (*record)->Class = DNS_CLASS_IN;
    (*DnsMessage_GetCount(message, section))++;
    return 1;
}

int DnsRecord_SetName(DnsRecord *record, const char *name) {
    CLASS_CHECK(record, DNSRECORD_MAGIC);
    return Dns_SetName(record->Name, name);
}

// Takes the data in its decoded form, not as wire bytes. For a name type that is dotted text with
// its NUL counted in length, such as "a.b" with length 4. For MX it is a host-order 16-bit
// preference and then such a text; for SOA, two such texts and five host-order 32-bit numbers. The
// form is checked when the record is encoded.
int DnsRecord_SetData(DnsRecord *record, uint16_t type, const void *data, int32_t length) {
    CLASS_CHECK(record, DNSRECORD_MAGIC);
    // Length 0 is allowed, with or without a data pointer, and leaves the record without data.
    if (length < 0 || length >= DNS_DATASIZE || (length > 0 && data == NULL))
        return 0;
    record->Type = type;
    if (length > 0)
        memcpy(record->Data, data, (size_t)length);
    record->DataLength = length;
    // Encoding does not use WireLength: it measures what it wrote, since compression can make the
    // wire form shorter than the data.
    record->WireLength = (uint16_t)length;
    return 1;
}

// ---------------------------------------------------------------------------
// Names

// Reads the name at position into out (DNS_NAMESIZE bytes); consumed = the
// bytes the name takes at its first position, up to its first pointer.
static int Dns_ReadName(const uint8_t *bytes, int32_t length, int32_t position, char *out,
                        int32_t *consumed) {
    // at moves through the message and may jump by pointers; used counts the characters written to
    // out; depth counts the pointers followed.
    int32_t at = position, used = 0, depth = 0;
    *consumed = 0;
    out[0] = 0;
    for (;;) {
        // Checked before each length byte is read, so a pointer to a place past the end, or a name
        // without its zero byte, ends here.
        if (at < 0 || at >= length) {
            Debug_Printf("Invalid position %d (max %d)\n", at, length);
            return 0;
        }
        uint8_t b = bytes[at];
        if (b == 0) {
            // Once a pointer was followed, consumed is already fixed and the zero byte lies
            // elsewhere in the message, so it must not be counted again.
            if (depth == 0)
                *consumed = at + 1 - position;
            break;
        }
        // A length byte starting with bits 01 or 10 is neither a plain label nor a pointer.
        if ((b & 0xC0) == 0x40 || (b & 0xC0) == 0x80) {
            Debug_Printf("Unsupported pattern (0x%.2X %d [%d])\n", b, at, length);
            return 0;
        }
        if ((b & 0xC0) == 0xC0) {
            if (at + 1 >= length) {
                Debug_Printf("Invalid position %d (max %d)\n", at + 1, length);
                return 0;
            }
            // The first pointer ends the name at its own place. For "mail" followed by C0 10 that
            // is 5 + 2 = 7 bytes, however long the rest of the name is.
            if (depth == 0)
                *consumed = at + 2 - position;
            // Pointers may lead anywhere, even back to themselves; this limit is what ends a loop
            // of them.
            if (++depth > DNS_MAXDEPTH) {
                Debug_Printf("Depth too great (%d > %d)\n", depth, DNS_MAXDEPTH);
                return 0;
            }
            // The low 14 bits are an offset from the start of the message: C0 10 leads to byte 16.
            at = (int32_t)((b & 0x3F) << 8 | bytes[at + 1]);
            continue;
        }
        // A label, its dot and the terminator must fit.
        if (b + 2 > DNS_NAMESIZE - used) {
            Debug_Printf("Length of string buffer too small (%d > %d)\n", b + 2,
                         DNS_NAMESIZE - used);
            return 0;
        }
        // The label has to end inside the message, and this must be known before its bytes are
        // searched and copied below.
        if (b > length - at - 1) {
            Debug_Printf("Copy size too large (%d > %d)\n", b, length - at - 1);
            return 0;
        }
        // Dots and NULs inside a label have no place in the dotted text.
        if (memchr(bytes + at + 1, '.', b) != NULL || memchr(bytes + at + 1, 0, b) != NULL) {
            Debug_Printf("Unsupported label byte at %d\n", at);
            return 0;
        }
        memcpy(out + used, bytes + at + 1, b);
        used += b;
        out[used++] = '.';
        at += 1 + b;
    }
    // The root name has no labels and becomes ".", which DnsWriter_PutName turns back into a
    // single zero byte.
    if (used == 0)
        out[used++] = '.';
    else
        used--;  // the final dot
    out[used] = 0;
    return 1;
}

// The state of one encoding. Position is both the next free byte and the message length so far.
// Position and OffsetCount are not set by DnsMessage_Encode, which relies on zeroed memory from
// MEMORY_ALLOC for them.
struct DnsWriter {
    uint8_t *Buffer;
    int32_t Capacity;
    int32_t Position;
    int32_t Offsets[DNS_MAXNAMEOFFSETS];  // where written labels begin
    int32_t OffsetCount;
};

// All writing of new bytes goes through here, so this is the one check against the capacity. A
// piece that does not fit is not written in part, and Position stays where it was.
static int DnsWriter_Put(DnsWriter *w, const void *data, int32_t length) {
    if (length > w->Capacity - w->Position) {
        Debug_Printf("DNS: message buffer of %d bytes too small\n", w->Capacity);
        return 0;
    }
    memcpy(w->Buffer + w->Position, data, (size_t)length);
    w->Position += length;
    return 1;
}

static int DnsWriter_Put16(DnsWriter *w, uint32_t value) {
    uint8_t b[2] = {(uint8_t)(value >> 8), (uint8_t)value};
    return DnsWriter_Put(w, b, 2);
}

static int DnsWriter_Put32(DnsWriter *w, uint32_t value) {
    return DnsWriter_Put16(w, value >> 16) && DnsWriter_Put16(w, value);
}

// Writes a dotted name, its longest tail already in the message replaced
// by a pointer to the first place it occurs.
static int DnsWriter_PutName(DnsWriter *w, const char *name) {
    if (w->Position < 0 || w->Position >= DNS_MAXPOSITION) {
        Debug_Printf("Invalid position %d (max %d)\n", w->Position, DNS_MAXPOSITION);
        return 0;
    }
    // A label takes at least one character and, but for the last, a dot. A name shorter than
    // DNS_NAMESIZE therefore has at most DNS_NAMESIZE / 2 labels.
    int32_t starts[DNS_NAMESIZE / 2 + 1], count = 0;
    int32_t length = String_Length(name);
    if (length >= DNS_NAMESIZE)
        return 0;
    // Both "." and the empty name stand for the root: no labels, just the final zero byte.
    if (length == 1 && name[0] == '.')
        length = 0;
    for (int32_t at = 0; at < length;) {
        const char *dot = (const char *)memchr(name + at, '.', (size_t)(length - at));
        int32_t end = dot != NULL ? (int32_t)(dot - name) : length;
        // An empty label, as in "a..b", would be written as a zero byte and end the name too
        // early.
        if (end == at || end - at > DNS_MAXLABEL) {
            Debug_Printf("DNS: bad label in name %s\n", name);
            return 0;
        }
        starts[count++] = at;
        at = end + 1;
    }
    int32_t pointer = -1, tail = count;
    for (int32_t i = 0; i < count && pointer < 0; i++) {
        for (int32_t k = 0; k < w->OffsetCount && pointer < 0; k++) {
            char earlier[DNS_NAMESIZE];
            int32_t consumed = 0;
            // The remembered place is read back from the buffer as a full name, following pointers
            // written earlier. Case is ignored as DNS compares names, so a reader may see the tail
            // in the letter case of its first occurrence.
            if (Dns_ReadName(w->Buffer, w->Position, w->Offsets[k], earlier, &consumed) &&
                String_EqualsNoCase(earlier, name + starts[i])) {
                pointer = w->Offsets[k];
                tail = i;
            }
        }
    }
    for (int32_t i = 0; i < tail; i++) {
        int32_t end = i + 1 < count ? starts[i + 1] - 1 : length;
        uint8_t label = (uint8_t)(end - starts[i]);
        // The offset is taken before DnsWriter_Put moves Position past the length byte. From
        // 0x4000 on, an offset no longer fits a pointer's 14 bits. When the table is full, later
        // labels are written but cannot be pointed to.
        if (w->OffsetCount < DNS_MAXNAMEOFFSETS && w->Position < 0x4000)
            w->Offsets[w->OffsetCount++] = w->Position;
        if (!DnsWriter_Put(w, &label, 1) || !DnsWriter_Put(w, name + starts[i], label))
            return 0;
    }
    if (pointer >= 0)
        return DnsWriter_Put16(w, 0xC000u | (uint32_t)pointer);
    uint8_t root = 0;
    return DnsWriter_Put(w, &root, 1);
}

// ---------------------------------------------------------------------------
// Encoding

// The two names and five numbers of decoded SOA data, when well formed.
static int Dns_GetSoaParts(const DnsRecord *r, const char **mname, const char **rname,
                           const uint8_t **numbers) {
    // The data must hold two NUL-terminated names and then exactly 20 bytes, five 32-bit numbers.
    // The numbers follow text of varying length and may be unaligned, so callers copy them out
    // with memcpy.
    const char *text = (const char *)r->Data;
    const char *end = (const char *)memchr(text, 0, (size_t)r->DataLength);
    if (end == NULL)
        return 0;
    const char *second = end + 1;
    const char *secondEnd =
        (const char *)memchr(second, 0, (size_t)(text + r->DataLength - second));
    if (secondEnd == NULL || text + r->DataLength - (secondEnd + 1) != 20)
        return 0;
    *mname = text;
    *rname = second;
    *numbers = (const uint8_t *)secondEnd + 1;
    return 1;
}

// MX data: a preference and a NUL-terminated name inside the data.
static int Dns_IsMxData(const DnsRecord *r) {
    // Three bytes are the least: the preference and a lone NUL. The search starts behind the
    // preference, whose own bytes may be zero.
    return r->DataLength >= 3 && memchr(r->Data + 2, 0, (size_t)r->DataLength - 2) != NULL;
}

// Turns the decoded form back into wire form. The record may hold whatever DnsRecord_SetData was
// given, so the structured types are checked for their NULs and sizes before any text is read as a
// string.
static int Dns_PutRecordData(DnsWriter *w, DnsRecord *r) {
    const char *text = (const char *)r->Data;
    int32_t n = r->DataLength;
    if (Dns_IsNameType(r->Type))
        return n > 0 && memchr(text, 0, (size_t)n) != NULL && DnsWriter_PutName(w, text);
    if (r->Type == DNS_TYPE_MX) {
        uint16_t preference = 0;
        if (!Dns_IsMxData(r))
            return 0;
        memcpy(&preference, r->Data, 2);
        return DnsWriter_Put16(w, preference) && DnsWriter_PutName(w, text + 2);
    }
    if (r->Type == DNS_TYPE_SOA) {
        // The decoded form holds host-order numbers; the wire wants them
        // big-endian behind the two names.
        const char *mname, *rname;
        const uint8_t *numbers;
        if (!Dns_GetSoaParts(r, &mname, &rname, &numbers) || !DnsWriter_PutName(w, mname) ||
            !DnsWriter_PutName(w, rname))
            return 0;
        for (int i = 0; i < 5; i++) {
            uint32_t value;
            memcpy(&value, numbers + 4 * i, 4);
            if (!DnsWriter_Put32(w, value))
                return 0;
        }
        return 1;
    }
    return DnsWriter_Put(w, r->Data, n);
}

// The data length is written as 0 first and patched afterwards, because it is not known until the
// names in the data have been compressed.
static int Dns_PutRecord(DnsWriter *w, DnsRecord *r) {
    if (!DnsWriter_PutName(w, r->Name) || !DnsWriter_Put16(w, r->Type) ||
        !DnsWriter_Put16(w, r->Class) || !DnsWriter_Put32(w, r->TTL) || !DnsWriter_Put16(w, 0))
        return 0;
    int32_t start = w->Position;
    if (!Dns_PutRecordData(w, r))
        return 0;
    // start is the first data byte, so the length field is the two bytes before it. A CNAME whose
    // whole target is already in the message takes just a pointer, and the field becomes 00 02.
    int32_t length = w->Position - start;
    w->Buffer[start - 2] = (uint8_t)(length >> 8);
    w->Buffer[start - 1] = (uint8_t)length;
    return 1;
}

// Writes header, questions and the three record sections into the caller's buffer. A message that
// does not fit fails as a whole: it is not cut short and TC is not set. On failure length is 0,
// though the buffer may already hold part of the message.
int DnsMessage_Encode(DnsMessage *message, uint8_t *buffer, int32_t capacity, int32_t *length) {
    CLASS_CHECK(message, DNSMESSAGE_MAGIC);
    CLASS_CHECK_POINTER(buffer);
    CLASS_CHECK_OUT(length);
    DnsMessage *m = message;
    *length = 0;
    DnsWriter *w = (DnsWriter *)MEMORY_ALLOC(sizeof(DnsWriter), MEMORY_HEAP);
    w->Buffer = buffer;
    w->Capacity = capacity;
    // The masks keep an oversized field from spilling into its neighbours. A query with RD alone
    // set gives 0x0100.
    uint32_t flags = (uint32_t)(m->QR & 1) << 15 | (uint32_t)(m->Opcode & 15) << 11 |
                     (uint32_t)(m->AA & 1) << 10 | (uint32_t)(m->TC & 1) << 9 |
                     (uint32_t)(m->RD & 1) << 8 | (uint32_t)(m->RA & 1) << 7 |
                     (uint32_t)(m->Z & 7) << 4 | (uint32_t)(m->RCODE & 15);
    int ok = DnsWriter_Put16(w, m->Id) && DnsWriter_Put16(w, flags) &&
             DnsWriter_Put16(w, m->QDCount) && DnsWriter_Put16(w, m->ANCount) &&
             DnsWriter_Put16(w, m->NSCount) && DnsWriter_Put16(w, m->ARCount);
    int32_t index = 0;
    for (DnsQuestion *q = (DnsQuestion *)m->Questions.First; ok && q != NULL; q = q->Next) {
        ok = DnsWriter_PutName(w, q->Name) && DnsWriter_Put16(w, q->Type) &&
             DnsWriter_Put16(w, q->Class);
        if (!ok)
            Debug_Printf("Encoding Failed in QDList (%d / %d)\n", index, m->Questions.Count);
        index++;
    }
    for (int32_t section = 0; section < 3 && ok; section++) {
        index = 0;
        for (DnsRecord *r = (DnsRecord *)m->Records[section].First; ok && r != NULL; r = r->Next) {
            ok = Dns_PutRecord(w, r);
            if (!ok)
                Debug_Printf("Encoding Failed in %s (%d / %d)\n", DnsSectionNames[section], index,
                             m->Records[section].Count);
            index++;
        }
    }
    if (ok)
        *length = w->Position;
    MEMORY_FREE(w, sizeof(DnsWriter), MEMORY_HEAP);
    return ok;
}

// ---------------------------------------------------------------------------
// Decoding

// A name inside record data, stored with its NUL at data[*used]; its first
// bytes must lie inside the data.
static int Dns_ReadDataName(const uint8_t *bytes, int32_t length, int32_t *at, int32_t end,
                            DnsRecord *r) {
    // Read into a local buffer first, since the room left in the record's data may be smaller than
    // a full name.
    char name[DNS_NAMESIZE];
    int32_t consumed = 0;
    if (!Dns_ReadName(bytes, length, *at, name, &consumed))
        return 0;
    if (consumed > end - *at) {
        Debug_Printf("DNS: name runs past its record data\n");
        return 0;
    }
    *at += consumed;
    int32_t size = String_Length(name) + 1;
    if (r->DataLength + size >= DNS_DATASIZE) {
        Debug_Printf("Out Resource length too big (%d > %d)\n", r->DataLength + size, DNS_DATASIZE);
        return 0;
    }
    // Appended at DataLength, so two calls in a row store the two SOA names one behind the other,
    // each with its NUL.
    memcpy(r->Data + r->DataLength, name, (size_t)size);
    r->DataLength += size;
    return 1;
}

// Expands names to text because a compression pointer is an offset into the received message and
// means nothing once the record stands alone. The caller has checked that WireLength bytes lie
// inside the message and are fewer than DNS_DATASIZE.
static int Dns_ReadRecordData(const uint8_t *bytes, int32_t length, int32_t at, DnsRecord *r) {
    int32_t end = at + r->WireLength;
    r->DataLength = 0;
    if (Dns_IsNameType(r->Type))
        return Dns_ReadDataName(bytes, length, &at, end, r);
    if (r->Type == DNS_TYPE_MX) {
        // Two bytes of preference and at least one byte of name.
        if (r->WireLength < 3)
            return 0;
        uint16_t preference = (uint16_t)Dns_Get16(bytes + at);
        // Stored in host order, as Dns_PutRecordData and DnsRecord_FormatData read it back.
        memcpy(r->Data, &preference, 2);
        r->DataLength = 2;
        at += 2;
        return Dns_ReadDataName(bytes, length, &at, end, r);
    }
    if (r->Type == DNS_TYPE_SOA) {
        if (!Dns_ReadDataName(bytes, length, &at, end, r) ||
            !Dns_ReadDataName(bytes, length, &at, end, r))
            return 0;
        // The five numbers must fill the rest of the record data exactly; this also keeps the
        // reads below inside the message.
        if (end - at != 20 || r->DataLength + 20 >= DNS_DATASIZE) {
            Debug_Printf("DNS: SOA record data of the wrong size\n");
            return 0;
        }
        for (int i = 0; i < 5; i++) {
            uint32_t value = Dns_Get32(bytes + at + 4 * i);
            memcpy(r->Data + r->DataLength, &value, 4);
            r->DataLength += 4;
        }
        return 1;
    }
    memcpy(r->Data, bytes + at, r->WireLength);
    r->DataLength = r->WireLength;
    return 1;
}

// Moves at to the next record only on success. The step is the wire length, not what the data
// reader used, so the next record is found even when a name ends before its data does.
static int Dns_ReadRecord(const uint8_t *bytes, int32_t length, int32_t *at, DnsRecord *r) {
    int32_t consumed = 0;
    if (!Dns_ReadName(bytes, length, *at, r->Name, &consumed))
        return 0;
    int32_t p = *at + consumed;
    // The fixed part behind the name: type 2, class 2, TTL 4 and data length 2 bytes.
    if (length - p < 10) {
        Debug_Printf("Copy size too large (%d > %d)\n", 10, length - p);
        return 0;
    }
    r->Type = (uint16_t)Dns_Get16(bytes + p);
    r->Class = (uint16_t)Dns_Get16(bytes + p + 2);
    r->TTL = Dns_Get32(bytes + p + 4);
    r->WireLength = (uint16_t)Dns_Get16(bytes + p + 8);
    p += 10;
    // Both limits must hold before Dns_ReadRecordData runs: this one keeps a plain copy inside the
    // record's data, the next one keeps it inside the message.
    if (r->WireLength >= DNS_DATASIZE) {
        Debug_Printf("In Resource length too big (%d > %d)\n", r->WireLength, DNS_DATASIZE);
        return 0;
    }
    if (r->WireLength > length - p) {
        Debug_Printf("Copy size too large (%d > %d)\n", r->WireLength, length - p);
        return 0;
    }
    if (!Dns_ReadRecordData(bytes, length, p, r))
        return 0;
    *at = p + r->WireLength;
    return 1;
}

// Replaces the message's content with the received one. On failure the entries read so far stay in
// the lists, with the failing one last and possibly incomplete, so callers should use them only
// after an answer of 1.
int DnsMessage_Decode(DnsMessage *message, const uint8_t *bytes, int32_t length) {
    CLASS_CHECK(message, DNSMESSAGE_MAGIC);
    CLASS_CHECK_POINTER(bytes);
    DnsMessage *m = message;
    DnsMessage_FreeLists(m);
    if (length < DNS_HEADERSIZE) {
        Debug_Printf("Failed (%d of %d processed)\n", 0, length);
        return 0;
    }
    m->Id = (uint16_t)Dns_Get16(bytes);
    // The reverse of the packing in DnsMessage_Encode. For example, 0x8180 gives QR, RD and RA as
    // 1 and RCODE 0.
    uint32_t flags = Dns_Get16(bytes + 2);
    m->QR = (uint8_t)(flags >> 15 & 1);
    m->Opcode = (uint8_t)(flags >> 11 & 15);
    m->AA = (uint8_t)(flags >> 10 & 1);
    m->TC = (uint8_t)(flags >> 9 & 1);
    m->RD = (uint8_t)(flags >> 8 & 1);
    m->RA = (uint8_t)(flags >> 7 & 1);
    m->Z = (uint8_t)(flags >> 4 & 7);
    m->RCODE = (uint8_t)(flags & 15);
    m->QDCount = (uint16_t)Dns_Get16(bytes + 4);
    m->ANCount = (uint16_t)Dns_Get16(bytes + 6);
    m->NSCount = (uint16_t)Dns_Get16(bytes + 8);
    m->ARCount = (uint16_t)Dns_Get16(bytes + 10);
    int32_t at = DNS_HEADERSIZE;
    // The count comes from the sender, but entries are allocated one at a time and each successful
    // one uses at least 5 bytes (a zero name byte, type and class). A count too large for the
    // message therefore fails as soon as the bytes run out.
    for (int32_t i = 0; i < m->QDCount; i++) {
        DnsQuestion *q =
            (DnsQuestion *)DnsList_Append(&m->Questions, sizeof(DnsQuestion), DNSQUESTION_MAGIC);
        int32_t consumed = 0;
        int ok =
            Dns_ReadName(bytes, length, at, q->Name, &consumed) && length - (at + consumed) >= 4;
        if (!ok) {
            Debug_Printf("Decoding Failed in QDList (%d / %d)\n", i, m->QDCount);
            return 0;
        }
        at += consumed;
        q->Type = (uint16_t)Dns_Get16(bytes + at);
        q->Class = (uint16_t)Dns_Get16(bytes + at + 2);
        at += 4;
    }
    for (int32_t section = 0; section < 3; section++) {
        int32_t count = *DnsMessage_GetCount(m, section);
        for (int32_t i = 0; i < count; i++) {
            DnsRecord *r = (DnsRecord *)DnsList_Append(&m->Records[section], sizeof(DnsRecord),
                                                       DNSRECORD_MAGIC);
            if (!Dns_ReadRecord(bytes, length, &at, r)) {
                Debug_Printf("Decoding Failed in %s (%d / %d)\n", DnsSectionNames[section], i,
                             count);
                return 0;
            }
        }
    }
    // The sections should use up the message exactly. One byte left over is tolerated and logged;
    // more makes the decode fail.
    if (at == length)
        return 1;
    if (length - at == 1) {
        Debug_Printf("One byte [0x%.2X] slop (%d of %d processed)\n", bytes[at], at, length);
        return 1;
    }
    Debug_Printf("Failed (%d of %d processed)\n", at, length);
    return 0;
}

// A reply matches when it has the same id, the QR bit, and the same questions in the same order,
// names compared without case. A reply that leaves out the question does not match a query that
// has one.
int DnsMessage_IsReplyTo(DnsMessage *query, DnsMessage *reply) {
    CLASS_CHECK(query, DNSMESSAGE_MAGIC);
    CLASS_CHECK(reply, DNSMESSAGE_MAGIC);
    if (reply->Id != query->Id || !reply->QR || reply->Questions.Count != query->Questions.Count)
        return 0;
    DnsQuestion *a = (DnsQuestion *)query->Questions.First;
    DnsQuestion *b = (DnsQuestion *)reply->Questions.First;
    for (; a != NULL && b != NULL; a = a->Next, b = b->Next)
        if (a->Type != b->Type || a->Class != b->Class || !String_EqualsNoCase(a->Name, b->Name))
            return 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Walking

int DnsMessage_GetFirstQuestion(DnsMessage *message, DnsQuestion **question) {
    CLASS_CHECK(message, DNSMESSAGE_MAGIC);
    CLASS_CHECK_OUT(question);
    *question = (DnsQuestion *)message->Questions.First;
    // With no questions the answer is 0 and the pointer NULL, so a walk can use either as its end
    // test; the other walking functions do the same.
    return *question != NULL;
}

int DnsQuestion_GetNext(DnsQuestion *question, DnsQuestion **next) {
    CLASS_CHECK(question, DNSQUESTION_MAGIC);
    CLASS_CHECK_OUT(next);
    *next = question->Next;
    return *next != NULL;
}

int DnsMessage_GetFirstRecord(DnsMessage *message, int32_t section, DnsRecord **record) {
    CLASS_CHECK(message, DNSMESSAGE_MAGIC);
    CLASS_CHECK_OUT(record);
    CORE_ASSERT(section >= 0 && section < 3);
    *record = (DnsRecord *)message->Records[section].First;
    return *record != NULL;
}

int DnsMessage_GetFirstAnswer(DnsMessage *message, DnsRecord **record) {
    return DnsMessage_GetFirstRecord(message, DNS_SECTION_ANSWER, record);
}

int DnsRecord_GetNext(DnsRecord *record, DnsRecord **next) {
    CLASS_CHECK(record, DNSRECORD_MAGIC);
    CLASS_CHECK_OUT(next);
    *next = record->Next;
    return *next != NULL;
}

int DnsRecord_GetType(DnsRecord *record, uint16_t *type) {
    CLASS_CHECK(record, DNSRECORD_MAGIC);
    CLASS_CHECK_OUT(type);
    *type = record->Type;
    return 1;
}

// ---------------------------------------------------------------------------
// Data as text

int Dns_FormatDuration(int64_t seconds, char *text, int32_t size) {
    CLASS_CHECK_POINTER(text);
    // Zero and negative durations have no breakdown and read "N/A".
    if (seconds <= 0) {
        String_Copy(text, "N/A", size);
        return 1;
    }
    // Each unit is the remainder within the next larger one. 700000 seconds give 1w 1d 2h 26m 40s.
    // Output starts at the largest unit that is not zero and keeps the zeros below it, so 3600
    // reads "1h 0m 0s".
    int32_t s = (int32_t)(seconds % 60), m = (int32_t)(seconds / 60 % 60);
    int32_t h = (int32_t)(seconds / 3600 % 24), d = (int32_t)(seconds / 86400 % 7);
    int64_t w = seconds / 604800;
    if (w > 0)
        String_Print(text, size, "%lldw %dd %dh %dm %ds", w, d, h, m, s);
    else if (d > 0)
        String_Print(text, size, "%dd %dh %dm %ds", d, h, m, s);
    else if (h > 0)
        String_Print(text, size, "%dh %dm %ds", h, m, s);
    else if (m > 0)
        String_Print(text, size, "%dm %ds", m, s);
    else
        String_Print(text, size, "%ds", s);
    return 1;
}

// Bytes as text up to a NUL; other unprintable bytes as '.'.
static void Dns_AppendBytes(char *text, const uint8_t *data, int32_t length) {
    // Continues behind the text already there, so the caller must have terminated it, even when
    // empty. What does not fit in DNS_FORMATSIZE is cut off.
    int32_t used = String_Length(text);
    for (int32_t i = 0; i < length && data[i] != 0 && used < DNS_FORMATSIZE - 1; i++)
        text[used++] = data[i] < 0x20 || data[i] == 0x7F ? '.' : (char)data[i];
    text[used] = 0;
}

// A LOC size or precision byte: mantissa and power of ten, in centimetres.
static void Dns_FormatLocSize(uint8_t value, char *text, int32_t size) {
    // The high four bits are the mantissa and the low four the exponent: 0x12 is 1 * 10^2 cm,
    // printed "1.00". The remainders keep both at one digit, so the largest value is 9 * 10^9,
    // which needs 64 bits.
    int64_t centimetres = (value >> 4) % 10;
    for (int i = 0; i < (value & 15) % 10; i++) centimetres *= 10;
    String_Print(text, size, "%d.%.2d", (int32_t)(centimetres / 100), (int32_t)(centimetres % 100));
}

static void Dns_FormatLoc(const uint8_t *d, char *text) {
    char sizeText[24], horizontal[24], vertical[24];
    Dns_FormatLocSize(d[1], sizeText, sizeof(sizeText));
    Dns_FormatLocSize(d[2], horizontal, sizeof(horizontal));
    Dns_FormatLocSize(d[3], vertical, sizeof(vertical));
    // Thousandths of arc seconds from 2^31; centimetres from 100 km below.
    double latitude = (double)((int64_t)Dns_Get32(d + 4) - 2147483648LL) / 3600000.0;
    double longitude = (double)((int64_t)Dns_Get32(d + 8) - 2147483648LL) / 3600000.0;
    int64_t altitude = (int64_t)Dns_Get32(d + 12) - 10000000LL;
    // The sign is printed apart from the digits, because whole metres alone would lose it: -50 cm
    // has whole part 0 and must read "-0.50".
    int64_t whole = (altitude < 0 ? -altitude : altitude) / 100;
    int32_t part = (int32_t)((altitude < 0 ? -altitude : altitude) % 100);
    String_Print(text, DNS_FORMATSIZE,
                 "VERSION=%d, SIZE=%s, HORIZ PRE=%s, VERT PRE=%s, LAT=%.4f, LONG=%.4f, "
                 "ALT=%s%lld.%.2dm",
                 d[0], sizeText, horizontal, vertical, latitude, longitude, altitude < 0 ? "-" : "",
                 whole, part);
}

static int Dns_FormatSoa(const DnsRecord *r, char *text) {
    const char *mname, *rname;
    const uint8_t *numbers;
    if (!Dns_GetSoaParts(r, &mname, &rname, &numbers))
        return 0;
    uint32_t values[5];
    memcpy(values, numbers, sizeof(values));
    char times[4][48];
    // The first number is the serial; the other four are times. A 32-bit signed value is at most
    // 3550 weeks, so 48 characters are ample.
    for (int i = 0; i < 4; i++) Dns_FormatDuration((int32_t)values[i + 1], times[i], 48);
    String_Print(text, DNS_FORMATSIZE,
                 "MNAME=%s, RNAME=%s, Serial=%d, Refresh=%s, Retry=%s, Expire=%s, Minimum=%s",
                 mname, rname, (int32_t)values[0], times[0], times[1], times[2], times[3]);
    return 1;
}

static void Dns_FormatHex(const DnsRecord *r, char *text) {
    int32_t used = 0;
    // A byte takes three characters, and the condition leaves room for the NUL as well. Bytes
    // beyond that are left out; the text ends in a space.
    for (int32_t i = 0; i < r->DataLength && used + 3 < DNS_FORMATSIZE; i++)
        used += String_Print(text + used, DNS_FORMATSIZE - used, "%.2X ", r->Data[i]);
}

// The text buffer must hold DNS_FORMATSIZE characters. Data whose size or form does not suit an A,
// SOA, MX or LOC record leaves the switch by break and is shown as hex, like the types without a
// case of their own.
int DnsRecord_FormatData(DnsRecord *record, char *text) {
    CLASS_CHECK(record, DNSRECORD_MAGIC);
    CLASS_CHECK_POINTER(text);
    DnsRecord *r = record;
    const uint8_t *d = r->Data;
    // Needed by Dns_AppendBytes, which continues at the text's end, and by records without data,
    // for which the hex loop writes nothing.
    text[0] = 0;
    switch (r->Type) {
        case DNS_TYPE_A:
            if (r->DataLength != 4)
                break;
            String_Print(text, DNS_FORMATSIZE, "%d.%d.%d.%d", d[0], d[1], d[2], d[3]);
            return 1;
        case DNS_TYPE_NS:
        case DNS_TYPE_CNAME:
        case 9:
        case DNS_TYPE_PTR:
            Dns_AppendBytes(text, d, r->DataLength);
            return 1;
        case DNS_TYPE_TXT:
            // Each string by its length byte: a string may hold a NUL.
            for (int32_t at = 0; at < r->DataLength;) {
                int32_t n = d[at];
                // A length byte that promises more than is left is cut to the rest of the data.
                if (n > r->DataLength - at - 1)
                    n = r->DataLength - at - 1;
                for (int32_t i = 0; i < n; i++) {
                    uint8_t byte = d[at + 1 + i] == 0 ? (uint8_t)'.' : d[at + 1 + i];
                    // Passed on one byte at a time, with NUL already replaced, because
                    // Dns_AppendBytes stops at a NUL. The strings run together: 03 "abc" 02 "de"
                    // gives "abcde".
                    Dns_AppendBytes(text, &byte, 1);
                }
                at += 1 + n;
            }
            return 1;
        case DNS_TYPE_SOA:
            if (!Dns_FormatSoa(r, text))
                break;
            return 1;
        case DNS_TYPE_MX: {
            if (!Dns_IsMxData(r))
                break;
            uint16_t preference;
            memcpy(&preference, d, 2);
            String_Print(text, DNS_FORMATSIZE, "[%d] %s", preference, (const char *)d + 2);
            return 1;
        }
        case DNS_TYPE_LOC:
            // The reader takes fixed offsets up to byte 15, so any other length goes to hex.
            if (r->DataLength != 16)
                break;
            Dns_FormatLoc(d, text);
            return 1;
        default:
            break;
    }
    Dns_FormatHex(r, text);
    return 1;
}
