// proxyscript-linux.cpp - proxy scripts (PAC files) and the host functions
// they call. A script is outside input: it runs in Debian's duktape inside
// a short-lived child that a seccomp filter keeps from opening files,
// sockets or programs, with limits on CPU time, memory and file size. The
// child asks the host for name lookups over a socket pair; the host
// answers, and ends the child once the evaluation's time is up.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <duktape.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "core/core.h"
#include "core/text.h"
#include "core/ticks.h"
#include "linux/platform-linux.h"
#include "platform/netinfo.h"

// Gets the proxy answer for one URL by running a script's FindProxyForURL in a child process and
// reading the resulting string back over a socket pair. PlatformOS_RunProxyScript starts the
// child, then loops over its messages: questions go through ProxyScript_Answer to the
// Platform_ProxyScript functions, while an 'A' or 'F' message, a broken socket or the deadline
// ends the loop. In the child, the JavaScript helpers turn calls such as dnsResolve into __orbAsk,
// which sends one question and blocks until its answer arrives, so the two sides strictly
// alternate. The child's setup order matters: descriptors, time zone and limits come before the
// system call filter, and the engine starts only behind it.
#define PROXYSCRIPT_ERROR_INSUFFICIENT_BUFFER 122
#define PROXYSCRIPT_ERROR_NOT_ENOUGH_MEMORY 8
#define PROXYSCRIPT_ERROR_INTERNAL 12004
#define PROXYSCRIPT_ERROR_NAME_NOT_RESOLVED 12007
// Longest text in either direction, without the terminator. Both sides check a received length
// against it before reading into buffers of this size plus one.
#define PROXYSCRIPT_MESSAGE_MAX 4096
// Counts the bytes the engine asks for; the small header in front of each block is not included.
#define PROXYSCRIPT_HEAP_MAX (256u * 1024 * 1024)

// --- Host functions -------------------------------------------------------------------

uint32_t Platform_ProxyScriptResolveHostName(const char *host, char *out, uint32_t *size) {
    // On entry *size is the capacity of out. Only the literal-address path writes it back, with
    // the needed size when the buffer is missing or too small; on success it stays as the caller
    // set it.
    if (size == NULL)
        return PLATFORM_ERROR_INVALID_PARAMETER;
    if (host == NULL)
        return PROXYSCRIPT_ERROR_NAME_NOT_RESOLVED;
    struct addrinfo hints, *found = NULL;
    memset(&hints, 0, sizeof(hints));
    // The first pass only parses: AI_NUMERICHOST keeps getaddrinfo from asking a name server, so a
    // host that is already an address costs no lookup.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type and protocol gives one entry per address instead of one for each
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int error = getaddrinfo(host, NULL, &hints, &found);
    if (error == 0) {
        freeaddrinfo(found);
        uint32_t length = (uint32_t)strlen(host);
        // A literal is returned exactly as written, IPv6 included. The strict comparison leaves
        // room for the terminator: 8 characters need a *size of at least 9.
        if (out != NULL && *size > length) {
            memcpy(out, host, length + 1);
            return 0;
        }
        *size = length + 1;
        return PROXYSCRIPT_ERROR_INSUFFICIENT_BUFFER;
    }
    // EAI_NONAME here means the text is no numeric address, so it is tried as a name. Other errors
    // skip the lookup and go straight to the mapping at the end.
    if (error == EAI_NONAME) {
        hints.ai_flags = 0;
        error = getaddrinfo(host, NULL, &hints, &found);
        if (error == 0) {
            uint32_t answer = PROXYSCRIPT_ERROR_NAME_NOT_RESOLVED;
            for (struct addrinfo *item = found; item != NULL; item = item->ai_next) {
                // Names yield IPv4 addresses only: a host with nothing but IPv6 addresses ends as
                // not resolved, although an IPv6 literal passes the first path.
                if (item->ai_family != AF_INET)
                    continue;
                if (out != NULL && *size > 0 &&
                    getnameinfo(item->ai_addr, item->ai_addrlen, out, *size, NULL, 0,
                                NI_NUMERICHOST) == 0)
                    answer = 0;
                // The first IPv4 entry decides. If its text does not fit into out, later entries
                // are not tried and the answer stays not resolved.
                break;
            }
            freeaddrinfo(found);
            return answer;
        }
    }
    return error == EAI_MEMORY ? PROXYSCRIPT_ERROR_NOT_ENOUGH_MEMORY
                               : PROXYSCRIPT_ERROR_NAME_NOT_RESOLVED;
}

