// Named pipes and the Pipe object against socat and raw sockets: the
// listening state, names and lengths, transfers and their results, busy
// retries, shared server ends, stale and live sockets, peers of other users
// (both ways), SIGPIPE, the desktop user's folder and the polled "Read"
// notifications.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "platform/pipe.h"
#include "platform/platform.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

// Waits (bounded, not timed) for a condition the peer brings about.
template <typename Condition>
bool PipeTest_WaitFor(Condition condition) {
    // The condition runs before the first pause, so one that already holds costs no sleep. 2000
    // rounds of 5 ms bound the wait at about ten seconds plus the time the condition itself takes.
    // A condition may have side effects: PipeTest_ReadBytes consumes data in its own.
    for (int i = 0; i < 2000; i++) {
        if (condition())
            return true;
        usleep(5000);
    }
    return false;
}

bool PipeTest_Exists(const std::string &path) {
    struct stat info;
    // lstat looks at the entry itself, so a symbolic link counts as present even when its target
    // is gone. Any failure of lstat reads as absent, not just a missing entry.
    return lstat(path.c_str(), &info) == 0;
}

// A peer's socket file appears at bind, before it listens: a connect in
// between is refused. /proc/net/unix marks a listening socket's flags.
bool PipeTest_Listening(const std::string &path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    // The heading line is parsed like a row and fails the comparison. An unbound socket has no
    // eighth field, so the extraction fails and its row is passed over. Fields split at white
    // space, so the path looked for must contain none.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, bound;
        if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound &&
            bound == path && flags == "00010000")
            return true;
    }
    return false;
}

// Reads until size bytes came (the peer writes them in its own time).
std::string PipeTest_ReadBytes(PlatformPipe *pipe, size_t size) {
    // The result can be shorter than size, when a read fails or the wait runs out, and also
    // longer, since each read takes up to 4096 bytes and keeps them all. Callers compare the whole
    // string, so either case shows up as a mismatch.
    std::string got;
    PipeTest_WaitFor([&] {
        char buffer[4096];
        int32_t count = 0;
        if (!Platform_PipeRead(pipe, buffer, sizeof(buffer), &count))
            return true;
        got.append(buffer, (size_t)count);
        return got.size() >= size;
    });
    return got;
}

// Each test gets a private runtime folder of its own (short, so that socket
// paths fit) and no desktop user.
class PipeTest : public CoreTest {
   protected:
    // The environment is saved before it is changed, so that TearDown can put it back. SUDO_UID
    // and PKEXEC_UID are cleared because they can turn the pipe prefix towards another user's
    // folder, as the desktop user test does on purpose.
    void SetUp() override {
        CoreTest::SetUp();
        char folder[] = "/tmp/orbp-XXXXXX";
        // mkdtemp replaces the X's in place, which is why folder is a writable array and not a
        // pointer to a literal.
        ASSERT_NE(nullptr, mkdtemp(folder));
        Runtime = folder;
        chmod(folder, 0700);
        Save("XDG_RUNTIME_DIR");
        Save("SUDO_UID");
        Save("PKEXEC_UID");
        setenv("XDG_RUNTIME_DIR", folder, 1);
        unsetenv("SUDO_UID");
        unsetenv("PKEXEC_UID");
        char prefix[320];
        ASSERT_EQ(1, Platform_GetPipePrefix(prefix, sizeof(prefix)));
        Prefix = prefix;
        // The tests build socket paths as Prefix + name. Stopping here keeps them from creating
        // and removing files elsewhere if the prefix is not inside the private folder.
        ASSERT_EQ(Runtime + "/pipe/", Prefix);
    }
    // The retry hook goes first, because a hook left in place would run in later tests against
    // static variables whose pipes are already closed. The base fixture is taken down last,
    // mirroring SetUp.
    void TearDown() override {
        Platform_PipeSetRetryHook(NULL);
        // An empty saved value stands for "was not set", so a variable that was set to the empty
        // string comes back unset.
        for (auto &saved : Saved) {
            if (saved.second.empty())
                unsetenv(saved.first.c_str());
            else
                setenv(saved.first.c_str(), saved.second.c_str(), 1);
        }
        ChildProcess_Run("rm -rf '" + Runtime + "'");
        for (const std::string &folder : Extra) ChildProcess_Run("rm -rf '" + folder + "'");
        CoreTest::TearDown();
    }
    // The value is copied into a string, because the pointer from getenv may stop being valid once
    // setenv changes that variable.
    void Save(const char *name) {
        const char *value = getenv(name);
        Saved.push_back({name, value != NULL ? value : ""});
    }
    // Opens a server end, which the caller must close with Platform_PipeClose. It uses EXPECT
    // because a gtest ASSERT needs a function returning void; after a failure the caller goes on
    // with what it got, so tests that depend on it check for null.
    PlatformPipe *Server(const char *name, uint32_t flags = 0) {
        PlatformPipe *pipe = NULL;
        EXPECT_EQ(1, Platform_PipeOpen(&pipe, name, 0, flags)) << name;
        return pipe;
    }
    // PLATFORMPIPE_OPENEXISTING is added to whatever is passed, so a caller can give just
    // PLATFORMPIPE_BLOCKING, or 0, and still get a client end rather than a server end.
    PlatformPipe *Client(const char *name, uint32_t flags = PLATFORMPIPE_OPENEXISTING) {
        PlatformPipe *pipe = NULL;
        EXPECT_EQ(1, Platform_PipeOpen(&pipe, name, 0, flags | PLATFORMPIPE_OPENEXISTING)) << name;
        return pipe;
    }
    // socat with its stdin and stdout as ours, connected to the pipe.
    void StartSocatClient(ChildProcess &child, const std::string &name) {
        // A failing ASSERT leaves this helper but not the test that called it; the test then fails
        // at its next exchange with the child.
        ASSERT_TRUE(child.Start({"socat", "-", "UNIX-CONNECT:" + Prefix + name}));
    }
    // Runtime has no trailing slash while Prefix ends in one, so a name can be appended to Prefix
    // directly.
    std::string Runtime, Prefix;
    // Further folders for TearDown to remove. A test adds a folder as soon as it exists, so that
    // it goes away even when an assertion ends the test early.
    std::vector<std::string> Extra;
    std::vector<std::pair<std::string, std::string>> Saved;
};

