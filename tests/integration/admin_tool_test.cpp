// corvane-admin against the real server in a temporary folder: a folder made
// by init that the new administrator and the guest log in to, account
// changes that the running server sees at the next log-in, ban and settings
// changes made live or on the files and in force after a restart, bad
// input that changes nothing, the folder lock that keeps a second server
// out, and the certificate, key and Server.conf of encrypted connections.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/CProgramRun.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds a space, so a log-in with it works only if the tool takes the password file's line as one
// whole and leaves off the line end.
constexpr const char* kAdminPassword = "s3cret admin";

// GoogleTest builds a fresh fixture for each test, so every test starts with its own server
// folder, its own scratch folder and both counters at 0. Tests share nothing but the programs they
// run.
class AdminToolTest : public ::testing::Test {
protected:
    // corvane-admin --dir FOLDER ARGS..., with the trash inside the folder.
    SProgramResult Admin(std::vector<std::string> args, std::string input = {}) {
        // The folder goes in front of the caller's words, so a test that leaves out --dir, or puts
        // it elsewhere, has to call Tool instead. init is such a command: it refuses --dir and
        // takes its folder as an argument.
        args.insert(args.begin(), {"--dir", server.Path()});
        return Tool(std::move(args), std::move(input));
    }
    // Runs the tool to its end and returns its exit code and both outputs. XDG_DATA_HOME points
    // into the server folder so that deleted accounts land where a test can look for them, and not
    // in the trash of whoever runs the tests.
    SProgramResult Tool(std::vector<std::string> args, std::string input = {}) {
        SProgramRun run;
        run.program = CV_ADMIN_EXECUTABLE;
        run.args = std::move(args);
        run.input = std::move(input);
        run.env = {{"XDG_DATA_HOME", server.PathOf("trash-home")}};
        return run.Run();
    }
    // A password file outside the server's folder.
    std::string PasswordFile(std::string_view password) {
        // The counter gives each call a new name, so several password files can exist in one test.
        // The stream below is a temporary that closes at the end of its statement, so the text is
        // on disk before the path is returned.
        std::string path = scratch_.path + "/pw" + std::to_string(files_++);
        std::ofstream(path) << password << "\n";
        return path;
    }

    void Init() {
        // Called through Tool because init names its folder itself. An ASSERT that fails here
        // returns from Init only, not from the test that called it.
        SProgramResult result =
            Tool({"init", server.Path(), "--password-file", PasswordFile(kAdminPassword)});
        ASSERT_EQ(result.exitCode, 0) << result.err << result.problem;
    }

    // A log-in from its own loopback address: the error code of the reply
    // (0 accepted), or none when no reply came.
    std::optional<uint32_t> LogIn(std::string_view login, std::string_view password) {
        CTestClient client;
        // The counter moves on with each call, so repeated log-ins of one test, refused ones
        // included, come from different addresses and do not add up in whatever the server counts
        // per address.
        if (!client.Connect(server.Port(), CTestClient::LoopbackAddress(address_++)) ||
            !client.Handshake()) {
            ADD_FAILURE() << client.Problem();
            return std::nullopt;
        }
        auto id = client.SendTransaction(tran_Login,
                                         CTestLogin::LoginFields(login, password, "someone", 128));
        auto reply = id ? client.WaitForReply(*id) : std::nullopt;
        // A missing reply is reported here with the client's own reason. The empty result then
        // equals neither 0 nor 1, so the caller's comparison fails as well and cannot mistake
        // silence for a refusal.
        if (!reply) ADD_FAILURE() << client.Problem();
        return reply ? std::optional<uint32_t>(reply->error) : std::nullopt;
    }

    struct SScratch {
        SScratch() {
            // Must be a writable array and not a pointer to a literal: mkdtemp replaces the six X
            // in place and returns the same buffer, which then holds the name of the folder it
            // made.
            char pattern[] = "/tmp/cvadmin-test-XXXXXX";
            path = mkdtemp(pattern) ? pattern : "/tmp";
        }
        ~SScratch() { fs::remove_all(path); }
        std::string path;
    };

    // Members are destroyed in reverse order, so the server folder goes before the scratch folder.
    // Password files, and a certificate that Server.conf places in here, outlive the server that
    // may be using them.
    SScratch scratch_;
    CServerFolder server;
    uint32_t address_ = 0;
    int files_ = 0;
};