int Platform_ProxyScriptIsResolvable(const char *host) {
    char address[255];
    memset(address, 0, sizeof(address));
    // The address text is thrown away, but a real buffer is still needed: with none, the resolver
    // reports failure even for a host it found.
    uint32_t size = 254;
    return Platform_ProxyScriptResolveHostName(host, address, &size) == 0;
}

uint32_t Platform_ProxyScriptGetIPAddress(char *out, uint32_t *size) {
    char name[255];
    memset(name, 0, sizeof(name));
    // gethostname may leave a cut name without a terminator; the last of the 255 zeroed bytes is
    // outside the size passed and so always ends the string.
    if (gethostname(name, 254) != 0)
        return PROXYSCRIPT_ERROR_INTERNAL;
    return Platform_ProxyScriptResolveHostName(name, out, size);
}

int Platform_ProxyScriptIsInNet(const char *address, const char *destination, const char *mask) {
    if (address == NULL || destination == NULL || mask == NULL)
        return 0;
    // All three values are in network byte order, so they can be masked and compared without
    // conversion.
    in_addr_t host = inet_addr(address), net = inet_addr(destination), bits = inet_addr(mask);
    // The mask is not tested, because the valid all-ones mask has the same value as INADDR_NONE.
    if (host == INADDR_NONE || net == INADDR_NONE)
        return 0;
    // Only the host is masked. With a mask covering the first two bytes, a destination whose last
    // two bytes are not zero never matches.
    return (host & bits) == net;
}

// --- The helpers every proxy script may call ----------------------------------------------

// The host functions reach the parent through __orbAsk(kind, text).
static const char ProxyScript_Helpers[] = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length &&
         host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  if (host === hostdom) return true;
  return host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0;
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function isResolvable(host) { return __orbAsk('R', String(host)) === '1'; }
function dnsResolve(host) { var a = __orbAsk('D', String(host)); return a ? a : null; }
function myIpAddress() { var a = __orbAsk('I', ''); return a ? a : '127.0.0.1'; }
function isInNet(host, pattern, mask) {
  host = String(host);
  var address = /^\d+\.\d+\.\d+\.\d+$/.test(host) ? host : dnsResolve(host);
  if (!address) return false;
  return __orbAsk('N', address + '\n' + pattern + '\n' + mask) === '1';
}
function shExpMatch(text, pattern) {
  pattern = String(pattern);
  var expression = '';
  for (var i = 0; i < pattern.length; i++) {
    var c = pattern.charAt(i);
    if (c === '*') expression += '.*';
    else if (c === '?') expression += '.';
    else if ('\\^$.|+()[]{}/'.indexOf(c) >= 0) expression += '\\' + c;
    else expression += c;
  }
  return new RegExp('^' + expression + '$').test(String(text));
}
function alert(message) {}
var __orbDayNames = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __orbMonthNames = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN',
                       'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
