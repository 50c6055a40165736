// webservertestserver.h - the local HTTP server with a small handler set,
// stepped on its own registry thread: static files with byte ranges, an
// echo of method, path and body, a handler that sets no status, streamed
// bodies of any length (known or unknown), and one with headers of its own.
// Used in-process by the tests and by the standalone webserver_peer.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "net/webserver.h"
#include "platform/thread.h"

// Read on the server's thread without a lock: Root at each file request, Trace again at each
// opened connection, the rest once while TestServer_Run sets the server up. Fill it in before
// TestServer_Start and leave it alone until TestServer_Finish.
struct TestServerConfig {
    std::string Root;  // static files; empty: none
    // Any non-zero value turns keep-alive on; with 0 the server's own setting is left as it is.
    int32_t KeepAlive = 0;
    int32_t IdleTimeout = 60;
    int32_t Port = 0;
    bool ReadBodies = true;       // false: no RequestBody callback
    bool Trace = false;           // connections traced into Traced
    int32_t ConnectionLimit = 0;  // 0: the server's default
};

// The most recent entries each record keeps: a server under load for
// minutes must not grow with what it served.
#define TESTSERVER_RECORDED 256

// Shared by the server's thread and the tests: the atomics can be read at any time, while Seen,
// Closed and Traced need Lock. The callbacks are registered with a pointer to this object, so it
// must stay alive until TestServer_Finish has joined the thread.
struct TestServer {
    TestServerConfig Config;
    ThreadRecord *Thread = nullptr;
    // 0 until the listen callback has run, which is how TestServer_Start tells that the server is
    // up.
    std::atomic<int32_t> Port{0};
    std::atomic<int32_t> ListenPort{0};  // as the server itself reads it
    std::atomic<bool> Stop{false};
    std::atomic<int64_t> Passes{0};
    // Covers one WebServer_Process call with the callbacks it runs; the wait between passes is not
    // counted.
    std::atomic<int64_t> LongestPassMicros{0};
    std::atomic<int32_t> Connections{0};
    std::mutex Lock;
    std::deque<std::string> Seen;     // "METHOD PATH BODY" of the latest requests
    std::deque<std::string> Closed;   // the phase the latest connections closed in
    std::vector<std::string> Traced;  // lines the server's print callback got

    // Copies the record and leaves it in place, so a second call returns the same entries again,
    // less those the limit has pushed out since.
    std::vector<std::string> TakeSeen() {
        std::lock_guard<std::mutex> hold(Lock);
        return std::vector<std::string>(Seen.begin(), Seen.end());
    }
};

// Under the test's lock.
inline void TestServer_Record(std::deque<std::string> &record, std::string entry) {
    // The oldest entry goes before the new one is added, so the size stays at 256: the 257th entry
    // pushes out the first.
    if (record.size() >= TESTSERVER_RECORDED)
        record.pop_front();
    record.push_back(std::move(entry));
}

// The streamed body's byte at offset i; python makes the same.
inline uint8_t TestServer_PatternByte(uint64_t i) {
    // 251 is prime and below 256, so the pattern does not line up with power-of-two buffers:
    // offset 4096 gives 4096 % 251 = 80, not 0, and a block that is repeated or shifted by a
    // buffer's length shows up in a comparison.
    return (uint8_t)(i % 251);
}

// Lives as long as the connection, not the request, so TestServer_ResponseHeader resets what the
// previous request left. It owns the descriptor in File.
struct TestConnection {
    std::string Body;
    int File = -1;          // descriptor of the file being sent
    int64_t FileAt = 0;     // its next offset
    int64_t Remaining = 0;  // file bytes still to send
    uint64_t StreamAt = 0;  // streamed body: next offset and end
    uint64_t StreamEnd = 0;
    bool Streaming = false;
};

// Null once TestServer_Close has cleared the user data. The close callback checks for that; the
// other callers rely on TestServer_Open having stored an object.
inline TestConnection *TestServer_Data(WebServer *server, Connection *connection) {
    void *data = nullptr;
    WebServer_GetConnectionUserData(server, connection, &data);
    return (TestConnection *)data;
}

