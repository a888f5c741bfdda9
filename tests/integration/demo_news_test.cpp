// The demo's news: on a folder fresh from corvane-admin init, the script
// starts the folder's server, makes the category "General" with a welcome
// article through corvane-client, and quits the server again, so that a
// guest finds something to read and the demo server can start after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/CProgramRun.h"
#include "tests/support/CServerFolder.h"

namespace {

namespace fs = std::filesystem;

SProgramResult RunProgram(const std::string& program, std::vector<std::string> args) {
    SProgramRun run;
    run.program = program;
    run.args = std::move(args);
    return run.Run();
}

TEST(DemoNews, AFreshFolderGetsAWelcomeArticleAndItsServerIsQuitAgain) {
    CServerFolder server;
    const std::string password = server.PathOf("admin-password.txt");
    std::ofstream(password) << "demo secret\n";
    SProgramResult made =
        RunProgram(CV_ADMIN_EXECUTABLE, {"init", server.Path(), "--password-file", password});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(RunProgram(CV_ADMIN_EXECUTABLE, {"--dir", server.Path(), "prefs", "set", "serverPort",
                                               std::to_string(server.Port())})
                  .exitCode,
              0);

    const fs::path script = fs::path(CV_SOURCE_DIR) / "scripts" / "demo-news.sh";
    SProgramResult news =
        RunProgram("/bin/sh", {script.string(), server.Path(), password,
                               fs::path(CV_ADMIN_EXECUTABLE).parent_path().string()});
    ASSERT_EQ(news.exitCode, 0) << news.out << news.err << news.problem;

    ASSERT_TRUE(server.Start(CServerFolder::EPrefs::keep))
        << "the script left its server running: " << server.Problem();
    const std::vector<std::string> guest = {"--port", std::to_string(server.Port()), "--quiet"};
    auto asGuest = [&](std::vector<std::string> words) {
        words.insert(words.begin(), guest.begin(), guest.end());
        return RunProgram(CV_CLIENT_EXECUTABLE, words);
    };
    SProgramResult listed = asGuest({"news", "ls", "General.cnz"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("Corvane: Welcome\n"), std::string::npos) << listed.out;
    SProgramResult read = asGuest({"news", "read", "General.cnz", "1"});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_NE(read.out.find("Welcome to the Corvane demo server."), std::string::npos) << read.out;
}

}  // namespace