// The arguments without a final "GMT", and the clock they are read on.
function __orbClock(args) {
  args = Array.prototype.slice.call(args);
  var gmt = args.length > 0 && args[args.length - 1] === 'GMT';
  if (gmt) args.pop();
  var d = new Date();
  return { args: args,
    day: gmt ? d.getUTCDay() : d.getDay(),
    date: gmt ? d.getUTCDate() : d.getDate(),
    month: gmt ? d.getUTCMonth() : d.getMonth(),
    year: gmt ? d.getUTCFullYear() : d.getFullYear(),
    seconds: gmt ? d.getUTCHours() * 3600 + d.getUTCMinutes() * 60 + d.getUTCSeconds()
                 : d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds() };
}
function __orbInRange(value, first, last) {
  return first <= last ? value >= first && value <= last : value >= first || value <= last;
}
function weekdayRange() {
  var c = __orbClock(arguments);
  var first = __orbDayNames.indexOf(c.args[0]);
  var last = c.args.length > 1 ? __orbDayNames.indexOf(c.args[1]) : first;
  if (first < 0 || last < 0) return false;
  return __orbInRange(c.day, first, last);
}
function timeRange() {
  var c = __orbClock(arguments), a = c.args.map(Number);
  if (a.length === 1) return Math.floor(c.seconds / 3600) === a[0];
  if (a.length === 2) return __orbInRange(c.seconds, a[0] * 3600, a[1] * 3600 - 1);
  if (a.length === 4)
    return __orbInRange(c.seconds, a[0] * 3600 + a[1] * 60, a[2] * 3600 + a[3] * 60 + 59);
  if (a.length === 6)
    return __orbInRange(c.seconds, a[0] * 3600 + a[1] * 60 + a[2], a[3] * 3600 + a[4] * 60 + a[5]);
  return false;
}
// Days (1-31), month names and years (above 31), one value or two equal
// halves of a range.
function dateRange() {
  var c = __orbClock(arguments), parts = [];
  for (var i = 0; i < c.args.length; i++) {
    var v = c.args[i], m = __orbMonthNames.indexOf(v);
    if (m >= 0) parts.push({ kind: 1, value: m });
    else if (typeof v === 'number' && v > 31) parts.push({ kind: 0, value: v });
    else if (typeof v === 'number' && v >= 1) parts.push({ kind: 2, value: v });
    else return false;
  }
  var now = [c.year, c.month, c.date];
  var weight = [10000, 100, 1];
  function key(list, useNow) {
    var k = 0;
    for (var j = 0; j < list.length; j++)
      k += (useNow ? now[list[j].kind] : list[j].value) * weight[list[j].kind];
    return k;
  }
  if (parts.length === 1) return now[parts[0].kind] === parts[0].value;
  if (parts.length % 2 !== 0 || parts.length > 6) return false;
  var half = parts.length / 2, first = parts.slice(0, half), last = parts.slice(half);
  for (var k = 0; k < half; k++) if (first[k].kind !== last[k].kind) return false;
  var current = key(first, true);
  return __orbInRange(current, key(first, false), key(last, false));
}
)JS";

// --- The child ---------------------------------------------------------------------------------

typedef struct ProxyScriptChild {
    // The child's end of the socket pair, used by ProxyScript_Ask for its questions and answers.
    int Socket;
    // Sum of the sizes of all live blocks; the allocators keep it at or below
    // PROXYSCRIPT_HEAP_MAX, so the subtraction in their checks cannot wrap.
    size_t HeapUsed;
} ProxyScriptChild;

// Global because the allocation callbacks ignore their user data and ProxyScript_Ask receives only
// the engine's context. HeapUsed starts at zero as static storage, before duk_create_heap makes
// its first allocation.
static ProxyScriptChild ChildState;

// A stream socket may take only part of the data, so this repeats until everything is sent.
// Returns 0 on error; a size of 0 succeeds without a system call.
static int ProxyScript_SendAll(int fd, const void *data, size_t size) {
    const char *cursor = (const char *)data;
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that has already gone would raise SIGPIPE and
        // could end the whole process; this way it is an ordinary failure.
        ssize_t sent = send(fd, cursor, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return 0;
        cursor += sent;
        size -= (size_t)sent;
    }
    return 1;
}

