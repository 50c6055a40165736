// The operations of the lower layers that networking and the layers above
// it call: each one links (the generated table takes its address), and the
// table holds exactly the listed names that are not pending.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "net/linkedoperations.h"

namespace {

std::vector<std::string> ReadNames(const char *file) {
    std::ifstream in(std::string(HOST_SOURCE_DIR "/tests/net/") + file);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            names.push_back(line);
    return names;
}

TEST(LinkedOperations, EveryListedOperationLinksAndNoneIsLeftOut) {
    std::vector<std::string> listed = ReadNames("linked_operations.txt");
    std::vector<std::string> pending = ReadNames("linked_operations_pending.txt");
    ASSERT_GT(listed.size(), 600u);
    std::set<std::string> unique(listed.begin(), listed.end());
    EXPECT_EQ(unique.size(), listed.size()) << "a name is listed twice";
    std::set<std::string> expected = unique;
    for (const std::string &name : pending) {
        EXPECT_EQ(1u, unique.count(name)) << name << " is pending but not listed";
        expected.erase(name);
    }
    std::set<std::string> linked;
    for (int i = 0; i < kLinkedOperationCount; i++) {
        EXPECT_NE(nullptr, kLinkedOperations[i].Address) << kLinkedOperations[i].Name;
        linked.insert(kLinkedOperations[i].Name);
    }
    EXPECT_EQ(expected, linked);
}

}  // namespace
