// corvane-client's news commands against a real server: listing bundles,
// categories and articles, posting with replies, reading, deleting; making
// and removing bundles and categories. Skipped while the server answers the
// news requests with "Unknown transaction type!".
#include <string>

#include "protocol/TransactionIDs.h"
#include "tests/integration/client/CClientFixture.h"
#include "tests/support/CTestJson.h"

namespace {

// Each test starts from a server that already holds one category, "General", and one bundle,
// "Archive", both created over a logged-in connection during set-up. The tests then run client
// commands through Client and Admin and judge them by exit status and by what lands in out and
// err. Articles are posted by the tests themselves, so a test that needs one must post it first.
class CClientNews : public CClientFixture {
protected:
    void SetUp() override {
        CClientFixture::SetUp();
        // A fatal failure in the base set-up only returns from that function, so without this
        // check the code below would go on with a server that may not be there.
        if (HasFatalFailure()) return;
        if (Unbuilt(tran_GetNewsCategories)) GTEST_SKIP() << "the server has no threaded news yet";
        // A category and a bundle, made the way any client makes them.
        auto admin = Other("maker", "admin", "secret");
        ASSERT_TRUE(admin);
        CTestFields category, bundle;
        category.AddText(field_NewsCategoryName, "General");
        bundle.AddText(field_FileName, "Archive");
        // The pair type named on the first element fixes the element type of the whole list; the
        // second is a plain brace pair that converts to it.
        for (auto [type, fields] :
             {std::pair<uint16_t, CTestFields>{tran_NewNewsCategory, category},
              {tran_NewNewsBundle, bundle}}) {
            auto id = admin->SendTransaction(type, fields);
            // A failed send gives no id, so no reply is awaited and the message falls back to the
            // connection's own problem text.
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

    // The words after the category become the title, here "First words", and the second argument
    // becomes the article's text, as the checks on the listing and the reading show.
    auto first = Admin({"news", "post", "General.cnz", "First", "words"}, "line one\nline twö\n");
    ASSERT_EQ(first.status, 0) << first.err;
    // The reply names article 1, so it relies on the first post in the new category getting that
    // id.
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

    // Going through int writes the id without a decimal part, as the command line needs it.
    std::string id = std::to_string(int(document->array[0]["id"].number));
    auto read = Client({"news", "read", "General.cnz", id});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(Holds(read.out, "title:  First words\n")) << read.out;
    EXPECT_TRUE(Holds(read.out, "\n\nline one\nline twö\n")) << read.out;

    // Both articles must go: the listing afterwards has to be exactly empty, so a reply left
    // behind would fail the test.
    auto removed = Admin({"news", "rm", "General.cnz", id, "--with-replies"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    auto empty = Client({"news", "ls", "General.cnz"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
}

// Bundles and categories made and removed with the client alone: a category
// inside a new bundle takes articles, and removing the bundle takes it along.
TEST_F(CClientNews, MakesAndRemovesBundlesAndCategories) {
    ASSERT_EQ(Admin({"news", "mkbundle", "Notes"}).status, 0);
    auto made = Admin({"news", "mkcat", "Notes/Daily"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto inside = Client({"news", "ls", "Notes"});
    ASSERT_EQ(inside.status, 0) << inside.err;
    EXPECT_TRUE(Holds(inside.out, "Daily.cnz")) << inside.out;
    auto posted = Admin({"news", "post", "Notes/Daily.cnz", "Hello"}, "first day\n");
    ASSERT_EQ(posted.status, 0) << posted.err;
    EXPECT_TRUE(Holds(Client({"news", "ls", "Notes/Daily.cnz"}).out, "boss: Hello"));

    auto again = Admin({"news", "mkcat", "Notes/Daily"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Holds(again.err, "there is already an item or bundle with that name")) << again.err;

    auto category = Admin({"news", "rm", "General.cnz"});
    ASSERT_EQ(category.status, 0) << category.err;
    auto bundle = Admin({"news", "rm", "Notes"});
    ASSERT_EQ(bundle.status, 0) << bundle.err;
    auto root = Client({"news", "ls"});
    ASSERT_EQ(root.status, 0) << root.err;
    EXPECT_FALSE(Holds(root.out, "General.cnz")) << root.out;
    EXPECT_FALSE(Holds(root.out, "Notes")) << root.out;
    EXPECT_TRUE(Holds(root.out, "Archive/")) << root.out;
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
        {{"news", "mkcat", "Gossip"}, false, 1, "You are not allowed to create news categories."},
        {{"news", "rm", "Archive"}, false, 1, "You are not allowed to delete news bundles."},
        {{"news", "rm", "Gone.cnz"}, true, 1, "could not be found."},
        {{"news", "rm", "/"}, true, 2, "the news root cannot be removed"},
        {{"news", "mkbundle", ""}, true, 2, "names no bundle or category"},
    };
    for (const auto& c : cases) {
        auto result =
            c.admin ? Admin(c.words, "text\n") : Client(c.words, "tester", {}, {}, "text\n");
        EXPECT_EQ(result.status, c.status) << c.words[1] << ": " << result.err;
        EXPECT_TRUE(Holds(result.err, c.text)) << c.words[1] << ": " << result.err;
    }
}

}  // namespace