// Reads exactly size bytes; with a deadline (ticks, 0: none) it gives up
// when the time is over.
static int ProxyScript_ReceiveAll(int fd, void *data, size_t size, uint64_t deadline) {
    char *cursor = (char *)data;
    while (size > 0) {
        if (deadline != 0) {
            // The deadline is a fixed point in time and the rest is worked out anew on each pass,
            // so data trickling in or interrupted waits cannot stretch it.
            uint64_t now = Time_GetTickCount();
            if (now >= deadline)
                return 0;
            struct pollfd watch = {fd, POLLIN, 0};
            int ready = poll(&watch, 1, (int)(deadline - now));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return 0;
        }
        ssize_t got = recv(fd, cursor, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero bytes mean the other end was closed, for example because the child died; a message
        // cut off halfway counts as failed.
        if (got <= 0)
            return 0;
        cursor += got;
        size -= (size_t)got;
    }
    return 1;
}

// A message: a kind byte, a 32-bit length, the text.
static int ProxyScript_SendMessage(int fd, char kind, const char *text, uint32_t length) {
    char header[5];
    header[0] = kind;
    // The length goes out in the machine's own byte order, which suffices as both ends run on the
    // same machine. A 'D' question about a 3-character host is thus 'D', four bytes holding 3,
    // then the 3 characters; an empty text sends the 5 header bytes alone.
    memcpy(header + 1, &length, 4);
    return ProxyScript_SendAll(fd, header, 5) && ProxyScript_SendAll(fd, text, length);
}

// The heap counts what it hands out, so a script that allocates without
// end fails instead of taking the machine's memory.
static void *ProxyScript_Alloc(void *, duk_size_t size) {
    // Compares with what is left rather than adding first, so a huge size cannot overflow past the
    // limit.
    if (size > PROXYSCRIPT_HEAP_MAX - ChildState.HeapUsed)
        return NULL;
    // The block's size is stored in front of it, since free and realloc get only the pointer. Two
    // words are reserved though one is used: 16 bytes on x86-64, which keeps malloc's alignment
    // for the engine's data.
    size_t *block = (size_t *)malloc(size + sizeof(size_t) * 2);
    if (block == NULL)
        return NULL;
    block[0] = size;
    ChildState.HeapUsed += size;
    return block + 2;
}

static void ProxyScript_Free(void *, void *pointer) {
    if (pointer == NULL)
        return;
    // Steps back over the two header words to the address malloc returned; the pointer itself must
    // not go to free.
    size_t *block = (size_t *)pointer - 2;
    ChildState.HeapUsed -= block[0];
    free(block);
}

static void *ProxyScript_Realloc(void *udata, void *pointer, duk_size_t size) {
    if (pointer == NULL)
        return ProxyScript_Alloc(udata, size);
    if (size == 0) {
        ProxyScript_Free(udata, pointer);
        return NULL;
    }
    size_t *block = (size_t *)pointer - 2;
    size_t old = block[0];
    // Only growth is charged: going from 100 to 300 bytes needs 200 within the limit, and
    // shrinking always passes this check.
    if (size > old && size - old > PROXYSCRIPT_HEAP_MAX - ChildState.HeapUsed)
        return NULL;
    size_t *grown = (size_t *)realloc(block, size + sizeof(size_t) * 2);
    // When realloc fails, the old block stays valid and its header and the count are unchanged, so
    // the engine can go on using it.
    if (grown == NULL)
        return NULL;
    grown[0] = size;
    ChildState.HeapUsed = ChildState.HeapUsed - old + size;
    return grown + 2;
}

// Duktape requires that its fatal handler does not return. _exit also skips exit handlers and
// buffered output inherited from the host process.
static void ProxyScript_Fatal(void *, const char *) {
    _exit(3);
}

// __orbAsk(kind, text): one question to the host, its answer as a string.
static duk_ret_t ProxyScript_Ask(duk_context *context) {
    // Both require calls throw a script error when the argument is no string, so a script calling
    // __orbAsk directly with other values cannot get past here.
    const char *kind = duk_require_string(context, 0);
    duk_size_t length = 0;
    const char *text = duk_require_lstring(context, 1, &length);
    // The host drops the whole evaluation on a longer message; refusing it here gives the script
    // an error it can catch.
    if (length > PROXYSCRIPT_MESSAGE_MAX)
        return duk_error(context, DUK_ERR_RANGE_ERROR, "question too long");
    uint32_t answerLength = 0;
    char answer[PROXYSCRIPT_MESSAGE_MAX + 1];
    // The answer has no kind byte, just a length and text, since only one question is ever open.
    // The child waits without a deadline because the host keeps the time: once the connection is
    // closed, the read fails and the child exits.
    if (!ProxyScript_SendMessage(ChildState.Socket, kind[0], text, (uint32_t)length) ||
        !ProxyScript_ReceiveAll(ChildState.Socket, &answerLength, 4, 0) ||
        answerLength > PROXYSCRIPT_MESSAGE_MAX ||
        !ProxyScript_ReceiveAll(ChildState.Socket, answer, answerLength, 0))
        _exit(4);
    duk_push_lstring(context, answer, answerLength);
    return 1;
}

// Only memory, the socket pair and the clock: any other system call fails
// with EPERM, so a script (or the engine) can open nothing.
static int ProxyScript_LockDown(void) {
    // Whatever the child does after the filter is installed must get by with these calls: send and
    // recv arrive as sendto and recvfrom, malloc uses brk and mmap, and _exit uses exit_group. New
    // code that runs in the child may need an entry here.
    static const uint32_t allowed[] = {
        SYS_read,     SYS_write,         SYS_recvfrom,     SYS_sendto,       SYS_close,
        SYS_brk,      SYS_mmap,          SYS_munmap,       SYS_mremap,       SYS_madvise,
        SYS_mprotect, SYS_exit,          SYS_exit_group,   SYS_rt_sigreturn, SYS_rt_sigprocmask,
        SYS_futex,    SYS_clock_gettime, SYS_gettimeofday, SYS_time,         SYS_getpid,
        SYS_gettid,   SYS_tgkill,        SYS_sched_yield,  SYS_getrandom,    SYS_sigaltstack,
        SYS_poll,
    };
    // Seven instructions surround the pairs, four before the x32 test, two for it and one at the
    // end, so 8 plus two per call is enough room.
    struct sock_filter program[8 + 2 * (sizeof(allowed) / sizeof(allowed[0]))];
    size_t used = 0;
    program[used++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
    // Call numbers mean something only for a known architecture, so this comes before the number
    // is loaded. A match jumps over the kill; anything else ends the process.
    program[used++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    program[used++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    program[used++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    // The x32 numbering is another way in: refused.
    program[used++] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
    program[used++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    for (uint32_t number : allowed) {
        // Each pair is a test and its result: an equal number falls through to the allow, any
        // other skips one instruction to the next pair.
        program[used++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1);
        program[used++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
    // Reached when no pair matched. The call returns an error instead of killing the child, so
    // library code can handle the refusal.
    program[used++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    struct sock_fprog filter = {(unsigned short)used, program};
    // The kernel accepts a filter from an unprivileged process only after no_new_privs is set, so
    // this order is required.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

static void ProxyScript_SetLimit(int resource, rlim_t value) {
    // Soft and hard limit are equal, which leaves the child no room to raise the soft one again.
    struct rlimit limit = {value, value};
    setrlimit(resource, &limit);
}

// The child's whole life: never returns.
[[noreturn]] static void ProxyScript_RunChild(int fd, const char *script, uint32_t scriptLength,
                                              const char *url, const char *host) {
    // Only the socket stays open besides the standard descriptors.
    if (fd != 3) {
        dup2(fd, 3);
        fd = 3;
    }
    syscall(SYS_close_range, 4u, ~0u, 0u);
    ChildState.Socket = fd;
    tzset();  // the time zone is read now: no file opens later
    // One second more than the host's deadline: normally the host ends the evaluation first, and
    // this limit stops a spinning child if it does not.
    ProxyScript_SetLimit(RLIMIT_CPU, PLATFORM_PROXY_SCRIPT_SECONDS + 1);
    // Stops growth of regular files; the socket is not affected.
    ProxyScript_SetLimit(RLIMIT_FSIZE, 0);
    ProxyScript_SetLimit(RLIMIT_NPROC, 0);
    ProxyScript_SetLimit(RLIMIT_CORE, 0);
    // Comes after the calls above because close_range and setrlimit are not in the allowed list,
    // and before the engine so that no script text is handled unfiltered. If the filter cannot be
    // installed, nothing is run.
    if (!ProxyScript_LockDown())
        _exit(5);
    duk_context *context = duk_create_heap(ProxyScript_Alloc, ProxyScript_Realloc, ProxyScript_Free,
                                           NULL, ProxyScript_Fatal);
    if (context == NULL)
        _exit(6);
    // With a fixed count of 2, Duktape fills missing arguments with undefined and drops extra
    // ones, so the indexes 0 and 1 always exist.
    duk_push_c_function(context, ProxyScript_Ask, 2);
    duk_put_global_string(context, "__orbAsk");
    // Evaluated before the script, so its top-level code can already call the helpers, and a
    // function it defines under the same name replaces ours.
    if (duk_peval_string(context, ProxyScript_Helpers) != 0)
        _exit(7);
    // A protected evaluation leaves one value on the stack, a result or an error; it is not
    // needed.
    duk_pop(context);
    if (duk_peval_lstring(context, script, scriptLength) != 0) {
        // Reporting 'F' lets the host stop at once and not wait for the socket to close. The exit
        // codes differ by stage.
        ProxyScript_SendMessage(fd, 'F', "", 0);
        _exit(8);
    }
    duk_pop(context);
    // A missing global is pushed as undefined, so the function test is what also catches a
    // variable of that name holding something else.
    if (!duk_get_global_string(context, "FindProxyForURL") || !duk_is_function(context, -1)) {
        ProxyScript_SendMessage(fd, 'F', "", 0);
        _exit(9);
    }
    duk_push_string(context, url);
    duk_push_string(context, host);
    // The call replaces the function and both arguments with one value. A thrown error and a
    // result that is no string, such as null, both count as failure.
    if (duk_pcall(context, 2) != 0 || !duk_is_string(context, -1)) {
        ProxyScript_SendMessage(fd, 'F', "", 0);
        _exit(10);
    }
    duk_size_t length = 0;
    const char *answer = duk_get_lstring(context, -1, &length);
    // The length is not checked here; the host treats an answer above PROXYSCRIPT_MESSAGE_MAX as a
    // failed evaluation.
    ProxyScript_SendMessage(fd, 'A', answer, (uint32_t)length);
    _exit(0);
}

// --- The host's side ---------------------------------------------------------------------------

// One question of the child, answered.
static int ProxyScript_Answer(int fd, char kind, char *text) {
    // An empty answer stands for failure: dnsResolve turns it into null and myIpAddress into the
    // loopback address.
    char answer[256] = "";
    uint32_t size = sizeof(answer);
    switch (kind) {
        case 'R':
            String_Copy(answer, Platform_ProxyScriptIsResolvable(text) ? "1" : "0", 2);
            break;
        case 'D':
            if (Platform_ProxyScriptResolveHostName(text, answer, &size) != 0)
                answer[0] = 0;
            break;
        case 'I':
            if (Platform_ProxyScriptGetIPAddress(answer, &size) != 0)
                answer[0] = 0;
            break;
        case 'N': {
            // The text is "address, newline, network, newline, mask", as isInNet joins it. Both
            // newlines are found before either is overwritten, then text, destination and mask are
            // three separate strings inside the caller's buffer. With fewer than two newlines,
            // mask stays NULL and the answer is "0".
            char *destination = strchr(text, '\n');
            char *mask = destination != NULL ? strchr(destination + 1, '\n') : NULL;
            if (mask != NULL) {
                *destination++ = 0;
                *mask++ = 0;
            }
            int inNet = mask != NULL && Platform_ProxyScriptIsInNet(text, destination, mask);
            String_Copy(answer, inNet ? "1" : "0", 2);
            break;
        }
        default:
            // An unknown kind gets no answer; the 0 makes the caller end the evaluation.
            return 0;
    }
    uint32_t length = (uint32_t)strlen(answer);
    return ProxyScript_SendAll(fd, &length, 4) && ProxyScript_SendAll(fd, answer, length);
}

int PlatformOS_RunProxyScript(const char *script, uint32_t scriptLength, const char *url,
                              const char *host, char *out, uint32_t capacity) {
    // Emptied first so that every failure leaves an empty string; out must therefore hold at least
    // one byte.
    out[0] = 0;
    int pair[2];
    int child = 0;
    if (!PlatformLinux_StartChild(pair, &child))
        return 0;
    // Both processes return from the start with their own value of child. The child's branch never
    // returns, so everything below runs in the host alone.
    if (child == 0)
        ProxyScript_RunChild(pair[1], script, scriptLength, url, host);
    int fd = pair[0];
    // One deadline covers the entire evaluation, not each message, so a script cannot gain time by
    // asking many questions.
    uint64_t deadline = Time_GetTickCount() + PLATFORM_PROXY_SCRIPT_SECONDS * 1000;
    int result = 0;
    char text[PROXYSCRIPT_MESSAGE_MAX + 1];
    for (;;) {
        char header[5];
        uint32_t length = 0;
        if (!ProxyScript_ReceiveAll(fd, header, 5, deadline))
            break;
        memcpy(&length, header + 1, 4);
        // The length comes from the child and is checked before the read, which keeps text within
        // its buffer and leaves a byte for the terminator.
        if (length > PROXYSCRIPT_MESSAGE_MAX || !ProxyScript_ReceiveAll(fd, text, length, deadline))
            break;
        text[length] = 0;
        if (header[0] == 'A') {
            String_Copy(out, text, (int32_t)capacity);
            result = 1;
            break;
        }
        // 'F' and a question that could not be answered both leave the loop with result still 0.
        if (header[0] == 'F' || !ProxyScript_Answer(fd, header[0], text))
            break;
    }
    // Each way out of the loop passes here, so the socket is closed and the child ended after
    // success as well as failure.
    close(fd);
    PlatformLinux_EndChild(child);
    if (!result)
        Debug_Printf("Proxy script evaluation failed for (%s)\n", url);
    return result;
}
