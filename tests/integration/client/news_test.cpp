// corvane-client's news commands against a real server: listing bundles,
// categories and articles, posting with replies, reading, deleting. Skipped
// while the server answers the news requests with "Unknown transaction
// type!".
#include <string>

#include "protocol/TransactionIDs.h"
#include "tests/integration/client/CClientFixture.h"
#include "tests/support/CTestJson.h"

namespace {

class CClientNews : public CClientFixture {
protected:
    void SetUp() override {
        CClientFixture::SetUp();
        if (HasFatalFailure()) return;
        if (Unbuilt(tran_GetNewsCategories)) GTEST_SKIP() << "the server has no threaded news yet";
        // A category and a bundle, made the way any client makes them.
        auto admin = Other("maker", "admin", "secret");
        ASSERT_TRUE(admin);
        CTestFields category, bundle;
        category.AddText(field_NewsCategoryName, "General");
        bundle.AddText(field_FileName, "Archive");
        for (auto [type, fields] :
             {std::pair<uint16_t, CTestFields>{tran_NewNewsCategory, category},
              {tran_NewNewsBundle, bundle}}) {
            auto id = admin->SendTransaction(type, fields);
            auto reply = id ? admin->WaitForReply(*id) : std::nullopt;
            ASSERT_TRUE(reply && reply->error == 0)
                << (reply ? reply->Describe() : admin->Problem());
        }
    }
};

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(CClientNews, PostsListsReadsAndDeletesArticlesWithReplies) {
    auto root = Client({"news", "ls"});
    ASSERT_EQ(root.status, 0) << root.err;
    EXPECT_TRUE(Holds(root.out, "General.cnz")) << root.out;
    EXPECT_TRUE(Holds(root.out, "Archive/")) << root.out;

    auto first = Admin({"news", "post", "General.cnz", "First", "words"}, "line one\nline twö\n");
    ASSERT_EQ(first.status, 0) << first.err;
    auto reply =
        Admin({"news", "post", "General.cnz", "Re:", "first", "--reply-to", "1"}, "agreed\n");
    ASSERT_EQ(reply.status, 0) << reply.err;

    auto listed = Client({"--json", "news", "ls", "General.cnz"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto document = STestJson::Parse(listed.out);
    ASSERT_TRUE(document) << listed.out;
    ASSERT_EQ(document->array.size(), 2u) << listed.out;
    EXPECT_EQ(document->array[0]["title"].string, "First words");
    EXPECT_EQ(document->array[0]["poster"].string, "boss");
    EXPECT_EQ(document->array[1]["parent"].number, document->array[0]["id"].number);

    std::string id = std::to_string(int(document->array[0]["id"].number));
    auto read = Client({"news", "read", "General.cnz", id});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(Holds(read.out, "title:  First words\n")) << read.out;
    EXPECT_TRUE(Holds(read.out, "\n\nline one\nline twö\n")) << read.out;

    auto removed = Admin({"news", "rm", "General.cnz", id, "--with-replies"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    auto empty = Client({"news", "ls", "General.cnz"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
}

TEST_F(CClientNews, RefusalsCarryTheServersText) {
    struct {
        std::vector<std::string> words;
        bool admin;
        int status;
        std::string text;
    } cases[] = {
        {{"news", "post", "General.cnz", "Hi"}, false, 1, "You are not allowed to post articles."},
        {{"news", "read", "General.cnz", "99"},
         false,
         1,
         "Cannot get article data because an invalid category was specified."},
        {{"news", "ls", "Missing.cnz"}, false, 1, "the specified category could not be found."},
        {{"news", "ls", "Nowhere"}, false, 1, "the specified folder could not be found."},
        {{"news", "rm", "General.cnz", "1"}, false, 1, "You are not allowed to delete articles."},
        {{"news", "read", "General.cnz", "first"}, false, 2, "ID must be a whole number"},
        {{"news", "shout"}, false, 2, "unknown news command \"shout\""},
    };
    for (const auto& c : cases) {
        auto result =
            c.admin ? Admin(c.words, "text\n") : Client(c.words, "tester", {}, {}, "text\n");
        EXPECT_EQ(result.status, c.status) << c.words[1] << ": " << result.err;
        EXPECT_TRUE(Holds(result.err, c.text)) << c.words[1] << ": " << result.err;
    }
}

}  // namespace
