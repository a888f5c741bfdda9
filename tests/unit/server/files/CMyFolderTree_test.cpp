#include "server/files/CMyFolderTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/SError.h"
#include "framework/UBytes.h"

namespace {

namespace fs = std::filesystem;

class CMyFolderTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cv-foldertree-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root_); }
    void Touch(const std::string& relative) {
        fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
        std::ofstream(root_ + "/" + relative) << "x";
    }
    std::string root_;
};

TEST_F(CMyFolderTreeTest, MoreItemsThanAllowedRaiseTooLarge) {
    Touch("a");
    Touch("b");
    Touch("c/d");
    CFileRef folder(root_);
    EXPECT_EQ(CMyFolderTree::Build(folder, CMyDropBoxRule(false, root_), 4)->ItemCount(), 4u);
    try {
        CMyFolderTree::Build(folder, CMyDropBoxRule(false, root_), 3);
        ADD_FAILURE() << "no error";
    } catch (const SError& error) {
        EXPECT_TRUE(error.Is(errClass_General, errGen_TooLarge));
    }
}

// Four names of 255 bytes make a header of 6 + 4 * 258 bytes: the item is
// counted but never announced.
TEST_F(CMyFolderTreeTest, AnItemWhoseHeaderWouldPass1024BytesIsPassedOver) {
    const std::string n(255, 'n');
    Touch(n + "/" + n + "/" + n + "/" + n);
    Touch("short");
    CFileRef folder(root_);
    auto tree = CMyFolderTree::Build(folder, CMyDropBoxRule(false, root_), 100);
    EXPECT_EQ(tree->ItemCount(), 5u);
    int announced = 0;
    while (const CMyFolderTree::SItem* item = tree->Next()) {
        ++announced;
        EXPECT_LE(item->header.size(), CMyFolderTree::kMaxHeaderSize);
        EXPECT_EQ(UBytes::GetU16(item->header.data()), item->header.size() - 2);
    }
    EXPECT_EQ(announced, 4);
}

}  // namespace
