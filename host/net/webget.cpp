// webget.cpp - the HTTP client's registry: redirect table, whitelist, agent
// text and the client's macros.
#include "net/webget.h"

#include <string.h>

#include "core/core.h"
#include "core/macro.h"
#include "core/pool.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/url.h"
#include "net/mimetype.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"
#include "security/auth.h"

#define WEBGET_REDIRECTPOOLCHUNK 10
#define WEBGET_HOSTSIZE 512

// A rule in a doubly linked list, allocated from the redirect pool. Both texts are held in the
// rule itself, so a caller's strings may go away after the add.
typedef struct WebGetRedirect {
    struct WebGetRedirect *Next;
    struct WebGetRedirect *Prev;
    // One of the WEBGET_REDIRECT values. It is stored without a check, and WebGet_RedirectApply
    // logs a value it does not know.
    uint32_t Type;
    char From[WEBGET_URLSIZE];
    char To[WEBGET_URLSIZE];
} WebGetRedirect;

typedef struct WebGetGlobal {
    ClassHeader Class;  // only Magic
    CriticalSection *RedirectLock;
    Pool *RedirectPool;
    WebGetRedirect *First;  // insertion order
    WebGetRedirect *Last;
    int32_t RedirectCount;
    Dictionary *Whitelist;  // keys are host patterns
    char Agent[WEBGET_AGENTSIZE];
} WebGetGlobal;

static WebGetGlobal *GlobalWebGet = NULL;

// The system's names for the agent text.
static int WebGet_ExpandSystemMacro(void *context, const char *name, char *value,
                                    int32_t capacity) {
    (void)context;
    // A return of 0 tells the expansion that the name is not known here. The two system queries
    // pass on their own result, while language and country fall back to a default and so succeed.
    if (String_EqualsNoCase(name, "SystemName"))
        return Platform_GetSystemName(value, (uint32_t)capacity);
    if (String_EqualsNoCase(name, "SystemVersion"))
        return Platform_GetSystemVersionString(value, (uint32_t)capacity);
    // The "C" locale (or none) reads as the English it speaks.
    if (String_EqualsNoCase(name, "UserISO639LangName")) {
        if (!Platform_GetUserLanguage(value, (uint32_t)capacity))
            String_Copy(value, "en", capacity);
        return 1;
    }
    if (String_EqualsNoCase(name, "UserISO3166CountryName")) {
        if (!Platform_GetUserCountry(value, (uint32_t)capacity))
            String_Copy(value, "US", capacity);
        return 1;
    }
    return 0;
}

int WebGet_Init(void) {
    if (GlobalWebGet != NULL)
        return 1;
    WebGetGlobal *g = (WebGetGlobal *)MEMORY_ALLOC(sizeof(WebGetGlobal), MEMORY_HEAP);
    g->Class.Magic = WEBGET_MAGIC;
    CriticalSection_Create(&g->RedirectLock);
    Pool_Create(&g->RedirectPool, __FILE__, __LINE__);
    Pool_SetMemberSize(g->RedirectPool, sizeof(WebGetRedirect));
    Pool_SetChunkSize(g->RedirectPool, WEBGET_REDIRECTPOOLCHUNK);
    Dictionary_Create(&g->Whitelist);
    MimeType_Init();
    String_Copy(g->Agent,
                "(compatible; {SystemName} {SystemVersion}; "
                "{UserISO639LangName}-{UserISO3166CountryName})",
                sizeof(g->Agent));
    // The agent text is expanded once, here, and later calls copy the finished string. It uses the
    // system names alone, because WebGet_ExpandMacro answers 0 until GlobalWebGet is set.
    String_Expand(g->Agent, sizeof(g->Agent), NULL, WebGet_ExpandSystemMacro);
    GlobalWebGet = g;
    return WebGet_WaitInit();
}

int WebGet_Deinit(void) {
    WebGetGlobal *g = GlobalWebGet;
    if (g == NULL)
        return 1;
    // The waits go first, while the registry is still in place. The rules are cleared before the
    // pointer is reset, since WebGet_RedirectClearAll returns at once when it is NULL, and before
    // the lock and pool they need are deleted.
    WebGet_WaitDeinit();
    MimeType_Free();
    WebGet_RedirectClearAll();
    GlobalWebGet = NULL;
    CriticalSection_Delete(&g->RedirectLock);
    Dictionary_Delete(&g->Whitelist);
    Pool_Delete(&g->RedirectPool);
    MEMORY_FREE(g, sizeof(WebGetGlobal), MEMORY_HEAP);
    return 1;
}

