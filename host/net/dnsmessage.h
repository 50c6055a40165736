// dnsmessage.h - DNS messages (RFC 1035) for the proxy resolver's queries:
// the header, the question list and the answer, authority and additional
// record lists, names with message compression, the record data of the
// common types and their text forms.
//
// Message ids come from Platform_GetRandomBytes, and a reply counts only
// when DnsMessage_IsReplyTo matches it to the query: a guessable id or an
// unmatched reply lets anyone on the path answer for the server.
// Owner: its creator; one thread at a time.
#pragma once

#include <stdint.h>

#include "core/core.h"

#define DNSMESSAGE_MAGIC 0x47a116ebu
#define DNSQUESTION_MAGIC 0x6d8b1303u
#define DNSRECORD_MAGIC 0x76db7835u

#define DNS_NAMESIZE 512      // dotted names of up to 511 characters
#define DNS_DATASIZE 512      // decoded record data stays below 512 bytes
#define DNS_MAXPOSITION 1024  // names are written only below this offset
#define DNS_MAXDEPTH 100      // nested compression pointers followed
#define DNS_FORMATSIZE 320    // record data as text: up to 319 characters
#define DNS_HEADERSIZE 12

#define DNS_TYPE_A 1
#define DNS_TYPE_NS 2
#define DNS_TYPE_CNAME 5
#define DNS_TYPE_SOA 6
#define DNS_TYPE_PTR 12
#define DNS_TYPE_MX 15
#define DNS_TYPE_TXT 16
#define DNS_TYPE_LOC 29
#define DNS_TYPE_ANY 255
#define DNS_CLASS_IN 1
#define DNS_CLASS_ANY 255

struct DnsQuestion {
    ClassHeader Header;  // magic only
    DnsQuestion *Next;
    DnsQuestion *Prev;
    char Name[DNS_NAMESIZE];
    uint16_t Type;
    uint16_t Class;
};

// Data by type: NS, CNAME, PTR a name and its NUL; SOA MNAME NUL RNAME NUL
// then serial, refresh, retry, expire, minimum (u32, host order); MX the
// preference (u16, host order) then the exchange name and its NUL; other
// types their bytes as received.
struct DnsRecord {
    ClassHeader Header;  // magic only
    DnsRecord *Next;
    DnsRecord *Prev;
    char Name[DNS_NAMESIZE];
    uint16_t Type;
    uint16_t Class;
    uint32_t TTL;
    uint16_t WireLength;  // data length as on the wire
    uint8_t Data[DNS_DATASIZE];
    int32_t DataLength;
};

struct DnsList {
    void *First;
    void *Last;
    int32_t Count;
};

enum DnsSection {
    DNS_SECTION_ANSWER = 0,
    DNS_SECTION_AUTHORITY = 1,
    DNS_SECTION_ADDITIONAL = 2,
};

struct DnsMessage {
    ClassHeader Header;
    uint16_t Id;
    uint8_t QR, Opcode, AA, TC, RD, RA, Z, RCODE;
    uint16_t QDCount, ANCount, NSCount, ARCount;
    DnsList Questions;
    DnsList Records[3];  // answer, authority, additional
};

int DnsMessage_Create(DnsMessage **out);
int DnsMessage_Delete(DnsMessage **message);
// A new random id; lists emptied; flags and counts 0. 0 when the system
// gave no random bytes (the id is then 0).
int DnsMessage_Clear(DnsMessage *message);

// Appends a question of type ANY in class ANY and counts it.
int DnsMessage_AddQuestion(DnsMessage *message, DnsQuestion **question);
int DnsQuestion_SetName(DnsQuestion *question, const char *name);  // 0 when 512 or longer
int DnsQuestion_SetTypeAny(DnsQuestion *question);
int DnsQuestion_SetClassAny(DnsQuestion *question);
int DnsQuestion_SetType(DnsQuestion *question, uint16_t type);
int DnsQuestion_SetClass(DnsQuestion *question, uint16_t klass);
// Appends a record to a section and counts it.
int DnsMessage_AddRecord(DnsMessage *message, int32_t section, DnsRecord **record);
int DnsRecord_SetName(DnsRecord *record, const char *name);
// Decoded-form data (see DnsRecord); 0 when 512 bytes or more.
int DnsRecord_SetData(DnsRecord *record, uint16_t type, const void *data, int32_t length);

// Writes the whole message into buffer (capacity bytes); length = bytes.
int DnsMessage_Encode(DnsMessage *message, uint8_t *buffer, int32_t capacity, int32_t *length);
// Clears the message and reads one; on failure it holds what was read.
int DnsMessage_Decode(DnsMessage *message, const uint8_t *bytes, int32_t length);
// 1 when reply answers query: the same id, QR set, the same questions
// (names ignoring ASCII case, types, classes).
int DnsMessage_IsReplyTo(DnsMessage *query, DnsMessage *reply);

int DnsMessage_GetFirstQuestion(DnsMessage *message, DnsQuestion **question);
int DnsQuestion_GetNext(DnsQuestion *question, DnsQuestion **next);
// 0 and NULL when there is none.
int DnsMessage_GetFirstAnswer(DnsMessage *message, DnsRecord **record);
int DnsMessage_GetFirstRecord(DnsMessage *message, int32_t section, DnsRecord **record);
int DnsRecord_GetNext(DnsRecord *record, DnsRecord **next);
int DnsRecord_GetType(DnsRecord *record, uint16_t *type);
// The data as text; text holds DNS_FORMATSIZE characters.
int DnsRecord_FormatData(DnsRecord *record, char *text);
// Seconds for people: "N/A" for 0 (negative counts as 0), else weeks, days,
// hours, minutes and seconds from the largest present unit down.
int Dns_FormatDuration(int64_t seconds, char *text, int32_t size);