// Checks init from three sides: the files it leaves, what the tool says of the new administrator,
// and whether a server started on the folder accepts the accounts. The last matters most, since it
// proves that tool and server agree on the record and the password digest.
TEST_F(AdminToolTest, InitMakesAFolderThatTheAdministratorAndTheGuestLogInTo) {
    Init();
    for (const char* item : {"corvane-server", "cvserver.dat", "Files/Uploads", "Files/Drop Box",
                             "News", "Users/admin/UserData", "Users/guest/UserData"})
        EXPECT_TRUE(fs::exists(server.PathOf(item))) << item;
    // The windows module comes along where it lies beside the tool.
    EXPECT_EQ(fs::exists(server.PathOf("corvane-windows.so")),
              fs::exists(fs::path(CV_ADMIN_EXECUTABLE).parent_path() / "corvane-windows.so"));
    // The search for the password itself makes sure that show reports only that one is set.
    // DisconnectUser and NoAgreement are one privilege the administrator must have and one that
    // must not be listed.
    SProgramResult shown = Admin({"account", "show", "admin"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("password set"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("DisconnectUser"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("NoAgreement"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find(kAdminPassword), std::string::npos) << shown.out;

    ASSERT_TRUE(server.Start()) << server.Problem();
    EXPECT_EQ(LogIn("admin", kAdminPassword), 0u);
    // Error 1 is the server's refusal. Without this check the log-in above would also pass on a
    // server that accepted any password.
    EXPECT_EQ(LogIn("admin", "wrong"), 1u);
    EXPECT_EQ(LogIn("", ""), 0u) << "the guest logs in with an empty login";

    // --no-guest leaves the guest out; the administrator may have any login.
    CServerFolder other;
    // Uses a second folder because init refuses one that already holds a server. The account
    // folder carries the login as given, so Boss keeps its capital.
    SProgramResult result = Tool({"init", other.Path(), "--admin", "Boss", "--no-guest",
                                  "--password-file", PasswordFile("pw")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(fs::exists(other.PathOf("Users/Boss/UserData")));
    EXPECT_FALSE(fs::exists(other.PathOf("Users/guest")));
}

// The server is started once and never restarted here, so every log-in that changes its outcome
// shows that the running server looked at the account files again.
TEST_F(AdminToolTest, AccountChangesReachTheRunningServerAtTheNextLogIn) {
    Init();
    ASSERT_TRUE(server.Start()) << server.Problem();
    // Refused before the account exists, so the same log-in being accepted further down can only
    // come from the add.
    EXPECT_EQ(LogIn("Bob", "one"), 1u);

    // The list starts from the preset user, takes MakeAlias away and adds Broadcast. The output of
    // show is then searched for one privilege of each kind: UploadFile from the preset, Broadcast
    // added, MakeAlias gone.
    SProgramResult added =
        Admin({"account", "add", "Bob", "--name", "Bob B.", "--access", "user,-MakeAlias,Broadcast",
               "--password-file", PasswordFile("one")});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(LogIn("bob", "one"), 0u) << "logins are found in any case";
    SProgramResult shown = Admin({"account", "show", "BOB"});
    EXPECT_NE(shown.out.find("login Bob\nname Bob B.\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("UploadFile"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Broadcast"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("MakeAlias"), std::string::npos) << shown.out;

    SProgramResult modified =
        Admin({"account", "modify", "bob", "--password-file", PasswordFile("two")});
    ASSERT_EQ(modified.exitCode, 0) << modified.err;
    // Both passwords are tried: the old one must stop working, not merely the new one start. The
    // name and the login's capital are checked next because modify rewrites the record of an
    // account it was given only a password for.
    EXPECT_EQ(LogIn("Bob", "one"), 1u);
    EXPECT_EQ(LogIn("Bob", "two"), 0u);
    shown = Admin({"account", "show", "bob"});
    EXPECT_NE(shown.out.find("login Bob\nname Bob B.\n"), std::string::npos)
        << "modify keeps what it is not told to change: " << shown.out;

    ASSERT_EQ(Admin({"account", "modify", "bob", "--no-password"}).exitCode, 0);
    EXPECT_EQ(LogIn("Bob", ""), 0u);
    EXPECT_NE(Admin({"account", "show", "bob"}).out.find("password none"), std::string::npos);

    SProgramResult list = Admin({"account", "list"});
    // The capital B comes before the small letters, as in byte order, so Bob is listed ahead of
    // admin. The comparison is exact and also rules out leftover or doubled accounts.
    EXPECT_EQ(list.out, "Bob\nadmin\nguest\n");

    ASSERT_EQ(Admin({"account", "delete", "BOB"}).exitCode, 0);
    // The empty password was accepted just before the delete, so this refusal comes from the
    // missing account and not from a wrong password.
    EXPECT_EQ(LogIn("Bob", ""), 1u);
    EXPECT_FALSE(fs::exists(server.PathOf("Users/Bob")));
    EXPECT_TRUE(fs::exists(server.PathOf("trash-home/Trash/files/Bob/UserData")))
        << "a deleted account goes to the trash";
}

// A list that holds a preset says what the account becomes; names alone
// edit what it has. Each row's result is compared with a fresh account made
// with the list the change should amount to.
TEST_F(AdminToolTest, ModifyAccessReplacesWithAPresetAndEditsWithNames) {
    Init();
    // Columns are the list the account is made with, the list given to modify, and the list a
    // fresh account would need for the same result. In "-UploadFile,guest" the preset replaces
    // everything although it comes second, so the result is plain guest. In "-guest" the preset is
    // only subtracted, which makes it an edit of user.
    struct SRow {
        const char* from;
        const char* change;
        const char* same;
    } rows[] = {
        {"user", "guest", "guest"},
        {"admin", "user", "user"},
        {"guest", "admin,-Broadcast", "admin,-Broadcast"},
        {"user", "-UploadFile,guest", "guest"},
        {"user", "Broadcast", "user,Broadcast"},
        {"user", "-UploadFile", "user,-UploadFile"},
        {"user", "-guest", "user,-guest"},
    };
    // Cuts the access line out of show's output, since the login lines of the two accounts differ
    // anyway. If there is no such line the whole output is returned; the logins in it then make
    // the comparison fail and the message shows what was printed.
    auto accessOf = [&](const char* login) {
        std::string out = Admin({"account", "show", login}).out;
        size_t at = out.find("access ");
        return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(std::string(row.from) + " then " + row.change);
        // With no --password-file the password is read from standard input, hence the second
        // argument. Both accounts are deleted at the end of each row because the next row adds the
        // same logins again, and an add of an existing login fails.
        ASSERT_EQ(Admin({"account", "add", "bob", "--access", row.from}, "pw\n").exitCode, 0);
        ASSERT_EQ(Admin({"account", "add", "ref", "--access", row.same}, "pw\n").exitCode, 0);
        SProgramResult modified = Admin({"account", "modify", "bob", "--access", row.change});
        EXPECT_EQ(modified.exitCode, 0) << modified.err;
        EXPECT_EQ(accessOf("bob"), accessOf("ref"));
        ASSERT_EQ(Admin({"account", "delete", "bob"}).exitCode, 0);
        ASSERT_EQ(Admin({"account", "delete", "ref"}).exitCode, 0);
    }
}

// Run from inside a server folder without --dir, the tool changes that folder
// and not the one of the server beside the tool (the build's own); every
// change names the folder it went to, a look at the folder does not.
TEST_F(AdminToolTest, WithoutDirTheCurrentServerFolderWinsAndChangesNameIt) {
    Init();
    // Where the account would land if the tool chose the server folder beside itself. It must be
    // absent beforehand, or the check after the run could not tell a stray account from an old
    // one.
    const fs::path beside = fs::path(CV_ADMIN_EXECUTABLE).parent_path() / "Users" / "dana";
    ASSERT_FALSE(fs::exists(beside));
    // Built by hand because this case needs a working folder and no --dir, which neither helper
    // offers. The trash setting is repeated for the same reason.
    SProgramRun run;
    run.program = CV_ADMIN_EXECUTABLE;
    run.folder = server.Path();
    run.env = {{"XDG_DATA_HOME", server.PathOf("trash-home")}};
    run.args = {"account", "add", "dana"};
    run.input = "pw\n";
    SProgramResult added = run.Run();
    // Noted and cleaned up before any ASSERT can end the test. A stray account left in the build's
    // folder would make the absence check above fail on every later run.
    bool strayed = fs::exists(beside);
    if (strayed) fs::remove_all(beside);
    EXPECT_FALSE(strayed) << "the account went to the folder beside the tool";
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_TRUE(fs::exists(server.PathOf("Users/dana")));
    // The tool prints the resolved path, so the expected line is built with canonical; a temporary
    // folder reached through a symbolic link would not match otherwise.
    const std::string named =
        "changed the server folder " + fs::canonical(server.Path()).string() + "\n";
    EXPECT_NE(added.err.find(named), std::string::npos) << added.err;

    // One command for each kind of change, with the delete last because modify needs the account.
    // The first list spells out its type so that the compiler can deduce the element type of the
    // braced list. These runs do give --dir, so the folder is named in that case too.
    for (std::vector<std::string> change :
         {std::vector<std::string>{"account", "modify", "dana", "--access", "user"},
          {"prefs", "set", "serverPort", "5600"},
          {"ban", "add", "10.1.2.3"},
          {"account", "delete", "dana"}}) {
        SProgramResult result = Admin(change);
        EXPECT_EQ(result.exitCode, 0) << change[0] << ": " << result.err;
        EXPECT_NE(result.err.find(named), std::string::npos) << change[0] << ": " << result.err;
    }
    // Run from inside the folder again, without --dir. An empty error output means that a command
    // that only reads prints no folder line.
    run.args = {"account", "show", "admin"};
    SProgramResult shown = run.Run();
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
}

// Follows bans along both routes: first through the running server, then on the files once it has
// stopped. The restart at the end proves that the server reads back both what it saved itself and
// what the tool wrote.
TEST_F(AdminToolTest, BansGoToTheRunningServerOrToTheFileAndHoldAfterTheRestart) {
    Init();
    ASSERT_TRUE(server.Start()) << server.Problem();
    // The running server applies and saves the change itself.
    SProgramResult live = Admin({"ban", "add", "127.0.0.9", "--reason", "spam"});
    EXPECT_EQ(live.exitCode, 0) << live.err;
    EXPECT_TRUE(fs::exists(server.PathOf("Banned")));
    // Set while the server runs and looked up only after it has stopped, so the value must have
    // reached the file and not just the server's memory.
    EXPECT_EQ(Admin({"prefs", "set", "maxDownloads", "5"}).exitCode, 0);
    EXPECT_EQ(Admin({"ban", "list"}).exitCode, 0);

    ASSERT_TRUE(server.Stop());
    EXPECT_NE(Admin({"prefs", "show"}).out.find("maxDownloads 5\n"), std::string::npos);
    for (const char* address : {"127.0.0.10", "127.0.0.11"})
        ASSERT_EQ(Admin({"ban", "add", address, "--reason", "spam"}).exitCode, 0) << address;
    ASSERT_EQ(Admin({"ban", "disable", "127.0.0.10"}).exitCode, 0);
    ASSERT_EQ(Admin({"ban", "remove", "127.0.0.11"}).exitCode, 0);
    SProgramResult list = Admin({"ban", "list"});
    EXPECT_NE(list.out.find("127.0.0.9 enabled "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("127.0.0.10 disabled "), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("127.0.0.11"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" spam\n"), std::string::npos) << list.out;
    EXPECT_TRUE(fs::exists(server.PathOf("Banned.bak"))) << "written the server's way";

    // Keeps the preferences on disk, so the server starts on the folder as the tool left it and
    // not on settings written by the test.
    ASSERT_TRUE(server.Start(CServerFolder::EPrefs::keep)) << server.Problem();
    CTestClient banned;
    // The connection itself succeeds, since the ban shows only afterwards: the handshake goes out
    // and no answer comes back. The wait is bounded because silence is the expected result. The
    // disabled address then completes its handshake, so being in the list is not enough to be
    // turned away.
    ASSERT_TRUE(banned.Connect(server.Port(), "127.0.0.9"));
    EXPECT_TRUE(banned.SendHandshake());
    EXPECT_FALSE(banned.ReadHandshakeAnswer(3000ms)) << "a banned address is turned away";
    CTestClient disabled;
    ASSERT_TRUE(disabled.Connect(server.Port(), "127.0.0.10"));
    EXPECT_TRUE(disabled.Handshake()) << disabled.Problem();
}

TEST_F(AdminToolTest, ServerPortMovesAtTheNextStart) {
    Init();
    ASSERT_TRUE(server.Start()) << server.Problem();
    uint16_t oldPort = server.Port();
    ASSERT_TRUE(server.Stop());
    uint16_t newPort = CServerFolder::FindFreePortPair();
    // The old port is free again once the server has stopped and may be handed out a second time,
    // which would make the move impossible to see. Ten more tries are made before the assertion
    // below gives up.
    for (int i = 0; i < 10 && newPort == oldPort; ++i) newPort = CServerFolder::FindFreePortPair();
    ASSERT_NE(newPort, oldPort);
    SProgramResult set = Admin({"prefs", "set", "serverPort", std::to_string(newPort)});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    SProgramResult shown = Admin({"prefs", "show"});
    EXPECT_NE(shown.out.find("serverPort " + std::to_string(newPort) + "\n"), std::string::npos)
        << shown.out;

    server.prefs.serverPort = newPort;  // where Start looks for the listener; "Prefs" is kept
    ASSERT_TRUE(server.Start(CServerFolder::EPrefs::keep)) << server.Problem();
    EXPECT_EQ(LogIn("admin", kAdminPassword), 0u);
    CTestClient old;
    EXPECT_FALSE(old.Connect(oldPort, "127.0.0.1", 1000ms)) << "nothing listens on the old port";
}

// Every file of the folder and its bytes (the server's own output aside).
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    // Folders are entered with empty contents, so an empty folder added or removed changes the
    // snapshot as well. Names are relative to the folder; owners, modes and times are not
    // recorded.
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder).string();
        if (name.starts_with("test-std")) continue;
        std::stringstream bytes;
        if (entry.is_regular_file()) bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
        files[name] = bytes.str();
    }
    return files;
}

TEST_F(AdminToolTest, EachCommandHasItsOwnHelpAndItsWordsAreChecked) {
    Init();
    // Each row has a text the command's help must contain and one that belongs to other commands.
    // The second shows that the help is cut down to the command asked for and is not one long
    // page.
    struct {
        std::vector<std::string> args;
        std::string has, hasNot;
    } helps[] = {
        {{"--help"}, "Usage: corvane-admin [OPTIONS] SUBCOMMAND", "LOGIN"},
        {{"account", "add", "--help"}, "Usage: corvane-admin account add [OPTIONS] LOGIN", "ban"},
        {{"account", "modify", "-h"}, "LIST: comma-separated presets", "ADDRESS"},
        {{"ban", "temp", "--help"}, "lift", "--reason"},
        {{"tls", "init", "--help"}, "--days N", "LOGIN"},
        {{"status", "--help"}, "--json", "LOGIN"},
        {{"quit", "--help"}, "--polite TEXT", "LOGIN"},
    };
    for (const auto& c : helps) {
        SProgramResult result = Admin(c.args);
        EXPECT_EQ(result.exitCode, 0) << c.has << result.err;
        EXPECT_NE(result.out.find(c.has), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(c.hasNot), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "") << c.has;
    }
    // In these rows exit code 2 means that the command line itself is wrong, and 1 that it was
    // understood but could not be carried out: "account show list" is well formed, there is just
    // no such login.
    struct {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    } cases[] = {
        {{"ban"}, 2, "missing a ban command (list, add, remove, enable, disable, temp)"},
        {{"ban", "temp"}, 2, "missing a ban temp command (list, lift)"},
        {{"ban", "temp", "drop"}, 2, "unknown ban temp command \"drop\""},
        {{"ban", "add", "10.0.0.9", "list"}, 2, "unexpected \"list\""},
        {{"quit", "--polite"}, 2, "--polite needs a value"},
        {{"account", "add", "x", "--name", "a", "--name", "b"}, 2, "--name is given twice"},
        {{"kick", "bob", "--reason", "spam"}, 2, "--reason goes with --ban"},
        {{"init", "elsewhere"}, 2, "init takes its folder as its argument, not --dir"},
        // A command's name where a word goes is that word.
        {{"account", "show", "list"}, 1, "no account with login \"list\""},
    };
    for (const auto& c : cases) {
        SProgramResult result = Admin(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.says << result.err;
        // Compared as a whole, so a usage text or a second message after the line would fail the
        // test.
        EXPECT_EQ(result.err, "corvane-admin: " + c.says + "\n");
        EXPECT_EQ(result.out, "") << c.says;
    }
}

// Runs each bad command against a stopped server's folder and compares the folder byte for byte
// with a snapshot taken before, so a command that fails halfway through a change is caught too.
TEST_F(AdminToolTest, BadInputFailsWithOneLineAndChangesNothing) {
    Init();
    ASSERT_EQ(Admin({"ban", "add", "10.0.0.1"}).exitCode, 0);
    ASSERT_EQ(Admin({"prefs", "set", "serverName", "Demo"}).exitCode, 0);
    std::string notAServer = scratch_.path;
    // Several rows sit one step past a limit: a login of 33 bytes where 32 are allowed, a server
    // name of 32 where 31 are, a host name of 254 where 253 are. 0x10000 is 65536, one more than a
    // port can be; being called out of range, not "not a number", shows that hexadecimal is read.
    struct {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    } cases[] = {
        {{"account", "add", "carol", "--access", "user,Fly"}, 2, "unknown privilege \"Fly\""},
        {{"account", "add", "carol", "--access", ""}, 2, "unknown privilege \"\""},
        {{"account", "add", "ADMIN"}, 1, "there is already an account with the login \"ADMIN\""},
        {{"account", "add"}, 2, "missing LOGIN"},
        {{"account", "add", "carol", "--colour", "red"}, 2, "unknown option --colour"},
        {{"account", "add", std::string(33, 'x')}, 2, "is too long (at most 32 bytes)"},
        {{"account", "modify", "nobody", "--name", "N"}, 1, "no account with login \"nobody\""},
        {{"account", "modify", "admin", "--no-password", "--password-file", "/dev/null"},
         2,
         "exclude each other"},
        {{"account", "delete", "nobody"}, 1, "no account with login \"nobody\""},
        {{"account", "show", "nobody"}, 1, "no account with login \"nobody\""},
        {{"account", "rename", "admin"}, 2, "unknown account command \"rename\""},
        {{"ban", "add", "300.1.1.1"}, 2, "\"300.1.1.1\" is not an IPv4 address"},
        {{"ban", "add", "10.0.0"}, 2, "is not an IPv4 address"},
        {{"ban", "add", "10.0.0.1"}, 1, "10.0.0.1 is in the ban list already"},
        {{"ban", "add", "10.0.0.2", "--reason", std::string(64, 'r')}, 2, "is too long"},
        {{"ban", "remove", "10.9.9.9"}, 1, "10.9.9.9 is not in the ban list"},
        {{"ban", "enable", "1.2.3.4.5"}, 2, "is not an IPv4 address"},
        {{"prefs", "set", "serverPort", "70000"}, 2, "serverPort: 70000 is out of range"},
        {{"prefs", "set", "serverPort", "0x10000"}, 2, "out of range"},
        {{"prefs", "set", "serverPort", "55oo"}, 2, "\"55oo\" is not a number"},
        {{"prefs", "set", "maxDownloads", "0"}, 2, "out of range (1 to 32767)"},
        {{"prefs", "set", "optLogConnects", "2"}, 2, "out of range (0 to 1)"},
        {{"prefs", "set", "bannerURL", "http://a b"}, 2, "is not one word"},
        {{"prefs", "set", "serverName", std::string(32, 'n')}, 2, "at most 31"},
        {{"prefs", "set", "speed", "9"}, 2, "unknown setting \"speed\""},
        {{"prefs", "set", "logWinBounds", "1"}, 2, "cannot be set"},
        {{"prefs", "set", "serverPort"}, 2, "missing VALUE"},
        {{"config", "set", "tls.cipher", "x"}, 2, "unknown key tls.cipher"},
        {{"config", "set", "tls.mode", "yes"}, 2, "\"off\", \"on\" or \"required\", not \"yes\""},
        {{"config", "set", "tls.key", ""}, 2, "tls.key must name a file"},
        {{"config", "set", "tls.mode"}, 2, "missing VALUE"},
        {{"config", "get"}, 2, "unknown config command \"get\""},
        {{"tls", "init", "--days", "0"}, 2, "--days takes a whole number"},
        {{"tls", "init", "--days", "9x"}, 2, "not \"9x\""},
        {{"tls", "init", "--name", std::string(254, 'h')}, 1, "1 to 253 characters"},
        {{"tls", "show"}, 1, "no certificate at " + server.PathOf("TLS/certificate.pem")},
        {{"tls", "renew"}, 2, "unknown tls command \"renew\""},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{}, 2, "missing a command"},
    };
    // Must come after the changes above and before the first row, or they would count as damage
    // done by bad input.
    std::map<std::string, std::string> before = Snapshot(server.Path());
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += arg + " ";
        SProgramResult result = Admin(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << shown << result.err << result.problem;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << shown << result.err;
        // Exactly one line end, so the message is a single complete line. The texts in the table
        // are only parts of it, unlike the exact comparison in the help test.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << shown << result.err;
        EXPECT_TRUE(result.err.starts_with("corvane-admin: ")) << shown << result.err;
        EXPECT_EQ(result.out, "") << shown;
    }
    // The folder is not a server's, or holds one already.
    struct {
        std::vector<std::string> args;
        std::string says;
    } folders[] = {
        {{"--dir", notAServer, "account", "list"}, "is not a server folder"},
        {{"account", "list", "--dir", notAServer}, "is not a server folder"},
        {{"--dir", notAServer + "/missing", "prefs", "show"}, "is not a folder"},
        {{"init", server.Path(), "--password-file", PasswordFile("x")}, "already holds a server"},
        {{"init", notAServer + "/new", "--password-file", "/dev/null"},
         "the administrator needs a password"},
    };
    // Goes through Tool because the rows give their own --dir, before or after the command, or use
    // init. None of them is a wording mistake, so all end with 1. /dev/null stands for an empty
    // password.
    for (const auto& c : folders) {
        SProgramResult result = Tool(c.args);
        EXPECT_EQ(result.exitCode, 1) << c.args.back() << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
    // init refuses the missing password before it makes the folder, so no half-made server is left
    // behind.
    EXPECT_FALSE(fs::exists(notAServer + "/new"));
    EXPECT_EQ(Snapshot(server.Path()), before) << "bad input changes nothing";

    // Changes are made as the user the folder belongs to (the server's), so
    // that the server can rewrite what the tool wrote.
    if (geteuid() == 0) {
        // Only root can give a folder away, hence the condition. Root may write anywhere, so the
        // refusal comes from the tool comparing owners and not from the file system. Ownership
        // goes back to root before the last snapshot, which compares names and bytes only.
        ASSERT_EQ(chown(server.Path().c_str(), 65534, 65534), 0);
        SProgramResult result = Admin({"account", "add", "carol"});
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_NE(result.err.find("belongs to the user"), std::string::npos) << result.err;
        EXPECT_EQ(Admin({"account", "list"}).exitCode, 0) << "reading is allowed";
        ASSERT_EQ(chown(server.Path().c_str(), 0, 0), 0);
        EXPECT_EQ(Snapshot(server.Path()), before);
    }
}

TEST_F(AdminToolTest, ASecondServerOnALockedFolderEnds) {
    Init();
    ASSERT_TRUE(server.Start()) << server.Problem();
    // Starts the folder's own server program directly, as CServerFolder already runs the first
    // one. The time limit ends the run if the second server should start serving instead of giving
    // up, which the exit code then shows.
    SProgramRun second;
    second.program = server.PathOf("corvane-server");
    second.folder = server.Path();
    second.timeout = 10000ms;
    SProgramResult result = second.Run();
    EXPECT_EQ(result.exitCode, 1) << result.problem;
    EXPECT_NE(result.err.find("another server is running in " + server.Path()), std::string::npos)
        << result.err;
    EXPECT_EQ(LogIn("admin", kAdminPassword), 0u) << "the first server serves on";
    // The lock goes with the server: once it has quit, a new one starts.
    ASSERT_TRUE(server.Stop());
    EXPECT_TRUE(server.Start(CServerFolder::EPrefs::keep)) << server.Problem();
}

// "SHA256:" and the base64 of the digest of the public key, computed by the
// openssl program from the key file; "" when there is no openssl program.
std::string FingerprintByOpenssl(const std::string& keyFile) {
    // An empty result tells the caller to leave out the comparison, so the test also passes on a
    // machine without the program.
    if (!fs::exists("/usr/bin/openssl")) return "";
    SProgramRun run;
    run.program = "/bin/sh";
    // Derives the fingerprint without any code of the tool: the public key is taken from the
    // private key file in DER form, hashed with SHA-256 and written as base64. A mistake in the
    // tool's own calculation therefore cannot hide in both values.
    run.args = {"-c", "openssl pkey -in '" + keyFile +
                          "' -pubout -outform DER | openssl dgst -sha256 -binary | base64"};
    std::string digest = run.Run().out;
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '=')) digest.pop_back();
    // A digest of 32 bytes makes 44 base64 characters, the last one "=". With the line end and the
    // padding removed, 43 remain, the length the test below expects after "SHA256:".
    return "SHA256:" + digest;
}

// The value of the line "NAME value" in the output.
std::string Line(const std::string& out, const std::string& name) {
    // Matches only at the start of a line, so a name that appears inside another line's value is
    // passed over. In "tls.mode on\nkey /a" the name "key" gives position 11, the line end; the
    // space after it is at 15, and the value "/a" starts at 16. No such line gives "".
    size_t at = out.starts_with(name + " ") ? 0 : out.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    at = out.find(' ', at + 1) + 1;
    return out.substr(at, out.find('\n', at) - at);
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    // A file that cannot be examined gives 07777, which equals none of the modes the tests expect,
    // so a missing file fails the comparison. The mask keeps the permission bits and drops the
    // file type.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST_F(AdminToolTest, TlsInitWritesAnOwnerOnlyKeyWhoseFingerprintShowRepeats) {
    Init();
    // The child process inherits the mask. With 0 nothing is taken away from the modes the tool
    // asks for, so a key made with default modes would show up as readable by others. The old mask
    // is restored before any assertion can leave the test.
    mode_t saved = umask(0);  // the modes must not come from the caller's umask
    SProgramResult made = Admin({"tls", "init", "--name", "club.example", "--days", "30"});
    umask(saved);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string key = server.PathOf("TLS/key.pem");
    const std::string fingerprint = Line(made.out, "fingerprint");
    EXPECT_TRUE(fingerprint.starts_with("SHA256:")) << made.out;
    EXPECT_EQ(fingerprint.size(), 7u + 43u) << "a SHA-256 digest in unpadded base64";
    EXPECT_EQ(ModeOf(key), 0600u);
    EXPECT_EQ(ModeOf(server.PathOf("TLS")), 0700u);
    EXPECT_EQ(ModeOf(server.PathOf("TLS/certificate.pem")), 0644u);
    // The fingerprint the tool prints has to be the one others compute from the same key, or a
    // user could not compare the two.
    if (std::string computed = FingerprintByOpenssl(key); !computed.empty()) {
        EXPECT_EQ(fingerprint, computed) << "the digest of the key's DER SubjectPublicKeyInfo";
    }

    SProgramResult shown = Admin({"tls", "show"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(Line(shown.out, "fingerprint"), fingerprint);
    EXPECT_EQ(Line(shown.out, "subject"), "CN=club.example");
    EXPECT_EQ(Line(shown.out, "key"), key) << "the key matches, nothing to say of it";
    EXPECT_TRUE(Line(shown.out, "expires").ends_with(" UTC")) << shown.out;

    // Kept from before the refused init, so the check can show that the key's bytes are untouched
    // and not just that an error was printed.
    const std::string keyBytes = SProgramRun::ReadFile(key);
    SProgramResult again = Admin({"tls", "init"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find(key + " exists already; --force replaces it"), std::string::npos)
        << again.err;
    EXPECT_EQ(SProgramRun::ReadFile(key), keyBytes) << "an existing key is kept";

    SProgramResult forced = Admin({"tls", "init", "--force"});
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    // A changed fingerprint proves that --force makes a new key and does not merely sign a new
    // certificate for the old one. The mode is checked again because replacing a file can give it
    // other permissions than the first writing did.
    EXPECT_NE(Line(forced.out, "fingerprint"), fingerprint) << "a new key";
    EXPECT_EQ(Line(Admin({"tls", "show"}).out, "fingerprint"), Line(forced.out, "fingerprint"));
    EXPECT_EQ(ModeOf(key), 0600u);

    // Adds read permission for the group. show must then say on the key line that the server
    // refuses the key, where it printed only the path before.
    ASSERT_EQ(chmod(key.c_str(), 0640), 0);
    EXPECT_NE(Line(Admin({"tls", "show"}).out, "key").find("the server refuses it"),
              std::string::npos);
}

TEST_F(AdminToolTest, ConfigSetKeepsTheOperatorsLinesAndTlsFollowsItsPaths) {
    Init();
    SProgramResult shown = Admin({"config", "show"});
    // Compared whole, so the order, the default values and the reasons given for them are all
    // fixed. There is no Server.conf yet, and a missing file means every default.
    EXPECT_EQ(shown.out,
              "tls.mode off (default: no certificate and key)\n"
              "tls.certificate TLS/certificate.pem (default)\n"
              "tls.key TLS/key.pem (default)\n"
              "metrics.file \"\" (default: no metrics file)\n"
              "metrics.interval 15 (default)\n"
              "web.enabled false (default: no folder Web)\n"
              "web.head-timeout 10 (default)\n"
              "trusted (none; edit the file to add addresses)\n");
    // The operator's file has a comment line, a comment behind a value and a key path relative to
    // the folder. The certificate path set next is absolute and outside the folder, so both kinds
    // of path are covered.
    std::ofstream(server.PathOf("Server.conf"))
        << "# Our settings\n[tls]\nkey = \"private/server.key\"  # not in TLS/\n";
    const std::string certificate = scratch_.path + "/public/server.crt";
    SProgramResult set = Admin({"config", "set", "tls.certificate", certificate});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    // The missing key is added directly below its [tls] header, ahead of the line already there.
    // Both comments stay as they were, the one behind the value included.
    EXPECT_EQ(SProgramRun::ReadFile(server.PathOf("Server.conf")),
              "# Our settings\n[tls]\ncertificate = \"" + certificate +
                  "\"\nkey = \"private/server.key\"  # not in TLS/\n");

    // init writes where Server.conf says and makes the folders on the way. The absence of TLS
    // afterwards shows that the default place was not used as well.
    SProgramResult made = Admin({"tls", "init"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(ModeOf(server.PathOf("private/server.key")), 0600u);
    EXPECT_EQ(ModeOf(server.PathOf("private")), 0700u);
    EXPECT_TRUE(fs::exists(certificate));
    EXPECT_FALSE(fs::exists(server.PathOf("TLS")));
    EXPECT_EQ(Line(Admin({"tls", "show"}).out, "fingerprint"), Line(made.out, "fingerprint"));
    // No mode is written yet, but it now reads "on" because both files exist at the configured
    // paths. The two paths have lost their "(default)" since they are written in the file.
    EXPECT_EQ(Admin({"config", "show"}).out,
              "tls.mode on (default: the certificate and the key exist)\n"
              "tls.certificate " +
                  certificate +
                  "\ntls.key private/server.key\n"
                  "metrics.file \"\" (default: no metrics file)\n"
                  "metrics.interval 15 (default)\n"
                  "web.enabled false (default: no folder Web)\n"
                  "web.head-timeout 10 (default)\n"
                  "trusted (none; edit the file to add addresses)\n");

    ASSERT_EQ(Admin({"config", "set", "tls.mode", "required"}).exitCode, 0);
    EXPECT_TRUE(Admin({"config", "show"}).out.starts_with("tls.mode required\n"));

    // A mistake in the file is named by its line and column, and blocks a
    // change until the operator has mended it.
    std::ofstream(server.PathOf("Server.conf")) << "[tls]\nmode = \"of\"\n";
    for (std::vector<std::string> args : {std::vector<std::string>{"config", "show"},
                                          {"tls", "show"},
                                          {"config", "set", "tls.mode", "on"}}) {
        // The place is that of the bad value: in the second line, mode = "of", the opening quote
        // is the eighth character. Commands that only read fail in the same way as the one that
        // sets a key.
        SProgramResult result = Admin(args);
        EXPECT_EQ(result.exitCode, 1) << args[0] << " " << args[1];
        EXPECT_TRUE(result.err.starts_with("corvane-admin: Server.conf:2:8: tls.mode must be"))
            << result.err;
    }
    // Even setting the very key that is wrong does not repair the file, because the text must
    // parse before it is changed. The operator's mistake stays for the operator to mend.
    EXPECT_EQ(SProgramRun::ReadFile(server.PathOf("Server.conf")), "[tls]\nmode = \"of\"\n");
}

// A key set live is saved and taken up at once, as a reload takes it: with
// a certificate, "required" refuses the next plain handshake.
TEST_F(AdminToolTest, ConfigChangesGoToTheRunningServerAndTlsInitNeedsNone) {
    Init();
    // Must be in place before the start, so that "required" finds a certificate and a key when it
    // is taken up.
    server.WriteTlsIdentity();
    ASSERT_TRUE(server.Start()) << server.Problem();
    SProgramResult live = Admin({"config", "set", "tls.mode", "required"});
    EXPECT_EQ(live.exitCode, 0) << live.err;
    EXPECT_NE(live.out.find("mode \"required\""), std::string::npos) << live.out;
    // The file has only this one key in it: the defaults of the others are not written out when
    // one is set.
    EXPECT_EQ(SProgramRun::ReadFile(server.PathOf("Server.conf")), "[tls]\nmode = \"required\"\n");
    EXPECT_EQ(Admin({"config", "show"}).exitCode, 0) << "showing works while it runs";
    CTestClient plain;
    ASSERT_TRUE(plain.Connect(server.Port()));
    ASSERT_TRUE(plain.SendHandshake());
    // A refused plain handshake still gets an answer, with code 1. A banned address differs: it
    // gets none.
    EXPECT_EQ(plain.ReadHandshakeAnswer(), 1u) << "the plain handshake is refused at once";

    // tls init works on the files even while the server runs. The server goes on with the
    // certificate it has loaded until it is told to reload, so the output has to say how.
    SProgramResult made = Admin({"tls", "init", "--force"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_NE(made.out.find("the running server takes the new certificate on SIGHUP"),
              std::string::npos)
        << made.out;

    ASSERT_TRUE(server.Stop());
    ASSERT_EQ(Admin({"config", "set", "tls.mode", "off"}).exitCode, 0);
    // "tls.mode off\n" is 13 characters long. Taking in the line end makes sure that no "(default
    // ...)" follows, so the mode is the one written in the file.
    EXPECT_EQ(Admin({"config", "show"}).out.substr(0, 13), "tls.mode off\n");
    // With the server stopped there is nobody to signal, so the hint about SIGHUP must be gone.
    // The output points to the written mode instead, since with "off" the new certificate would
    // not be used.
    SProgramResult quiet = Admin({"tls", "init", "--force"});
    EXPECT_EQ(quiet.out.find("running server"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("Server.conf sets tls.mode off"), std::string::npos) << quiet.out;
}

}  // namespace
