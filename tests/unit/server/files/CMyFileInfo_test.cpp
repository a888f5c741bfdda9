// Get Info and Set Info over loopback: kinds, creators, sizes and dates of
// files, folders, aliases and unattached aliases; renames with the ".lnk"
// rule and the name rules; the rights to rename and to comment, and drop
// boxes; requests that name no item.
#include "server/files/CMyFileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "tests/unit/server/files/CFilesTestServer.h"

namespace {

using std::string;
using std::vector;

// Stands in for a field the reply does not carry, so that a missing field and an empty one compare
// as different strings.
constexpr const char* kNoField = "(none)";

// Helpers shared by the tests below. A test builds files, folders and links under the fixture's
// root, sends a request as some user, and compares the reply or the outcome text, where an empty
// outcome means success.
class CMyFileInfoTest : public CFilesTest {
protected:
    // Sets the modification time of the item itself (a link is not followed).
    void SetModified(std::string_view relative, time_t seconds) {
        // The first entry is the access time and the second the modification time. With the
        // nanoseconds at zero, the milliseconds of a date read back are zero too.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller
        // would go on with the item's old date.
        ASSERT_EQ(utimensat(AT_FDCWD, At(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    static string Text(const STestTransaction& reply, uint16_t id) {
        return reply.Has(id) ? reply.GetText(id) : kNoField;
    }
    // The 8 date bytes as year, milliseconds, seconds.
    static string Date(const STestTransaction& reply, uint16_t id) {
        const STestField* field = reply.Find(id);
        if (!field) return kNoField;
        // A field of the wrong length is reported as text, which fails the comparison with a
        // readable message and keeps the indexing below within the eight bytes.
        if (field->bytes.size() != 8) return "(size " + std::to_string(field->bytes.size()) + ")";
        const vector<uint8_t>& b = field->bytes;
        // Each number has its high byte first: 0x07 0xD0 gives 7 * 256 + 208 = 2000. The two top
        // bytes of the seconds are widened to uint32_t before shifting, because a byte of 0x80 or
        // more shifted by 24 would not fit a signed int.
        return std::to_string(b[0] << 8 | b[1]) + " " + std::to_string(b[2] << 8 | b[3]) + " " +
               std::to_string(uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | b[6] << 8 | b[7]);
    }
    // Builds the fields of a rename request without sending it. The item is named by folder and
    // name, and the new name travels in a field of its own.
    CTestFields Rename(const string& folder, const string& name, const string& newName) {
        // An empty folder becomes a path with no items, not a path holding one empty name.
        CTestFields fields =
            Names(folder.empty() ? vector<string>{} : vector<string>{folder}, name);
        fields.AddText(field_FileNewName, newName);
        return fields;
    }
};

// An alias to a file reports the type, creator and size of its target, with "(alias)" added to the
// kind: "pic alias.lnk" gives the 6 bytes of "GIF89a". An alias whose target is gone has neither
// size nor dates, while a folder lacks only the size.
TEST_F(CMyFileInfoTest, KindsCreatorsAndSizesOfFilesFoldersAndAliases) {
    MakeFile("photo.jpg", "0123456789");
    MakeFile("readme.txt", "read");
    MakeFile("upload.cpf", "part");
    MakeFile("archive.sit", "sit");
    MakeFile("README", "plain");
    MakeFile("pic.gif", "GIF89a");
    MakeFile("Sub/inner");
    MakeLink("pic alias.lnk", At("pic.gif"));
    MakeLink("sub alias.lnk", At("Sub"));
    MakeLink("gone.lnk", At("nothing"));
    auto client = User("none");  // looking needs no privilege
    const struct {
        const char* name;
        const char* type;
        const char* kind;
        const char* creator;
        const char* size;  // kNoField: no size is sent
        bool dates;
    } cases[] = {
        {"photo.jpg", "JPEG", "JPEG", "GKON", "10", true},
        {"readme.txt", "TEXT", "Text File", "SimpleText", "4", true},
        {"upload.cpf", "CVft", "Incomplete File", "Corvane", "4", true},
        {"archive.sit", "SITD", "StuffIt Archive", "StuffIt", "3", true},
        {"README", "BINA", "BINA", "dosa", "5", true},
        {"pic alias.lnk", "GIFf", "GIFf (alias)", "GKON", "6", true},
        {"Sub", "fldr", "Folder", "n/a", kNoField, true},
        {"sub alias.lnk", "fldr", "Folder Alias", "n/a", kNoField, true},
        {"gone.lnk", "alis", "Unattached Alias", "n/a", kNoField, false},
    };
    for (const auto& c : cases) {
        // The empty path means the items are looked up directly in the files root.
        auto reply = Ask(*client, tran_GetFileInfo, Names(vector<string>{}, c.name));
        // The ASSERTs end the whole test at the first bad reply, since the checks after them read
        // from it. The EXPECTs let the remaining cases run.
        ASSERT_TRUE(reply) << c.name;
        ASSERT_EQ(reply->error, 0u) << c.name << ": " << reply->GetText(field_ErrorText);
        EXPECT_EQ(Text(*reply, field_FileType), c.type) << c.name;
        EXPECT_EQ(Text(*reply, field_FileKindText), c.kind) << c.name;
        EXPECT_EQ(Text(*reply, field_FileCreatorText), c.creator) << c.name;
        EXPECT_EQ(reply->Has(field_FileSize) ? std::to_string(reply->GetInteger(field_FileSize))
                                             : kNoField,
                  c.size)
            << c.name;
        // The name is the one asked for, so an alias answers with its own name although its type
        // and size come from the target.
        EXPECT_EQ(Text(*reply, field_FileName), c.name);
        EXPECT_EQ(reply->Has(field_FileCreated), c.dates) << c.name;
        EXPECT_EQ(reply->Has(field_FileModified), c.dates) << c.name;
        EXPECT_FALSE(reply->Has(field_FileComment)) << c.name;
    }
}

TEST_F(CMyFileInfoTest, DatesAreUniversalTimeAndAnAliasGivesItsTargets) {
    MakeFile("dated.txt", "d");
    SetModified("dated.txt", 951868800);  // 1 March 2000 00:00:00 UTC: day 61 of a leap year
    MakeLink("dated alias.lnk", At("dated.txt"));
    // The alias gets a date in 2001, unlike its target's in 2000, so a server that read the link's
    // own date would be caught.
    SetModified("dated alias.lnk", 1000000000);
    auto client = User("none");
    for (const char* name : {"dated.txt", "dated alias.lnk"}) {
        auto reply = Ask(*client, tran_GetFileInfo, Names(std::nullopt, name));
        ASSERT_TRUE(reply);
        // The seconds count from the start of the year: January and February 2000 have 31 + 29 =
        // 60 days, and 60 * 86400 = 5184000.
        EXPECT_EQ(Date(*reply, field_FileModified), "2000 0 5184000") << name;
        // utimensat cannot set a creation date, so no exact value is expected. "(none)" is 6
        // characters long, so a longer text shows that the field was sent.
        EXPECT_EQ(Date(*reply, field_FileCreated).size() > 6, true) << name;
    }
}

// A missing file, a missing folder on the way and a path through ".." all get the same answer,
// which quotes only the item's name and never the path.
TEST_F(CMyFileInfoTest, GetInfoOfWhatIsNotThere) {
    MakeFile("Sub/photo.jpg", "p");
    auto client = User("none");
    const struct {
        std::optional<vector<string>> path;
        std::optional<string> name;
        const char* outcome;
    } cases[] = {
        {vector<string>{}, "nothing.txt",
         "Cannot get info because there is no file/folder named \xD2nothing.txt\xD3."},
        {vector<string>{"Nowhere"}, "photo.jpg",
         "Cannot get info because there is no file/folder named \xD2photo.jpg\xD3."},
        {vector<string>{"Sub"}, "photo.jpg", ""},
        {vector<string>{"Sub", "photo.jpg"}, std::nullopt, ""},  // no name: the last path item
        {vector<string>{".."}, "Files",
         "Cannot get info because there is no file/folder named \xD2"
         "Files\xD3."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Outcome(*client, tran_GetFileInfo, Names(c.path, c.name)), c.outcome)
            << c.name.value_or("(no name)");
    }
    // A colon in the name asked for is an error of its own, not a missing item; only the start of
    // the message is compared. The literals below are split after \xD2 because the "a" that
    // follows is a hex digit and would be read as part of the escape.
    string outcome = Outcome(*client, tran_GetFileInfo, Names(std::nullopt, "a:b"));
    EXPECT_TRUE(
        outcome.starts_with("Cannot get info for \xD2"
                            "a:b\xD3:\r"))
        << outcome;
}

// Unsafe characters in a new name are replaced, not refused. In "a:b?" both ':' and '?' become
// '-', giving "a-b-"; in "../escape" the leading dot and the slash do, but the second dot stays,
// giving "-.-escape". Giving a plain file the alias suffix is refused in either letter case.
TEST_F(CMyFileInfoTest, RenamesFollowTheNameRulesAndTheAliasRule) {
    const struct {
        const char* name;
        const char* newName;
        const char* outcome;  // the error text, or its start when it ends in ':'
        // An empty string here or in the next column skips that check. The "Notes.txt" case
        // expects the old spelling to be gone, which can hold only on a file system that tells
        // upper from lower case.
        const char* present;  // after the request, beside what was not renamed
        const char* absent;
    } cases[] = {
        {"notes.txt", "notes.lnk", "You are not allowed to hack servers.", "notes.txt",
         "notes.lnk"},
        {"notes.txt", "NOTES.LNK", "You are not allowed to hack servers.", "notes.txt",
         "NOTES.LNK"},
        {"notes.txt", "a:b?", "", "a-b-", "notes.txt"},
        {"notes.txt", ".hidden", "", "-hidden", "notes.txt"},
        {"notes.txt", "../escape", "", "-.-escape", "notes.txt"},
        {"notes.txt", "notes.txt", "", "notes.txt", ""},
        {"notes.txt", "Notes.txt", "", "Notes.txt", "notes.txt"},
        {"notes.txt", "taken.txt", "Cannot set info for \xD2notes.txt\xD3:", "notes.txt", ""},
        {"x.lnk", "y.lnk", "", "y.lnk", "x.lnk"},
        {"x.lnk", "y", "", "y.lnk", "x.lnk"},  // an alias keeps its ".lnk"
        {"Sub", "Renamed", "", "Renamed", "Sub"},
        {"missing.txt", "x",
         "Cannot set info because there is no file/folder named \xD2missing.txt\xD3.", "", ""},
    };
    auto client = User("all");
    int n = 0;
    for (const auto& c : cases) {
        // Each case works in a fresh folder, so a rename that succeeds cannot take away the items
        // the next case needs.
        string folder = "case" + std::to_string(n++);
        MakeFile(folder + "/notes.txt", "notes");
        MakeFile(folder + "/taken.txt", "taken");
        MakeFolder(folder + "/Sub");
        MakeLink(folder + "/x.lnk", At(folder + "/notes.txt"));
        string outcome = Outcome(*client, tran_SetFileInfo, Rename(folder, c.name, c.newName));
        string expected = c.outcome;
        // A trailing colon marks an expected text that is only a prefix: the reply must go on with
        // "\r" and a reason, whose wording is left open.
        if (expected.ends_with(':')) {
            EXPECT_TRUE(outcome.starts_with(expected + "\r")) << c.newName << ": " << outcome;
        } else {
            EXPECT_EQ(outcome, expected) << c.newName;
        }
        if (*c.present) {
            EXPECT_TRUE(Exists(folder + "/" + c.present)) << c.newName;
        }
        if (*c.absent) {
            EXPECT_FALSE(Exists(folder + "/" + c.absent)) << c.newName;
        }
        // Checked after every case, so that a rename onto a taken name is seen to leave the
        // existing file's contents alone.
        EXPECT_EQ(Content(folder + "/taken.txt"), "taken") << c.newName;
        if (string(c.name) == "x.lnk" && outcome.empty()) {
            EXPECT_TRUE(IsLink(folder + "/" + c.present)) << "the alias itself is renamed";
            EXPECT_EQ(Content(folder + "/notes.txt"), "notes") << "never its target";
        }
    }
    EXPECT_FALSE(std::filesystem::exists(Folder() / "escape"));
}

// An alias renamed without ".lnk" gets it back, whatever its kind, so that
// no client can turn an alias into a link the server follows like an
// operator's; a name too long for the suffix is cut to make room.
TEST_F(CMyFileInfoTest, ARenamedAliasStaysAnAlias) {
    // 255 characters leave no room for a suffix. Cut to 251, the name plus the four characters of
    // ".lnk" is 255 again.
    const string longName(255, 'n');
    const struct {
        const char* alias;  // made in its own folder
        string newName;
        string becomes;
    } cases[] = {
        {"file", "y", "y.lnk"},
        {"file", "tool.zip.cpf", "tool.zip.cpf.lnk"},
        {"file", "Y.LNK", "Y.LNK"},
        {"file", "y.", "y-.lnk"},  // made safe first, then given its suffix
        {"file", longName, string(251, 'n') + ".lnk"},
        {"folder", "Inbox", "Inbox.lnk"},
        {"unattached", "plain", "plain.lnk"},
    };
    auto client = User("all");
    MakeFile("Target/kept.txt", "kept");
    int n = 0;
    for (const auto& c : cases) {
        string folder = "case" + std::to_string(n++);
        string kind = c.alias;
        MakeFolder(folder);
        // The three kinds of target are a file, a folder and a path where nothing exists; the
        // suffix rule must come out the same for each.
        MakeLink(folder + "/a.lnk", kind == "file"     ? At("Target/kept.txt")
                                    : kind == "folder" ? At("Target")
                                                       : At("nothing"));
        EXPECT_EQ(Outcome(*client, tran_SetFileInfo, Rename(folder, "a.lnk", c.newName)), "")
            << c.newName;
        EXPECT_TRUE(IsLink(folder + "/" + c.becomes)) << c.newName;
        // The listing must hold exactly one entry, so neither the old "a.lnk" nor a second copy
        // may remain beside the new name.
        EXPECT_EQ(Listed(*client, vector<string>{folder}), vector<string>{c.becomes}) << c.newName;
    }
    EXPECT_EQ(Content("Target/kept.txt"), "kept");
}

// Get Info falls back to the last path item when no name is given, but Set Info must not: the same
// fallback here would rename the folder that the path merely passes through.
TEST_F(CMyFileInfoTest, ASetInfoWithoutANameChangesNothing) {
    MakeFolder("Sub");
    auto client = User("all");
    const struct {
        std::optional<vector<string>> path;
        std::optional<string> name;
    } cases[] = {
        {vector<string>{"Sub"}, std::nullopt},  // never the last path item
        {vector<string>{"Sub"}, ""},
        {std::nullopt, std::nullopt},  // never the files root
        {vector<string>{}, ""},
    };
    for (const auto& c : cases) {
        CTestFields fields = Names(c.path, c.name);
        fields.AddText(field_FileNewName, "Renamed");
        // The quotes in the message are empty whether the name is absent or an empty string, so
        // both count as no name.
        EXPECT_EQ(Outcome(*client, tran_SetFileInfo, fields),
                  "Cannot set info because there is no file/folder named \xD2\xD3.");
    }
    EXPECT_TRUE(Exists("Sub"));
    EXPECT_TRUE(std::filesystem::is_directory(Files()));
    EXPECT_FALSE(std::filesystem::exists(Folder() / "Renamed"));
}

// An alias is judged by what it points to: one to a folder needs the folder right, while one to a
// file or to nothing needs the file right. "Our Drop Box" is made just like "Folder", so its name
// alone sets it apart, and the folder right does not cover it.
TEST_F(CMyFileInfoTest, RenamingNeedsTheRightForFilesOrFoldersAndDropBoxesTheirOwn) {
    MakeFile("file.txt");
    MakeFolder("Folder");
    MakeFolder("Our Drop Box");
    MakeLink("folder alias.lnk", At("Folder"));
    MakeLink("file alias.lnk", At("file.txt"));
    MakeLink("gone.lnk", At("nothing"));
    // Each of these two accounts holds one rename right and lacks the other, so a refusal shows
    // which right the server asked for.
    auto files = User("files", CTestLogin::Access({access_RenameFile, access_AnyName}));
    auto folders = User("folders", CTestLogin::Access({access_RenameFolder, access_AnyName}));
    auto all = User("all");
    const string noFiles = "You are not allowed to rename files.";
    const string noFolders = "You are not allowed to rename folders.";
    const string noBoxes = "You are not allowed to rename drop boxes.";
    const struct {
        // Borrowed from the clients above, which must stay alive while the table is in use.
        CTestClient* who;
        const char* name;
        string outcome;
    } cases[] = {
        {folders.get(), "file.txt", noFiles},
        {folders.get(), "file alias.lnk", noFiles},
        {folders.get(), "gone.lnk", noFiles},
        {files.get(), "Folder", noFolders},
        {files.get(), "folder alias.lnk", noFolders},
        {folders.get(), "Our Drop Box", noBoxes},
        {all.get(), "Our Drop Box", ""},
    };
    for (const auto& c : cases) {
        string newName = string(c.name).ends_with(".lnk") ? "renamed.lnk" : "renamed";
        EXPECT_EQ(Outcome(*c.who, tran_SetFileInfo, Rename("", c.name, newName)), c.outcome)
            << c.name;
        // The old name must survive exactly when the request was refused. Only the last case
        // succeeds, so the items can share one folder without disturbing each other. For
        // "gone.lnk" this relies on Exists seeing the link itself, as its target is missing.
        EXPECT_EQ(Exists(c.name), !c.outcome.empty()) << c.name;
        if (c.outcome.empty()) {
            EXPECT_TRUE(Exists(newName));
        }
    }
}

// A user with the right gets a success for the comment, yet a later Get Info carries no comment
// field. Without the right the request fails, with a text that depends on whether the item is a
// file or a folder.
TEST_F(CMyFileInfoTest, CommentsNeedTheirRightAndAreNotKept) {
    MakeFile("file.txt");
    MakeFolder("Folder");
    MakeLink("gone.lnk", At("nothing"));
    auto none = User("none");
    auto all = User("all");
    const struct {
        CTestClient* who;
        const char* name;
        const char* newName;
        string outcome;
    } cases[] = {
        {none.get(), "file.txt", "", "You are not allowed set comments for files."},
        {none.get(), "Folder", "", "You are not allowed set comments for folders."},
        {none.get(), "gone.lnk", "", ""},  // an unattached alias takes no comment
        {all.get(), "file.txt", "", ""},
        {all.get(), "Folder", "", ""},
        // A refused comment stops the rename that came with it.
        {none.get(), "Folder", "Renamed", "You are not allowed set comments for folders."},
    };
    for (const auto& c : cases) {
        CTestFields fields = Names(vector<string>{}, c.name);
        fields.AddText(field_FileComment, "a comment");
        // The new name is sent only when a case has one, so the other cases test a comment on its
        // own, with no rename in the request.
        if (*c.newName) fields.AddText(field_FileNewName, c.newName);
        EXPECT_EQ(Outcome(*c.who, tran_SetFileInfo, fields), c.outcome) << c.name;
    }
    // Holds only if the comment is refused before the rename is carried out; in the other order
    // the folder would already be called "Renamed".
    EXPECT_TRUE(Exists("Folder"));
    // Asks about the file whose comment was accepted above, since a refused one would prove
    // nothing about keeping it.
    auto reply = Ask(*all, tran_GetFileInfo, Names(vector<string>{}, "file.txt"));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->Has(field_FileComment));
}

}  // namespace