TEST_F(PipeTest, ServerWithoutClientListensAndItsSocketIsPrivate) {
    PlatformPipe *pipe = Server("listening");
    char buffer[16];
    // The count starts at 99 before each call to show that the call stores 0 itself. While the
    // server is still waiting for a client, transfers succeed with nothing moved, so a caller has
    // to look at the count as well as the result.
    int32_t count = 99;
    EXPECT_EQ(1, Platform_PipeRead(pipe, buffer, sizeof(buffer), &count));
    EXPECT_EQ(0, count);
    count = 99;
    EXPECT_EQ(1, Platform_PipeWrite(pipe, "x", 1, &count));
    EXPECT_EQ(0, count);
    count = 99;
    EXPECT_EQ(1, Platform_PipePeek(pipe, NULL, 0, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(1, Platform_PipeFlush(pipe));
    EXPECT_EQ(1, Platform_PipeIsOpen(pipe));
    EXPECT_EQ(Prefix + "listening", Platform_PipeGetName(pipe));
    struct stat info;
    ASSERT_EQ(0, lstat((Prefix + "listening").c_str(), &info));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_EQ(geteuid(), info.st_uid);
    ASSERT_EQ(0, lstat(Prefix.c_str(), &info));
    // The mask 07777 also covers the set-id and sticky bits, so the folder must have exactly mode
    // 0700 and none of those.
    EXPECT_EQ(0700u, info.st_mode & 07777);
    Platform_PipeClose(&pipe);
    EXPECT_EQ(nullptr, pipe);
    EXPECT_FALSE(PipeTest_Exists(Prefix + "listening")) << "the last server end removes it";
}

TEST_F(PipeTest, NamesAreOneComponentAndLongPathsFailUncut) {
    // Prefix plus fits is exactly PIPE_MAXPATHLENGTH characters, and over is one more. With a
    // prefix such as /tmp/orbp-XXXXXX/pipe/, 22 characters long, fits has PIPE_MAXPATHLENGTH - 22
    // of them.
    std::string fits(PIPE_MAXPATHLENGTH - Prefix.size(), 'n');
    std::string over = fits + "n";
    struct {
        std::string name;
        uint32_t error;  // 0: opens
    } cases[] = {
        {"plain", 0},
        {Prefix + "full", 0},
        {fits, 0},
        {over, 206},
        {"", 123},
        {".", 123},
        {"..", 123},
        {"a/b", 123},
        {"../escape", 123},
        {Prefix + "../escape", 123},
        {"/tmp/elsewhere", 123},
    };
    // A full path is accepted when it begins with the prefix and one component follows: Prefix +
    // "full" opens, while Prefix + "../escape" and a path in another folder fail like the bad bare
    // names do.
    for (const auto &c : cases) {
        PlatformPipe *pipe = NULL;
        // Cleared so that the code left by the previous case cannot satisfy this one.
        Platform_SetLastError(0);
        int opened = Platform_PipeOpen(&pipe, c.name.c_str(), 0, 0);
        EXPECT_EQ(c.error == 0, opened == 1) << c.name;
        if (opened) {
            Platform_PipeClose(&pipe);
        } else {
            EXPECT_EQ(c.error, Platform_GetLastError()) << c.name;
            EXPECT_EQ(nullptr, pipe);
        }
    }
    EXPECT_FALSE(PipeTest_Exists(Prefix + over.substr(0, over.size() - 1) + "X"));
}

TEST_F(PipeTest, ServerTalksWithSocatUntilItLeaves) {
    PlatformPipe *pipe = Server("talk");
    ChildProcess socat;
    StartSocatClient(socat, "talk");
    ASSERT_EQ(10, write(socat.In, "0123456789", 10));
    int32_t count = 0;
    // socat connects and forwards in its own time, so the count is polled. No other call touches
    // the server before this, so the peek is also what takes the waiting client.
    ASSERT_TRUE(
        PipeTest_WaitFor([&] { return Platform_PipePeek(pipe, NULL, 0, &count) && count == 10; }));
    char buffer[64];
    // With a buffer of 4 the peek copies the first four bytes and reports 4; with no buffer it
    // reports all that is waiting, still 10.
    EXPECT_EQ(1, Platform_PipePeek(pipe, buffer, 4, &count));
    EXPECT_EQ("0123", std::string(buffer, (size_t)count));
    EXPECT_EQ(1, Platform_PipePeek(pipe, NULL, 0, &count));
    EXPECT_EQ(10, count) << "peeking consumes nothing";
    EXPECT_EQ("0123456789", PipeTest_ReadBytes(pipe, 10));
    // A connected peer with nothing to say gives success and 0 bytes, the same answer as while
    // listening. The end of the connection is told apart by the result 0 further down.
    EXPECT_EQ(1, Platform_PipeRead(pipe, buffer, sizeof(buffer), &count));
    EXPECT_EQ(0, count) << "no data yet";
    EXPECT_EQ(1, Platform_PipeWrite(pipe, "back\n", 5, &count));
    EXPECT_EQ(5, count);
    EXPECT_EQ("back", socat.ReadLine());
    socat.CloseInput();  // socat ends its side and exits
    EXPECT_EQ(0, socat.Wait());
    ASSERT_TRUE(PipeTest_WaitFor([&] { return !Platform_PipeRead(pipe, buffer, 8, &count); }));
    // The last error is checked right after the failing read, before another pipe call can replace
    // it.
    EXPECT_EQ(109u, Platform_GetLastError());
    // A server end whose client left does not go back to listening: it counts as closed and every
    // kind of transfer fails, though the object itself still has to be released with
    // Platform_PipeClose.
    EXPECT_EQ(0, Platform_PipeIsOpen(pipe));
    EXPECT_EQ(0, Platform_PipeFlush(pipe));
    EXPECT_EQ(0, Platform_PipeRead(pipe, buffer, 8, &count));
    EXPECT_EQ(0, Platform_PipeWrite(pipe, "x", 1, &count));
    EXPECT_EQ(0, Platform_PipePeek(pipe, NULL, 0, &count));
    Platform_PipeClose(&pipe);
}

TEST_F(PipeTest, ClientReachesSocatServerNonBlockingAndBlocking) {
    // The cast gives both entries the same type, without which the list's element type could not
    // be deduced.
    for (uint32_t flags : {0u, (uint32_t)PLATFORMPIPE_BLOCKING}) {
        SCOPED_TRACE(flags);
        std::string path = Prefix + "served";
        ChildProcess socat;
        // The shell greets first and then echoes, so one connection exercises a read that waits
        // for the peer, a write and the answer to it. This listener serves a single connection, so
        // each round starts a new one.
        ASSERT_TRUE(socat.Start({"socat", "UNIX-LISTEN:" + path, "SYSTEM:echo hello; cat"}));
        // Waiting for the file alone would not do: a connect between bind and listen is refused,
        // and the open would fail without a retry.
        ASSERT_TRUE(PipeTest_WaitFor([&] { return PipeTest_Listening(path); }));
        PlatformPipe *pipe = Client("served", flags);
        ASSERT_NE(nullptr, pipe);
        EXPECT_EQ("hello\n", PipeTest_ReadBytes(pipe, 6));
        int32_t count = 0;
        EXPECT_EQ(1, Platform_PipeWrite(pipe, "echo", 4, &count));
        EXPECT_EQ(4, count);
        EXPECT_EQ("echo", PipeTest_ReadBytes(pipe, 4));
        Platform_PipeClose(&pipe);
        // The wait also makes sure that this socat is gone before the next round listens on the
        // same path.
        EXPECT_EQ(0, socat.Wait());
    }
}

TEST_F(PipeTest, ClientFailsAtOnceWithoutALiveServer) {
    // The hook is a plain function pointer, so its lambda can capture nothing and needs a static
    // counter. The counter is reset separately because a static is initialised just once, even if
    // the test is repeated in one process.
    static int32_t retries;
    retries = 0;
    Platform_PipeSetRetryHook([](const char *, int32_t) { retries++; });
    PlatformPipe *pipe = NULL;
    EXPECT_EQ(0, Platform_PipeOpen(&pipe, "absent", 0, PLATFORMPIPE_OPENEXISTING));
    EXPECT_EQ(2u, Platform_GetLastError());
    // A socket file whose listener is gone.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%sstale", Prefix.c_str());
    ASSERT_EQ(0, bind(stale, (struct sockaddr *)&address, sizeof(address)));
    // Closing the descriptor leaves the file that bind made, so the path exists but a connect to
    // it is refused.
    close(stale);
    EXPECT_EQ(0, Platform_PipeOpen(&pipe, "stale", 0, PLATFORMPIPE_OPENEXISTING));
    EXPECT_EQ(2u, Platform_GetLastError());
    EXPECT_EQ(nullptr, pipe);
    // Covers both failed opens above: neither a missing file nor a dead socket is worth a pause,
    // unlike a busy server.
    EXPECT_EQ(0, retries);
    // A server end reclaims it.
    pipe = Server("stale");
    ASSERT_NE(nullptr, pipe);
    // The connecting client shows that the path now leads to the new listener and not to the dead
    // socket left there before.
    PlatformPipe *client = Client("stale");
    ASSERT_NE(nullptr, client);
    Platform_PipeClose(&client);
    Platform_PipeClose(&pipe);
}

// Fills the server's queue of waiting clients with raw connections.
std::vector<int> PipeTest_FillBacklog(const std::string &path) {
    std::vector<int> waiting;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // The sockets are non-blocking, so once the queue is full a connect fails at once instead of
    // hanging. Any failure ends the loop, which is why the caller checks that some connections
    // were made. The caller must keep the descriptors open while it needs them and close them
    // afterwards.
    for (int i = 0; i < 1000; i++) {
        int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(descriptor, (struct sockaddr *)&address, sizeof(address)) != 0) {
            close(descriptor);
            break;
        }
        waiting.push_back(descriptor);
    }
    return waiting;
}

TEST_F(PipeTest, BusyServerIsRetriedUntilARoomFrees) {
    static PlatformPipe *server;
    static int32_t retries;
    server = Server("busy");
    std::vector<int> waiting = PipeTest_FillBacklog(Prefix + "busy");
    ASSERT_FALSE(waiting.empty());
    retries = 0;
    // The server takes one waiting client during the first pause.
    Platform_PipeSetRetryHook([](const char *, int32_t) {
        // A read on a listening server accepts a waiting client, which frees a place in the queue;
        // the byte itself does not matter. The count goes from 0 to 1 here, and later pauses leave
        // the server alone.
        char buffer[1];
        int32_t count = 0;
        if (retries++ == 0)
            Platform_PipeRead(server, buffer, 1, &count);
    });
    PlatformPipe *client = NULL;
    EXPECT_EQ(1, Platform_PipeOpen(&client, "busy", 0, PLATFORMPIPE_OPENEXISTING));
    // One pause means the first try found the queue full and the second got in.
    EXPECT_EQ(1, retries);
    Platform_PipeClose(&client);

    // Nobody takes one: 20 tries, then busy.
    std::vector<int> more = PipeTest_FillBacklog(Prefix + "busy");
    retries = 1;  // past the one that takes a client
    EXPECT_EQ(0, Platform_PipeOpen(&client, "busy", 0, PLATFORMPIPE_OPENEXISTING));
    EXPECT_EQ(231u, Platform_GetLastError());
    // The hook runs between tries and not after the last one: 20 tries make 19 pauses, and with
    // the starting value of 1 the counter ends at 20.
    EXPECT_EQ(1 + PLATFORMPIPE_CONNECTTRIES - 1, retries);
    for (int descriptor : waiting) close(descriptor);
    for (int descriptor : more) close(descriptor);
    Platform_PipeClose(&server);
}

TEST_F(PipeTest, ServerEndsOfOneNameShareItAConnectionEach) {
    PlatformPipe *first = Server("shared");
    PlatformPipe *second = Server("shared");
    // Both clients connect while neither server end has accepted yet; they wait in the queue until
    // the reads below take them.
    PlatformPipe *a = Client("shared");
    PlatformPipe *b = Client("shared");
    int32_t count = 0;
    ASSERT_EQ(1, Platform_PipeWrite(a, "A", 1, &count));
    ASSERT_EQ(1, Platform_PipeWrite(b, "B", 1, &count));
    // Each server end took one of the clients.
    std::string one = PipeTest_ReadBytes(first, 1), two = PipeTest_ReadBytes(second, 1);
    // Which server end gets which client is not fixed, so the two results are joined in sorted
    // order: "B" and "A" also give "AB".
    EXPECT_EQ("AB", one < two ? one + two : two + one);
    Platform_PipeClose(&first);
    EXPECT_TRUE(PipeTest_Exists(Prefix + "shared")) << "the other end still serves it";
    EXPECT_EQ(1, Platform_PipeWrite(second, "z", 1, &count));
    Platform_PipeClose(&second);
    EXPECT_FALSE(PipeTest_Exists(Prefix + "shared"));
    Platform_PipeClose(&a);
    Platform_PipeClose(&b);
}

TEST_F(PipeTest, LiveForeignListenerFailsAndAKilledOnesSocketIsReclaimed) {
    std::string path = Prefix + "foreign";
    ChildProcess socat;
    // This listener was not made by Platform_PipeOpen, so a server end cannot share it the way two
    // of its own ends share a name, and it must not take the path from a live process either.
    ASSERT_TRUE(socat.Start({"socat", "UNIX-LISTEN:" + path, "-"}));
    ASSERT_TRUE(PipeTest_WaitFor([&] { return PipeTest_Listening(path); }));
    PlatformPipe *pipe = NULL;
    EXPECT_EQ(0, Platform_PipeOpen(&pipe, "foreign", 0, 0));
    EXPECT_EQ(231u, Platform_GetLastError());
    // SIGKILL gives socat no chance to remove its socket file. Waiting for it afterwards makes
    // sure the listener is gone before the name is opened again.
    kill(socat.Pid, SIGKILL);
    socat.Wait();
    ASSERT_TRUE(PipeTest_Exists(path)) << "a killed listener leaves its file";
    pipe = Server("foreign");
    ASSERT_NE(nullptr, pipe);
    ChildProcess client;
    StartSocatClient(client, "foreign");
    ASSERT_EQ(3, write(client.In, "new", 3));
    EXPECT_EQ("new", PipeTest_ReadBytes(pipe, 3));
    Platform_PipeClose(&pipe);
}

TEST_F(PipeTest, LeavingPeerRaisesNoSigpipe) {
    struct sigaction previous, fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fallback, &previous);  // a SIGPIPE would end the test
    PlatformPipe *server = Server("leave");
    PlatformPipe *client = Client("leave");
    int32_t count = 0;
    // The exchange makes the server accept the client before it leaves. On a server still
    // listening, writes succeed with a count of 0, and the loop below would not see a failure.
    ASSERT_EQ(1, Platform_PipeWrite(client, "x", 1, &count));
    EXPECT_EQ("x", PipeTest_ReadBytes(server, 1));
    Platform_PipeClose(&client);
    std::string block(65536, 'b');
    int result = 1;
    // Stops at the first failing write. The bound of 100 blocks, 6,553,600 bytes in all, keeps the
    // test from looping forever if no write fails.
    for (int i = 0; i < 100 && result; i++)
        result = Platform_PipeWrite(server, block.data(), (int32_t)block.size(), &count);
    EXPECT_EQ(0, result);
    EXPECT_EQ(109u, Platform_GetLastError());
    EXPECT_EQ(0, Platform_PipeIsOpen(server));
    Platform_PipeClose(&server);
    sigaction(SIGPIPE, &previous, NULL);
}

