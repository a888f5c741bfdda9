/*
 * Checks account storage on a real temporary directory, comparing what the store answers with the
 * raw files it leaves behind. An account is a folder in "Users" named after its login, with a
 * 734-byte "UserData" record inside. Tests create accounts through the store, or lay out folders
 * by hand where they need old, damaged or clashing ones, and match each refusal by error class and
 * code. The fixture gives each of its tests a fresh tree and must redirect the trash before the
 * first deletion.
 */
#include "store/CMyAccountStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "store/CMyUserDataFile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Borrows the bytes without copying them, so the text must outlive the span. A temporary string
// lasts to the end of the full expression, which is enough for the calls to Matches below.
std::span<const uint8_t> View(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A file that cannot be opened gives an empty vector and no error, so callers must check the size
// or the content.
std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces an existing file. The temporary stream is closed when the statement ends, so the store
// can read the bytes straight away. The folder must already exist, and a failed write is not
// reported here.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Lists one level only. The set makes comparisons independent of the order in which the host
// returns directory entries.
std::set<std::string> NamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The password goes in as a digest, so tests check it with Matches and not by comparing text. The
// two access bits give later tests something to find again after a write.
SMyAccount Account(std::string_view login, std::string_view password = "pw") {
    SMyAccount account;
    account.login.Assign(login);
    account.name.Assign("Name of " + std::string(login));
    account.password = CMyPassword::Digested(View(password));
    account.access.Set(access_DownloadFile);
    account.access.Set(63);
    return account;
}

// Runs `what` and expects it to raise (class, code).
template <typename F>
void ExpectError(F what, int16_t cls, int16_t code) {
    // Only SError is caught. Any other exception leaves the helper and is reported by gtest as a
    // failure of the test.
    try {
        what();
        ADD_FAILURE() << "no error raised";
    } catch (const SError& e) {
        EXPECT_TRUE(e.Is(cls, code)) << "raised " << e.errClass << "/" << e.code;
    }
}

// A server folder with "Users", "Files" and "News", and a trash of its own:
// XDG_DATA_HOME points into the folder so the real trash is never touched.
class AccountStore : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cv-accounts-XXXXXX";
        // mkdtemp writes the name it chose over the X's, which is why the pattern is a writable
        // array and not a string literal.
        root_ = mkdtemp(pattern);
        for (const char* name : {"Users", "Files", "News", "data"})
            fs::create_directory(root_ / name);
        // The environment belongs to the whole process, so each test must set its own folder here
        // before it deletes anything. "Trash" itself is not created, which lets a test show that
        // nothing was thrown away.
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        users_ = std::make_unique<CFileRef>((root_ / "Users").string());
        files_ = std::make_unique<CFileRef>((root_ / "Files").string());
        news_ = std::make_unique<CFileRef>((root_ / "News").string());
        store_ = std::make_unique<CMyAccountStore>(*users_);
    }
    // The trash lies inside root_ and goes with it. remove_all deletes symbolic links without
    // following them.
    void TearDown() override { fs::remove_all(root_); }

    fs::path Users() const { return root_ / "Users"; }
    fs::path Trash() const { return root_ / "data" / "Trash"; }
    // An account folder laid out by hand, as an operator or an old server did.
    void PlaceAccount(const std::string& folder, const std::vector<uint8_t>& record) {
        fs::create_directory(Users() / folder);
        WriteFile(Users() / folder / "UserData", record);
    }
    // Uses the store's own record builder, so the bytes are valid until a test spoils them. They
    // are copied into a vector because some tests change the length.
    std::vector<uint8_t> RecordOf(std::string_view login) {
        auto image = CMyUserDataFile::Build(Account(login));
        return {image.begin(), image.end()};
    }

    fs::path root_;
    std::unique_ptr<CFileRef> users_, files_, news_;
    // Declared last and so destroyed first, before the CFileRef it was built from.
    std::unique_ptr<CMyAccountStore> store_;
};

// ---- Folder names of logins ----

