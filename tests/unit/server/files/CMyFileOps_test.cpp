// Delete, New Folder, Move and Make Alias over loopback: the privilege by
// kind of item, the trash (and a trash that cannot take the item), folder
// aliases and unattached aliases, the refusal texts, requests that name no
// item, and the log lines of what succeeded.
#include "server/files/CMyFileOps.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <span>

#include "tests/unit/server/files/CFilesTestServer.h"

namespace {

using std::string;
using std::vector;

// Runs the file requests against a live server and judges each by three witnesses: the error text
// of the reply, what is left on disk, and how many log lines name the item. An empty outcome
// stands for success, so refusals and successes share the same tables. SetUp gives each test the
// same small tree of files, folders and aliases, and User logs in clients with the rights under
// test. Rows of a table run in order against that one tree, so a row that succeeds changes what
// later rows find. Refused rows therefore come before the row that removes or replaces the same
// item.
class CMyFileOpsTest : public CFilesTest {
protected:
    // The links cover the cases the server has to tell apart: an alias of a folder, an alias of a
    // file, and "gone.lnk", whose target is not made here. Tests also count on "missing.txt" and
    // "Nowhere" being absent from this tree.
    void SetUp() override {
        CFilesTest::SetUp();
        MakeFile("file.txt", "file");
        MakeFile("Folder/inner.txt", "inner");
        MakeFile("Target/kept.txt", "kept");
        MakeLink("folder alias.lnk", At("Target"));
        MakeLink("file alias.lnk", At("file.txt"));
        MakeLink("gone.lnk", At("nothing"));
    }

    // Adds the destination to an ordinary item request. The destination field is sent even when
    // newPath is empty, which is how a test asks for the files root as the destination.
    static CTestFields To(std::optional<vector<string>> path, std::optional<string> name,
                          const vector<string>& newPath) {
        CTestFields fields = Names(path, name);
        fields.AddBytes(field_FileNewPath, PathField(newPath));
        return fields;
    }
    // An empty path names the files root explicitly. That differs from sending std::nullopt as the
    // path, which the test for deleting nothing tries separately.
    static CTestFields Here(const string& name) { return Names(vector<string>{}, name); }

    // The outcome as the tables write it: the error text, or its start up
    // to the cause when the row's text ends with ':'.
    static void ExpectOutcome(const string& outcome, const string& expected, const string& what) {
        // The "\r" has to follow the colon, so a refusal that stops at the colon without giving a
        // cause fails here. The wording of the cause itself is left open.
        if (expected.ends_with(':')) {
            EXPECT_TRUE(outcome.starts_with(expected + "\r")) << what << ": " << outcome;
        } else {
            // An exact match, so a row that expects "" passes on success alone and a refusal shows
            // its text in the failure.
            EXPECT_EQ(outcome, expected) << what;
        }
    }

    // A request that names an item in the files root and a destination
    // folder, with the outcome it must have.
    struct SDestinationCase {
        // Borrowed from the client object the test holds, which must outlive the table.
        CTestClient* who;
        // std::nullopt makes a request that gives no item name, and is printed as "(no name)" when
        // the row fails.
        std::optional<string> name;
        vector<string> to;
        string outcome;
    };
    // Each item is looked for in the files root. A row that fails doesn't stop the ones after it,
    // so one run reports them all.
    void ExpectOutcomes(uint16_t type, std::span<const SDestinationCase> cases) {
        for (const auto& c : cases) {
            EXPECT_EQ(Outcome(*c.who, type, To(vector<string>{}, c.name, c.to)), c.outcome)
                << c.name.value_or("(no name)");
        }
    }