// Allocates the state the later callbacks find through TestServer_Data; TestServer_Close deletes
// it. Traced lines reach TestServer_Print, which TestServer_Run registers under the same
// Config.Trace flag.
inline int TestServer_Open(WebServer *server, Connection *connection, void *context) {
    WebServer_SetConnectionUserData(server, connection, new TestConnection());
    if (((TestServer *)context)->Config.Trace)
        WebServer_SetConnectionTraceEnabled(server, connection, 1);
    return 1;
}

// Formats into a fixed buffer before taking the lock, so a line is cut after 4,095 characters and
// the lock is held just for the append.
inline int TestServer_Print(void *context, const char *format, ...) {
    TestServer *test = (TestServer *)context;
    char line[4096];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    std::lock_guard<std::mutex> hold(test->Lock);
    test->Traced.push_back(line);
    return 1;
}

// A connection can end in the middle of a file, so the descriptor may still be open here. It is
// closed before its owner is deleted, and the user data is set to null so that no later lookup
// returns the freed object.
inline int TestServer_Close(WebServer *server, Connection *connection, void *context) {
    TestServer *test = (TestServer *)context;
    TestConnection *data = TestServer_Data(server, connection);
    if (data != nullptr && data->File >= 0)
        close(data->File);
    delete data;
    WebServer_SetConnectionUserData(server, connection, nullptr);
    int32_t phase = 0;
    WebServer_GetConnectionPhase(server, connection, &phase);
    std::lock_guard<std::mutex> hold(test->Lock);
    TestServer_Record(test->Closed, WebServer_GetPhaseName(phase));
    return 1;
}

// Appends what has arrived to Body, which TestServer_ResponseHeader takes over. The buffer has
// room for all readable bytes, but just the bytes really read are appended, so a short read leaves
// no zeros in the body. Without Config.ReadBodies this is not registered and Body stays empty.
inline int TestServer_RequestBody(WebServer *server, Connection *connection, void *,
                                  int32_t readable) {
    TestConnection *data = TestServer_Data(server, connection);
    std::string chunk((size_t)readable, '\0');
    int32_t got = 0;
    WebServer_ReadRequestBody(server, connection, chunk.data(), readable, &got);
    data->Body.append(chunk.data(), (size_t)got);
    return 1;
}

// Call it after WebServer_SetResponse, as each caller here does: the length is announced first,
// then the body follows in one write.
inline void TestServer_WriteAll(WebServer *server, Connection *connection,
                                const std::string &body) {
    int32_t put = 0;
    WebServer_WriteResponseBody(server, connection, body.data(), (int32_t)body.size(), &put);
}

// "/stream/<n>" (known length) or "/unknown/<n>" (length not announced).
inline bool TestServer_Stream(WebServer *server, Connection *connection, TestConnection *data,
                              const char *path) {
    // Prepares the state and the status without writing any body bytes. On false nothing has been
    // changed, so the caller can try the next handler.
    bool known = strncmp(path, "/stream/", 8) == 0;
    if (!known && strncmp(path, "/unknown/", 9) != 0)
        return false;
    // Reading stops at the first non-digit and no digits give 0: "/stream/12x" streams 12 bytes,
    // "/stream/" none.
    uint64_t size = strtoull(path + (known ? 8 : 9), nullptr, 10);
    data->Streaming = true;
    data->StreamAt = 0;
    data->StreamEnd = size;
    // For "/unknown/500" the server is told -1, while StreamEnd is still 500, so the body phase
    // knows where to stop.
    WebServer_SetResponse(server, connection, 200, known ? (int64_t)size : -1);
    return true;
}