TEST(AccountFolderName, AwkwardLoginsNameOneFolderDirectlyInUsers) {
    // Slash, backslash and carriage return become a hyphen wherever they stand, a dot only in
    // first place: ".." gives "-." while "x." stays as it is. No result can therefore mean the
    // folder itself, its parent or a deeper path. Long names are not shortened.
    const struct {
        std::string login, folder;
    } cases[] = {
        {"/", "-"},
        {"..", "-."},
        {".", "-"},
        {".x", "-x"},
        {"a/b\\c\rd", "a-b-c-d"},
        {"x.", "x."},
        {"Caf\x8E", "Caf\x8E"},  // Mac Roman bytes are kept as they are
        {std::string(300, 'L'), std::string(300, 'L')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CMyAccountStore::FolderNameOf(c.login), c.folder) << c.login;
        EXPECT_TRUE(CMyAccountStore::NamesAccount(c.login));
    }
    EXPECT_FALSE(CMyAccountStore::NamesAccount(""));
    // The s suffix keeps the zero byte: this is a string of three bytes, where a plain literal
    // would arrive as "a".
    EXPECT_FALSE(CMyAccountStore::NamesAccount("a\0b"s));
    EXPECT_FALSE(CMyAccountStore::NamesAccount("\0"s));
}

TEST_F(AccountStore, AwkwardLoginsAreCreatedAndReadBackUnderTheirFolderNames) {
    for (const std::string login : {"/", "..", ".x", "a/b\\c\rd", "Caf\x8E", "\xD2quoted\xD3"}) {
        SCOPED_TRACE(login);
        // Each account has its own password, so reading the wrong folder back would show up as a
        // mismatch.
        store_->NewAccount(Account(login, "pw-" + login));
        const fs::path folder = Users() / CMyAccountStore::FolderNameOf(login);
        EXPECT_TRUE(fs::is_regular_file(folder / "UserData"));
        EXPECT_EQ(fs::file_size(folder / "UserData"), 734u);
        const SMyAccount back = store_->ReadAccount(login);
        EXPECT_EQ(back.login.View(), login);
        EXPECT_TRUE(back.password.Matches(View("pw-" + login)));
    }
    // Nothing but the account folders landed in "Users", and nothing above it.
    EXPECT_EQ(NamesIn(Users()).size(), 6u);
    EXPECT_EQ(NamesIn(root_), (std::set<std::string>{"Users", "Files", "News", "data"}));
}

TEST_F(AccountStore, LoginsThatNameNoAccountTouchNothing) {
    // A record lying in "Users" itself must never be taken for an account.
    const std::vector<uint8_t> stray = RecordOf("stray");
    WriteFile(Users() / "UserData", stray);
    store_->NewAccount(Account("keep"));
    // Taken with both the stray record and a real account present, so that a change to either name
    // shows at the end.
    const std::set<std::string> before = NamesIn(Users());
    // "keep" followed by a zero byte would reach the real account if the name were cut at the
    // zero. The empty login would reach the stray record if it were joined to the path as it is.
    for (const std::string& login : {""s, "\0"s, "keep\0"s, "a\0b"s}) {
        SCOPED_TRACE(testing::Message() << login.size() << " bytes");
        ExpectError([&] { store_->ReadAccount(login); }, errClass_FileSys, fsErr_FolderNotFound);
        ExpectError([&] { store_->DeleteAccount(login); }, errClass_FileSys, fsErr_FolderNotFound);
        SMyAccount account = Account("");
        account.login.Assign(login);
        ExpectError([&] { store_->WriteAccount(account); }, errClass_FileSys, fsErr_FolderNotFound);
        // Creation reports a bad name, while the other calls treat such a login as an account that
        // does not exist.
        ExpectError([&] { store_->NewAccount(account); }, errClass_FileSys, fsErr_BadName);
        EXPECT_EQ(store_->GetFilesRoot(login, *files_)->Path(), files_->Path());
    }
    EXPECT_EQ(NamesIn(Users()), before);
    EXPECT_FALSE(fs::exists(Trash()));
    EXPECT_EQ(ReadFile(Users() / "UserData"), stray);
}

// ---- Finding accounts without regard to case ----

TEST_F(AccountStore, LoginsFindTheirAccountWhateverTheCaseOfItsLetters) {
    store_->NewAccount(Account("BoB"));
    // The folder keeps the spelling the account was created with.
    EXPECT_EQ(NamesIn(Users()), std::set<std::string>{"BoB"});
    for (const char* login : {"BoB", "bob", "BOB", "bOb"}) {
        EXPECT_EQ(store_->ReadAccount(login).login.View(), "BoB") << login;
    }
    // Only ASCII letters fold: É (0x83) and é (0x8E) are different accounts.
    store_->NewAccount(Account("Caf\x83"));
    EXPECT_EQ(store_->ReadAccount("CAF\x83").login.View(), "Caf\x83");
    ExpectError([&] { store_->ReadAccount("caf\x8E"); }, errClass_FileSys, fsErr_FolderNotFound);
}

