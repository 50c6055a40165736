// proxyresolver.cpp - proxy discovery on a thread of its own and the
// lookup the HTTP connections ask.
#include "net/proxyresolver.h"

#include <string.h>

#include "core/core.h"
#include "core/sync.h"
#include "core/system.h"
#include "core/text.h"
#include "core/ticks.h"
#include "core/url.h"
#include "net/dnsmessage.h"
#include "net/socket.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest.h"
#include "platform/ioworker.h"
#include "platform/netinfo.h"
#include "platform/thread.h"

// What a script said for one scheme and host; kept for the script's life.
// While an evaluation runs it is not Done and the threads waiting for it
// are listed, to be woken when it is.
typedef struct ProxyAnswer {
    struct ProxyAnswer *Next;
    char Key[PROXYRESOLVER_KEYSIZE];  // "scheme://host", lower case
    uint32_t Done;
    uint32_t Answered;  // the script said DIRECT or PROXY
    char Proxy[WEBGETCONNECTION_PROXYSIZE];
    uint32_t Waiters[PROXYRESOLVER_WAITERS];
    int32_t WaiterCount;
} ProxyAnswer;

// A stored script; a lookup holds a reference while the script runs, so a
// script replaced meanwhile is freed by the last one using it.
typedef struct ProxyScript {
    int32_t References;    // under the resolver's lock
    ProxyAnswer *Answers;  // under the resolver's lock, newest first
    int32_t AnswerCount;
    uint32_t Length;
    char Text[1];  // Length bytes and a NUL
} ProxyScript;

typedef struct ProxyResolver {
    ClassHeader Class;
    ThreadRecord *Thread;
    uint32_t Finished;  // atomic
    uint32_t Stop;      // atomic: Deinit asks discovery to end
    double Deadline;    // when discovery gives up, in tick seconds
    CriticalSection *Lock;
    ProxyScript *Script;
    uint32_t Evaluations;  // atomic: script evaluations on the workers
    TraceContext Trace;    // "ProxyResolver": what discovery skipped or missed
} ProxyResolver;

static ProxyResolver *GlobalProxyResolver;
static int32_t ProxyResolverFetchSeconds = PROXYRESOLVER_FETCHSECONDS;
static int32_t ProxyResolverDiscoverySeconds = PROXYRESOLVER_DISCOVERYSECONDS;
static ProxyResolverEvaluate ProxyResolverEvaluator = Platform_ProxyEvaluateScript;

static uint32_t Load(const uint32_t *value) {
    return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}
static void Store(uint32_t *value, uint32_t v) {
    __atomic_store_n(value, v, __ATOMIC_RELEASE);
}

int ProxyResolver_SetLimits(int32_t fetchSeconds, int32_t discoverySeconds) {
    if (fetchSeconds > 0)
        ProxyResolverFetchSeconds = fetchSeconds;
    if (discoverySeconds > 0)
        ProxyResolverDiscoverySeconds = discoverySeconds;
    return 1;
}

// A stop was asked for, or discovery has run out of time.
static int ProxyResolver_ShouldStop(ProxyResolver *r) {
    return Load(&r->Stop) || Time_GetTickSeconds() >= r->Deadline;
}

// --- The script ---------------------------------------------------------------------------

static void ProxyScript_Release(ProxyResolver *r, ProxyScript **script) {
    ProxyScript *s = *script;
    *script = NULL;
    if (s == NULL)
        return;
    CriticalSection_Enter(r->Lock);
    int32_t left = --s->References;
    CriticalSection_Leave(r->Lock);
    if (left != 0)
        return;
    while (s->Answers != NULL) {
        ProxyAnswer *answer = s->Answers;
        s->Answers = answer->Next;
        MEMORY_FREE(answer, sizeof(ProxyAnswer), MEMORY_HEAP);
    }
    MEMORY_FREE(s, (int32_t)(sizeof(ProxyScript) + s->Length), MEMORY_HEAP);
}

