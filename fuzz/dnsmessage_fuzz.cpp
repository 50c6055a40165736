// Fuzzes the DNS reply decoder: names, pointers and record data come from
// the network. Whatever decodes must format within its text size, and what
// encodes again must decode to the same records.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "net/dnsmessage.h"

// A message that decodes has the records of its three sections formatted and measured, then is
// encoded and decoded into a second message for comparison. Input that does not decode, or a
// message the encoder refuses, ends the run without a failure. Both messages are deleted on either
// path.
static void Check(bool condition) {
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return Core_Init(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    DnsMessage *message = NULL, *again = NULL;
    DnsMessage_Create(&message);
    DnsMessage_Create(&again);
    if (DnsMessage_Decode(message, data, (int32_t)size)) {
        for (int32_t section = 0; section < 3; section++) {
            DnsRecord *r = NULL;
            for (DnsMessage_GetFirstRecord(message, section, &r); r != NULL;
                 DnsRecord_GetNext(r, &r)) {
                // The 16 spare bytes keep a text of exactly DNS_FORMATSIZE characters, with its
                // NUL behind it, inside the array, so the length check reports it.
                char text[DNS_FORMATSIZE + 16];
                memset(text, 0x5a, sizeof(text));
                DnsRecord_FormatData(r, text);
                Check(strlen(text) < DNS_FORMATSIZE);
                Check(strlen(r->Name) < DNS_NAMESIZE);
                Check(r->DataLength < DNS_DATASIZE);
            }
        }
        static uint8_t wire[8192];
        int32_t length = 0;
        if (DnsMessage_Encode(message, wire, sizeof(wire), &length)) {
            Check(length <= (int32_t)sizeof(wire));
            Check(DnsMessage_Decode(again, wire, length));
            // The copy of a reply (QR 1) must count as a reply, the copy of a query (QR 0) must
            // not.
            Check(DnsMessage_IsReplyTo(message, again) == message->QR);
            Check(again->Records[0].Count == message->Records[0].Count);
            DnsRecord *a = NULL, *b = NULL;
            DnsMessage_GetFirstAnswer(message, &a);
            DnsMessage_GetFirstAnswer(again, &b);
            // The loop stops with the shorter list and so does not notice a missing record itself.
            // Names are compared without case, as DNS treats them.
            for (; a != NULL && b != NULL; a = a->Next, b = b->Next) {
                Check(strcasecmp(a->Name, b->Name) == 0);
                Check(a->Type == b->Type && a->DataLength == b->DataLength);
            }
        }
    }
    DnsMessage_Delete(&again);
    DnsMessage_Delete(&message);
    return 0;
}