TEST_F(AccountStore, AmongFoldersDifferingOnlyInCaseTheExactOneWinsThenByteOrder) {
    // Each record holds the spelling of its own folder, so the login read back tells which of the
    // three was chosen.
    PlaceAccount("ann", RecordOf("ann"));
    PlaceAccount("Ann", RecordOf("Ann"));
    PlaceAccount("ANN", RecordOf("ANN"));
    EXPECT_EQ(store_->ReadAccount("ann").login.View(), "ann");
    EXPECT_EQ(store_->ReadAccount("Ann").login.View(), "Ann");
    EXPECT_EQ(store_->ReadAccount("aNN").login.View(), "ANN");  // "ANN" < "Ann" < "ann"
}

TEST_F(AccountStore, AnAliasNamedLikeTheFolderIsFollowed) {
    fs::create_directory(root_ / "elsewhere");
    WriteFile(root_ / "elsewhere" / "UserData", RecordOf("Carol"));
    // The link is called "Carol.lnk", yet the account is found as "carol": the ending is not part
    // of the login.
    fs::create_directory_symlink(root_ / "elsewhere", Users() / "Carol.lnk");
    EXPECT_EQ(store_->ReadAccount("carol").login.View(), "Carol");
    ExpectError([&] { store_->NewAccount(Account("CAROL")); }, errClass_FileSys,
                fsErr_AlreadyExists);

    // Deleting the account takes the alias, never what it points at.
    store_->DeleteAccount("carol");
    // symlink_status looks at the link itself. A plain exists would follow it and answer for the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Users() / "Carol.lnk")));
    EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "UserData"));
}

// ---- Errors the handlers tell apart ----

