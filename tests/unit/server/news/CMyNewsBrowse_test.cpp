// Browsing the news over loopback: folder entries for old and new clients,
// listing paths, the article list and reading one article, with their
// refusals; and the article list cut to one field.
#include "server/news/CMyNewsBrowse.h"

#include <fstream>

#include "tests/unit/server/news/CNewsTestServer.h"

namespace {

namespace fs = std::filesystem;

// Fixture tree: the root holds "Bundle" and "General.cnz", and "Bundle" holds "Inner" and
// "Deep.cnz". The expected listings below are written against exactly this tree, so a change here
// changes them too.
class CMyNewsBrowseTest : public CNewsTest {
protected:
    void SetUp() override {
        fs::create_directories(News() / "Bundle" / "Inner");
        MakeCategory(News() / "Bundle" / "Deep.cnz");
        MakeCategory(News() / "General.cnz");
        CFileRef general((News() / "General.cnz").string());
        // The category must exist before articles go in. Parent 0 starts a thread, so these become
        // two separate threads with ids 1 and 2, and a later post in a test gets id 3.
        UNZFile::AddArticle(&general, 0, "one", "x", 0);
        UNZFile::AddArticle(&general, 0, "two", "x", 0);
    }

    // Splits an old-style entry into its first byte, the kind, and the name that fills the rest of
    // the field. Sorting by kind and then name keeps the tests independent of the order in which
    // the folder is read.
    static std::vector<std::pair<uint8_t, std::string>> OldEntries(const STestTransaction& t) {
        std::vector<std::pair<uint8_t, std::string>> out;
        for (const STestField* f : t.FindAll(field_NewsItemOld))
            out.emplace_back(f->bytes[0], std::string(f->bytes.begin() + 1, f->bytes.end()));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(CMyNewsBrowseTest, NewClientsGetBundleAndCategoryEntries) {
    // 15 is the lowest version that gets the new entries; the test for older clients logs in with
    // 14, just below the boundary.
    auto client = LogInAs("reader", SAccessBits(), 15);
    auto reply = Ask(*client, tran_GetNewsCategories);
    ASSERT_TRUE(reply && reply->error == 0);
    std::vector<const STestField*> items = reply->FindAll(field_NewsItem);
    ASSERT_EQ(items.size(), 2u);
    CFileRef general((News() / "General.cnz").string());
    const SNZInfo info = UNZFile::GetInfo(&general);
    for (const STestField* item : items) {
        const std::vector<uint8_t>& b = item->bytes;
        // Bytes 0 and 1 hold the entry kind, high byte first: 2 for a bundle, 3 for a category.
        // The bundle entry is compared whole; its second 2 agrees with the two items in "Bundle",
        // and 6 is the length of the name.
        if (UBytes::GetU16(b.data()) == 2) {
            EXPECT_EQ(b, (std::vector<uint8_t>{0, 2, 0, 2, 6, 'B', 'u', 'n', 'd', 'l', 'e', 0}));
        } else {
            // The size is 28 bytes before the name's length byte, that byte, 11 for "General.cnz"
            // and 3 closing zeros: 28 + 1 + 11 + 3 = 43.
            ASSERT_EQ(b.size(), 11u + 32u);
            EXPECT_EQ(UBytes::GetU16(&b[0]), 3);
            EXPECT_EQ(UBytes::GetU16(&b[2]), 2) << "article count";
            // The 16 bytes from offset 4 must match the ID read straight from the file, which ties
            // the entry to this category and not just to its name.
            EXPECT_TRUE(std::equal(info.uniqueID.begin(), info.uniqueID.end(), b.begin() + 4));
            EXPECT_EQ(UBytes::GetU32(&b[20]), 3u) << "post counter";
            EXPECT_EQ(UBytes::GetU32(&b[24]), 1u) << "second counter";
            EXPECT_EQ(std::string(b.begin() + 29, b.begin() + 40), "General.cnz");
            EXPECT_EQ(std::vector<uint8_t>(b.end() - 3, b.end()), std::vector<uint8_t>(3, 0));
        }
    }
}

TEST_F(CMyNewsBrowseTest, ClientsBeforeVersion15GetKindBytes) {
    std::ofstream(News() / "readme.txt") << "not news";
    // The upper-case extension still yields kind 10, and text that is no category does too: for
    // old clients the name decides, whereas the listing for new clients drops files whose content
    // does not read as a category.
    std::ofstream(News() / "LOUD.CNZ") << "named as a category";
    auto client = LogInAs("old", SAccessBits(), 14);
    auto reply = Ask(*client, tran_GetNewsCategories);
    ASSERT_TRUE(reply && reply->error == 0);
    EXPECT_FALSE(reply->Has(field_NewsItem));
    EXPECT_EQ(OldEntries(*reply),
              (std::vector<std::pair<uint8_t, std::string>>{
                  {1, "Bundle"}, {10, "General.cnz"}, {10, "LOUD.CNZ"}, {255, "readme.txt"}}));
}

// An operator's notes, an empty file named as a category and one that is
// cut short are no categories: the listing leaves them out and is answered.
TEST_F(CMyNewsBrowseTest, FilesThatAreNoCategoryAreLeftOutOfANewClientsListing) {
    std::ofstream(News() / "readme.txt") << "not news";
    std::ofstream(News() / "Empty.cnz");
    std::ofstream(News() / "Cut.cnz") << "CVNZ";
    auto client = LogInAs("reader", SAccessBits(), 15);
    // Taken before the request, so that the comparison at the end shows that skipping the bad
    // files did not raise the server's error count either.
    const uint16_t errors = server.App().GetErrorCount();
    auto reply = Ask(*client, tran_GetNewsCategories);
    ASSERT_TRUE(reply) << "the listing is answered";
    ASSERT_EQ(reply->error, 0u) << reply->Describe();
    std::vector<std::string> names;
    for (const STestField* f : reply->FindAll(field_NewsItem)) {
        const std::vector<uint8_t>& b = f->bytes;
        // Finds the name's length byte, which sits at a different offset in each kind of entry.
        // For "Bundle" it is b[4] = 6, so the name runs from b[5] up to but not including b[11].
        const size_t at = UBytes::GetU16(b.data()) == 3 ? 28 : 4;  // category or bundle entry
        names.emplace_back(b.begin() + at + 1, b.begin() + at + 1 + b[at]);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Bundle", "General.cnz"}));
    EXPECT_EQ(server.App().GetErrorCount(), errors);
}

TEST_F(CMyNewsBrowseTest, ShortOrAbsentPathsListTheRootAndLongerOnesTheirBundle) {
    auto client = LogInAs("old", SAccessBits(), 14);
    // With send false the path field is left out altogether, which is a different request from a
    // short path. The empty "Inner" folder is answered with no entries and no error, while a
    // missing name, a category file and ".." share one refusal, so ".." does not climb out of the
    // news root.
    const struct {
        std::vector<uint8_t> path;
        bool send;
        std::vector<std::pair<uint8_t, std::string>> entries;
        const char* error;
    } cases[] = {
        {{}, false, {{1, "Bundle"}, {10, "General.cnz"}}, nullptr},
        {{0, 1, 0, 0, 0}, true, {{1, "Bundle"}, {10, "General.cnz"}}, nullptr},
        {Path({"Bundle"}), true, {{1, "Inner"}, {10, "Deep.cnz"}}, nullptr},
        {Path({"Bundle", "Inner"}), true, {}, nullptr},
        {Path({"Missing"}),
         true,
         {},
         "Cannot get news list because the specified folder could not be found."},
        {Path({"General.cnz"}),
         true,
         {},
         "Cannot get news list because the specified folder could not be found."},
        {Path({".."}),
         true,
         {},
         "Cannot get news list because the specified folder could not be found."},
    };
    // One client asks for the cases in turn, so a refusal must also leave the connection usable
    // for the next request.
    for (const auto& c : cases) {
        CTestFields fields;
        if (c.send) fields.AddBytes(field_NewsPath, c.path);
        auto reply = Ask(*client, tran_GetNewsCategories, fields);
        ASSERT_TRUE(reply);
        if (c.error) {
            EXPECT_EQ(ErrorText(reply), c.error);
        } else {
            EXPECT_EQ(reply->error, 0u);
            EXPECT_EQ(OldEntries(*reply), c.entries);
        }
    }
}

TEST_F(CMyNewsBrowseTest, ArticleListAndItsRefusals) {
    // This file exists but does not read as a category, which separates the "invalid category"
    // refusal from the "could not be found" one.
    std::ofstream(News() / "Broken.cnz") << "no category at all";
    // The account has no privileges: listing articles works without them, while reading one is
    // refused to such an account.
    auto client = LogInAs("reader", SAccessBits());
    std::vector<STestArticle> list = List(*client, {"General.cnz"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].title, "one");
    EXPECT_EQ(list[1].title, "two");
    const struct {
        std::vector<uint8_t> path;
        const char* error;
    } cases[] = {
        {Path({"Missing.cnz"}),
         "Cannot get article list because the specified category could not be found."},
        {Path({"Bundle"}),
         "Cannot get article list because the specified category could not be found."},
        {Path({"Broken.cnz"}), "Cannot get news list because an invalid category was specified."},
    };
    for (const auto& c : cases) {
        CTestFields fields;
        fields.AddBytes(field_NewsPath, c.path);
        EXPECT_EQ(ErrorText(Ask(*client, tran_GetNewsArticleList, fields)), c.error);
    }
}

TEST_F(CMyNewsBrowseTest, ReadingAnArticleSendsItsDataAndNeighbours) {
    auto editor = LogInAs("editor", kEditor);
    // The reply becomes article 3, as the fixture used 1 and 2, and hangs under article 1.
    ASSERT_EQ(Post(*editor, {"General.cnz"}, 1, "Re: one", "reply text")->error, 0u);
    // The flavour is a parameter because the server matches it exactly, upper and lower case
    // included; the refusals below vary the client, the flavour and the id one at a time.
    auto ask = [&](CTestClient& client, uint32_t id, std::string_view flavour) {
        CTestFields fields;
        fields.AddBytes(field_NewsPath, Path({"General.cnz"}));
        fields.AddInteger(field_NewsArticleID, id);
        fields.AddText(field_NewsDataFlavor, flavour);
        return Ask(client, tran_GetNewsArticle, fields);
    };
    auto reply = ask(*editor, 3, "text/plain");
    ASSERT_TRUE(reply && reply->error == 0) << ErrorText(reply);
    // The lookups by field id further down would not notice fields that changed places, so the
    // order is compared separately.
    std::vector<uint16_t> order;
    for (const STestField& f : reply->fields) order.push_back(f.id);
    EXPECT_EQ(order,
              (std::vector<uint16_t>{
                  field_NewsArticleData, field_NewsPrevArticleID, field_NewsNextArticleID,
                  field_NewsParentArticleID, field_NewsFirstChildArticleID, field_NewsArticleTitle,
                  field_NewsArticlePoster, field_NewsDataFlavor, field_NewsArticleDate}));
    EXPECT_EQ(reply->GetText(field_NewsArticleData), "reply text");
    EXPECT_EQ(reply->GetInteger(field_NewsParentArticleID), 1u);
    // Article 3 is the sole reply to article 1, so there is no previous one and the field holds 0.
    // Article 2 starts its own thread and does not count as a neighbour.
    EXPECT_EQ(reply->GetInteger(field_NewsPrevArticleID), 0u);
    EXPECT_EQ(reply->GetText(field_NewsArticlePoster), "editor");
    EXPECT_EQ(reply->Find(field_NewsArticleDate)->bytes.size(), 8u);

    auto reader = LogInAs("reader", SAccessBits());
    // The editor has just read this same article, so the missing privilege alone causes the
    // refusal.
    EXPECT_EQ(ErrorText(ask(*reader, 3, "text/plain")), "You are not allowed to read articles.");
    EXPECT_EQ(ErrorText(ask(*editor, 3, "Text/Plain")),
              "Cannot get article data because an invalid category was specified.");
    EXPECT_EQ(ErrorText(ask(*editor, 99, "text/plain")),
              "Cannot get article data because an invalid category was specified.");
}

TEST(CMyNewsBrowse, AListLongerThanOneFieldKeepsTheNewestWholeThreads) {
    CTestCategory c;
    const std::string title(60, 't');
    // Thread k gets ids 2k + 1 and 2k + 2, so the last reply is 1800. An entry takes 90 bytes: 22
    // of fixed fields, 61 for the title and 7 for the poster. With a 10-byte head the full list is
    // 162,010 bytes.
    for (int k = 0; k < 900; ++k) {
        uint32_t thread = c.Post(0, title);
        c.Post(thread, title);
    }
    CNZStore store(c.storage);
    std::vector<uint8_t> list = UNZFile::GetArticleList(store);
    // The cut below would have nothing to do if the list already fitted, so the test stops here in
    // that case.
    ASSERT_GT(list.size(), 65535u);
    CMyNewsBrowse::FitListToField(list);
    EXPECT_LE(list.size(), 65535u);
    // Parsing the cut list again also checks that its article count was lowered to match, since
    // ParseList fails on missing entries and on leftover bytes.
    std::vector<STestArticle> kept = ParseList(list);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().id, 1800u) << "the newest article stays";
    EXPECT_EQ(kept.front().parentID, 0u) << "whole threads";
    // A thread is 180 bytes, so 364 of them fit: 10 + 364 * 180 = 65,530. The oldest 536 go and
    // the list then begins with article 1073. A result 180 or more bytes below the limit would
    // mean that one thread too many was dropped.
    EXPECT_GT(list.size(), 65535u - 2 * 90) << "as many threads as fit";
}

}  // namespace
