// Class system: the creation pattern, counts, instance ids and the table,
// typed lists and the fatal checks.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/core_fixture.h"
#include "support/fatal.h"
#include "support/widget.h"

using ClassTest = CoreTest;

TEST_F(ClassTest, NewObjectHasOneReferenceAndARegisteredId) {
    Widget *widget = nullptr;
    ASSERT_TRUE(Widget_Create(&widget));
    EXPECT_EQ(1u, widget->Class.ReferenceCount);
    EXPECT_TRUE(std::regex_match(widget->Class.InstanceId, std::regex("[0-9a-f]{32}")));
    // The match above already proves that the text ends at byte 32, so only the padding behind the
    // terminator is left to check.
    for (size_t i = 33; i < CLASS_INSTANCEIDSIZE; i++) EXPECT_EQ(0, widget->Class.InstanceId[i]);
    EXPECT_EQ(widget, Class_ConvertFromInstanceId(widget->Class.InstanceId));
    // This compares addresses, not texts: the id handed out is the start of the object itself, so
    // it is valid only as long as the object lives.
    EXPECT_EQ((const char *)widget, Class_ConvertToInstanceId(widget));
    // The lookup takes the text, not the address of the stored id.
    std::string copy = widget->Class.InstanceId;
    EXPECT_EQ(widget, Class_ConvertFromInstanceId(copy.c_str()));

    Widget *other = nullptr;
    Widget_Create(&other);
    EXPECT_STRNE(widget->Class.InstanceId, other->Class.InstanceId);

    // The release returns the count that is left and clears the caller's pointer. From here on the
    // id can be looked up only through the copy.
    EXPECT_EQ(0, Class_Release(&widget));
    EXPECT_EQ(nullptr, widget);
    EXPECT_EQ(nullptr, Class_ConvertFromInstanceId(copy.c_str()));
    // Taking one object out of the table must leave the other one findable.
    EXPECT_EQ(other, Class_ConvertFromInstanceId(other->Class.InstanceId));
    Class_Release(&other);
}

namespace {

// Ids of count fresh headers: version 4 GUID digits (the 13th digit 4, the
// 17th one of 89ab).
std::vector<std::string> DrawIds(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; i++) {
        ClassHeader header = {};
        // Only the header is filled. No object is created, so there is nothing to release.
        Class_GenerateInstanceId(&header);
        ids.push_back(header.InstanceId);
    }
    return ids;
}

}  // namespace

// Ids come from a buffer of random bytes that serves many: across several
// refills every id is well formed and none repeats.
TEST_F(ClassTest, IdsStayRandomAndUniqueAcrossRefills) {
    std::vector<std::string> ids = DrawIds(1000);
    std::set<std::string> seen(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), seen.size());
    // The groups add up to 12 + 1 + 3 + 1 + 15 = 32 digits, with the fixed 4 at index 12 and the
    // restricted digit at index 16.
    std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    for (const std::string &id : ids) EXPECT_TRUE(std::regex_match(id, form)) << id;
    // Every hex digit turns up in every free position: the bytes are used,
    // not a counter.
    for (size_t at : {0u, 5u, 11u, 20u, 31u}) {
        // The positions tested avoid indexes 12 and 16, which are not free. With 1000 random ids
        // the chance that a given digit is missing at one position is (15/16)^1000, far below
        // 1e-27, so this does not fail by bad luck.
        std::set<char> digits;
        for (const std::string &id : ids) digits.insert(id[at]);
        EXPECT_EQ(16u, digits.size()) << "position " << at;
    }
}

