// --help and --version of the three programs, run as an operator would: they
// print and end with status 0, and the server, asked either, starts nothing
// in its folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server/core/CMyApplication.h"
#include "tests/support/CProgramRun.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder holding a copy of the built server and its resources, as
// the server serves the folder its executable lies in.
class CServerCopy {
public:
    CServerCopy() {
        char pattern[] = "/tmp/cv-information-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
        fs::copy_file(CV_SERVER_EXECUTABLE, Executable());
        fs::copy_file(CV_SERVER_RESOURCES, path_ + "/cvserver.dat");
    }
    ~CServerCopy() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string Path() const { return path_; }
    std::string Executable() const { return path_ + "/corvane-server"; }
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_))
            names.insert(entry.path().filename());
        return names;
    }

private:
    std::string path_;
};

TEST(ProgramInformation, ServerPrintsAndEndsWithoutTouchingItsFolder) {
    struct {
        std::vector<std::string> args;
        const char* printed;
    } cases[] = {
        {{"--help"}, "usage: corvane-server"},
        {{"-h"}, "usage: corvane-server"},
        {{"--version"}, "corvane-server "},
        {{"--headless", "--version"}, "corvane-server "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        CServerCopy copy;
        const std::set<std::string> before = copy.Entries();
        SProgramRun run;
        run.program = copy.Executable();
        run.args = c.args;
        run.folder = copy.Path();
        run.timeout = 5s;
        SProgramResult result = run.Run();
        EXPECT_EQ(result.exitCode, 0) << result.problem << result.err;
        EXPECT_TRUE(result.out.starts_with(c.printed)) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(copy.Entries(), before) << "no lock, Prefs or other file made";
    }
}

TEST(ProgramInformation, AllThreeProgramsPrintTheServersVersion) {
    struct {
        const char* name;
        std::string program;
    } cases[] = {{"corvane-server", CV_SERVER_EXECUTABLE},
                 {"corvane-admin", CV_ADMIN_EXECUTABLE},
                 {"corvane-client", CV_CLIENT_EXECUTABLE}};
    CServerCopy folder;  // where they run: nothing of it is read
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SProgramRun run;
        run.program = c.program;
        run.args = {"--version"};
        run.folder = folder.Path();
        run.timeout = 5s;
        SProgramResult result = run.Run();
        EXPECT_EQ(result.exitCode, 0) << result.problem << result.err;
        EXPECT_EQ(result.out, std::string(c.name) + " " + CMyApplication::kVersion + "\n");
    }
}

}  // namespace
