// Credentials: target texts, the kinds that stand for pairs, and the store
// in the kernel's user keyring, checked with keyctl from outside.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/credential.h"
#include "platform/platform.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

// Gives the tests a server name of their own process and a view of the keyring that does not go
// through the code under test. TearDown also runs after a skip in SetUp, so Server has to be set
// before the checks that may skip.
class CredentialTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Other programs share the user's keyring: a server of our own.
        Server = "credtest-" + std::to_string(getpid()) + ".example";
        if (access("/usr/bin/keyctl", X_OK) != 0)
            GTEST_SKIP() << "needs keyctl (keyutils)";
        if (syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -4 /* user keyring */, 1) < 0)
            GTEST_SKIP() << "no kernel user keyring here";
    }
    void TearDown() override {
        // Kinds 0 and 1 clear the pairs 2, 3 and 4, 5. Only keys without a realm are covered: a
        // test that uses a realm or another kind must delete its own keys.
        for (uint32_t kind : {0u, 1u, 7u})
            Platform_SetCredential(kind, Server.c_str(), NULL, NULL, NULL);
        CoreTest::TearDown();
    }
    // The key's payload as keyctl sees it; "" when there is no such key.
    std::string Payload(const std::string &target) {
        // The assignment takes the exit status of the search, so the pipe runs only when a key was
        // found.
        return ChildProcess_Run("id=$(keyctl search @u user '" + target +
                                "' 2>/dev/null) && keyctl pipe $id");
    }
    std::string Target(uint32_t kind, const char *realm = NULL) {
        char target[CREDENTIAL_TARGETSIZE];
        Platform_FormatCredentialTarget(kind, Server.c_str(), realm, target);
        return target;
    }
    std::string Server;
};

TEST(CredentialTargetTest, TargetsNameServerRealmAndKind) {
    // The kind is written in lower-case hex with at least four digits: 0x1a gives 001a, while
    // 0x12345 keeps all five. A NULL realm drops its field, but an empty one leaves two colons in
    // a row.
    struct {
        uint32_t kind;
        const char *server, *realm, *expected;
    } cases[] = {
        {2, "example", NULL, "uri=example:0002"},
        {0x1a, "example", "R", "uri=example:R:001a"},
        {0x12345, "host:8080", "", "uri=host:8080::12345"},
    };
    for (const auto &c : cases) {
        char target[CREDENTIAL_TARGETSIZE];
        EXPECT_EQ(1, Platform_FormatCredentialTarget(c.kind, c.server, c.realm, target));
        EXPECT_STREQ(c.expected, target);
    }
}

TEST_F(CredentialTest, KindZeroStoresTwoKeysAndANullPasswordDeletesBoth) {
    ASSERT_EQ(1, Platform_SetCredential(0, Server.c_str(), NULL, "alice", "s3cret"));
    // The length is explicit because the text holds a NUL: 5 bytes of user name, the separator and
    // 6 of password make 12.
    const std::string expected("alice\0s3cret", 12);
    EXPECT_EQ(expected, Payload(Target(2)));
    EXPECT_EQ(expected, Payload(Target(3)));
    EXPECT_EQ("", Payload(Target(0))) << "kind 0 itself is never stored";
    char user[64], password[64];
    ASSERT_EQ(1, Platform_GetCredential(0, Server.c_str(), NULL, user, sizeof(user), password,
                                        sizeof(password)));
    EXPECT_STREQ("alice", user);
    EXPECT_STREQ("s3cret", password);
    // The user name is still given here, so the NULL password alone is what asks for deletion.
    ASSERT_EQ(1, Platform_SetCredential(0, Server.c_str(), NULL, "alice", NULL));
    EXPECT_EQ("", Payload(Target(2)));
    EXPECT_EQ("", Payload(Target(3)));
    EXPECT_EQ(0, Platform_GetCredential(0, Server.c_str(), NULL, user, sizeof(user), password,
                                        sizeof(password)));
    // A failed lookup empties both buffers, so the values of the earlier successful call do not
    // linger.
    EXPECT_STREQ("", user);
    EXPECT_STREQ("", password);
}

TEST_F(CredentialTest, PairsAreTriedInOrder) {
    struct {
        uint32_t ask, first, second;
    } pairs[] = {{0, 2, 3}, {1, 4, 5}};
    for (const auto &p : pairs) {
        // With both keys present the lookup has to choose. Asking for kind 1 finds kind 4 first,
        // and falls back to kind 5 once 4 is deleted.
        ASSERT_EQ(1, Platform_SetCredential(p.second, Server.c_str(), "R", "second", "p2"));
        ASSERT_EQ(1, Platform_SetCredential(p.first, Server.c_str(), "R", "first", "p1"));
        char user[64], password[64];
        ASSERT_EQ(1, Platform_GetCredential(p.ask, Server.c_str(), "R", user, sizeof(user),
                                            password, sizeof(password)));
        EXPECT_STREQ("first", user) << p.ask;
        Platform_SetCredential(p.first, Server.c_str(), "R", NULL, NULL);
        ASSERT_EQ(1, Platform_GetCredential(p.ask, Server.c_str(), "R", user, sizeof(user),
                                            password, sizeof(password)));
        EXPECT_STREQ("second", user) << p.ask;
        EXPECT_STREQ("p2", password);
        // The first key of the pair is already gone, and deleting through the pair's kind must
        // still remove the second.
        Platform_SetCredential(p.ask, Server.c_str(), "R", NULL, NULL);
        EXPECT_EQ("", Payload(Target(p.second, "R")));
    }
}

