// Posting and deleting articles over loopback: privileges, the post that is
// checked before anything is written, replies to missing parents, deletes
// with and without replies, and an account's private "News" root.
#include "server/news/CMyNewsPost.h"

#include <fstream>

#include "store/CMyAccountStore.h"
#include "tests/unit/server/news/CNewsTestServer.h"

namespace {

namespace fs = std::filesystem;

// Each test starts with an empty "General.cnz" in the shared root, so article ids count from 1 and
// the tests can name them as plain numbers.
class CMyNewsPostTest : public CNewsTest {
protected:
    void SetUp() override { MakeCategory(News() / "General.cnz"); }

    std::optional<STestTransaction> Delete(CTestClient& client, uint32_t id, bool replies) {
        CTestFields fields;
        fields.AddBytes(field_NewsPath, Path({"General.cnz"}));
        fields.AddInteger(field_NewsArticleID, id);
        // Without replies the field is left out rather than sent as 0, so the server has to take
        // its absence as "this article alone".
        if (replies) fields.AddInteger(field_NewsDeleteReplies, 1);
        return Ask(client, tran_DeleteNewsArticle, fields);
    }
    // Gives the ids in the order of the list, through a real request, so the client passed in
    // decides which news root is read.
    std::vector<uint32_t> IDs(CTestClient& client) {
        std::vector<uint32_t> ids;
        for (const STestArticle& a : List(client, {"General.cnz"})) ids.push_back(a.id);
        return ids;
    }
};

TEST_F(CMyNewsPostTest, PostsThreadsAndRepliesAsTheClientsNickname) {
    auto editor = LogInAs("editor", kEditor);
    // Comparing the text instead of the error code makes a failure print the server's refusal.
    ASSERT_EQ(ErrorText(Post(*editor, {"General.cnz"}, 0, "First", "a")), "(no refusal)");
    ASSERT_EQ(Post(*editor, {"General.cnz"}, 1, "Re: First", "b")->error, 0u);
    // No article has id 77; the post is accepted all the same, and the list below shows where it
    // went.
    ASSERT_EQ(Post(*editor, {"General.cnz"}, 77, "No such parent", "c")->error, 0u);
    std::vector<STestArticle> list = List(*editor, {"General.cnz"});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].parentID, 1u);
    EXPECT_EQ(list[2].parentID, 0u) << "a missing parent starts a thread";
    EXPECT_EQ(list[0].poster, "editor");
    // The 1 is the length of the data "a", so this also shows that the text was stored with the
    // article.
    EXPECT_EQ(list[0].flavours, (std::vector<std::pair<std::string, uint16_t>>{{"text/plain", 1}}));
}

TEST_F(CMyNewsPostTest, APostWithoutDataIsRefusedBeforeAnythingIsWritten) {
    auto editor = LogInAs("editor", kEditor);
    // The size is compared as well as the list, because an article added and then taken back could
    // leave the list empty but the file changed.
    const auto before = std::filesystem::file_size(News() / "General.cnz");
    // Data can be lacking in two ways, as an empty field or as no field at all. The request is
    // built by hand because Post puts in a data field every time.
    for (bool empty : {true, false}) {
        CTestFields fields;
        fields.AddBytes(field_NewsPath, Path({"General.cnz"}));
        fields.AddText(field_NewsArticleTitle, "Nothing");
        if (empty) fields.AddBytes(field_NewsArticleData, {});
        // The text is compared letter for letter, so its spelling has to stay the same as what the
        // server sends.
        EXPECT_EQ(ErrorText(Ask(*editor, tran_PostNewsArticle, fields)),
                  "Cannot post article beacuase invalid data was specified.");
    }
    EXPECT_TRUE(IDs(*editor).empty());
    EXPECT_EQ(std::filesystem::file_size(News() / "General.cnz"), before);
}

