// Folder listings over loopback: the root with and without a path, the
// entry bytes, a private "Files" root, drop boxes with and without the
// privilege, aliases in listings and in paths, and paths that lead nowhere.
#include "server/files/CMyFileList.h"

#include "tests/unit/server/files/CFilesTestServer.h"

namespace {

using std::string;
using std::vector;

// Checks over a loopback connection what tran_GetFileList answers. A test builds files, folders
// and links on disk, logs in with User, then either sends a request with Ask and reads the raw
// entries or uses Listed, which reduces the answer to names. Listed also returns a refusal as a
// list of one text, so successes and refusals fit the same tables and are compared with kNotFound.
// The items have to be on disk before the request that lists them.
constexpr const char* kNotFound =
    "(error) Cannot get file list because the specified folder could not be found.";

class CMyFileListTest : public CFilesTest {};

TEST_F(CMyFileListTest, TheRootIsListedWithoutAPathOrWithOneShorterThanSixBytes) {
    MakeFile("a.txt", "hello");
    MakeFolder("Sub");
    auto client = User("all");
    // The five-byte value announces one item but is too short to count as a path, so the root is
    // listed all the same. The six-byte value is long enough to be read, and its count of 0 leads
    // to the root too.
    const struct {
        const char* what;
        std::optional<vector<uint8_t>> field;
    } cases[] = {
        {"no path field", std::nullopt},
        {"count 0 in 2 bytes", vector<uint8_t>{0, 0}},
        {"5 bytes naming one item", vector<uint8_t>{0, 1, 0, 0, 1}},
        {"count 0 in 6 bytes", vector<uint8_t>{0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        CTestFields fields;
        if (c.field) fields.AddBytes(field_FilePath, *c.field);
        auto reply = Ask(*client, tran_GetFileList, fields);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->error, 0u) << c.what;
        // Names are sorted before the comparison, so the order in which the server sends entries
        // does not matter here.
        EXPECT_EQ(SortedNames(Entries(*reply)), (vector<string>{"Sub", "a.txt"})) << c.what;
    }
}

TEST_F(CMyFileListTest, EntriesCarryCodesSizesAndItemCounts) {
    MakeFile("notes.txt", string(1234, 'n'));
    MakeFile("photo.jpg", "jpg");
    MakeFile("upload.cpf", "partial");
    MakeFile("Sub/one");
    MakeFile("Sub/two");
    MakeFolder("Empty");
    MakeLink("notes alias.lnk", At("notes.txt"));
    MakeLink("sub alias.lnk", At("Sub"));
    MakeLink("gone.lnk", At("nothing"));
    auto client = User("all");
    auto reply = Ask(*client, tran_GetFileList, {});
    ASSERT_TRUE(reply);
    std::map<string, SListEntry> byName;
    // Keyed by name, so the rows below can be looked up whatever the order of the listing.
    for (const SListEntry& e : Entries(*reply)) byName[e.name] = e;
    const struct {
        const char* name;
        const char* type;
        const char* creator;
        // Bytes for a file and the number of items for a folder. A link reports its target's
        // value: "sub alias.lnk" gives 2 for Sub/one and Sub/two, while "gone.lnk" has no target
        // and gives 0.
        uint32_t size;
    } expected[] = {
        {"notes.txt", "TEXT", "ttxt", 1234},
        {"photo.jpg", "JPEG", "GKON", 3},
        {"upload.cpf", "CVft", "CVNC", 7},
        {"Sub", "fldr", "", 2},
        {"Empty", "fldr", "", 0},
        {"notes alias.lnk", "TEXT", "ttxt", 1234},
        {"sub alias.lnk", "fldr", "", 2},
        {"gone.lnk", "alis", "", 0},
    };
    // The loop below looks up expected names only, so an unexpected extra entry would show up just
    // here.
    EXPECT_EQ(byName.size(), std::size(expected));
    for (const auto& x : expected) {
        ASSERT_TRUE(byName.count(x.name)) << x.name;
        const SListEntry& e = byName[x.name];
        // A creator read from an entry has four bytes and string equality includes the length, so
        // "" must become four zero bytes to match; "ttxt" is left as it is by the resize.
        string creator(x.creator);
        creator.resize(4, '\0');  // folders and unattached aliases: creator 0
        EXPECT_EQ(e.type, x.type) << x.name;
        EXPECT_EQ(e.creator, creator) << x.name;
        EXPECT_EQ(e.size, x.size) << x.name;
        EXPECT_TRUE(e.reservedZero) << x.name;
    }
}

TEST_F(CMyFileListTest, AnEmptyFolderGivesAReplyWithoutEntries) {
    MakeFolder("Empty");
    auto client = User("all");
    // No entries is a success with an empty field list, which sets an empty folder apart from one
    // that could not be found.
    auto reply = Ask(*client, tran_GetFileList, Names(vector<string>{"Empty"}, std::nullopt));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
    EXPECT_TRUE(reply->wellFormed);
    EXPECT_TRUE(reply->fields.empty());
}

TEST_F(CMyFileListTest, AnAccountWithItsOwnFilesFolderSeesOnlyThat) {
    MakeFile("shared.txt");
    MakeFolder("Common");
    // Written through the path of the account's own folder, since MakeFile puts items in the
    // shared root. An output stream creates the file but not the folders above it, so "Files" must
    // already be there.
    std::ofstream(Folder() / "Users" / "private" / "Files" / "mine.txt") << "m";
    auto own = User("private");
    auto shared = User("all");
    EXPECT_EQ(Listed(*own, std::nullopt), vector<string>{"mine.txt"});
    // "Common" exists in the shared root, so this refusal shows that paths of this account start
    // in its own folder and do not fall back to the shared one.
    EXPECT_EQ(Listed(*own, vector<string>{"Common"}), vector<string>{kNotFound});
    EXPECT_EQ(Listed(*own, vector<string>{".."}), vector<string>{kNotFound});
    EXPECT_EQ(Listed(*shared, std::nullopt), (vector<string>{"Common", "shared.txt"}));
}

TEST_F(CMyFileListTest, ADropBoxShowsOnlyIncompleteUploadsWithoutThePrivilege) {
    for (const char* box : {"Drop Box for Uploads", "dropbox", "Outer/DROP BOX"}) {
        MakeFile(string(box) + "/secret.txt");
        MakeFile(string(box) + "/resume me.cpf");
    }
    MakeFile("Old Drop Box/inner/deep.txt");
    MakeLink("uploads.lnk", At("Drop Box for Uploads"));
    auto seer = User("all");
    auto plain = User("none");
    const vector<string> all = {"resume me.cpf", "secret.txt"};
    const vector<string> partial = {"resume me.cpf"};
    // Each row is asked twice, by an account without the privilege and by one with it. For a drop
    // box the first must miss "secret.txt" and still see the .cpf file; elsewhere both lists are
    // equal.
    const struct {
        vector<string> path;
        vector<string> plainSees;
        vector<string> seerSees;
    } cases[] = {
        {{"Drop Box for Uploads"}, partial, all},
        {{"Outer", "DROP BOX"}, partial, all},
        {{"uploads.lnk"}, partial, all},  // the folder the path resolves to counts
        {{"dropbox"}, all, all},          // no blank: no drop box
        {{"Old Drop Box", "inner"}, {"deep.txt"}, {"deep.txt"}},  // only the folder itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Listed(*plain, c.path), c.plainSees) << c.path.back();
        EXPECT_EQ(Listed(*seer, c.path), c.seerSees) << c.path.back();
    }
}

TEST_F(CMyFileListTest, PathsFollowFolderAliasesAndRefuseWhatIsNoFolder) {
    MakeFile("Real/inside.txt");
    MakeFile("file.txt");
    MakeFile("a-b/inner/slashed.txt");
    MakeLink("real.lnk", At("Real"));
    // Leads from Real back to the root, so the path real.lnk, back.lnk, Real goes through two
    // aliases in a row and ends in Real again.
    MakeLink("Real/back.lnk", Files());
    MakeLink("file.lnk", At("file.txt"));
    MakeLink("gone.lnk", At("nothing"));
    auto client = User("all");
    const struct {
        vector<string> path;
        vector<string> listed;
    } cases[] = {
        {{"real.lnk"}, {"back.lnk", "inside.txt"}},
        {{"real.lnk", "back.lnk", "Real"}, {"back.lnk", "inside.txt"}},
        {{"file.lnk"}, {kNotFound}},
        {{"gone.lnk"}, {kNotFound}},
        {{"file.txt"}, {kNotFound}},
        {{"missing"}, {kNotFound}},
        {{"a/b", "inner"}, {"slashed.txt"}},  // "/" inside a folder item is "-"
        {{"a\\b", "inner"}, {"slashed.txt"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Listed(*client, c.path), c.listed) << c.path.back();
}

TEST_F(CMyFileListTest, PathsThatWouldLeaveTheRootLeadNowhere) {
    MakeFile("Sub/x.txt");
    MakeFolder("x..y");
    auto client = User("all");
    // The item with the zero byte is built with an explicit length of 4. Without it the string
    // would end at "Sub", which exists and would be listed.
    const vector<vector<string>> hostile = {
        {".."},
        {"Sub", ".."},
        {"..", "Files"},
        {"Sub/../.."},
        {"x..y", "Sub"},
        {string("Sub\0", 4)},
        {"/"},
        {"."},
        {"Sub", "..", ".."},
        {"..", "Sub"},
        {"Sub/../..", "Sub"},
    };
    for (const auto& path : hostile) {
        EXPECT_EQ(Listed(*client, path), vector<string>{kNotFound}) << path.back();
    }
    // The same client asks again after all the refusals, so a connection dropped by one of them
    // would be noticed.
    EXPECT_EQ(Listed(*client, vector<string>{"Sub"}), vector<string>{"x.txt"}) << "still serving";
}

}  // namespace