static ProxyScript *ProxyScript_Acquire(ProxyResolver *r) {
    CriticalSection_Enter(r->Lock);
    ProxyScript *s = r->Script;
    if (s != NULL)
        s->References++;
    CriticalSection_Leave(r->Lock);
    return s;
}

static void ProxyResolver_StoreScript(ProxyResolver *r, const uint8_t *text, uint32_t length) {
    ProxyScript *s = (ProxyScript *)MEMORY_ALLOC(sizeof(ProxyScript) + length, MEMORY_HEAP);
    s->References = 1;
    s->Answers = NULL;
    s->AnswerCount = 0;
    s->Length = length;
    memcpy(s->Text, text, length);
    s->Text[length] = 0;
    CriticalSection_Enter(r->Lock);
    ProxyScript *old = r->Script;
    r->Script = s;
    CriticalSection_Leave(r->Lock);
    ProxyScript_Release(r, &old);
}

int ProxyResolver_GetScript(char *out, int32_t size) {
    CLASS_CHECK_OUT(out);
    if (size > 0)
        out[0] = 0;
    ProxyResolver *r = GlobalProxyResolver;
    if (r == NULL || size <= 0)
        return 0;
    ProxyScript *s = ProxyScript_Acquire(r);
    if (s == NULL)
        return 0;
    String_Copy(out, s->Text, size);
    ProxyScript_Release(r, &s);
    return 1;
}

// --- Fetching -------------------------------------------------------------------------------

int ProxyResolver_FetchScript(const char *url, const char *source) {
    CLASS_CHECK_POINTER(url);
    ProxyResolver *r = GlobalProxyResolver;
    if (r == NULL)
        return 0;
    // Discovery's given lines stay on the developer log as they are spelled;
    // only its own notes go on the resolver's trace. So for the lines below.
    Debug_Printf("Retrieving wpad script from url [%s / %s]\n", source != NULL ? source : "", url);
    WebGetConnection *connection = NULL;
    WebGetRequest *request = NULL;
    WebGetConnection_Create(&connection);
    WebGetConnection_SetUseProxy(connection, 0);
    WebGetConnection_DisablePrompts(connection);
    WebGetConnection_SetReportError(connection, 0);
    WebGetConnection_SetNotify(connection, 0);
    WebGetRequest_Create(&request);
    WebGetRequest_DisableAuthorize(request);
    WebGetRequest_SetDataToMemory(request);
    WebGetRequest_SetBodySizeLimit(request, PROXYRESOLVER_SCRIPTMAX);
    int ok = WebGetRequest_SetUrl(request, url) && WebGetConnection_AddRequest(connection, request);
    // A slow or trickling server is given a bounded time, and a stop ends
    // the wait at once.
    double deadline = Time_GetTickSeconds() + ProxyResolverFetchSeconds;
    const char *ended = NULL;
    while (ok && !WebGetRequest_IsDone(request)) {
        if (Load(&r->Stop))
            ended = "stopped";
        else if (Time_GetTickSeconds() >= deadline || Time_GetTickSeconds() >= r->Deadline)
            ended = "out of time";
        if (ended != NULL)
            break;
        WebGetConnection_Process(connection);
        if (!WebGetRequest_IsDone(request))
            Thread_WaitForWake();
    }
    int stored = 0;
    int32_t status = 0;
    const uint8_t *body = NULL;
    int64_t size = 0;
    WebGetRequest_GetStatusCode(request, &status);
    if (ok && ended == NULL && WebGetRequest_IsSuccessful(request) &&
        WebGetRequest_GetBody(request, &body, &size) && body != NULL && size > 0 &&
        size <= PROXYRESOLVER_SCRIPTMAX) {
        Debug_Printf("Internet proxy retrieved wpad from url [%s]\n", url);
        ProxyResolver_StoreScript(r, body, (uint32_t)size);
        stored = 1;
    } else {
        // Only a real script ends discovery: an error page is not one.
        TRACE_PRINT(&r->Trace, TRACE_ALWAYS,
                    "No wpad script from url [%s] (%s, status %d, %lld bytes)", url,
                    ended != NULL ? ended : "answered", (int)status, (long long)size);
    }
    WebGetConnection_Reset(connection);
    WebGetRequest_Delete(&request);
    WebGetConnection_Delete(&connection);
    return stored;
}