// The user for peers that must be refused, made when missing.
bool PipeTest_HaveOtherUser(void) {
    // Adding a user and switching to it need root, and setpriv does the switching, so without
    // either the caller skips its test.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        return false;
    if (getpwnam("orbother") == NULL)
        ChildProcess_Run("useradd --no-create-home --user-group orbother 2>/dev/null");
    // The second lookup decides, not the outcome of useradd. The account is not removed here, so a
    // later run finds it and skips the creation.
    return getpwnam("orbother") != NULL;
}

TEST_F(PipeTest, PeersOfAThirdUserAreRefusedBothWays) {
    if (!PipeTest_HaveOtherUser())
        GTEST_SKIP() << "needs root and the user orbother";
    const std::string as = "setpriv --reuid=orbother --regid=orbother --init-groups ";
    char folder[] = "/tmp/orbo-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    Extra.push_back(folder);
    // mkdtemp makes the folder 0700 for its creator, so it has to be handed over before the other
    // user can enter it or create a socket there.
    ChildProcess_Run(std::string("chown orbother:orbother ") + folder);

    // As server: the other user reaches our socket through a link made for
    // the test, and is dropped at accept.
    PlatformPipe *server = Server("guarded");
    std::string link = std::string(folder) + "/link";
    // The other user cannot pass through our 0700 folder, but a hard link names the same socket
    // from a folder of theirs. With mode 0666 the file no longer stops them either, which leaves
    // the refusal to the check of the peer at accept.
    ASSERT_EQ(0, ::link((Prefix + "guarded").c_str(), link.c_str()));
    chmod(link.c_str(), 0666);
    std::string output = ChildProcess_Run(
        as + "sh -c 'echo intruder | socat -t 2 - UNIX-CONNECT:" + link + "; echo rc=$?' 2>&1");
    // Without proof that the connection was made, the 0 bytes below would show nothing about the
    // peer being dropped.
    EXPECT_NE(std::string::npos, output.find("rc=0")) << output;  // it did connect
    char buffer[16];
    int32_t count = 0;
    EXPECT_EQ(1, Platform_PipeRead(server, buffer, sizeof(buffer), &count));
    EXPECT_EQ(0, count) << "still listening: the peer was dropped";
    // A peer of ours is still served after it.
    PlatformPipe *client = Client("guarded");
    ASSERT_EQ(1, Platform_PipeWrite(client, "ok", 2, &count));
    EXPECT_EQ("ok", PipeTest_ReadBytes(server, 2));
    Platform_PipeClose(&client);
    Platform_PipeClose(&server);

    // As client: a server of the other user moved into our folder.
    std::string theirs = std::string(folder) + "/theirs";
    ChildProcess socat;
    ASSERT_TRUE(socat.Start({"setpriv", "--reuid=orbother", "--regid=orbother", "--init-groups",
                             "socat", "UNIX-LISTEN:" + theirs, "SYSTEM:echo planted"}));
    ASSERT_TRUE(PipeTest_WaitFor([&] { return PipeTest_Listening(theirs); }));
    // A socket file keeps leading to its listener after a rename. The wait above has to come
    // first, because the kernel's table goes on listing the path used at bind.
    ASSERT_EQ(0, rename(theirs.c_str(), (Prefix + "planted").c_str()));
    PlatformPipe *pipe = NULL;
    EXPECT_EQ(0, Platform_PipeOpen(&pipe, "planted", 0, PLATFORMPIPE_OPENEXISTING));
    // Not 2, the code for an absent or dead server: this one is alive and is refused for its
    // owner.
    EXPECT_EQ(5u, Platform_GetLastError());
    EXPECT_EQ(nullptr, pipe);
}

