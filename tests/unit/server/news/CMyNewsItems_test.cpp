// Creating and deleting bundles and categories over loopback: names, the
// ".cnz" rule, the refusals with their texts, the log lines and the trash.
#include "server/news/CMyNewsItems.h"

#include "tests/unit/server/news/CNewsTestServer.h"

namespace {

namespace fs = std::filesystem;

// Checks how a requested name turns into a category's file name and how bundles and categories are
// created and deleted on request. The first test calls the naming rule directly; the others log in
// clients with chosen privileges, send requests through the fixture's helpers and compare the
// refusal texts, then look at the folder, the trash or the log. A reply without a refusal says
// little by itself, so the files on disk are what show that a request took effect.
TEST(CMyNewsItems, CategoryNamesEndInTheExtensionWithin255Bytes) {
    // The limit of 255 bytes includes the extension, so at most 251 bytes of the name stay in
    // front of it: 255 n's become 251 and ".cnz", while 250 n's lose nothing and give 254. An
    // extension already there is kept as typed in any letter case, as in General.CnZ.
    const std::string long250(250, 'n'), long255(255, 'n');
    const struct {
        std::string name, file;
    } cases[] = {
        {"General", "General.cnz"},
        {"General.cnz", "General.cnz"},
        {"General.CnZ", "General.CnZ"},
        {"notes.txt", "notes.txt.cnz"},
        {long250, long250.substr(0, 251) + ".cnz"},
        {long255, long255.substr(0, 251) + ".cnz"},
        {long250 + ".CNZ", long250 + ".CNZ"},
        {long255 + ".cnz", long255.substr(0, 251) + ".cnz"},
    };
    for (const auto& c : cases) EXPECT_EQ(CMyNewsItems::CategoryFileName(c.name), c.file);
}

class CMyNewsItemsTest : public CNewsTest {
protected:
    // A bundle's name travels in field_FileName and a category's in field_NewsCategoryName. The
    // path names the enclosing bundle and is left out for the root.
    std::optional<STestTransaction> NewItem(CTestClient& client, uint16_t type,
                                            std::string_view name,
                                            std::initializer_list<std::string_view> in = {}) {
        CTestFields fields;
        fields.AddText(type == tran_NewNewsBundle ? uint16_t(field_FileName)
                                                  : uint16_t(field_NewsCategoryName),
                       name);
        if (in.size() > 0) fields.AddBytes(field_NewsPath, Path(in));
        return Ask(client, type, fields);
    }
    // An empty path sends no path field at all, which is how a test asks to delete the news root.
    std::optional<STestTransaction> DeleteItem(CTestClient& client,
                                               std::initializer_list<std::string_view> path) {
        CTestFields fields;
        if (path.size() > 0) fields.AddBytes(field_NewsPath, Path(path));
        return Ask(client, tran_DeleteNewsItem, fields);
    }
};

TEST_F(CMyNewsItemsTest, BundlesAndCategoriesAreMadeAndLogged) {
    auto editor = LogInAs("editor", kEditor);
    EXPECT_EQ(ErrorText(NewItem(*editor, tran_NewNewsBundle, "Bundle")), "(no refusal)");
    EXPECT_EQ(ErrorText(NewItem(*editor, tran_NewNewsCategory, "Talk", {"Bundle"})),
              "(no refusal)");
    EXPECT_TRUE(fs::is_directory(News() / "Bundle"));
    CFileRef talk((News() / "Bundle" / "Talk.cnz").string());
    EXPECT_EQ(UNZFile::GetInfo(&talk).name.View(), "Talk.cnz");
    EXPECT_EQ(fs::file_size(talk.Path()), 1024u);
    // The literal is split after \xD2 because a hex escape takes in the hex digits that follow it,
    // and the B of Bundle is one; the T of Talk is not.
    EXPECT_EQ(LogLines("editor",
                       "Create news folder \xD2"
                       "Bundle\xD3"),
              1);
    EXPECT_EQ(LogLines("editor", "Create news category \xD2Talk.cnz\xD3"), 1);
}

TEST_F(CMyNewsItemsTest, CreationRefusalsNameTheItem) {
    auto editor = LogInAs("editor", kEditor);
    auto plain = LogInAs("plain", SAccessBits());
    // One folder and one category file lie ready, so that names can collide across kinds: a bundle
    // called Used.cnz, and a category Used, which becomes Used.cnz.
    fs::create_directories(News() / "Bundle");
    MakeCategory(News() / "Used.cnz");
    const struct {
        CTestClient* client;
        uint16_t type;
        const char* name;
        // Filled from braces in the table, the array behind each list lives as long as cases; a
        // list assigned later would point to an array already gone.
        std::initializer_list<std::string_view> in;
        std::string error;
    } cases[] = {
        {plain.get(), tran_NewNewsBundle, "B", {}, "You are not allowed to create news bundles."},
        {plain.get(),
         tran_NewNewsCategory,
         "C",
         {},
         "You are not allowed to create news categories."},
        {editor.get(),
         tran_NewNewsBundle,
         "Bundle",
         {},
         "Cannot create news bundle \xD2"
         "Bundle\xD3 because there is already an item or bundle with that name."},
        {editor.get(),
         tran_NewNewsBundle,
         "Used.cnz",
         {},
         "Cannot create news bundle \xD2Used.cnz\xD3 because there is already an item or bundle "
         "with that name."},
        {editor.get(),
         tran_NewNewsCategory,
         "Used",
         {},
         "Cannot create news category \xD2Used.cnz\xD3 because there is already an item or "
         "bundle with that name."},
        {editor.get(),
         tran_NewNewsCategory,
         "Bundle.cnz",
         {"Missing"},
         "Cannot create news category \xD2"
         "Bundle.cnz\xD3 because the enclosing bundle could not be found."},
        {editor.get(),
         tran_NewNewsBundle,
         "X",
         {"Missing"},
         "Cannot create news bundle \xD2X\xD3 because the enclosing bundle could not be found."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorText(NewItem(*c.client, c.type, c.name, c.in)), c.error) << c.name;
    // A name the file system refuses: the heading and the error's own text.
    const std::string refused = ErrorText(NewItem(*editor, tran_NewNewsBundle, "a:b"));
    // rfind with position 0 matches only at the start, so the check covers the heading and leaves
    // the error's own text open.
    EXPECT_EQ(refused.rfind("Cannot create bundle \xD2"
                            "a:b\xD3:\r",
                            0),
              0u)
        << refused;
    EXPECT_EQ(LogLines("editor",
                       "Create news folder \xD2"
                       "a:b\xD3"),
              0);
}

TEST_F(CMyNewsItemsTest, DeletingNeedsThePrivilegeOfTheKindOfItem) {
    fs::create_directories(News() / "Bundle");
    MakeCategory(News() / "Talk.cnz");
    // Each account holds just one of the two privileges, so a request for the other kind must fail
    // even though it may delete its own.
    auto bundles = LogInAs("bundles", CTestLogin::Access({access_DeleteBundle}));
    auto categories = LogInAs("categories", CTestLogin::Access({access_DeleteCategory}));
    EXPECT_EQ(ErrorText(DeleteItem(*categories, {"Bundle"})),
              "You are not allowed to delete news bundles.");
    EXPECT_EQ(ErrorText(DeleteItem(*bundles, {"Talk.cnz"})),
              "You are not allowed to delete news categories.");
    // Holding access_DeleteBundle is not enough to delete the root.
    EXPECT_EQ(ErrorText(DeleteItem(*bundles, {})), "You are not allowed to delete news bundles.")
        << "the news root itself";
    EXPECT_EQ(ErrorText(DeleteItem(*bundles, {"Gone"})),
              "Cannot delete news item because it could not be found.");
    EXPECT_TRUE(fs::exists(News() / "Bundle"));
    EXPECT_EQ(ErrorText(DeleteItem(*bundles, {"Bundle"})), "(no refusal)");
    EXPECT_EQ(ErrorText(DeleteItem(*categories, {"Talk.cnz"})), "(no refusal)");
    EXPECT_FALSE(fs::exists(News() / "Bundle"));
    EXPECT_FALSE(fs::exists(News() / "Talk.cnz"));
    // The category is moved to the trash rather than erased.
    EXPECT_TRUE(fs::exists(home.TrashFiles() / "Talk.cnz"));
    EXPECT_TRUE(fs::is_directory(News()));
}

}  // namespace