// --- DNS ------------------------------------------------------------------------------------

int ProxyResolver_ParseTxt(const uint8_t *data, int32_t length, char *url, int32_t size) {
    CLASS_CHECK_OUT(url);
    if (size <= 0)
        return 0;
    url[0] = 0;
    if (data == NULL || length <= 0)
        return 0;
    // The strings joined; a NUL ends the text, as no URL holds one.
    char text[DNS_DATASIZE + 1];
    int32_t used = 0;
    for (int32_t at = 0; at < length;) {
        int32_t n = data[at];
        if (n > length - at - 1)
            return 0;
        memcpy(text + used, data + at + 1, (size_t)n);
        used += n;
        at += 1 + n;
    }
    text[used] = 0;
    const char *service = NULL, *wpad = NULL;
    if (!String_FindNoCase(text, "service:", &service) || String_Length(service) < 8 ||
        !String_FindNoCase(service + 8, "wpad:", &wpad))
        return 0;
    const char *start = wpad + 5;
    while (*start == '!') start++;
    char found[PROXYRESOLVER_URLSIZE];
    if (String_Length(start) >= (int32_t)sizeof(found))
        return 0;
    String_Copy(found, start, sizeof(found));
    String_TrimWhitespace(found);
    // An answer off the network never names a file of this machine.
    if (!String_StartsWithNoCase(found, "http://") && !String_StartsWithNoCase(found, "https://"))
        return 0;
    String_Copy(url, found, size);
    return String_Length(found) < size;
}

// Sends the query and waits for the reply that matches it: anything else
// that arrives meanwhile is dropped.
static int ProxyResolver_Ask(ProxyResolver *r, uint32_t server, DnsMessage *query,
                             DnsMessage *reply) {
    uint8_t buffer[PROXYRESOLVER_DNSMAX + 1];
    int32_t length = 0;
    if (!DnsMessage_Encode(query, buffer, PROXYRESOLVER_DNSMAX, &length))
        return 0;
    Socket *socket = NULL;
    Socket_Create(&socket);
    int32_t put = 0;
    int matched = 0;
    if (Socket_Open(socket) && Socket_SetShortTimeouts(socket) &&
        Socket_ConnectDns(socket, &server) && Socket_Write(socket, buffer, length, &put) &&
        put == length) {
        double until = Time_GetTickSeconds() + SOCKET_SHORT_READTIMEOUTMS / 1000.0;
        while (!matched && !Load(&r->Stop)) {
            int32_t left = (int32_t)((until - Time_GetTickSeconds()) * 1000.0);
            if (left <= 0)
                break;
            int32_t got = 0;
            Socket_SetTimeouts(socket, left, SOCKET_SHORT_CONNECTTIMEOUTMS);
            if (!Socket_Read(socket, buffer, sizeof(buffer), &got))
                break;
            if (got < 1 || got > PROXYRESOLVER_DNSMAX)
                continue;
            if (DnsMessage_Decode(reply, buffer, got) && DnsMessage_IsReplyTo(query, reply))
                matched = 1;
            else
                TRACE_PRINT(&r->Trace, TRACE_ALWAYS,
                            "Ignoring a DNS message that does not answer the query (%d bytes)",
                            (int)got);
        }
    }
    Socket_Delete(&socket);
    return matched;
}