TEST_F(PipeTest, RootActingForTheDesktopUserServesThatUsersFolder) {
    struct passwd *user = getpwnam("orbuser");
    if (geteuid() != 0 || user == NULL)
        GTEST_SKIP() << "needs root and the user orbuser";
    // The fixture saved and cleared this variable, so TearDown restores it. From here on the
    // prefix differs from the fixture's Prefix, which is why the test works with a local one.
    setenv("SUDO_UID", std::to_string(user->pw_uid).c_str(), 1);
    char prefix[320];
    ASSERT_EQ(1, Platform_GetPipePrefix(prefix, sizeof(prefix)));
    struct stat info;
    // The trailing slash is cut off because lstat would otherwise follow a symbolic link instead
    // of looking at the entry itself.
    ASSERT_EQ(0, lstat(std::string(prefix).substr(0, strlen(prefix) - 1).c_str(), &info));
    EXPECT_EQ(user->pw_uid, info.st_uid);
    EXPECT_EQ(0700u, info.st_mode & 07777);
    // This folder is the user's own and not a private one made for the test, so the process id
    // keeps the name from meeting another pipe there.
    std::string name = "desktop-" + std::to_string(getpid());
    std::string path = std::string(prefix) + name;
    PlatformPipe *server = Server(name.c_str());
    ASSERT_NE(nullptr, server);
    ASSERT_EQ(0, lstat(path.c_str(), &info));
    EXPECT_EQ(user->pw_uid, info.st_uid) << "owned by the folder's owner";
    std::string output = ChildProcess_Run(
        "setpriv --reuid=orbuser --regid=orbuser --init-groups sh -c 'echo fromuser | socat -t 2 - "
        "UNIX-CONNECT:" +
        path + "; echo rc=$?' 2>&1");
    EXPECT_NE(std::string::npos, output.find("rc=0")) << output;
    EXPECT_EQ("fromuser\n", PipeTest_ReadBytes(server, 9));
    // The close has to remove the socket, since TearDown deletes the private folders and not this
    // one.
    Platform_PipeClose(&server);
    EXPECT_FALSE(PipeTest_Exists(path));
}