TEST_F(AccountStore, MissingAndDamagedAccountsRaiseTheirOwnErrors) {
    fs::create_directory(Users() / "norecord");
    WriteFile(Users() / "afile", {1, 2, 3});
    fs::create_directory(Users() / "recordfolder");
    fs::create_directory(Users() / "recordfolder" / "UserData");
    auto record = RecordOf("short");
    // One byte short, 733 instead of 734, is enough for the record to be refused.
    PlaceAccount("short", {record.begin(), record.end() - 1});
    PlaceAccount("long", [&] {
        auto r = RecordOf("long");
        r.push_back(7);
        return r;
    }());
    auto v3 = RecordOf("v3");
    // The version is the first 16-bit number of the record. Versions 1 and 2 are read in the tests
    // below, 3 is not.
    UBytes::PutU16(v3.data(), 3);
    PlaceAccount("v3", v3);
    // The target is never created. A link that leads nowhere must look like a missing account, not
    // like a damaged one.
    fs::create_directory_symlink(root_ / "nowhere", Users() / "dangling.lnk");

    const struct {
        const char* login;
        int16_t cls, code;
    } cases[] = {
        {"nobody", errClass_FileSys, fsErr_FolderNotFound},
        {"dangling", errClass_FileSys, fsErr_FolderNotFound},
        {"AFILE", errClass_FileSys, fsErr_NotAFolder},
        {"norecord", errClass_FileSys, fsErr_FileNotFound},
        {"recordfolder", errClass_FileSys, fsErr_NotAFile},
        {"short", errClass_General, errGen_BadFormat},
        {"v3", errClass_General, errGen_BadVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        ExpectError([&] { store_->ReadAccount(c.login); }, c.cls, c.code);
    }
    EXPECT_EQ(store_->ReadAccount("long").login.View(), "long");  // the first 734 bytes count
    // Longer than any host name: no entry can match, and nothing is asked of the host.
    ExpectError([&] { store_->ReadAccount(std::string(300, 'L')); }, errClass_FileSys,
                fsErr_FolderNotFound);

    // Writing needs both the folder and its record to exist already; it is no second way to create
    // an account.
    ExpectError([&] { store_->WriteAccount(Account("nobody")); }, errClass_FileSys,
                fsErr_FolderNotFound);
    ExpectError([&] { store_->WriteAccount(Account("norecord")); }, errClass_FileSys,
                fsErr_FileNotFound);
    ExpectError([&] { store_->DeleteAccount("nobody"); }, errClass_FileSys, fsErr_FolderNotFound);
    ExpectError([&] { store_->DeleteAccount("afile"); }, errClass_FileSys, fsErr_NotAFolder);
    EXPECT_FALSE(fs::exists(Users() / "norecord" / "UserData"));  // nothing was made
    EXPECT_TRUE(fs::exists(Users() / "afile"));

    // With "Users" itself gone, the caller still gets the same error as for an unknown login.
    fs::remove_all(Users());
    ExpectError([&] { store_->ReadAccount("nobody"); }, errClass_FileSys, fsErr_FolderNotFound);
}

// ---- Creating, rewriting and deleting ----

TEST_F(AccountStore, CreatingALoginThatExistsInAnyCaseChangesNothing) {
    store_->NewAccount(Account("Dave", "first"));
    const auto before = ReadFile(Users() / "Dave" / "UserData");
    for (const char* login : {"Dave", "dave", "DAVE"}) {
        // The password differs from the first one, so an overwrite would show in the stored bytes
        // and in the match at the end.
        ExpectError([&] { store_->NewAccount(Account(login, "second")); }, errClass_FileSys,
                    fsErr_AlreadyExists);
    }
    WriteFile(Users() / "plainfile", {1});
    // A plain file takes the name as well, and again the case of the letters makes no difference.
    ExpectError([&] { store_->NewAccount(Account("PlainFile")); }, errClass_FileSys,
                fsErr_AlreadyExists);
    EXPECT_EQ(NamesIn(Users()), (std::set<std::string>{"Dave", "plainfile"}));
    EXPECT_EQ(ReadFile(Users() / "Dave" / "UserData"), before);
    EXPECT_TRUE(store_->ReadAccount("dave").password.Matches(View("first")));
}

TEST_F(AccountStore, StoredRecordsHoldADigestAndNeverThePassword) {
    const std::string password = "correct horse";
    store_->NewAccount(Account("eve", password));
    const auto bytes = ReadFile(Users() / "eve" / "UserData");
    ASSERT_EQ(bytes.size(), 734u);
    EXPECT_EQ(UBytes::GetU16(bytes.data()), 2);
    // Looks through all 734 bytes, not just the password field, so a copy left anywhere in the
    // record is found.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), password.begin(), password.end()),
              bytes.end());
    // Only the owner may read or write the record. The mask leaves just the nine ordinary
    // permission bits for the comparison.
    EXPECT_EQ(fs::status(Users() / "eve" / "UserData").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AccountStore, OldClearRecordIsAcceptedAndRewrittenWithADigest) {
    std::vector<uint8_t> old(734, 0);
    // Builds a version 1 record by hand. Each text follows its 16-bit length: 3 at byte 664 with
    // "Old" at 666, and 6 at byte 700 with "opened" at 702 to 707.
    UBytes::PutU16(&old[0], 1);
    UBytes::PutU16(&old[664], 3);
    std::copy_n("Old", 3, &old[666]);
    UBytes::PutU16(&old[700], 6);
    std::copy_n("opened", 6, &old[702]);
    PlaceAccount("Old", old);

    SMyAccount account = store_->ReadAccount("old");
    EXPECT_TRUE(account.password.Matches(View("opened")));
    EXPECT_EQ(ReadFile(Users() / "Old" / "UserData"), old);  // reading changed nothing

    account.access.Set(access_Broadcast);  // a modification that keeps the password
    // The account was read from a clear record and its password is not touched, so the store has
    // to write the digest form without being given the password again.
    store_->WriteAccount(account);
    const auto rewritten = ReadFile(Users() / "Old" / "UserData");
    EXPECT_EQ(UBytes::GetU16(rewritten.data()), 2);
    // The range 702 to 708 of the old record is the word "opened", which must no longer occur
    // anywhere.
    EXPECT_EQ(std::search(rewritten.begin(), rewritten.end(), old.begin() + 702, old.begin() + 708),
              rewritten.end());
    EXPECT_TRUE(store_->ReadAccount("OLD").password.Matches(View("opened")));
}

TEST_F(AccountStore, WriteAccountReplacesTheRecordWholeAndKeepsTheFolderName) {
    store_->NewAccount(Account("Frank", "old"));
    // The login in the record takes the new spelling while the folder stays "Frank", so the two
    // may differ in case from here on.
    SMyAccount changed = Account("FRANK", "new");
    changed.access.Set(access_DeleteBundle);
    store_->WriteAccount(changed);
    EXPECT_EQ(NamesIn(Users()), std::set<std::string>{"Frank"});
    EXPECT_EQ(NamesIn(Users() / "Frank"), std::set<std::string>{"UserData"});  // no temporary left
    const SMyAccount back = store_->ReadAccount("frank");
    EXPECT_EQ(back.login.View(), "FRANK");
    EXPECT_TRUE(back.access.Has(access_DeleteBundle));
    EXPECT_TRUE(back.access.Has(63));
    EXPECT_TRUE(back.password.Matches(View("new")));
    EXPECT_FALSE(back.password.Matches(View("old")));
}

TEST_F(AccountStore, FailedCreationLeavesNeitherRecordNorFolder) {
    // Files may grow to 100 bytes only: the 734-byte record cannot be written.
    struct sigaction ignore = {}, previous = {};
    // By default SIGXFSZ ends the process when a file grows past the limit. Ignored, it lets the
    // write fail with an error that the store can handle.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit limit = {}, saved = {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. The hard one is kept, because an unprivileged process could
    // not raise it again.
    limit = saved;
    limit.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    ExpectError([&] { store_->NewAccount(Account("grace")); }, errClass_FileSys, fsErr_DiskFull);
    // The limit holds for the whole process and has to be lifted before anything else writes.
    // ExpectError catches the SError, so this line is reached after the expected failure.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_TRUE(NamesIn(Users()).empty());
    store_->NewAccount(Account("grace"));  // and the login is free afterwards
    EXPECT_EQ(store_->ReadAccount("grace").login.View(), "grace");
}

TEST_F(AccountStore, DeletingMovesTheWholeFolderIntoTheTrash) {
    store_->NewAccount(Account("Heidi"));
    // Something besides the record is put into the folder, to show that the account is moved whole
    // and not file by name.
    fs::create_directory(Users() / "Heidi" / "Files");
    WriteFile(Users() / "Heidi" / "Files" / "private.txt", {'h', 'i'});
    store_->DeleteAccount("heidi");

    EXPECT_FALSE(fs::exists(Users() / "Heidi"));
    EXPECT_TRUE(fs::exists(Trash() / "files" / "Heidi" / "UserData"));
    EXPECT_TRUE(fs::exists(Trash() / "files" / "Heidi" / "Files" / "private.txt"));
    // The desktop trash keeps a description of each item in "info", under the item's name with the
    // ending ".trashinfo".
    EXPECT_TRUE(fs::exists(Trash() / "info" / "Heidi.trashinfo"));
    ExpectError([&] { store_->ReadAccount("heidi"); }, errClass_FileSys, fsErr_FolderNotFound);

    store_->NewAccount(Account("heidi"));  // a second deletion of the same name is kept too
    store_->DeleteAccount("HEIDI");
    EXPECT_EQ(NamesIn(Trash() / "files").size(), 2u);
}

// ---- Roots of file and news requests ----

TEST_F(AccountStore, OwnFilesAndNewsFoldersReplaceTheSharedOnesWhileTheyAreFolders) {
    store_->NewAccount(Account("Ivan"));
    store_->NewAccount(Account("judy"));
    const fs::path ivan = Users() / "Ivan";
    // The root is asked for anew at each call, so a folder that appears or vanishes between two
    // calls must show in the next answer.
    auto filesOf = [&](const char* login) { return store_->GetFilesRoot(login, *files_)->Path(); };
    auto newsOf = [&](const char* login) { return store_->GetNewsRoot(login, *news_)->Path(); };

    EXPECT_EQ(filesOf("ivan"), files_->Path());
    EXPECT_EQ(newsOf("ivan"), news_->Path());
    // A login without an account gets the shared folder and no error.
    EXPECT_EQ(filesOf("nobody"), files_->Path());

    fs::create_directory(ivan / "Files");
    WriteFile(ivan / "News", {0});  // a file named "News" is no root
    EXPECT_EQ(filesOf("ivan"), (ivan / "Files").string());
    EXPECT_EQ(newsOf("IVAN"), news_->Path());
    EXPECT_EQ(filesOf("judy"), files_->Path());

    fs::remove(ivan / "News");
    fs::create_directory(root_ / "ivan-news");
    fs::create_directory_symlink(root_ / "ivan-news", ivan / "News.lnk");
    // The path returned is that of the link's target, not of "News.lnk" in the account folder.
    EXPECT_EQ(newsOf("ivan"), (root_ / "ivan-news").string());

    fs::remove_all(ivan / "Files");  // back to the shared folder at the next request
    EXPECT_EQ(filesOf("ivan"), files_->Path());
    // Only the target is removed. The link stays in the account folder, so the store has to check
    // where it leads.
    fs::remove_all(root_ / "ivan-news");  // an alias that leads nowhere is no root
    EXPECT_EQ(newsOf("ivan"), news_->Path());
}

}  // namespace