TEST_F(CredentialTest, KeysWrittenByKeyctlReadBackCutToTheirCapacity) {
    const std::string target = Target(7);
    // The shell's printf turns the octal escape into a real NUL between user name and password.
    ChildProcess_Run("printf 'bob\\000pass word' | keyctl padd user '" + target +
                     "' @u >/dev/null");
    char user[64], password[64];
    ASSERT_EQ(
        1, Platform_ReadCredential(target.c_str(), user, sizeof(user), password, sizeof(password)));
    EXPECT_STREQ("bob", user);
    EXPECT_STREQ("pass word", password);
    // Capacities count the terminator: 3 leaves room for "bo" and 5 for "pass". A cut value still
    // counts as success, but a capacity of 0 fails.
    char small[3];
    ASSERT_EQ(1, Platform_ReadCredential(target.c_str(), small, sizeof(small), password, 5));
    EXPECT_STREQ("bo", small);
    EXPECT_STREQ("pass", password);
    EXPECT_EQ(0, Platform_ReadCredential(target.c_str(), user, 0, password, sizeof(password)));
    // A payload without a NUL is a user name without a password.
    ChildProcess_Run("printf 'only' | keyctl padd user '" + target + "' @u >/dev/null");
    // Adding a key under an existing description replaces its payload, so nothing of bob's
    // password may show through.
    ASSERT_EQ(
        1, Platform_ReadCredential(target.c_str(), user, sizeof(user), password, sizeof(password)));
    EXPECT_STREQ("only", user);
    EXPECT_STREQ("", password);
    // Missing targets and deletions of them.
    EXPECT_EQ(1, Platform_WriteCredential(target.c_str(), NULL, NULL));
    EXPECT_EQ(
        0, Platform_ReadCredential(target.c_str(), user, sizeof(user), password, sizeof(password)));
    EXPECT_EQ(1168u, Platform_GetLastError());
    // The key was deleted above, so this second deletion finds nothing and answers 0.
    EXPECT_EQ(0, Platform_WriteCredential(target.c_str(), "u", NULL));
    // The kernel limits the payload of a user key to 32767 bytes, so 40000 cannot fit.
    std::string huge(40000, 'p');
    EXPECT_EQ(0, Platform_WriteCredential(target.c_str(), "u", huge.c_str()));
    EXPECT_EQ(87u, Platform_GetLastError());
}

// Where the keyring calls are filtered out (as in many containers) the
// store answers 0 with NotSupported and writes nothing anywhere else.
TEST_F(CredentialTest, WithoutAKeyringEveryCallAnswersZero) {
    std::string home = CoreTest_TempDir("home");
    // A seccomp filter cannot be removed once installed, so it goes into a child and leaves the
    // later tests unaffected.
    pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
        setenv("HOME", home.c_str(), 1);
        // Jump offsets count from the following instruction: a match on keyctl skips 2 and one on
        // add_key skips 1, both landing on the EPERM return. Other calls fall through to the
        // allow. Adding an instruction means recounting the offsets.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_keyctl, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_add_key, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        };
        struct sock_fprog program = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
        // Without privileges the kernel accepts a filter only after no_new_privs is set, so the
        // order matters. Exit code 2 tells a failed setup from a failed check.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(2);
        char user[16], password[16];
        // Expectations recorded in the child would not reach the parent, so failures are counted
        // and passed on as the exit code. _exit skips the exit handlers inherited from the parent.
        int failures = 0;
        failures += Platform_SetCredential(0, Server.c_str(), NULL, "u", "p") != 0;
        failures += Platform_GetLastError() != PLATFORM_ERROR_NOT_SUPPORTED;
        failures += Platform_GetCredential(0, Server.c_str(), NULL, user, sizeof(user), password,
                                           sizeof(password)) != 0;
        failures += user[0] != 0 || password[0] != 0;
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // A child killed by a signal has no exit code, so this comes before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("", ChildProcess_Run("find '" + home + "' -mindepth 1")) << "no file fallback";
    // The parent is not filtered and can still look into the real keyring.
    EXPECT_EQ("", Payload(Target(2)));
}

}  // namespace
