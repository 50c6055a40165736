// url.h - the small URL toolkit: finding parts of a URL text in place,
// cutting parts off, normalising, completing and combining URLs, merging
// query parameters, percent encoding and decoding, schemes and ports.
//
// There is no URL object: every operation works on a NUL-terminated text.
// A URL reads as [scheme "://"] [user "@"] host [":" port] [path] ["?" query]
// ["#" fragment]. The authority (user, host, port) ends at the first "/",
// "\", "?" or "#"; a path exists only when a "/" or "\" ends the authority.
// Backslashes count as path separators everywhere.
//
// Finders answer pointers into the URL; an absent part gives a pointer to
// the URL's terminator (an empty text). Copying and building operations
// answer 0 when their output would not fit; the cut output stays terminated.
// Threads: every operation is reentrant; the texts belong to the caller.
#pragma once

#include <stdint.h>

#include "core/core.h"

#define URL_COMPLETE_SIZE 2048    // completed, combined and edited URLs
#define URL_PATH_SIZE 320         // paths read by Url_GetPath
#define URL_DECODE_SIZE 320       // percent-decoded texts
#define URL_ENCODE_SIZE 2048      // percent-encoded texts
#define URL_HOST_SIZE 120         // hosts compared by Url_IsSameHost(Port)
#define URL_SCHEME_SIZE 32        // scheme texts
#define URL_QUERY_PART_SIZE 2048  // one query name or value

#define URLQUERY_MAGIC 0xb9a1d017u

// One query parameter; a memory block of its own.
struct UrlQueryEntry {
    char *Name;         // owned copy
    int32_t NameSize;   // bytes of Name, terminator included
    char *Value;        // owned copy, NULL for a parameter without "="
    int32_t ValueSize;  // bytes of Value, terminator included; 0 when NULL
    UrlQueryEntry *Next;
    UrlQueryEntry *Previous;
};

// A parameter list built while merging queries; lives on the caller's stack
// between Url_InitQuery and Url_FreeQuery.
struct UrlQuery {
    ClassHeader Header;  // only Magic is set
    UrlQueryEntry *First;
    UrlQueryEntry *Last;
    int32_t Count;
};

// Finding parts.
int Url_HasScheme(const char *url, const char *scheme);
int Url_FindHost(const char *url, const char **host);  // 1 when "://" was present
int Url_FindPath(const char *url, const char **path);  // 0 and "/" without a path
int Url_FindFileName(const char *url, const char **name);
int Url_FindQuery(const char *url, const char **query);
int Url_FindFragment(const char *url, const char **fragment);
int Url_GetPort(const char *url, int32_t *port);    // 1 when the port is above 0
const char *Url_GetSchemeFromPort(int32_t port);    // "" when not in the table
int32_t Url_GetPortFromScheme(const char *scheme);  // 0 when not in the table

// Copying parts.
int Url_GetHostPort(const char *url, char *out, int32_t size);
int Url_GetHost(const char *url, char *out, int32_t size);
int Url_GetPath(const char *url, char *out);  // out holds URL_PATH_SIZE bytes
int Url_GetFileName(const char *url, char *out, int32_t size);
int Url_IsSameHost(const char *a, const char *b);
int Url_IsSameHostPort(const char *a, const char *b);
int Url_IsLocalhost(const char *url);

// Editing in place.
int Url_RemoveFileName(char *url);
int Url_RemoveQuery(char *url);
int Url_RemoveFragment(char *url);
int Url_RemoveDotSegments(char *url, int32_t size);
int Url_AddPort(char *url);                         // url lives in URL_COMPLETE_SIZE bytes
int Url_AppendQuery(char *url, const char *query);  // the same

// Building.
int Url_Normalize(const char *src, char *dst, int32_t size);
int Url_Complete(const char *url, char *out);  // out holds URL_COMPLETE_SIZE bytes
int Url_Combine(const char *base, const char *relative, char *out);  // the same

// Query parameters.
void Url_InitQuery(UrlQuery *list);
void Url_FreeQuery(UrlQuery *list);
int Url_ParseQuery(const char *query, UrlQuery *list);
int Url_SetQueryParam(UrlQuery *list, const char *name, const char *value);
int Url_MergeQuery(const char *query1, const char *query2, char *out, int32_t size);

// Percent encoding (dst holds URL_ENCODE_SIZE bytes) and decoding (dst holds
// URL_DECODE_SIZE bytes; "%00" is refused).
int Url_Encode(const char *src, char *dst);
int Url_EncodeLength(const char *src, int32_t length, char *dst);
int Url_Decode(const char *src, char *dst);
int Url_DecodeLength(const char *src, int32_t length, char *dst);