int ProxyResolver_DiscoverByDns(uint32_t dnsServer, const char *name) {
    CLASS_CHECK_POINTER(name);
    ProxyResolver *r = GlobalProxyResolver;
    if (r == NULL || ((const uint8_t *)&dnsServer)[0] == 0)
        return 0;
    DnsMessage *query = NULL, *reply = NULL;
    DnsQuestion *question = NULL;
    DnsMessage_Create(&query);
    DnsMessage_Create(&reply);
    // Type ANY in class IN: resolvers refuse class ANY.
    int ok = DnsMessage_Clear(query) && DnsMessage_AddQuestion(query, &question) &&
             DnsQuestion_SetName(question, name) && DnsQuestion_SetTypeAny(question) &&
             DnsQuestion_SetClass(question, DNS_CLASS_IN) &&
             ProxyResolver_Ask(r, dnsServer, query, reply);
    int stored = 0, triedName = 0;
    DnsRecord *record = NULL;
    for (ok = ok && DnsMessage_GetFirstAnswer(reply, &record); ok && record != NULL && !stored;
         DnsRecord_GetNext(record, &record)) {
        if (ProxyResolver_ShouldStop(r))
            break;
        uint16_t type = 0;
        DnsRecord_GetType(record, &type);
        char url[PROXYRESOLVER_URLSIZE];
        if ((type == DNS_TYPE_A || type == DNS_TYPE_CNAME) && !triedName) {
            triedName = 1;  // one fetch for the name, however many addresses
            String_Print(url, sizeof(url), "http://%s/wpad.dat", name);
            stored = ProxyResolver_FetchScript(url, "DNS");
        } else if (type == DNS_TYPE_TXT &&
                   ProxyResolver_ParseTxt(record->Data, record->DataLength, url, sizeof(url))) {
            stored = ProxyResolver_FetchScript(url, "DNS");
        }
    }
    DnsMessage_Delete(&reply);
    DnsMessage_Delete(&query);
    return stored;
}

int ProxyResolver_GetWpadName(const char *host, const char *domain, int32_t index, char *out,
                              int32_t size) {
    CLASS_CHECK_POINTER(host);
    CLASS_CHECK_OUT(out);
    if (size > 0)
        out[0] = 0;
    // Inside the machine's own domain the search stops at it: the labels
    // above belong to others (a host in corp.example.co.uk never asks
    // wpad.co.uk).
    int32_t floor = 0;
    if (domain != NULL && domain[0] != 0) {
        int32_t hostLength = String_Length(host), domainLength = String_Length(domain);
        if (String_EqualsNoCase(host, domain) ||
            (hostLength > domainLength && host[hostLength - domainLength - 1] == '.' &&
             String_EqualsNoCase(host + hostLength - domainLength, domain)))
            floor = domainLength;
    }
    const char *suffix = host;
    for (int32_t i = 0; i < index && suffix != NULL; i++) {
        suffix = strchr(suffix, '.');
        if (suffix != NULL)
            suffix++;
    }
    if (suffix == NULL || strchr(suffix, '.') == NULL || String_Length(suffix) < floor)
        return 0;
    if (String_Length(suffix) + 5 < PROXYRESOLVER_NAMESIZE && String_Length(suffix) + 5 < size)
        String_Print(out, size, "wpad.%s", suffix);
    return 1;
}

// --- Discovery -----------------------------------------------------------------------------

static void ProxyResolver_DiscoverByNames(ProxyResolver *r) {
    uint32_t servers[2] = {0, 0};
    Platform_GetDnsServers(&servers[0], &servers[1]);
    SocketHost self;
    if (!Socket_GetHostAddress(&self, "") || self.Name[0] == 0)
        return;
    char domain[256] = "";
    Platform_GetDnsDomain(domain, sizeof(domain));
    char name[PROXYRESOLVER_NAMESIZE];
    for (int32_t index = 0; !ProxyResolver_ShouldStop(r); index++) {
        if (!ProxyResolver_GetWpadName(self.Name, domain, index, name, sizeof(name)))
            return;
        if (name[0] == 0)
            continue;  // too long to ask
        for (uint32_t server : servers)
            if (!ProxyResolver_ShouldStop(r) && ProxyResolver_DiscoverByDns(server, name))
                return;
    }
}