int WebGet_IsInitialized(void) {
    return GlobalWebGet != NULL;
}

int WebGet_GetSystemAgent(char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    if (GlobalWebGet == NULL) {
        // The caller gets an empty string when there is no agent text, provided the buffer has
        // room for the terminator.
        if (size > 0)
            out[0] = 0;
        return 0;
    }
    String_Copy(out, GlobalWebGet->Agent, size);
    return 1;
}

// ---------------------------------------------------------------------------
// Redirect table

// From matches as a prefix of the URL; without a scheme of its own it is
// compared behind the URL's "://". A macro rule matches the whole text.
static int WebGet_RuleMatches(const WebGetRedirect *rule, const char *url) {
    if (rule->Type == WEBGET_REDIRECT_MACRO)
        return String_EqualsNoCase(url, rule->From);
    const char *text = url;
    const char *schemeEnd = NULL;
    if (!String_Contains(rule->From, "://") && String_Find(url, "://", &schemeEnd))
        text = schemeEnd + 3;
    return String_StartsWithNoCase(text, rule->From);
}

// Under the redirect lock.
static WebGetRedirect *WebGet_RedirectFind(const char *url) {
    // The first match in insertion order wins, even if a later rule has a longer From.
    for (WebGetRedirect *rule = GlobalWebGet->First; rule != NULL; rule = rule->Next)
        if (WebGet_RuleMatches(rule, url))
            return rule;
    return NULL;
}

int32_t WebGet_RedirectAdd(int32_t type, const char *from, const char *to) {
    WebGetGlobal *g = GlobalWebGet;
    if (g == NULL || from == NULL || to == NULL)
        return 0;
    CriticalSection_Enter(g->RedirectLock);
    // Search and insertion share one stay in the lock, so two threads adding the same new From end
    // up with one rule.
    WebGetRedirect *rule = WebGet_RedirectFind(from);
    if (rule == NULL) {
        rule = (WebGetRedirect *)Pool_Alloc(g->RedirectPool, sizeof(WebGetRedirect), __FILE__,
                                            __LINE__);
        memset(rule, 0, sizeof(*rule));
        String_Copy(rule->From, from, sizeof(rule->From));
        // New rules go to the tail. That keeps the insertion order on which the precedence in
        // WebGet_RedirectFind rests.
        rule->Prev = g->Last;
        if (g->Last != NULL)
            g->Last->Next = rule;
        else
            g->First = rule;
        g->Last = rule;
        g->RedirectCount++;
    }
    // Type and To are written for a new rule and a found one alike; From is set only when the rule
    // is created.
    rule->Type = (uint32_t)type;
    String_Copy(rule->To, to, sizeof(rule->To));
    CriticalSection_Leave(g->RedirectLock);
    return 1;
}

// The caller holds the redirect lock. The rule goes back to the pool here, so its pointer must not
// be followed afterwards.
static void WebGet_RedirectUnlink(WebGetGlobal *g, WebGetRedirect *rule) {
    if (rule->Prev != NULL)
        rule->Prev->Next = rule->Next;
    else
        g->First = rule->Next;
    if (rule->Next != NULL)
        rule->Next->Prev = rule->Prev;
    else
        g->Last = rule->Prev;
    g->RedirectCount--;
    Pool_Free(g->RedirectPool, rule, sizeof(WebGetRedirect), __FILE__, __LINE__);
}

int32_t WebGet_RedirectRemove(const char *key) {
    WebGetGlobal *g = GlobalWebGet;
    if (g == NULL || key == NULL)
        return 0;
    CriticalSection_Enter(g->RedirectLock);
    WebGetRedirect *rule = WebGet_RedirectFind(key);
    if (rule != NULL)
        WebGet_RedirectUnlink(g, rule);
    CriticalSection_Leave(g->RedirectLock);
    // Only tests whether a rule was found; the rule itself has already gone back to the pool.
    return rule != NULL;
}

int32_t WebGet_RedirectClearAll(void) {
    WebGetGlobal *g = GlobalWebGet;
    if (g == NULL)
        return 0;
    CriticalSection_Enter(g->RedirectLock);
    while (g->First != NULL) WebGet_RedirectUnlink(g, g->First);
    CriticalSection_Leave(g->RedirectLock);
    return 1;
}

