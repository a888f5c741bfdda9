// A newcomer's first hour with the demo, as the README tells it, with the
// real programs: scripts/demo-folder.sh lays out the demo folder (on free
// loopback ports), its server runs headless, and then a guest chats (seen by
// a second client on a terminal) and downloads the sample file, the tool
// makes an account with administrator access, that account resumes an
// upload the server holds half of and posts into the demo's "General"
// news, and the second client reads the post back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/client/CClientFixture.h"
#include "tests/integration/client/CTerminalClient.h"
#include "tests/support/CProgramRun.h"
#include "tests/support/CServerFolder.h"

namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(CV_SOURCE_DIR) / "scripts";

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CDemoNewcomer : public ::testing::Test {
protected:
    // corvane-client from the newcomer's folder, as guest unless a login
    // and its password file are given.
    SProgramResult Client(std::vector<std::string> words, const std::string& login = {},
                          const std::string& passwordFile = {}, const std::string& input = {}) {
        std::vector<std::string> options = {"--host", "127.0.0.1", "--port", Port()};
        if (!login.empty()) options.insert(options.end(), {"--login", login});
        if (!passwordFile.empty()) options.insert(options.end(), {"--password-file", passwordFile});
        words.insert(words.begin(), options.begin(), options.end());
        return Run(CV_CLIENT_EXECUTABLE, std::move(words), input);
    }
    SProgramResult Admin(std::vector<std::string> words) {
        words.insert(words.begin(), {"--dir", demo.Path()});
        return Run(CV_ADMIN_EXECUTABLE, std::move(words));
    }
    SProgramResult Run(const std::string& program, std::vector<std::string> args,
                       const std::string& input = {}) {
        SProgramRun run;
        run.program = program;
        run.args = std::move(args);
        run.input = input;
        run.folder = home;
        run.env = {{"CORVANE_PASSWORD", ""}, {"XDG_CONFIG_HOME", home + "/.config"}};
        return run.Run();
    }
    std::string Port() const { return std::to_string(demo.Port()); }
    std::string Home(const std::string& name) const { return home + "/" + name; }
    static std::string Read(const std::string& path) { return SProgramRun::ReadFile(path); }

    CServerFolder demo;
    const std::string home = demo.PathOf("newcomer");  // where the newcomer works
};

TEST_F(CDemoNewcomer, GuestChatAndGetAnAccountFromTheToolItsResumedPutAndNews) {
    fs::create_directories(home);
    SProgramResult laid =
        Run("/bin/sh", {(kScripts / "demo-folder.sh").string(), demo.Path(),
                        fs::path(CV_ADMIN_EXECUTABLE).parent_path().string(), Port()});
    ASSERT_EQ(laid.exitCode, 0) << laid.out << laid.err << laid.problem;
    const std::string adminPassword = demo.PathOf("admin-password.txt");
    struct stat secret {};
    ASSERT_EQ(stat(adminPassword.c_str(), &secret), 0);
    EXPECT_EQ(secret.st_mode & 0777, 0600u);
    ASSERT_TRUE(demo.Start(CServerFolder::EPrefs::keep)) << demo.Problem();

    // A second guest on a terminal sees the first one's chat line.
    CTerminalClient watcher({"--host", "127.0.0.1", "--port", Port(), "--nick", "watcher"},
                            {{"XDG_CONFIG_HOME", home + "/.config"}}, home);
    ASSERT_TRUE(watcher.WaitFor("corvane> ")) << watcher.Screen();
    SProgramResult chat = Client({"--nick", "newcomer", "chat", "Hello, everybody"});
    ASSERT_EQ(chat.exitCode, 0) << chat.err;
    EXPECT_TRUE(watcher.WaitFor("newcomer:  Hello, everybody")) << watcher.Screen();

    // The guest downloads the sample file and may not upload.
    SProgramResult got = Client({"get", "Read Me.txt"});
    ASSERT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(Read(Home("Read Me.txt")), Read(demo.PathOf("Files/Read Me.txt")));
    EXPECT_TRUE(Holds(Read(Home("Read Me.txt")), "Download it as guest"))
        << Read(Home("Read Me.txt"));
    SProgramResult refused = Client({"put", "Read Me.txt", "Uploads"});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;

    // The administrator logs in with the password the demo kept.
    SProgramResult who = Client({"who"}, "admin", adminPassword);
    ASSERT_EQ(who.exitCode, 0) << who.err;
    EXPECT_TRUE(Holds(who.out, "watcher")) << who.out;

    // The tool makes an account with every privilege.
    std::ofstream(Home("alice.pass")) << "alice's secret\n";
    SProgramResult added = Admin(
        {"account", "add", "alice", "--access", "admin", "--password-file", Home("alice.pass")});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_TRUE(Holds(added.err, "changed the server folder " + demo.Path())) << added.err;

    // Her upload broke off halfway: the server holds the first half, and
    // the put sends the rest.
    const std::string content = Pattern(1u << 20, 21);
    std::ofstream(Home("holiday.bin"), std::ios::binary) << content;
    demo.WriteFile("Files/Uploads/holiday.bin.cpf", content.substr(0, content.size() / 2));
    SProgramResult put = Client({"put", "holiday.bin", "Uploads"}, "alice", Home("alice.pass"));
    ASSERT_EQ(put.exitCode, 0) << put.err;
    EXPECT_TRUE(Holds(put.err, "holiday.bin: resuming from byte 524288 (512.0 KiB)")) << put.err;
    EXPECT_EQ(demo.ReadFile("Files/Uploads/holiday.bin"), content);
    EXPECT_FALSE(demo.ReadFile("Files/Uploads/holiday.bin.cpf"));

    // She posts into the demo's news, and the watcher reads it back.
    SProgramResult posted = Client({"news", "post", "General.cnz", "First steps"}, "alice",
                                   Home("alice.pass"), "The demo works.\n");
    ASSERT_EQ(posted.exitCode, 0) << posted.err;
    watcher.Type("news ls General.cnz\r");
    ASSERT_TRUE(watcher.WaitFor("Corvane: Welcome")) << watcher.Screen();
    ASSERT_TRUE(watcher.WaitFor("alice: First steps")) << watcher.Screen();
    watcher.Type("news read General.cnz 2\r");
    EXPECT_TRUE(watcher.WaitFor("The demo works.")) << watcher.Screen();
    watcher.Type("quit\r");
    EXPECT_EQ(watcher.Status(), 0) << watcher.Screen();
}

}  // namespace
