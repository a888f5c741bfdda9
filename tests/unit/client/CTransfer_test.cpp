// Where getdir puts a folder item: the names the server sent, made harmless,
// and no place at all for an item without a name.
#include "client/CTransfer.h"

#include <gtest/gtest.h>

namespace {

TEST(CTransferLocalItemPath, NamesStayInsideTheFolderAndAnItemWithoutOneHasNoPlace) {
    const struct {
        std::vector<std::string> names;
        std::optional<std::string> path;
    } cases[] = {
        {{"a.txt"}, "copy/a.txt"},
        {{"sub", "b.txt"}, "copy/sub/b.txt"},
        {{"a/b"}, "copy/a-b"},
        {{".."}, "copy/-"},
        {{"sub", "."}, "copy/sub/-"},
        {{}, std::nullopt},             // no names: the downloaded folder itself
        {{""}, std::nullopt},           // an empty name
        {{"sub", ""}, std::nullopt},    // an empty last name: the folder above
        {{"", "b.txt"}, std::nullopt},  // an empty name on the way
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& n : c.names) shown += "[" + n + "]";
        EXPECT_EQ(CTransfer::LocalItemPath("copy", c.names), c.path) << shown;
    }
}

}  // namespace