int32_t WebGet_RedirectGetCount(void) {
    WebGetGlobal *g = GlobalWebGet;
    if (g == NULL)
        return 0;
    CriticalSection_Enter(g->RedirectLock);
    int32_t count = g->RedirectCount;
    CriticalSection_Leave(g->RedirectLock);
    return count;
}

int WebGet_ExpandMacro(void *context, const char *name, char *value, int32_t capacity) {
    (void)context;
    WebGetGlobal *g = GlobalWebGet;
    if (g == NULL || name == NULL || value == NULL)
        return 0;
    // Answered before the table is searched, so a macro rule named SystemAgent does not replace
    // the agent text.
    if (String_EqualsNoCase(name, "SystemAgent")) {
        String_Copy(value, g->Agent, capacity);
        return 1;
    }
    int found = 0;
    CriticalSection_Enter(g->RedirectLock);
    for (WebGetRedirect *rule = g->First; rule != NULL && !found; rule = rule->Next) {
        if (rule->Type == WEBGET_REDIRECT_MACRO && String_EqualsNoCase(name, rule->From)) {
            // Copied while the lock is held, because another thread could rewrite or free the rule
            // once it is left.
            String_Copy(value, rule->To, capacity);
            found = 1;
        }
    }
    CriticalSection_Leave(g->RedirectLock);
    return found;
}

int WebGet_ExpandUrl(const char *source, char *destination, int32_t size) {
    CLASS_CHECK_POINTER(source);
    CLASS_CHECK_POINTER(destination);
    // Source and destination may be the same buffer, in which case the text is expanded in place.
    if (source != destination)
        String_Copy(destination, source, size);
    return String_Expand(destination, size, NULL, WebGet_ExpandMacro);
}

// Applies the rule found for url. expandUrl 0: the URL is a server's text
// and only the rule's To (the owner's text) is expanded.
static int32_t WebGet_RedirectApply(char *url, int32_t size, int expandUrl) {
    WebGetGlobal *g = GlobalWebGet;
    if (g == NULL || url == NULL || size < 1)
        return 0;
    // Held from the first expansion to the last. WebGet_ExpandMacro enters the same lock again on
    // this thread, so the lock has to allow nested entry.
    CriticalSection_Enter(g->RedirectLock);
    // Macros are expanded before the search, so that rules are compared with the final text and
    // not with the macro names.
    if (expandUrl)
        String_Expand(url, size, NULL, WebGet_ExpandMacro);
    WebGetRedirect *rule = WebGet_RedirectFind(url);
    if (rule != NULL) {
        char to[WEBGET_URLSIZE];
        // Works on a copy, so expanding the macros leaves the stored rule as its owner gave it.
        String_Copy(to, rule->To, sizeof(to));
        if (!expandUrl)
            String_Expand(to, sizeof(to), NULL, WebGet_ExpandMacro);
        switch (rule->Type) {
            case WEBGET_REDIRECT_APPEND:
                String_Append(url, to, size);
                break;
            case WEBGET_REDIRECT_REPLACE:
                // The whole URL is replaced, not just the part that From matched. Whatever
                // followed the prefix is dropped.
                String_Copy(url, to, size);
                break;
            case WEBGET_REDIRECT_MACRO:
            // Both leave the URL as it is: macro rules act through WebGet_ExpandMacro and text
            // rules through WebGet_RedirectReplace. The function still returns 1, because a rule
            // was found.
            case WEBGET_REDIRECT_TEXT:
                break;
            default:
                // The client's own lines (no object): given texts, on the log.
                Debug_Printf("Unknown redirect type (%s) (%d)\n", url, (int32_t)rule->Type);
                break;
        }
    }
    // Expands the macros that the rule's To brought in. For a server's text this pass is skipped,
    // since To was expanded on its own before it was joined.
    if (expandUrl)
        String_Expand(url, size, NULL, WebGet_ExpandMacro);
    CriticalSection_Leave(g->RedirectLock);
    return rule != NULL;
}

int32_t WebGet_Redirect(char *url, int32_t size) {
    return WebGet_RedirectApply(url, size, 1);
}

int32_t WebGet_RedirectLiteral(char *url, int32_t size) {
    return WebGet_RedirectApply(url, size, 0);
}