TEST_F(CMyNewsPostTest, EachRequestNeedsItsPrivilegeAndAnExistingCategory) {
    auto plain = LogInAs("plain", SAccessBits());
    auto editor = LogInAs("editor", kEditor);
    // Gives the refused delete a real article to aim at; the id list at the end shows that article
    // 1 outlived the refusals.
    ASSERT_EQ(Post(*editor, {"General.cnz"}, 0, "Keep", "x")->error, 0u);
    EXPECT_EQ(ErrorText(Post(*plain, {"General.cnz"}, 0, "t", "x")),
              "You are not allowed to post articles.");
    EXPECT_EQ(ErrorText(Delete(*plain, 1, true)), "You are not allowed to delete articles.");
    EXPECT_EQ(ErrorText(Post(*editor, {"Missing.cnz"}, 0, "t", "x")),
              "Cannot post article because the specified category could not be found.");
    CTestFields missing;
    missing.AddBytes(field_NewsPath, Path({"Missing.cnz"}));
    missing.AddInteger(field_NewsArticleID, 1);
    EXPECT_EQ(ErrorText(Ask(*editor, tran_DeleteNewsArticle, missing)),
              "Cannot delete article because the specified category could not be found.");
    // The category exists and the editor may delete, so the unknown id 42 is the sole reason for
    // this refusal.
    EXPECT_EQ(ErrorText(Delete(*editor, 42, false)),
              "Cannot delete article because an invalid category or item was specified.");
    EXPECT_EQ(IDs(*editor), std::vector<uint32_t>{1});
}

// An operator's notes and an empty file named as a category take no post;
// the refusal is the one for a corrupt category, and nothing is written.
TEST_F(CMyNewsPostTest, APostToAFileThatIsNoCategoryIsRefusedAsCorrupt) {
    std::ofstream(News() / "notes.txt") << "the operator's notes";
    std::ofstream(News() / "Empty.cnz");
    auto editor = LogInAs("editor", kEditor);
    // Both names lead to existing files, so the request gets past the "could not be found" refusal
    // and fails on the content.
    for (const char* name : {"notes.txt", "Empty.cnz"}) {
        EXPECT_EQ(ErrorText(Post(*editor, {name}, 0, "t", "x")),
                  "Cannot post article because the specified category was corrupt.")
            << name;
    }
    // 20 is the length of the notes written above; a post that wrote to the file before checking
    // it could change that size.
    EXPECT_EQ(std::filesystem::file_size(News() / "notes.txt"), 20u);
    EXPECT_EQ(std::filesystem::file_size(News() / "Empty.cnz"), 0u);
}

TEST_F(CMyNewsPostTest, DeletesWithAndWithoutReplies) {
    auto editor = LogInAs("editor", kEditor);
    // The ids follow the posting order, which gives two threads: 1 with reply 2, which has reply
    // 3, and 4 with reply 5.
    for (uint32_t parent : {0u, 1u, 2u, 0u, 4u}) Post(*editor, {"General.cnz"}, parent, "t", "x");
    ASSERT_EQ(IDs(*editor), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // Article 1 still has replies, so its entry stays to hold the thread together and only its
    // data goes; all five ids remain listed.
    ASSERT_EQ(Delete(*editor, 1, false)->error, 0u);
    std::vector<STestArticle> list = List(*editor, {"General.cnz"});
    ASSERT_EQ(list.size(), 5u);
    EXPECT_TRUE(list[0].flavours.empty()) << "kept as an empty entry";
    // Takes 2 and its reply 3. That leaves the emptied article 1 without replies, so it is removed
    // as well.
    ASSERT_EQ(Delete(*editor, 2, true)->error, 0u);
    EXPECT_EQ(IDs(*editor), (std::vector<uint32_t>{4, 5})) << "the empty parent went too";
    ASSERT_EQ(Delete(*editor, 4, true)->error, 0u);
    EXPECT_TRUE(IDs(*editor).empty());
}

TEST_F(CMyNewsPostTest, AnAccountWithItsOwnNewsFolderPostsThere) {
    auto shared = LogInAs("shared", kEditor);
    auto own = LogInAs("private", kEditor);
    const fs::path privateNews =
        Folder() / "Users" / CMyAccountStore::FolderNameOf("private") / "News";
    // Made after both logins, so the post passes only if the server finds the account's own folder
    // without a new login. The same name in both roots means that a mix-up would succeed quietly,
    // and only the two lists tell them apart.
    MakeCategory(privateNews / "General.cnz");
    ASSERT_EQ(Post(*own, {"General.cnz"}, 0, "mine", "x")->error, 0u);
    EXPECT_EQ(List(*own, {"General.cnz"}).size(), 1u);
    EXPECT_TRUE(List(*shared, {"General.cnz"}).empty());
    // Reads the file directly, so the proof of where the article landed does not rest on the
    // server's choice of root.
    CFileRef file((privateNews / "General.cnz").string());
    EXPECT_EQ(UNZFile::GetInfo(&file).articleCount, 1u);
}

}  // namespace