// The Pipe object ---------------------------------------------------------

struct PipeTestNotice {
    // Strings hold copies, so a notice can be examined after the call that delivered its pointers
    // has returned.
    std::string Type, Name, Sender, Json;
};
// Global because the notify function is a plain function pointer with no argument for a test's own
// state; SetUp empties it for each test.
std::vector<PipeTestNotice> PipeTestNotices;

int PipeTest_Notify(const char *type, const char *name, const char *sender, const char *json) {
    PipeTestNotices.push_back({type, name, sender, json});
    return 1;
}

class PipeObjectTest : public PipeTest {
   protected:
    void SetUp() override {
        PipeTest::SetUp();
        PipeTestNotices.clear();
        Pipe_SetNotifyFunction(PipeTest_Notify);
    }
    void TearDown() override {
        // Removed before the base fixture goes down, so that nothing is reported to this recorder
        // from then on.
        Pipe_SetNotifyFunction(NULL);
        PipeTest::TearDown();
    }
};

// The bytes of a "Read" notification's {"buffer":"..."}.
std::string PipeTest_Decode(const std::string &json) {
    const std::string head = "{\"buffer\":\"";
    EXPECT_EQ(0u, json.find(head)) << json;
    // Drops the 11 characters of the head and the closing quote and brace. {"buffer":"b2sK"} has
    // 17 characters, so 17 - 11 - 2 = 4 remain: "b2sK", which decodes to "ok" and a newline.
    std::string text = json.substr(head.size(), json.size() - head.size() - 2);
    std::vector<char> bytes(text.size() + 4);
    int32_t length = 0;
    EXPECT_EQ(1, Base64_Decode(text.c_str(), bytes.data(), (int32_t)bytes.size(), &length));
    return std::string(bytes.data(), (size_t)length);
}

