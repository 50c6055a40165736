// A plug-in compiled as C fills a Dictionary only through its operation
// table; the host then writes exactly the document the plug-in meant.
#include <gtest/gtest.h>

#include "support/core_fixture.h"
#include "support/dict_support.h"

extern "C" int PluginAbi_Build(Dictionary *root);

namespace {

class PluginTest : public CoreTest {};

TEST_F(PluginTest, CPluginBuildsThroughTheTable) {
    Dictionary *root = nullptr;
    ASSERT_EQ(1, Dictionary_Create(&root));
    EXPECT_EQ(1, PluginAbi_Build(root));
    EXPECT_EQ("{\"x\":[1,\"s\",true]}", DictTest_Write(root));
    Dictionary_Delete(&root);
}

}  // namespace