static void ProxyResolver_Discover(ProxyResolver *r) {
    char url[PLATFORM_PROXY_DHCP_URL_SIZE];
    if (ProxyResolver_ShouldStop(r))
        return;
    int stored = Platform_ProxyGetAutoConfigURL(url) && ProxyResolver_FetchScript(url, "System");
    uint32_t autoDetect = 0;
    if (ProxyResolver_ShouldStop(r) || !Platform_ProxyIsAutoDetect(&autoDetect) || !autoDetect)
        return;
    Debug_Printf("Internet proxy is set to auto-detect\n");
    if (stored)
        return;
    PlatformNetworkAdapter adapter;
    for (int32_t index = 0; !ProxyResolver_ShouldStop(r); index++) {
        if (!Platform_GetNetworkAdapter(index, &adapter))
            break;
        if (!adapter.EthernetOrWireless || !adapter.DhcpEnabled || !adapter.Connected)
            continue;
        if (Platform_ProxyGetAutoConfigURLFromDHCP(adapter.Name, url)) {
            if (ProxyResolver_FetchScript(url, "DHCP"))
                return;
            break;
        }
    }
    if (!ProxyResolver_ShouldStop(r))
        ProxyResolver_DiscoverByNames(r);
}

static uint32_t ProxyResolver_ThreadMain(void *argument) {
    ProxyResolver *r = (ProxyResolver *)argument;
    ProxyResolver_Discover(r);
    if (!Load(&r->Stop) && Time_GetTickSeconds() >= r->Deadline)
        TRACE_PRINT(&r->Trace, TRACE_ALWAYS, "Proxy discovery ran out of time (%d s)",
                    (int)ProxyResolverDiscoverySeconds);
    Store(&r->Finished, 1);
    return 0;
}

// --- The lookup -----------------------------------------------------------------------------

static int ProxyResolver_IsLocalHost(const char *host) {
    return String_EqualsNoCase(host, "localhost") || String_EqualsNoCase(host, "127.0.0.1");
}

// 1 when the bypass list sends host direct.
static int ProxyResolver_IsBypassed(const char *url, const char *host, int localProxy) {
    char list[PROXYRESOLVER_BYPASSSIZE];
    if (!Platform_ProxyGetBypass(list, sizeof(list)))
        return 0;
    char entry[PROXYRESOLVER_BYPASSSIZE];
    for (int32_t index = 0; String_GetField(list, ';', index, entry, sizeof(entry)); index++) {
        String_TrimWhitespace(entry);
        if (entry[0] == 0)
            continue;
        if (String_EqualsNoCase(entry, "<local>")) {
            if (!String_ContainsChar(host, '.'))
                return 1;
        } else if (String_EqualsNoCase(entry, "<-loopback>")) {
            SocketHost resolved;
            if (localProxy && ProxyResolver_IsLocalHost(host) &&
                Socket_GetUrlHostAddress(&resolved, url) && resolved.Address == 0x0100007fu)
                return 0;  // loopback asked to go through the proxy
        } else if (String_MatchPatternNoCase(host, entry)) {
            return 1;
        }
    }
    return 0;
}

// Writes "host:port" (or a whole proxy URL) as a proxy URL.
static void ProxyResolver_FormatProxy(const char *proxy, char *out, int32_t size) {
    if (String_Contains(proxy, "://"))
        String_Copy(out, proxy, size);
    else
        String_Print(out, size, "http://%s/", proxy);
}

int ProxyResolver_SetEvaluator(ProxyResolverEvaluate evaluate) {
    ProxyResolverEvaluator = evaluate != NULL ? evaluate : Platform_ProxyEvaluateScript;
    return 1;
}

// --- Script answers ----------------------------------------------------------------------------

// One evaluation on an I/O worker; it holds a reference to the script, so
// its answer record stays too (records still evaluating are never dropped).
typedef struct ProxyEvaluation {
    IOWorkerPacket Packet;  // first: the pool hands it back
    ProxyResolver *Resolver;
    ProxyScript *Script;
    ProxyAnswer *Answer;
    char Url[PROXYRESOLVER_URLSIZE];
} ProxyEvaluation;