TEST_F(PipeObjectTest, PollsFireReadsOfAtMost4096Bytes) {
    Pipe *pipe = NULL;
    ASSERT_EQ(1, Pipe_Create(&pipe));
    Pipe_SetName(pipe, "object");
    ASSERT_EQ(1, Pipe_Open(pipe));
    EXPECT_EQ(1, Pipe_Poll(pipe));
    EXPECT_TRUE(PipeTestNotices.empty()) << "waiting for the client fires nothing";
    std::string data;
    for (int i = 0; i < 10000; i++) data += (char)('a' + i % 26);
    ChildProcess socat;
    StartSocatClient(socat, "object");
    ASSERT_EQ(10000, write(socat.In, data.data(), data.size()));
    // All 10000 bytes must be waiting before the first poll. Polling while they still trickle in
    // could give more and smaller reads than the sizes checked below.
    int32_t waiting = 0;
    ASSERT_TRUE(
        PipeTest_WaitFor([&] { return Pipe_Peek(pipe, NULL, 0, &waiting) && waiting == 10000; }));
    // One poll fires at most one notification, so three deliver 4096 + 4096 + 1808 = 10000 bytes.
    // The fourth finds nothing, fires nothing and still succeeds.
    for (int tick = 0; tick < 4; tick++) EXPECT_EQ(1, Pipe_Poll(pipe));
    ASSERT_EQ(3u, PipeTestNotices.size());
    std::string joined;
    const size_t sizes[] = {4096, 4096, 1808};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ("Pipe", PipeTestNotices[i].Type);
        EXPECT_EQ("Read", PipeTestNotices[i].Name);
        EXPECT_EQ(Class_ConvertToInstanceId(pipe), PipeTestNotices[i].Sender);
        std::string bytes = PipeTest_Decode(PipeTestNotices[i].Json);
        EXPECT_EQ(sizes[i], bytes.size());
        joined += bytes;
    }
    EXPECT_EQ(data, joined);
    // The stream face writes back.
    int32_t count = 0;
    EXPECT_EQ(1, Stream_Write(Pipe_GetStream(pipe), "ok\n", 3, &count));
    EXPECT_EQ("ok", socat.ReadLine());
    socat.CloseInput();
    socat.Wait();
    // The polls themselves notice that the peer has left, so the condition has to poll before it
    // asks for the state.
    ASSERT_TRUE(PipeTest_WaitFor([&] {
        Pipe_Poll(pipe);
        return !Pipe_IsOpen(pipe);
    }));
    EXPECT_EQ(0, Stream_IsOpen(Pipe_GetStream(pipe)));
    char buffer[4];
    EXPECT_EQ(0, Pipe_Read(pipe, buffer, 4, &count));
    EXPECT_EQ(0, Pipe_Write(pipe, "x", 1, &count));
    EXPECT_EQ(0, Pipe_Flush(pipe));
    Pipe_Delete(&pipe);
}

