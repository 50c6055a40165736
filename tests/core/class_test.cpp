// Class system: the creation pattern, counts, instance ids and the table,
// typed lists and the fatal checks.
#include <gtest/gtest.h>

#include <regex>
#include <string>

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
    for (size_t i = 33; i < CLASS_INSTANCEIDSIZE; i++) EXPECT_EQ(0, widget->Class.InstanceId[i]);
    EXPECT_EQ(widget, Class_ConvertFromInstanceId(widget->Class.InstanceId));
    EXPECT_EQ((const char *)widget, Class_ConvertToInstanceId(widget));
    // The lookup takes the text, not the address of the stored id.
    std::string copy = widget->Class.InstanceId;
    EXPECT_EQ(widget, Class_ConvertFromInstanceId(copy.c_str()));

    Widget *other = nullptr;
    Widget_Create(&other);
    EXPECT_STRNE(widget->Class.InstanceId, other->Class.InstanceId);

    EXPECT_EQ(0, Class_Release(&widget));
    EXPECT_EQ(nullptr, widget);
    EXPECT_EQ(nullptr, Class_ConvertFromInstanceId(copy.c_str()));
    EXPECT_EQ(other, Class_ConvertFromInstanceId(other->Class.InstanceId));
    Class_Release(&other);
}

TEST_F(ClassTest, RetainAndReleaseCount) {
    EXPECT_EQ(nullptr, Class_Retain(nullptr));
    Widget *widget = nullptr;
    Widget_Create(&widget);
    Widget *second = (Widget *)Class_Retain(widget);
    EXPECT_EQ(widget, second);
    EXPECT_EQ(2u, widget->Class.ReferenceCount);
    EXPECT_EQ(1, Class_Release(&second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1u, widget->Class.ReferenceCount);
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
    Class_Release(&found);
    // A count of 0 (the last release is running) is never revived.
    widget->Class.ReferenceCount = 0;
    EXPECT_EQ(nullptr, Class_RetainFromInstanceId(id.c_str()));
    EXPECT_EQ(nullptr, Class_ConvertFromInstanceId(id.c_str()));
    EXPECT_EQ(0u, widget->Class.ReferenceCount);
    EXPECT_FALSE(Class_TryRetain(widget));
    widget->Class.ReferenceCount = 1;
    Class_Release(&widget);
    EXPECT_EQ(nullptr, Class_RetainFromInstanceId(id.c_str()));
    EXPECT_EQ(nullptr, Class_RetainFromInstanceId("not an id"));
}

TEST_F(ClassTest, CopyInstanceIdCopiesAtMost40Bytes) {
    Widget *widget = nullptr;
    Widget_Create(&widget);
    char buffer[64];
    memset(buffer, 'z', sizeof(buffer));
    Class_CopyInstanceId(widget, buffer, sizeof(buffer));
    EXPECT_EQ(0, memcmp(buffer, widget->Class.InstanceId, 40));
    EXPECT_EQ('z', buffer[40]);
    memset(buffer, 'z', sizeof(buffer));
    Class_CopyInstanceId(widget, buffer, 8);
    EXPECT_EQ(0, memcmp(buffer, widget->Class.InstanceId, 8));
    EXPECT_EQ('z', buffer[8]);
    Class_Release(&widget);
}

struct Link {
    ClassHeader Class;
    Link *Next;
    Link *Prev;
    int Id;
};
#define LINK_MAGIC 0x11aa22bbu

TEST_F(ClassTest, TypedListAppendsAndRemovesAnywhere) {
    ClassList list;
    CLASSLIST_INIT(&list, LINK_MAGIC);
    Link links[4] = {};
    for (int i = 0; i < 4; i++) {
        links[i].Id = i;
        CLASSLIST_APPEND(&list, LINK_MAGIC, Link, &links[i]);
    }
    EXPECT_EQ(4, list.Count);
    CLASSLIST_REMOVE(&list, LINK_MAGIC, Link, &links[0]);  // first
    CLASSLIST_REMOVE(&list, LINK_MAGIC, Link, &links[3]);  // last
    CLASSLIST_REMOVE(&list, LINK_MAGIC, Link, &links[1]);  // middle of what is left
    EXPECT_EQ(1, list.Count);
    EXPECT_EQ(&links[2], list.First);
    EXPECT_EQ(&links[2], list.Last);
    EXPECT_EQ(nullptr, links[2].Prev);
    EXPECT_EQ(nullptr, links[2].Next);
    EXPECT_EQ(nullptr, links[1].Next);
    CLASSLIST_REMOVE(&list, LINK_MAGIC, Link, &links[2]);
    EXPECT_EQ(nullptr, list.First);
    EXPECT_EQ(nullptr, list.Last);
}

using ClassDeathTest = ClassTest;

TEST_F(ClassDeathTest, ChecksEndTheProcessAndNameTheCause) {
    struct Case {
        const char *name;
        void (*run)();
        const char *message;
    };
    const Case cases[] = {
        {"mismatch",
         [] {
             Widget *widget = nullptr;
             Widget_Create(&widget);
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
        EXPECT_TRUE(std::regex_search(content, std::regex("       \\(.+/[0-9]+\\)\n"))) << content;
    }
}