// "scheme://host" of url in lower case: what one cached answer stands for.
static void ProxyResolver_MakeKey(const char *url, char *key, int32_t size) {
    char scheme[16] = "";
    int32_t n = 0;
    while (url[n] != 0 && url[n] != ':' && n < (int32_t)sizeof(scheme) - 1) {
        scheme[n] = url[n];
        n++;
    }
    scheme[n] = 0;
    char host[WEBGETREQUEST_HOSTPORTSIZE] = "";
    Url_GetHost(url, host, sizeof(host));
    String_Print(key, size, "%s://%s", scheme, host);
    String_ToLower(key);
}

static ProxyAnswer *ProxyResolver_FindAnswer(ProxyScript *script, const char *key) {
    for (ProxyAnswer *answer = script->Answers; answer != NULL; answer = answer->Next)
        if (String_Equals(answer->Key, key))
            return answer;
    return NULL;
}

// Adds a record for key (under the lock), dropping the oldest finished one
// when the script holds its most; NULL when every record is still waiting.
static ProxyAnswer *ProxyResolver_AddAnswer(ProxyScript *script, const char *key,
                                            ProxyAnswer **spare) {
    if (script->AnswerCount >= PROXYRESOLVER_CACHESIZE) {
        ProxyAnswer **oldest = NULL;
        for (ProxyAnswer **at = &script->Answers; *at != NULL; at = &(*at)->Next)
            if ((*at)->Done)
                oldest = at;
        if (oldest == NULL)
            return NULL;
        ProxyAnswer *dropped = *oldest;
        *oldest = dropped->Next;
        script->AnswerCount--;
        MEMORY_FREE(dropped, sizeof(ProxyAnswer), MEMORY_HEAP);
    }
    ProxyAnswer *answer = *spare;
    *spare = NULL;
    memset(answer, 0, sizeof(*answer));
    String_Copy(answer->Key, key, sizeof(answer->Key));
    answer->Next = script->Answers;
    script->Answers = answer;
    script->AnswerCount++;
    return answer;
}

// Stores an evaluation's result and wakes the threads that wait for it.
static void ProxyResolver_FinishAnswer(ProxyResolver *r, ProxyAnswer *answer, const char *proxy,
                                       uint32_t answered) {
    uint32_t waiters[PROXYRESOLVER_WAITERS];
    CriticalSection_Enter(r->Lock);
    String_Copy(answer->Proxy, proxy, sizeof(answer->Proxy));
    answer->Answered = answered;
    answer->Done = 1;
    int32_t count = answer->WaiterCount;
    memcpy(waiters, answer->Waiters, sizeof(uint32_t) * (size_t)count);
    answer->WaiterCount = 0;
    CriticalSection_Leave(r->Lock);
    for (int32_t i = 0; i < count; i++) Thread_Wake(waiters[i]);
}

static int ProxyEvaluation_Run(void *, IOWorkerPacket *packet) {
    ProxyEvaluation *evaluation = (ProxyEvaluation *)packet;
    ProxyResolver *r = evaluation->Resolver;
    char proxy[WEBGETCONNECTION_PROXYSIZE] = "";
    uint32_t answered = 0;
    ProxyResolverEvaluator(evaluation->Script->Text, evaluation->Script->Length, evaluation->Url,
                           proxy, sizeof(proxy), &answered);
    ProxyResolver_FinishAnswer(r, evaluation->Answer, proxy, answered);
    ProxyScript_Release(r, &evaluation->Script);
    MEMORY_FREE(evaluation, sizeof(ProxyEvaluation), MEMORY_HEAP);
    __atomic_sub_fetch(&r->Evaluations, 1, __ATOMIC_ACQ_REL);
    return 1;
}

// Lists the calling thread among an answer's waiters (under the lock); 0
// when there is no room left.
static int ProxyResolver_AddWaiter(ProxyAnswer *answer) {
    uint32_t self = Thread_GetCurrentId();
    for (int32_t i = 0; i < answer->WaiterCount; i++)
        if (answer->Waiters[i] == self)
            return 1;
    if (answer->WaiterCount >= PROXYRESOLVER_WAITERS)
        return 0;
    answer->Waiters[answer->WaiterCount++] = self;
    return 1;
}

