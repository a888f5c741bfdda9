#include "server/files/CMyFolderTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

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
    static CMyFolderTree::SLimits Items(uint32_t items) { return {items, size_t(1) << 30}; }
    // Each item's path as its header names it, with the host path it gives
    // out ("/" after a folder's).
    static std::map<std::string, std::string> HostPathsOf(CMyFolderTree& tree) {
        std::map<std::string, std::string> hostOf;
        while (const CMyFolderTree::SItem* item = tree.Next()) {
            std::string path;
            const uint8_t* p = item->header.data() + 6;
            for (uint16_t k = 0; k < UBytes::GetU16(item->header.data() + 4); ++k) {
                path += (path.empty() ? "" : "/") +
                        std::string(reinterpret_cast<const char*>(p + 3), p[2]);
                p += 3 + p[2];
            }
            hostOf[path] = item->hostPath + (item->isFolder ? "/" : "");
        }
        return hostOf;
    }
    std::string root_;
};

TEST_F(CMyFolderTreeTest, MoreItemsThanAllowedRaiseTooLarge) {
    Touch("a");
    Touch("b");
    Touch("c/d");
    EXPECT_EQ(CMyFolderTree::Build(root_, CMyDropBoxRule(false, root_), Items(4))->ItemCount(), 4u);
    try {
        CMyFolderTree::Build(root_, CMyDropBoxRule(false, root_), Items(3));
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
    auto tree = CMyFolderTree::Build(root_, CMyDropBoxRule(false, root_), Items(100));
    EXPECT_EQ(tree->ItemCount(), 5u);
    int announced = 0;
    while (const CMyFolderTree::SItem* item = tree->Next()) {
        ++announced;
        EXPECT_LE(item->header.size(), CMyFolderTree::kMaxHeaderSize);
        EXPECT_EQ(UBytes::GetU16(item->header.data()), item->header.size() - 2);
    }
    EXPECT_EQ(announced, 4);
}

// 20 folders of 100 files named "file N.txt": each item costs its 12-byte
// record and its own name, not its path or header.
TEST_F(CMyFolderTreeTest, ATreeHoldsARecordAndTheNameOfEachItem) {
    for (int f = 0; f < 20; ++f)
        for (int i = 0; i < 100; ++i)
            Touch("folder " + std::to_string(f) + "/file " + std::to_string(i) + ".txt");
    auto tree = CMyFolderTree::Build(root_, CMyDropBoxRule(false, root_), Items(100000));
    ASSERT_EQ(tree->ItemCount(), 2020u);
    EXPECT_LT(tree->MemoryBytes(), 2020u * (12 + 12) + 8192);
}

// The limit on bytes is exact: a tree of M bytes is built with a limit of M
// and refused, as too large, with M - 1; so is the item limit.
TEST_F(CMyFolderTreeTest, ABuildStopsAtEitherLimit) {
    for (int i = 0; i < 50; ++i) Touch("sub/" + std::string(100, 'n') + std::to_string(i));
    const size_t bytes =
        CMyFolderTree::Build(root_, CMyDropBoxRule(false, root_), Items(51))->MemoryBytes();
    struct SCase {
        CMyFolderTree::SLimits limits;
        bool built;
    } cases[] = {
        {{51, bytes}, true},
        {{51, bytes - 1}, false},
        {{50, bytes}, false},
        {{51, 0}, false},
    };
    for (const SCase& c : cases) {
        try {
            auto tree = CMyFolderTree::Build(root_, CMyDropBoxRule(false, root_), c.limits);
            EXPECT_TRUE(c.built) << c.limits.items << " items, " << c.limits.bytes << " bytes";
            EXPECT_EQ(tree->MemoryBytes(), bytes);
        } catch (const SError& error) {
            EXPECT_FALSE(c.built) << c.limits.items << " items, " << c.limits.bytes << " bytes";
            EXPECT_TRUE(error.Is(errClass_General, errGen_TooLarge));
        }
    }
}

// An alias stands for its target wherever it points, and so do the items
// under an alias of a folder; the headers still name the alias.
TEST_F(CMyFolderTreeTest, ItemsGiveOutTheHostPathsOfAliasTargets) {
    char pattern[] = "/tmp/cv-foldertree-out-XXXXXX";
    const std::string outside = mkdtemp(pattern);
    std::ofstream(outside + "/file.txt") << "f";
    fs::create_directories(outside + "/dir/inner");
    std::ofstream(outside + "/dir/inner/deep.txt") << "d";
    Touch("plain/a.txt");
    fs::create_symlink(outside + "/file.txt", root_ + "/plain/file alias.lnk");
    fs::create_symlink(outside + "/dir", root_ + "/dir alias.lnk");
    auto tree = CMyFolderTree::Build(root_, CMyDropBoxRule(false, root_), Items(100));
    std::map<std::string, std::string> hostOf = HostPathsOf(*tree);
    fs::remove_all(outside);
    EXPECT_EQ(hostOf, (std::map<std::string, std::string>{
                          {"plain", root_ + "/plain/"},
                          {"plain/a.txt", root_ + "/plain/a.txt"},
                          {"plain/file alias.lnk", outside + "/file.txt"},
                          {"dir alias.lnk", outside + "/dir/"},
                          {"dir alias.lnk/inner", outside + "/dir/inner/"},
                          {"dir alias.lnk/inner/deep.txt", outside + "/dir/inner/deep.txt"},
                      }));
}

// Which entries a tree holds, and as what, for a requester with and without
// the drop-box privilege: drop boxes by name (files as well as folders), an
// operator's links (a link keeps its own host path; one into a drop box is
// closed), an alias, and a link that leads nowhere. A file named like an
// alias that is none fails the build, as an unattached alias does.
TEST_F(CMyFolderTreeTest, DropBoxesAndLinksInTheTree) {
    char pattern[] = "/tmp/cv-foldertree-out-XXXXXX";
    const std::string outside = mkdtemp(pattern);
    std::ofstream(outside + "/far.txt") << "far";
    Touch("a.txt");
    Touch("Drop Box/x.txt");
    Touch("my drop box.txt");
    fs::create_symlink(outside, root_ + "/op link");
    fs::create_symlink(root_ + "/Drop Box", root_ + "/into box");
    fs::create_symlink(root_ + "/Drop Box/x.txt", root_ + "/box file");
    fs::create_symlink(outside + "/far.txt", root_ + "/far.lnk");
    fs::create_symlink(root_ + "/gone", root_ + "/to nothing");
    const std::map<std::string, std::string> shared = {
        {"a.txt", root_ + "/a.txt"},
        {"op link", root_ + "/op link/"},
        {"op link/far.txt", root_ + "/op link/far.txt"},
        {"far.lnk", outside + "/far.txt"},
    };
    std::map<std::string, std::string> open = shared;
    open.insert({
        {"Drop Box", root_ + "/Drop Box/"},
        {"Drop Box/x.txt", root_ + "/Drop Box/x.txt"},
        {"my drop box.txt", root_ + "/my drop box.txt"},
        {"into box", root_ + "/into box/"},
        {"into box/x.txt", root_ + "/into box/x.txt"},
        {"box file", root_ + "/box file"},
    });
    struct SCase {
        bool viewDropBoxes;
        const std::map<std::string, std::string>& expected;
    } cases[] = {{false, shared}, {true, open}};
    for (const SCase& c : cases) {
        auto tree = CMyFolderTree::Build(root_, CMyDropBoxRule(c.viewDropBoxes, root_), Items(100));
        EXPECT_EQ(HostPathsOf(*tree), c.expected) << "drop boxes seen: " << c.viewDropBoxes;
        EXPECT_EQ(tree->ItemCount(), c.expected.size());
    }

    Touch("fake.lnk");
    SError failure;
    try {
        CMyFolderTree::Build(root_, CMyDropBoxRule(true, root_), Items(100));
    } catch (const SError& e) {
        failure = e;
    }
    EXPECT_TRUE(failure.Is(errClass_FileSys, fsErr_AliasUnresolved));
    fs::remove_all(outside);
}

}  // namespace