int32_t WebGet_RedirectReplace(char *url) {
    WebGetGlobal *g = GlobalWebGet;
    if (g == NULL || url == NULL)
        return 0;
    CriticalSection_Enter(g->RedirectLock);
    WebGetRedirect *rule = WebGet_RedirectFind(url);
    // Only the first matching rule is considered; if it is of another type, later text rules are
    // not tried. The test on From keeps an empty search text away from String_Replace.
    int replaced = rule != NULL && rule->Type == WEBGET_REDIRECT_TEXT && rule->From[0] != 0;
    if (replaced)
        String_Replace(rule->From, rule->To, url, WEBGET_URLSIZE);
    CriticalSection_Leave(g->RedirectLock);
    return replaced;
}

// ---------------------------------------------------------------------------
// Whitelist

// Four decimal octets and nothing else.
static int WebGet_ParseDottedQuad(const char *host, uint32_t octets[4]) {
    const char *p = host;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *p++ != '.')
            return 0;
        uint32_t value = 0;
        int digits = 0;
        // Reads up to four digits, one more than is valid, so that an octet such as 1234 is seen
        // to be too long. The value stays below 10000 and cannot overflow.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (uint32_t)(*p++ - '0');
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return 0;
        octets[i] = value;
    }
    // Text after the fourth octet, such as a port or another dot, makes the whole host fail.
    return *p == 0;
}

// Judges numeric IPv4 text only. A host name gives 0, whatever address it may resolve to.
int WebGet_IsPrivateHost(const char *host) {
    uint32_t o[4];
    if (!WebGet_ParseDottedQuad(host, o))
        return 0;
    // In the 172 block only second octets 16 to 31 count: 172.16 and 172.31 are private, 172.32 is
    // not. The 192.0.2 test needs all three octets, so 192.0.3 does not pass.
    return o[0] == 0 || o[0] == 127 || o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) ||
           (o[0] == 192 && o[1] == 168) || (o[0] == 169 && o[1] == 254) ||
           (o[0] == 192 && o[1] == 0 && o[2] == 2);
}

// Returns 1 when the URL may be contacted. The checks run in a fixed order: form, host, private
// address, whether authentication is enabled, and last the whitelist.
int32_t WebGet_Authorize(const char *url) {
    // The whitelist's lines have given texts and no object: the log.
    if (url == NULL || !String_Contains(url, "//")) {
        Debug_Printf("Malformed url (%s)\n", url != NULL ? url : "");
        return 0;
    }
    // The host as the connection reads it, so that "?", "#", "\" or "@" in
    // the authority cannot show one host here and contact another.
    char host[WEBGET_HOSTSIZE];
    if (!Url_GetHost(url, host, sizeof(host)) || host[0] == 0) {
        Debug_Printf("Malformed url (%s)\n", url);
        return 0;
    }
    if (WebGet_IsPrivateHost(host))
        return 1;
    // With authentication off, a well-formed URL to any host passes and the whitelist is not
    // consulted.
    if (!Authenticate_Enabled()) {
        Debug_Printf("Skipping url authorization (%s)\n", url);
        return 1;
    }
    WebGetGlobal *g = GlobalWebGet;
    if (g != NULL) {
        DictionaryNode *node = NULL;
        // The patterns are matched against the host alone, so scheme, port and path play no part.
        // One match is enough.
        Dictionary_GetFirstNode(g->Whitelist, &node);
        for (; node != NULL; node = node->Next)
            if (node->Key != NULL && String_MatchPatternNoCase(host, node->Key))
                return 1;
    }
    // Also reached when the registry is not initialized: without a whitelist, a host that is not
    // private is refused.
    Debug_Printf("Hostname not found in whitelist (%s)\n", host);
    return 0;
}

int WebGet_AuthorizeAdd(const char *pattern) {
    WebGetGlobal *g = GlobalWebGet;
    if (g == NULL || pattern == NULL || pattern[0] == 0)
        return 0;
    // A pattern already present, in whatever letter case, counts as success and is not added a
    // second time.
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(g->Whitelist, &node);
    for (; node != NULL; node = node->Next)
        if (node->Key != NULL && String_EqualsNoCase(node->Key, pattern))
            return 1;
    Debug_Printf("Added url to whitelist (%s).\n", pattern);
    return Dictionary_AddNull(g->Whitelist, pattern, NULL) != 0;
}