// The script's answer for url's scheme and host. A cached one at once;
// else with wait on, an I/O worker evaluates it and *pending says to ask
// again once woken (a script may run for seconds: never on the asking
// thread); else it is evaluated here.
static void ProxyResolver_AskScript(ProxyResolver *r, ProxyScript *script, const char *url,
                                    int wait, char *proxy, int32_t size, uint32_t *answered,
                                    uint32_t *pending) {
    proxy[0] = 0;
    *answered = 0;
    *pending = 0;
    char key[PROXYRESOLVER_KEYSIZE];
    ProxyResolver_MakeKey(url, key, sizeof(key));
    ProxyAnswer *spare = (ProxyAnswer *)MEMORY_ALLOC(sizeof(ProxyAnswer), MEMORY_HEAP);
    ProxyEvaluation *evaluation = NULL;
    CriticalSection_Enter(r->Lock);
    ProxyAnswer *answer = ProxyResolver_FindAnswer(script, key);
    int evaluateHere = 0;
    if (answer != NULL && answer->Done) {
        String_Copy(proxy, answer->Proxy, size);
        *answered = answer->Answered;
    } else if (answer != NULL) {
        // Another lookup's evaluation is under way.
        if (wait && ProxyResolver_AddWaiter(answer))
            *pending = 1;
        else
            evaluateHere = 1;
        answer = NULL;  // its result is the other lookup's to store
    } else {
        answer = ProxyResolver_AddAnswer(script, key, &spare);
        evaluateHere = 1;
        if (answer != NULL && wait) {
            ProxyResolver_AddWaiter(answer);
            script->References++;
            evaluateHere = 0;
            *pending = 1;
        }
    }
    CriticalSection_Leave(r->Lock);
    if (spare != NULL)
        MEMORY_FREE(spare, sizeof(ProxyAnswer), MEMORY_HEAP);
    if (*pending && answer != NULL) {
        evaluation = (ProxyEvaluation *)MEMORY_ALLOC(sizeof(ProxyEvaluation), MEMORY_HEAP);
        evaluation->Packet.Completion = ProxyEvaluation_Run;
        evaluation->Resolver = r;
        evaluation->Script = script;  // the reference taken above
        evaluation->Answer = answer;
        String_Copy(evaluation->Url, url, sizeof(evaluation->Url));
        __atomic_add_fetch(&r->Evaluations, 1, __ATOMIC_ACQ_REL);
        // The workers drop packets without a key: the resolver is it.
        if (IOWorker_Post(NULL, r, &evaluation->Packet))
            return;
        // No worker to take it: evaluated here after all.
        ProxyEvaluation_Run(r, &evaluation->Packet);
        *pending = 0;
        CriticalSection_Enter(r->Lock);
        answer = ProxyResolver_FindAnswer(script, key);
        if (answer != NULL && answer->Done) {
            String_Copy(proxy, answer->Proxy, size);
            *answered = answer->Answered;
        }
        CriticalSection_Leave(r->Lock);
        return;
    }
    if (!evaluateHere)
        return;
    ProxyResolverEvaluator(script->Text, script->Length, url, proxy, size, answered);
    if (answer != NULL)
        ProxyResolver_FinishAnswer(r, answer, proxy, *answered);
}

