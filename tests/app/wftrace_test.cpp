// The notification trace: every notification delivered on the main thread
// becomes one JSON line, whatever its texts hold; python3 reads them back.
#include <gtest/gtest.h>

#include <string>

#include "app/wftrace.h"
#include "core/dictionary.h"
#include "runtime/notification.h"
#include "support/services.h"
#include "support/testfiles.h"

TEST(WorkflowTrace, EachDeliveredNotificationIsOneJsonLine) {
    ASSERT_EQ(1, Support_StartServices(0, "notifications"));
    std::string dir = CoreTest_TempDir("trace");
    std::string path = dir + "/trace.jsonl";
    ASSERT_EQ(1, WorkflowTrace_Open(path.c_str()));
    EXPECT_EQ(0, WorkflowTrace_Open(path.c_str()));  // one trace at a time
    Dictionary *info = NULL;
    Dictionary_Create(&info);
    // A quote, a backslash and a newline each need escaping in JSON; a raw newline would also
    // split the record into two lines.
    Dictionary_SetString(info, "id", "%s", "a\"b\\c\n");
    Dictionary_SetInt32(info, "count", 3);
    NotificationCenter_Fire("Task", "Status", "sender\"1", info);
    // Deleted while the trace is still open, so nothing written at the close may depend on this
    // dictionary.
    Dictionary_Delete(&info);
    NotificationCenter_Fire("Workflow", "Activate", "s2", NULL);
    Dictionary *list = NULL;
    Dictionary_Create(&list);
    // Entries without a key make the dictionary a list, which must come out as a JSON array. The
    // NULL info above comes out as an empty object.
    Dictionary_SetString(list, NULL, "%s", "one");
    Dictionary_SetString(list, NULL, "%s", "two");
    NotificationCenter_Fire("Other", "List", "s3", list);
    Dictionary_Delete(&list);
    EXPECT_EQ(1, WorkflowTrace_Close());
    NotificationCenter_Fire("After", "Close", "s4", NULL);  // not traced
    int status = -1;
    // Each line is parsed on its own, so a broken one ends python3 with a non-zero status. Sorted
    // keys keep the comparison independent of the order in the dictionary.
    std::string out = CoreTest_RunCommand(
        "python3 -c 'import json,sys\n"
        "for l in open(sys.argv[1]):\n"
        "    d = json.loads(l)\n"
        "    print(d[\"class\"], d[\"name\"], d[\"sender\"], json.dumps(d[\"info\"], "
        "sort_keys=True))' '" +
            path + "'",
        &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(
        "Task Status sender\"1 {\"count\": 3, \"id\": \"a\\\"b\\\\c\\n\"}\n"
        "Workflow Activate s2 {}\n"
        "Other List s3 [\"one\", \"two\"]\n",
        out)
        << CoreTest_ReadFile(path);
    Support_StopServices();
}