TEST_F(PipeObjectTest, OpenExistingWithoutServerFailsAndReopeningClosesFirst) {
    Pipe *pipe = NULL;
    ASSERT_EQ(1, Pipe_Create(&pipe));
    Pipe_SetName(pipe, "nobody");
    Pipe_SetOpenExisting(pipe, 1);
    int32_t existing = 0;
    Pipe_GetOpenExisting(pipe, &existing);
    EXPECT_EQ(1, existing);
    EXPECT_EQ(0, Pipe_Open(pipe));
    EXPECT_EQ(0, Pipe_IsOpen(pipe));

    Pipe_SetOpenExisting(pipe, 0);
    Pipe_SetName(pipe, "first");
    Pipe_SetBufferSize(pipe, 8192);
    ASSERT_EQ(1, Pipe_Start(pipe));
    EXPECT_TRUE(PipeTest_Exists(Prefix + "first"));
    // Setting a name does not touch the pipe that is open; the new name takes effect at the next
    // Pipe_Open.
    Pipe_SetName(pipe, "second");
    ASSERT_EQ(1, Pipe_Open(pipe));
    EXPECT_FALSE(PipeTest_Exists(Prefix + "first")) << "the first pipe was closed";
    EXPECT_TRUE(PipeTest_Exists(Prefix + "second"));
    const char *name = NULL;
    Pipe_GetName(pipe, &name);
    EXPECT_STREQ("second", name);
    // A name that is not one component of the folder opens nothing.
    Pipe_SetName(pipe, "../second");
    EXPECT_EQ(0, Pipe_Open(pipe));
    // The pipe named "second" was open before this attempt, so a failing open does not leave the
    // earlier connection in place.
    EXPECT_EQ(0, Pipe_IsOpen(pipe));
    Pipe_Delete(&pipe);  // closes what is open
    EXPECT_EQ(nullptr, pipe);
}

}  // namespace