// Sets the response for a file below Root and leaves the descriptor and the byte span in data for
// TestServer_ResponseBody. False means no response has been set, so the caller can still answer
// 404.
inline bool TestServer_File(WebServer *server, Connection *connection, TestServer *test,
                            TestConnection *data, const char *path) {
    // The path is appended to Root with nothing in between, so it must bring its own slash. Two
    // dots in a row are refused anywhere, even inside a name such as "/a..b".
    if (test->Config.Root.empty() || path[0] != '/' || strstr(path, "..") != nullptr)
        return false;
    int file = open((test->Config.Root + path).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    // A directory can be opened read-only too; the check for a regular file is what turns it into
    // a 404.
    if (file < 0 || fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (file >= 0)
            close(file);
        return false;
    }
    int64_t size = status.st_size;
    int64_t first = 0;
    // Both ends are inclusive, as in Content-Range: a 10-byte file has 0 to 9 and a length of 9 -
    // 0 + 1 = 10. An empty file gives last = -1 and a length of 0.
    int64_t last = size - 1;
    int range = WebServer_HasRequestRange(server, connection)
                    ? WebServer_GetRequestRange(server, connection, size, &first, &last)
                    : WEBSERVER_RANGE_IGNORE;
    // Without a usable range the whole file goes out with 200. A result of 0 means the range
    // cannot be met; otherwise first and last hold the part to send: 200 to 299 of 1,000 bytes
    // gives 206, a length of 100 and "bytes 200-299/1000".
    if (range != WEBSERVER_RANGE_IGNORE) {
        if (range == 0) {
            // The answer has no body, so the descriptor is closed here and data->File stays -1.
            // TestServer_ResponseBody then finds nothing to send and ends the response.
            close(file);
            WebServer_SetResponse(server, connection, 416, 0);
            WebServer_SetResponseHeader(server, connection, "Content-Range", "bytes */%lld",
                                        (long long)size);
            return true;
        }
        WebServer_SetResponse(server, connection, 206, last - first + 1);
        WebServer_SetResponseHeader(server, connection, "Content-Range", "bytes %lld-%lld/%lld",
                                    (long long)first, (long long)last, (long long)size);
    } else {
        WebServer_SetResponse(server, connection, 200, size);
    }
    data->File = file;
    data->FileAt = first;
    data->Remaining = last - first + 1;
    return true;
}

// The request handler: 1 when the body follows in the ResponseBody phase.
inline int TestServer_ResponseHeader(WebServer *server, Connection *connection, void *context) {
    // The first match wins: the fixed paths, then the echo, the streams and at last the files, so
    // a file in Root that is named like a handler cannot be fetched.
    TestServer *test = (TestServer *)context;
    TestConnection *data = TestServer_Data(server, connection);
    const char *method = nullptr;
    const char *path = nullptr;
    WebServer_GetRequestMethod(server, connection, &method);
    WebServer_GetRequestPath(server, connection, &path);
    // TestServer_ResponseBody leaves the descriptor open after the last byte, so it is closed here
    // or in TestServer_Close.
    if (data->File >= 0) {  // the last answer's file on a kept connection
        close(data->File);
        data->File = -1;
    }
    // The body phase tests this flag before File, so a file requested after a stream on the same
    // connection would otherwise be answered from the stream branch.
    data->Streaming = false;
    std::string requestBody;
    requestBody.swap(data->Body);  // a kept connection's next request starts empty
    {
        // Recorded before any response is set, so a client that holds its answer finds its request
        // in Seen.
        std::lock_guard<std::mutex> hold(test->Lock);
        TestServer_Record(test->Seen, std::string(method) + " " + path + " " + requestBody);
    }
    if (strcmp(path, "/nostatus") == 0)
        return 0;
    if (strcmp(path, "/headers") == 0) {
        WebServer_SetResponse(server, connection, 200, 2);
        WebServer_SetResponseHeader(server, connection, "X-First", "%d", 1);
        WebServer_SetResponseHeader(server, connection, "X-Second", "two");
        WebServer_SetResponseHeader(server, connection, "x-first", "%d", 3);  // replaces
        TestServer_WriteAll(server, connection, "ok");
        return 0;
    }
    if (strcmp(path, "/headers/resized") == 0) {
        // Replaced values that grow, shrink and empty, where they stand.
        WebServer_SetResponse(server, connection, 200, 2);
        WebServer_SetResponseHeader(server, connection, "X-A", "short");
        WebServer_SetResponseHeader(server, connection, "X-B", "b");
        // X-A goes from 5 to 29 and later to 3 characters, X-B from 1 to 0, each time with a
        // header set later already present, so a value moved wrongly would damage its neighbour.
        WebServer_SetResponseHeader(server, connection, "x-a", "a value longer than the first");
        WebServer_SetResponseHeader(server, connection, "X-C", "c");
        WebServer_SetResponseHeader(server, connection, "x-B", "%s", "");
        WebServer_SetResponseHeader(server, connection, "X-A", "mid");
        TestServer_WriteAll(server, connection, "ok");
        return 0;
    }
    if (strncmp(path, "/headers/large/", 15) == 0) {
        // "same": one header set ten times to 5,000 bytes fits the block;
        // "distinct": three of 3,000 bytes do not.
        std::string value(strcmp(path + 15, "same") == 0 ? 5000 : 3000, 'v');
        WebServer_SetResponse(server, connection, 200, 2);
        for (int i = 0; i < (strcmp(path + 15, "same") == 0 ? 10 : 3); i++) {
            std::string name =
                strcmp(path + 15, "same") == 0 ? "X-Big" : "X-Big" + std::to_string(i);
            // The first character marks the round: after ten sets X-Big must start with 9, the
            // value set last. With at most ten rounds it stays a single digit.
            value[0] = (char)('0' + i);
            WebServer_SetResponseHeader(server, connection, name.c_str(), "%s", value.c_str());
        }
        TestServer_WriteAll(server, connection, "ok");
        return 0;
    }
    if (strcmp(path, "/headers/in") == 0) {
        // The request headers an owner reads, one "name=value" line each,
        // "name-" for one not there.
        static const char *const names[] = {"Host",    "X-Spaced", "NoColon", "X-Empty",
                                            "Cookie",  "x-case",   "X-Dup",   "Missing",
                                            "Referer", "X-Last",   ""};
        std::string body;
        for (const char *name : names) {
            char value[256];
            if (WebServer_GetRequestHeader(server, connection, name, value, sizeof(value)))
                body += std::string(name) + "=" + value + "\n";
            else
                body += std::string(name) + "-\n";
        }
        // The length must be announced ahead of the body, so the text is put together in full
        // first.
        WebServer_SetResponse(server, connection, 200, (int64_t)body.size());
        TestServer_WriteAll(server, connection, body);
        return 0;
    }
    // Matches by prefix, so "/echo/a" lands here too: a POST to it with the body "hi" returns
    // "POST /echo/a", a line break and "hi".
    if (strncmp(path, "/echo", 5) == 0) {
        std::string body = std::string(method) + " " + path + "\n" + requestBody;
        WebServer_SetResponse(server, connection, 200, (int64_t)body.size());
        TestServer_WriteAll(server, connection, body);
        return 0;
    }
    if (TestServer_Stream(server, connection, data, path) ||
        TestServer_File(server, connection, test, data, path))
        return 1;
    static const char missing[] = "missing";
    WebServer_SetResponse(server, connection, 404, sizeof(missing) - 1);
    TestServer_WriteAll(server, connection, missing);
    return 0;
}

// Sends the next piece, at most room bytes, and returns 1 while more is due. Progress moves by the
// bytes the server took, so after a short write the next call goes on at the right place.
inline int TestServer_ResponseBody(WebServer *server, Connection *connection, void *,
                                   int32_t room) {
    TestConnection *data = TestServer_Data(server, connection);
    if (data->Streaming) {
        // One period-aligned block of the pattern, copied from, not rebuilt.
        static const std::string block = [] {
            std::string b(251 * 4200, '\0');
            for (size_t i = 0; i < b.size(); i++) b[i] = (char)TestServer_PatternByte(i);
            return b;
        }();
        uint64_t n = std::min<uint64_t>((uint64_t)room, data->StreamEnd - data->StreamAt);
        // The block has 251 * 4200 = 1,054,200 bytes. A copy starts at most 250 bytes in and takes
        // at most 251 * 4096 = 1,028,096, so it ends inside the block.
        n = std::min<uint64_t>(n, 251 * 4096);
        int32_t put = 0;
        // The block repeats every 251 bytes, so the remainder is the right start for any offset:
        // StreamAt 1000 begins at 247.
        WebServer_WriteResponseBody(server, connection, block.data() + data->StreamAt % 251,
                                    (int32_t)n, &put);
        data->StreamAt += (uint64_t)put;
        return data->StreamAt < data->StreamEnd;
    }
    if (data->File < 0)
        return 0;
    // Straight from the file into the write side's room, a slice at a time.
    static thread_local std::vector<char> chunk(1 << 18);
    int64_t n = std::min<int64_t>({(int64_t)room, data->Remaining, (int64_t)chunk.size()});
    // pread takes the position from FileAt and leaves the descriptor's own offset alone.
    ssize_t got = pread(data->File, chunk.data(), (size_t)n, data->FileAt);
    // Reached for an empty file, on a read error, or when the file has become shorter since fstat;
    // the body ends here even if Remaining is not 0.
    if (got <= 0)
        return 0;
    int32_t put = 0;
    WebServer_WriteResponseBody(server, connection, chunk.data(), (int32_t)got, &put);
    data->FileAt += put;
    data->Remaining -= put;
    return data->Remaining > 0;
}

inline int TestServer_Listen(WebServer *, void *context, const uint32_t *, int32_t port) {
    ((TestServer *)context)->Port = port;
    return 1;
}

// The server is created, set up, stepped and deleted on this one thread. The callbacks are
// registered before WebServer_Start, so the listen callback that TestServer_Start waits for cannot
// be missed.
inline uint32_t TestServer_Run(void *argument) {
    TestServer *test = (TestServer *)argument;
    WebServer *server = nullptr;
    WebServer_Create(&server);
    WebServer_SetBindLoopback(server);
    WebServer_SetPort(server, test->Config.Port);
    if (test->Config.KeepAlive)
        WebServer_EnableKeepAlive(server);
    WebServer_SetIdleTimeout(server, test->Config.IdleTimeout);
    if (test->Config.ConnectionLimit > 0)
        WebServer_SetConnectionLimit(server, test->Config.ConnectionLimit);
    WebServer_SetOpenCallback(server, test, TestServer_Open);
    if (test->Config.Trace)
        WebServer_SetPrintCallback(server, test, TestServer_Print);
    WebServer_SetCloseCallback(server, test, TestServer_Close);
    if (test->Config.ReadBodies)
        WebServer_SetRequestBodyCallback(server, test, TestServer_RequestBody);
    WebServer_SetResponseHeaderCallback(server, test, TestServer_ResponseHeader);
    WebServer_SetResponseBodyCallback(server, test, TestServer_ResponseBody);
    WebServer_SetListenCallback(server, test, TestServer_Listen);
    WebServer_Start(server);
    while (!test->Stop.load()) {
        auto start = std::chrono::steady_clock::now();
        WebServer_Process(server);
        int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
        // A separate load and store is enough, as no other thread writes this value.
        if (micros > test->LongestPassMicros.load())
            test->LongestPassMicros = micros;
        test->Passes++;
        test->Connections = WebServer_GetConnectionCount(server);
        int32_t port = 0;
        if (WebServer_GetListenPort(server, &port))
            test->ListenPort = port;
        Thread_WaitForWake();
    }
    WebServer_Stop(server);
    WebServer_Delete(&server);
    return 0;
}

// Waits for the port in 30,000 sleeps of 1 ms, so about 30 seconds at least. Stop and Port are
// reset first, so a finished server can be started again. After a timeout the thread is still
// running, so TestServer_Finish is needed even when this returns false.
inline bool TestServer_Start(TestServer *test) {
    test->Stop = false;
    test->Port = 0;
    if (!Thread_Create(&test->Thread, test, TestServer_Run))
        return false;
    for (int i = 0; i < 30000 && test->Port.load() == 0; i++) usleep(1000);
    return test->Port.load() != 0;
}

inline void TestServer_Finish(TestServer *test) {
    // Stop is set before the wake: the other way round the thread could wake, still see false and
    // go back to waiting. Thread is null when none was started, and then there is nothing to join.
    test->Stop = true;
    if (test->Thread != nullptr) {
        Thread_Wake(Thread_GetId(test->Thread));
        Thread_Join(-1, &test->Thread);
    }
}