// A forked child does not draw the ids its parent still holds buffered.
TEST_F(ClassTest, ForkedChildDrawsIdsOfItsOwn) {
    DrawIds(3);  // the buffer now holds bytes for the ids to come
    int link[2];
    ASSERT_EQ(0, pipe(link));
    pid_t child = fork();
    ASSERT_NE(-1, child);
    // The child makes no test assertions: it sends its ids through the pipe and reports by exit
    // code. _exit leaves without running the exit handlers and the rest of the test run that it
    // inherited from the parent.
    if (child == 0) {
        std::string text;
        for (const std::string &id : DrawIds(8)) text += id;
        ssize_t written = write(link[1], text.data(), text.size());
        _exit(written == (ssize_t)text.size() ? 0 : 1);
    }
    // The parent has to close its own writing end, or the read loop below would never see the end
    // of the data.
    close(link[1]);
    std::string theirs;
    char buffer[512];
    ssize_t got;
    while ((got = read(link[0], buffer, sizeof(buffer))) > 0) theirs.append(buffer, (size_t)got);
    close(link[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that crashed or wrote too little stops the test here, before its ids are compared.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(8u * 32, theirs.size());
    // Drawn after the fork, so these are the very ids that a child with an inherited buffer would
    // have drawn as well.
    std::vector<std::string> ours = DrawIds(8);
    // The child's text is cut into pieces of 32 digits, and each is compared with each of the
    // parent's eight ids, 64 pairs in all.
    for (size_t i = 0; i < 8; i++)
        for (const std::string &id : ours) EXPECT_NE(id, theirs.substr(32 * i, 32));
}

TEST_F(ClassTest, RetainAndReleaseCount) {
    // Null passes through a retain without a fatal check.
    EXPECT_EQ(nullptr, Class_Retain(nullptr));
    Widget *widget = nullptr;
    Widget_Create(&widget);
    Widget *second = (Widget *)Class_Retain(widget);
    EXPECT_EQ(widget, second);
    EXPECT_EQ(2u, widget->Class.ReferenceCount);
    // Both variables name the same object, but a release clears only the variable it is given;
    // widget stays usable.
    EXPECT_EQ(1, Class_Release(&second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1u, widget->Class.ReferenceCount);
    // The callback forms have to count just like the plain ones: up to 2 here, and back to 1 on
    // the next line.
    Widget *third = (Widget *)Class_RetainCallback(widget);
    EXPECT_EQ(1, Class_ReleaseCallback(&third));
    EXPECT_EQ(0, Class_Release(&widget));
}

TEST_F(ClassTest, RetainFromInstanceIdSkipsDyingObjects) {
    Widget *widget = nullptr;
    Widget_Create(&widget);
    std::string id = widget->Class.InstanceId;
    Widget *found = (Widget *)Class_RetainFromInstanceId(id.c_str());
    EXPECT_EQ(widget, found);
    EXPECT_EQ(2u, widget->Class.ReferenceCount);
    // Brings the count back to 1, the creator's own reference, before the test sets it by hand.
    Class_Release(&found);
    // A count of 0 (the last release is running) is never revived.
    widget->Class.ReferenceCount = 0;
    EXPECT_EQ(nullptr, Class_RetainFromInstanceId(id.c_str()));
    EXPECT_EQ(nullptr, Class_ConvertFromInstanceId(id.c_str()));
    // The failed lookups must not have raised the count, not even for good measure by one.
    EXPECT_EQ(0u, widget->Class.ReferenceCount);
    EXPECT_FALSE(Class_TryRetain(widget));
    // Puts the real count back, since releasing at a count of 0 ends the process.
    widget->Class.ReferenceCount = 1;
    Class_Release(&widget);
    EXPECT_EQ(nullptr, Class_RetainFromInstanceId(id.c_str()));
    EXPECT_EQ(nullptr, Class_RetainFromInstanceId("not an id"));
}

TEST_F(ClassTest, CopyInstanceIdCopiesAtMost40Bytes) {
    Widget *widget = nullptr;
    Widget_Create(&widget);
    char buffer[64];
    // The fill character never occurs in an id, so the first byte that is still 'z' shows where
    // the copy stopped.
    memset(buffer, 'z', sizeof(buffer));
    Class_CopyInstanceId(widget, buffer, sizeof(buffer));
    EXPECT_EQ(0, memcmp(buffer, widget->Class.InstanceId, 40));
    EXPECT_EQ('z', buffer[40]);
    memset(buffer, 'z', sizeof(buffer));
    // A smaller size limits the copy to that many bytes. All eight are id digits, so the result
    // has no terminator.
    Class_CopyInstanceId(widget, buffer, 8);
    EXPECT_EQ(0, memcmp(buffer, widget->Class.InstanceId, 8));
    EXPECT_EQ('z', buffer[8]);
    Class_Release(&widget);
}

// A minimal list member. The list macros link the objects through their own Next and Prev, so an
// object can be in only one such list at a time.
struct Link {
    ClassHeader Class;
    Link *Next;
    Link *Prev;
    int Id;
};
#define LINK_MAGIC 0x11aa22bbu

TEST_F(ClassTest, TypedListAppendsAndRemovesAnywhere) {
    ClassList list;
    // The list itself carries the class number, and later calls must name the same one; the
    // "foreign list" case below shows the mismatch.
    CLASSLIST_INIT(&list, LINK_MAGIC);
    Link links[4] = {};
    for (int i = 0; i < 4; i++) {
        links[i].Id = i;
        CLASSLIST_APPEND(&list, LINK_MAGIC, Link, &links[i]);
    }
    EXPECT_EQ(4, list.Count);
    // The members go from 0 1 2 3 to 1 2 3, then to 1 2, and finally to 2 alone.
    CLASSLIST_REMOVE(&list, LINK_MAGIC, Link, &links[0]);  // first
    CLASSLIST_REMOVE(&list, LINK_MAGIC, Link, &links[3]);  // last
    CLASSLIST_REMOVE(&list, LINK_MAGIC, Link, &links[1]);  // middle of what is left
    EXPECT_EQ(1, list.Count);
    EXPECT_EQ(&links[2], list.First);
    EXPECT_EQ(&links[2], list.Last);
    EXPECT_EQ(nullptr, links[2].Prev);
    EXPECT_EQ(nullptr, links[2].Next);
    // Removing also clears the link of the removed member, which pointed to links[2] before.
    EXPECT_EQ(nullptr, links[1].Next);
    // Taking out the only member has to reset both ends of the list.
    CLASSLIST_REMOVE(&list, LINK_MAGIC, Link, &links[2]);
    EXPECT_EQ(nullptr, list.First);
    EXPECT_EQ(nullptr, list.Last);
}

using ClassDeathTest = ClassTest;

TEST_F(ClassDeathTest, ChecksEndTheProcessAndNameTheCause) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because none of the lambdas below captures anything.
        void (*run)();
        // A regular expression, hence the escaped parentheses and brackets.
        const char *message;
    };
    const Case cases[] = {
        {"mismatch",
         [] {
             Widget *widget = nullptr;
             Widget_Create(&widget);
             // Relabels the object as another class. The message must show both class numbers,
             // filled up with zeros to eight digits.
             widget->Class.Magic = GADGET_MAGIC;
             int32_t value = 0;
             Widget_GetValue(widget, &value);
         },
         "Class mismatch pointer \\(0x[0-9A-Fa-fx]+: expected 0x5a17c0de but was 0x006ad6e7\\)"},
        {"null",
         [] {
             int32_t value = 0;
             Widget_GetValue(nullptr, &value);
         },
         "ABORT: Pointer is NULL\n"},
        {"null out",
         [] {
             Widget *widget = nullptr;
             Widget_Create(&widget);
             Widget_GetValue(widget, nullptr);
         },
         "ABORT: Pointer is NULL\n"},
        {"no delete function",
         [] {
             Widget *widget = nullptr;
             Widget_Create(&widget);
             // The missing function matters only because the next release takes the count from 1
             // to 0.
             widget->Class.DeleteFunctionEx = nullptr;
             Class_Release(&widget);
         },
         "Assertion failed \\(FALSE\\)\nClass delete function pointer is null \\[[0-9a-f]{32}\\]"},
        {"released too often",
         [] {
             Widget *widget = nullptr;
             Widget_Create(&widget);
             Widget *stale = widget;
             widget->Class.ReferenceCount = 0;  // as after a release too many
             Class_Release(&stale);
         },
         "Assertion failed \\(ReferenceCount > 0\\)\nClass released too often \\[[0-9a-f]{32}\\]"},
        {"untrack unknown", [] { Class_UntrackInstance("0123"); },
         "Unable to remove instance from class instance hash table"},
        {"track null", [] { Class_TrackInstance(nullptr, "0123"); }, "Pointer is NULL"},
        {"foreign list",
         [] {
             ClassList list;
             // The list is set up for class 0x1234 and then used with LINK_MAGIC: the number the
             // caller names is the expected one, and the list's own is the actual one.
             CLASSLIST_INIT(&list, 0x1234u);
             Link link = {};
             CLASSLIST_APPEND(&list, LINK_MAGIC, Link, &link);
         },
         "expected 0x11aa22bb but was 0x00001234"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = CoreTest_ExpectFatal(
            c.name, [&c](const char *) { c.run(); }, c.message);
        // Besides its own message, each case must print a place: seven spaces, then parentheses
        // around a text that ends in a slash and a number.
        EXPECT_TRUE(std::regex_search(content, std::regex("       \\(.+/[0-9]+\\)\n"))) << content;
    }
}