// The lookup: pending 1 (wait on) while the script's answer is evaluated
// on a worker.
static int ProxyResolver_Answer(const char *url, char *out, int32_t outSize, int localProxy,
                                int wait, uint32_t *notReady) {
    CLASS_CHECK_POINTER(url);
    CLASS_CHECK_OUT(out);
    CLASS_CHECK_OUT(notReady);
    if (outSize <= 0)
        return 0;
    out[0] = 0;
    *notReady = 0;
    ProxyResolver *r = GlobalProxyResolver;
    if (r == NULL || !Load(&r->Finished)) {
        *notReady = r != NULL;
        return 1;
    }
    char host[WEBGETREQUEST_HOSTPORTSIZE] = "";
    Url_GetHost(url, host, sizeof(host));
    if (ProxyResolver_IsLocalHost(host) && !localProxy)
        return 1;
    char proxy[WEBGETCONNECTION_PROXYSIZE] = "";
    uint32_t answered = 0;
    ProxyScript *script = ProxyScript_Acquire(r);
    if (script != NULL) {
        uint32_t pending = 0;
        ProxyResolver_AskScript(r, script, url, wait, proxy, sizeof(proxy), &answered, &pending);
        ProxyScript_Release(r, &script);
        if (pending) {
            *notReady = 1;
            return 1;
        }
    }
    if (!answered) {
        // No script, or it failed: the static settings.
        char server[WEBGETCONNECTION_PROXYSIZE];
        const char *protocol = String_StartsWithNoCase(url, "https:") ? "https" : "http";
        if (Platform_ProxyGetByProtocol(protocol, server, sizeof(server)))
            ProxyResolver_FormatProxy(server, proxy, sizeof(proxy));
    }
    if (proxy[0] == 0 || ProxyResolver_IsBypassed(url, host, localProxy))
        return 1;
    String_Copy(out, proxy, outSize);
    return 1;
}

int ProxyResolver_GetProxyForUrl(const char *url, char *out, int32_t outSize, int localProxy,
                                 uint32_t *notReady) {
    return ProxyResolver_Answer(url, out, outSize, localProxy, 0, notReady);
}

// The platform's hook: connections never ask for loopback through a proxy,
// and wait in their Lookup step while a script is evaluated for them.
static int ProxyResolver_Lookup(const char *url, char *out, int32_t capacity, void *,
                                uint32_t *done) {
    uint32_t notReady = 0;
    int ok = ProxyResolver_Answer(url, out, capacity, 0, 1, &notReady);
    *done = notReady ? 0 : 1;
    return ok;
}

int ProxyResolver_IsFinished(void) {
    ProxyResolver *r = GlobalProxyResolver;
    return r != NULL && Load(&r->Finished);
}

// --- Life -------------------------------------------------------------------------------------

int ProxyResolver_Init(void) {
    if (GlobalProxyResolver != NULL)
        return 1;
    ProxyResolver *r = (ProxyResolver *)MEMORY_ALLOC(sizeof(ProxyResolver), MEMORY_HEAP);
    r->Class.Magic = PROXYRESOLVER_MAGIC;
    Trace_SetDefaults(&r->Trace, "ProxyResolver", r);
    CriticalSection_Create(&r->Lock);
    r->Deadline = Time_GetTickSeconds() + ProxyResolverDiscoverySeconds;
    GlobalProxyResolver = r;
    // Installed now: connections made during discovery wait for its end.
    Platform_ProxySetResolver(ProxyResolver_Lookup);
    if (!Thread_Create(&r->Thread, r, ProxyResolver_ThreadMain)) {
        TRACE_PRINT(&r->Trace, TRACE_ALWAYS, "Unable to start proxy discovery");
        Store(&r->Finished, 1);
    }
    return 1;
}

int ProxyResolver_Deinit(void) {
    ProxyResolver *r = GlobalProxyResolver;
    if (r == NULL)
        return 1;
    Platform_ProxySetResolver(NULL);
    Store(&r->Stop, 1);
    if (r->Thread != NULL) {
        Thread_RequestStop(Thread_GetId(r->Thread));
        Thread_Join(-1, &r->Thread);
    }
    // Evaluations on the workers end within the script time limit.
    while (Load(&r->Evaluations) > 0) Platform_Sleep(1);
    GlobalProxyResolver = NULL;
    ProxyScript_Release(r, &r->Script);
    CriticalSection_Delete(&r->Lock);
    MEMORY_FREE(r, sizeof(ProxyResolver), MEMORY_HEAP);
    return 1;
}