    // Uses lstat because an alias in the trash has to be seen as itself: stat would follow
    // "gone.lnk" to its absent target and report the link as missing.
    bool InTrash(const string& relative) const {
        struct stat st;
        return lstat((home.TrashFiles() / relative).c_str(), &st) == 0;
    }
};

TEST_F(CMyFileOpsTest, DeleteMovesItemsIntoTheTrashAndAnAliasWithoutItsTarget) {
    auto client = User("all");
    // One item of each kind: a file, a folder with contents, an alias of a folder and an alias
    // without a target. All four go through the same request and must leave the root and turn up
    // in the trash under their own names.
    for (const char* name : {"file.txt", "Folder", "folder alias.lnk", "gone.lnk"}) {
        EXPECT_EQ(Outcome(*client, tran_DeleteFile, Here(name)), "") << name;
        EXPECT_FALSE(Exists(name)) << name;
        EXPECT_TRUE(InTrash(name)) << name;
        EXPECT_EQ(LogLines("all", "Delete " + Quoted(name)), 1) << name;
    }
    // The folder went as a whole, with the file inside it.
    EXPECT_TRUE(InTrash("Folder/inner.txt"));
    EXPECT_EQ(Content("Target/kept.txt"), "kept") << "the alias went, its target stayed";
}

TEST_F(CMyFileOpsTest, DeleteNeedsTheFolderRightForFoldersAndFolderAliasesOnly) {
    auto files = User("files", CTestLogin::Access({access_DeleteFile, access_AnyName}));
    auto folders = User("folders", CTestLogin::Access({access_DeleteFolder, access_AnyName}));
    const string noFiles = "You are not allowed to delete files.";
    const string noFolders = "You are not allowed to delete folders.";
    // The refused rows for "gone.lnk" and "folder alias.lnk" come before the rows that delete
    // them, since a refusal leaves the item for the next client. An alias of a folder asks for the
    // folder right, while an alias of a file or of nothing asks for the file right.
    const struct {
        CTestClient* who;
        const char* name;
        string outcome;
    } cases[] = {
        {files.get(), "Folder", noFolders},   {files.get(), "folder alias.lnk", noFolders},
        {folders.get(), "file.txt", noFiles}, {folders.get(), "file alias.lnk", noFiles},
        {folders.get(), "gone.lnk", noFiles}, {files.get(), "gone.lnk", ""},
        {files.get(), "file alias.lnk", ""},  {folders.get(), "folder alias.lnk", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Outcome(*c.who, tran_DeleteFile, Here(c.name)), c.outcome) << c.name;
        // An item must still exist exactly when its row was refused. For "gone.lnk" this needs
        // Exists to count a link whose target is absent.
        EXPECT_EQ(Exists(c.name), !c.outcome.empty()) << c.name;
    }
    // The aliases of these two items were deleted above, and neither deletion may reach through to
    // the target.
    EXPECT_TRUE(Exists("Target/kept.txt"));
    EXPECT_TRUE(Exists("file.txt"));
}

TEST_F(CMyFileOpsTest, DeleteOfNothingNeverReachesTheFolderOrTheRoot) {
    auto client = User("all");
    const struct {
        std::optional<vector<string>> path;
        std::optional<string> name;
        const char* shown;
    } cases[] = {
        {vector<string>{}, "missing.txt", "missing.txt"},
        {vector<string>{"Nowhere"}, "file.txt", "file.txt"},
        {vector<string>{"Folder"}, std::nullopt, ""},  // never the last path item
        {vector<string>{"Folder"}, "", ""},
        {std::nullopt, std::nullopt, ""},  // never the files root
        {vector<string>{}, "", ""},
    };
    for (const auto& c : cases) {
        // An absent item, an absent folder, an empty name and no name at all get the same text.
        // The last two show an empty pair of quotes, not the name of the folder the path led to.
        EXPECT_EQ(
            Outcome(*client, tran_DeleteFile, Names(c.path, c.name)),
            "Cannot delete " + Quoted(c.shown) + " because it does not exist or cannot be found.")
            << c.shown;
    }
    EXPECT_TRUE(Exists("Folder/inner.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(Files()));
    // Not even the trash folder has been made, so none of the rows got as far as moving something
    // there.
    EXPECT_FALSE(std::filesystem::exists(home.TrashFiles()));
}

TEST_F(CMyFileOpsTest, ADeletionTheTrashCannotTakeIsRefusedWithItsReason) {
    // An operator's link to a folder on a disk without a trash, and no home trash.
    MakeLink("proc", "/proc/self");
    // The home trash lives under XDG_DATA_HOME, and no directory can be created in /proc, so the
    // server can't fall back on a home trash. It is set before the request that needs it.
    setenv("XDG_DATA_HOME", "/proc/no-trash-here", 1);
    auto client = User("all");
    // The path goes through the link "proc", so the item is /proc/self/status, a file on another
    // file system than the files root.
    string outcome = Outcome(*client, tran_DeleteFile, Names(vector<string>{"proc"}, "status"));
    ExpectOutcome(outcome, "Cannot delete " + Quoted("status") + ":", "status");
    // A refused deletion leaves no log line, as the log records what was done and not what was
    // asked.
    EXPECT_EQ(LogLines("all", "Delete " + Quoted("status")), 0);
    EXPECT_TRUE(Exists("proc/status"));
}

TEST_F(CMyFileOpsTest, NewFolderRefusalsAndNames) {
    auto none = User("none");
    auto all = User("all");
    // Besides refusals, the rows show how names are treated: ".hidden" is accepted but made as
    // "-hidden", while "a:b" and "name." are refused with a cause. The last row sends no name, and
    // the path {"Folder", "Made"} then means a new "Made" inside "Folder".
    const struct {
        CTestClient* who;
        vector<string> path;
        std::optional<string> name;
        string outcome;
        const char* made;  // the folder that exists afterwards
    } cases[] = {
        {none.get(), {}, "New", "You are not allowed to create folders.", ""},
        {all.get(),
         {"Nowhere"},
         "New",
         "Cannot create folder " + Quoted("New") +
             " because the enclosing folder could not be found.",
         ""},
        {all.get(),
         {},
         "file.txt",
         "Cannot create folder " + Quoted("file.txt") +
             " because there is already a file or folder with that name.",
         ""},
        {all.get(),
         {},
         "Folder",
         "Cannot create folder " + Quoted("Folder") +
             " because there is already a file or folder with that name.",
         ""},
        {all.get(), {}, "a:b", "Cannot create folder " + Quoted("a:b") + ":", ""},
        {all.get(), {}, "name.", "Cannot create folder " + Quoted("name.") + ":", ""},
        {all.get(), {}, ".hidden", "", "-hidden"},
        {all.get(), {"Folder"}, "Inner", "", "Folder/Inner"},
        {all.get(), {"Folder", "Made"}, std::nullopt, "", "Folder/Made"},  // the last path item
    };
    for (const auto& c : cases) {
        string what = c.name.value_or("(no name)");
        ExpectOutcome(Outcome(*c.who, tran_NewFolder, Names(c.path, c.name)), c.outcome, what);
        // An empty string in made means the row creates nothing, so there is no folder to look
        // for.
        if (*c.made) {
            EXPECT_TRUE(std::filesystem::is_directory(At(c.made))) << what;
        }
    }
    // "New" was asked for twice, once without the right and once inside a missing folder. Neither
    // request may leave it in the root, nor create the missing "Nowhere" on the way.
    EXPECT_FALSE(Exists("New"));
    EXPECT_FALSE(Exists("Nowhere"));
    EXPECT_EQ(LogLines("all", "Create folder " + Quoted("Inner")), 1);
    EXPECT_EQ(LogLines("all", "Create folder " + Quoted("a:b")), 0);
}

TEST_F(CMyFileOpsTest, MoveRefusalsByPrivilegeAndByErrorCode) {
    // Takes the name "file.txt" in the destination for the clash row. Its content differs from the
    // root's file, so an overwrite would show in the check at the end.
    MakeFile("Dest/file.txt", "other");
    auto none = User("none");
    auto all = User("all");
    // "file alias.lnk" as a destination leads to a file and so counts as no folder. "folder
    // alias.lnk" leads to Target, so moving Target there is moving it into itself, though the
    // names differ.
    const SDestinationCase cases[] = {
        {none.get(), "file.txt", {"Dest"}, "You are not allowed to move files."},
        {none.get(), "gone.lnk", {"Dest"}, "You are not allowed to move files."},
        {none.get(), "Folder", {"Dest"}, "You are not allowed to move folders."},
        {none.get(), "folder alias.lnk", {"Dest"}, "You are not allowed to move folders."},
        {all.get(),
         "missing.txt",
         {"Dest"},
         "Cannot move because there is no file/folder named " + Quoted("missing.txt") + "."},
        {all.get(),
         std::nullopt,
         {"Dest"},
         "Cannot move because there is no file/folder named " + Quoted("") + "."},
        {all.get(),
         "file.txt",
         {"Nowhere"},
         "Cannot move " + Quoted("file.txt") +
             " because the destination folder could not be found."},
        {all.get(),
         "file.txt",
         {"file alias.lnk"},
         "Cannot move " + Quoted("file.txt") +
             " because the destination folder could not be found."},
        {all.get(),
         "file.txt",
         {"Dest"},
         "Cannot move " + Quoted("file.txt") +
             " because there is already a file/folder in the destination folder with the same "
             "name."},
        {all.get(),
         "Folder",
         {"Folder"},
         "Cannot move " + Quoted("Folder") + " into itself or into a subfolder of itself."},
        {all.get(),
         "Target",
         {"folder alias.lnk"},
         "Cannot move " + Quoted("Target") + " into itself or into a subfolder of itself."},
    };
    MakeFolder("Folder/Sub");
    ExpectOutcomes(tran_MoveFile, cases);
    // The same rule one level deeper: the destination is a real folder below the item, not the
    // item itself.
    EXPECT_EQ(Outcome(*all, tran_MoveFile, To(vector<string>{}, "Folder", {"Folder", "Sub"})),
              "Cannot move " + Quoted("Folder") + " into itself or into a subfolder of itself.");
    for (const char* kept : {"file.txt", "Folder/Sub", "Target/kept.txt", "gone.lnk"}) {
        EXPECT_TRUE(Exists(kept)) << kept;
    }
    // The clash was refused without touching the file already there.
    EXPECT_EQ(Content("Dest/file.txt"), "other");
    EXPECT_EQ(LogLines("all", "Move " + Quoted("file.txt")), 0);
}

TEST_F(CMyFileOpsTest, MoveKeepsTheNameAndMovesAnAliasItself) {
    MakeFolder("Dest");
    MakeLink("dest alias.lnk", At("Dest"));
    auto client = User("all");
    EXPECT_EQ(Outcome(*client, tran_MoveFile, To(vector<string>{}, "file.txt", {"Dest"})), "");
    EXPECT_EQ(Content("Dest/file.txt"), "file");
    // The destination is itself an alias, and the item has no target. The link must land in Dest,
    // the folder the alias leads to, still as a link.
    EXPECT_EQ(Outcome(*client, tran_MoveFile, To(vector<string>{}, "gone.lnk", {"dest alias.lnk"})),
              "");
    EXPECT_TRUE(IsLink("Dest/gone.lnk"));
    EXPECT_EQ(Outcome(*client, tran_MoveFile, To(vector<string>{}, "folder alias.lnk", {"Dest"})),
              "");
    EXPECT_TRUE(IsLink("Dest/folder alias.lnk"));
    EXPECT_EQ(Content("Target/kept.txt"), "kept");
    // Moves the file back out of Dest, which also frees that name there and restores the root's
    // copy.
    EXPECT_EQ(Outcome(*client, tran_MoveFile, To(vector<string>{"Dest"}, "file.txt", {})), "")
        << "an empty destination path is the root";
    EXPECT_EQ(Content("file.txt"), "file");
    // One line for the move into Dest and one for the move back, since both log the same name.
    EXPECT_EQ(LogLines("all", "Move " + Quoted("file.txt")), 2);
    EXPECT_EQ(LogLines("all", "Move " + Quoted("gone.lnk")), 1);
}

TEST_F(CMyFileOpsTest, MoveBetweenDisksIsRefusedByItsOwnText) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char pattern[] = "/dev/shm/cv-files-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const string other = pattern;
    struct stat a, b;
    // Equal st_dev values mean both folders are on one file system, where a move would simply
    // succeed and the refusal couldn't be seen.
    bool sameDisk =
        stat(other.c_str(), &a) == 0 && stat(Files().c_str(), &b) == 0 && a.st_dev == b.st_dev;
    if (!sameDisk) {
        MakeLink("Other Disk", other);  // an operator's link, followed like a folder
        auto client = User("all");
        EXPECT_EQ(Outcome(*client, tran_MoveFile, To(vector<string>{}, "Folder", {"Other Disk"})),
                  "Cannot move " + Quoted("Folder") + " between different disks.");
        EXPECT_TRUE(Exists("Folder/inner.txt"));
    }
    // Must come before the skip below, which returns from the test. The folder lies outside the
    // files root, so it is removed here by hand.
    std::filesystem::remove_all(other);
    if (sameDisk) GTEST_SKIP() << "/dev/shm is on the same disk";
}

TEST_F(CMyFileOpsTest, MakeAliasWritesALinkThatListsAsItsTargetAndReplacesItself) {
    // The size of 321 bytes is there to be recognised in the listing below, where it must come
    // from the target and not from the link.
    MakeFile("report.txt", string(321, 'r'));
    MakeFolder("Archive");
    auto client = User("all");
    // The second round finds the alias of the first in its place and must replace it without a
    // refusal.
    for (int round = 1; round <= 2; ++round) {
        EXPECT_EQ(
            Outcome(*client, tran_MakeFileAlias, To(vector<string>{}, "report.txt", {"Archive"})),
            "")
            << round;
        EXPECT_TRUE(IsLink("Archive/report.txt.lnk")) << round;
        EXPECT_EQ(LinkText("Archive/report.txt.lnk"), At("report.txt")) << "a full path";
    }
    EXPECT_EQ(LogLines("all", "Alias " + Quoted("report.txt")), 2);

    auto listing = Ask(*client, tran_GetFileList, Names(vector<string>{"Archive"}, std::nullopt));
    ASSERT_TRUE(listing);
    vector<SListEntry> entries = Entries(*listing);
    // Two rounds leave one entry, so the second alias replaced the first and didn't get a new name
    // beside it.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "report.txt.lnk");
    EXPECT_EQ(entries[0].type, "TEXT");
    EXPECT_EQ(entries[0].creator, "ttxt");
    EXPECT_EQ(entries[0].size, 321u);
    auto info = Ask(*client, tran_GetFileInfo, Names(vector<string>{"Archive"}, "report.txt.lnk"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetText(field_FileKindText), "TEXT (alias)");

    EXPECT_EQ(Outcome(*client, tran_MakeFileAlias, To(vector<string>{}, "Folder", {"Archive"})),
              "");
    EXPECT_EQ(
        Outcome(*client, tran_MakeFileAlias, To(vector<string>{}, "file alias.lnk", {"Archive"})),
        "");
    EXPECT_EQ(Listed(*client, vector<string>{"Archive"}),
              (vector<string>{"Folder.lnk", "file alias.lnk", "report.txt.lnk"}))
        << "a name ending in .lnk gets no second one";
}

TEST_F(CMyFileOpsTest, MakeAliasRefusals) {
    // A folder that already has the name the alias of "other.txt" would get, "other.txt" plus
    // ".lnk".
    MakeFolder("Archive/other.txt.lnk");
    MakeFile("other.txt");
    auto none = User("none");
    auto all = User("all");
    const string taken =
        " because there is already a file/folder in the destination folder with "
        "the same name.";
    const SDestinationCase cases[] = {
        {none.get(), "file.txt", {"Archive"}, "You are not allowed to make aliases."},
        {all.get(),
         "missing.txt",
         {"Archive"},
         "Cannot make alias because there is no file/folder named " + Quoted("missing.txt") + "."},
        {all.get(),
         std::nullopt,
         {"Archive"},
         "Cannot make alias because there is no file/folder named " + Quoted("") + "."},
        {all.get(),
         "file.txt",
         {"Nowhere"},
         "Cannot make alias of " + Quoted("file.txt") +
             " because the destination folder could not be found."},
        {all.get(),
         "other.txt",
         {"Archive"},
         "Cannot make alias of " + Quoted("other.txt") + taken},
        // Into its own folder an alias file would replace itself with a link to itself.
        {all.get(),
         "file alias.lnk",
         {},
         "Cannot make alias of " + Quoted("file alias.lnk") + taken},
    };
    ExpectOutcomes(tran_MakeFileAlias, cases);
    // The refused request left the alias pointing at its old target, not at itself.
    EXPECT_EQ(LinkText("file alias.lnk"), At("file.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(At("Archive/other.txt.lnk")));
    EXPECT_FALSE(Exists("Archive/file.txt.lnk"));
}

// Make Alias takes the place of an alias only, and only for a client that
// could delete that alias; a file or a folder of that name is never touched.
TEST_F(CMyFileOpsTest, MakeAliasReplacesOnlyAnAliasTheClientCouldDelete) {
    MakeFile("Latest.zip", "new release");
    MakeFile("Setup", "new setup");
    MakeFolder("Inbox");
    MakeFile("Old/Latest.zip", "old release");
    MakeFile("Archive/Setup.lnk", "bytes of a file named like an alias");
    MakeFolder("Archive/Folder.lnk");
    auto aliasOnly = User(
        "alias only", CTestLogin::Access({access_MakeAlias, access_AnyName, access_NoAgreement}));
    auto fileDeleter =
        User("file deleter", CTestLogin::Access({access_MakeAlias, access_DeleteFile,
                                                 access_AnyName, access_NoAgreement}));
    auto all = User("all");
    const string taken =
        " because there is already a file/folder in the destination folder with "
        "the same name.";
    // Rows in pairs act on one link. For "Latest.zip" the first client is refused and the link
    // still holds Old/Latest.zip, then the second client replaces it and it holds the new
    // Latest.zip. "Inbox" does the same with the folder right, because its old link leads to the
    // folder Old.
    const struct {
        CTestClient* who;
        string name;
        string link;  // what the link at Archive/<name>.lnk holds afterwards
        bool refused;
    } cases[] = {
        // The operator's alias of the old release: kept for a client that may not delete it.
        {aliasOnly.get(), "Latest.zip", At("Old/Latest.zip"), true},
        {fileDeleter.get(), "Latest.zip", At("Latest.zip"), false},
        // A folder alias needs the right to delete folders.
        {fileDeleter.get(), "Inbox", At("Old"), true},
        {all.get(), "Inbox", At("Inbox"), false},
        // A regular file or a folder named like the alias: never replaced.
        {all.get(), "Setup", "", true},
        {all.get(), "Folder", "", true},
    };
    MakeLink("Archive/Latest.zip.lnk", At("Old/Latest.zip"));
    MakeLink("Archive/Inbox.lnk", At("Old"));
    for (const auto& c : cases) {
        string outcome =
            Outcome(*c.who, tran_MakeFileAlias, To(vector<string>{}, c.name, {"Archive"}));
        EXPECT_EQ(outcome, c.refused ? "Cannot make alias of " + Quoted(c.name) + taken : "")
            << c.name;
        // The rows with an empty link have a regular file or a folder at that name, so there is no
        // link to read. They are checked after the loop.
        if (!c.link.empty()) {
            EXPECT_EQ(LinkText("Archive/" + c.name + ".lnk"), c.link) << c.name;
        }
    }
    EXPECT_EQ(Content("Archive/Setup.lnk"), "bytes of a file named like an alias");
    EXPECT_FALSE(IsLink("Archive/Setup.lnk"));
    EXPECT_TRUE(std::filesystem::is_directory(At("Archive/Folder.lnk")));
    EXPECT_EQ(Content("Old/Latest.zip"), "old release");
}

// Without the drop-box privilege nothing leaves a drop box by Move, and
// nothing in one is aliased, however the request reaches it: directly,
// through an alias of a subfolder, or of an alias that leads there.
TEST_F(CMyFileOpsTest, DropBoxesStayClosedToMoveAndMakeAlias) {
    MakeFile("Drop Box/secret.txt", "secret");
    MakeFile("Drop Box/inbox/plans.txt", "plans");
    MakeFolder("Uploads");
    MakeLink("Uploads/inbox.lnk", At("Drop Box/inbox"));  // as the operator might have made it
    MakeLink("Uploads/secret.lnk", At("Drop Box/secret.txt"));
    // Every other file right stays on, so a refusal below can come from the drop-box rule alone
    // and not from a missing right to move or alias.
    SAccessBits access = AllFileAccess();
    access.Set(access_ViewDropBoxes, false);
    auto closed = User("closed", access);
    auto all = User("all");
    struct SCase {
        uint16_t type;
        vector<string> path;
        string name;
        string refusal;
    };
    const string move = "Cannot move ", alias = "Cannot make alias of ";
    const string in = " because it is in a drop box.";
    // In the last row the item lies in Uploads, an ordinary folder, yet it is refused because the
    // alias leads to a file in the drop box. The rows through "inbox.lnk" show that the place the
    // path leads to counts, not the names in it.
    const SCase cases[] = {
        {tran_MoveFile, {"Drop Box"}, "secret.txt", move + Quoted("secret.txt") + in},
        {tran_MoveFile, {"Drop Box"}, "inbox", move + Quoted("inbox") + in},
        {tran_MoveFile, {"Uploads", "inbox.lnk"}, "plans.txt", move + Quoted("plans.txt") + in},
        {tran_MakeFileAlias, {"Drop Box"}, "secret.txt", alias + Quoted("secret.txt") + in},
        {tran_MakeFileAlias, {"Drop Box"}, "inbox", alias + Quoted("inbox") + in},
        {tran_MakeFileAlias,
         {"Uploads", "inbox.lnk"},
         "plans.txt",
         alias + Quoted("plans.txt") + in},
        {tran_MakeFileAlias, {"Uploads"}, "secret.lnk", alias + Quoted("secret.lnk") + in},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(Outcome(*closed, c.type, To(c.path, c.name, {"Uploads"})), c.refusal) << c.name;
    }
    EXPECT_EQ(Content("Drop Box/secret.txt"), "secret");
    EXPECT_EQ(Content("Drop Box/inbox/plans.txt"), "plans");
    // Listed by the client with the privilege, so an item that had slipped in couldn't be hidden
    // from the check by the drop-box rule.
    EXPECT_EQ(Listed(*all, vector<string>{"Uploads"}), (vector<string>{"inbox.lnk", "secret.lnk"}))
        << "nothing was moved or aliased into Uploads";

    // Into a drop box, and with the privilege, both stay allowed.
    MakeFile("mine.txt", "mine");
    // The rule looks at where the item comes from, so the client without the privilege may still
    // put its own file into the drop box.
    EXPECT_EQ(Outcome(*closed, tran_MoveFile, To(vector<string>{}, "mine.txt", {"Drop Box"})), "");
    EXPECT_EQ(
        Outcome(*all, tran_MoveFile, To(vector<string>{"Drop Box"}, "secret.txt", {"Uploads"})),
        "");
    // The destination goes through "inbox.lnk" into Drop Box/inbox, so here both the item and the
    // new alias are inside the drop box.
    EXPECT_EQ(Outcome(*all, tran_MakeFileAlias,
                      To(vector<string>{"Drop Box"}, "inbox", {"Uploads", "inbox.lnk"})),
              "");
}

}  // namespace
