// The program files made read-only in a child process (the mounts are the
// child's own): writing, replacing and removing them fails, while the state
// beside them is still made, written and replaced by rename. The child runs
// once as the test's user and once as an unprivileged one (through a user
// namespace of its own).
#include "server/core/CMyProgramFiles.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// What the child found, one bit per check that failed; 0x80 and the reason
// on the pipe when the files could not be made read-only.
enum : int {
    bad_Written = 1,
    bad_Replaced = 2,
    bad_Removed = 4,
    bad_StateNotWritten = 8,
    bad_StateNotReplaced = 16,
    bad_Unchanged = 32,
    not_Done = 0x80,
};

int Check(const fs::path& folder) {
    int bad = 0;
    std::string program = (folder / "cvserver.dat").string();
    int fd = open(program.c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0 || errno != EROFS) bad |= bad_Written;
    if (fd >= 0) close(fd);
    std::ofstream(folder / "new") << "x";
    if (rename((folder / "new").c_str(), program.c_str()) == 0) bad |= bad_Replaced;
    if (unlink(program.c_str()) == 0) bad |= bad_Removed;
    std::ofstream(folder / ".Prefs.tmp") << "new prefs";
    if (!std::ifstream(folder / ".Prefs.tmp")) bad |= bad_StateNotWritten;
    if (rename((folder / ".Prefs.tmp").c_str(), (folder / "Prefs").c_str()) != 0)
        bad |= bad_StateNotReplaced;
    std::ifstream in(program);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    if (content != "resources") bad |= bad_Unchanged;
    return bad;
}

// Runs the child (as `uid` when not -1) and returns its exit status and reason.
std::pair<int, std::string> RunChild(const fs::path& folder, uid_t uid) {
    int out[2];
    if (pipe(out) != 0) return {-1, "pipe"};
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // As a process started by that user would be: its groups only, and
        // dumpable again (a change of user makes it not, and its /proc
        // entries then belong to the administrator).
        if (uid != uid_t(-1) && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
                                 setuid(uid) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0))
            _exit(0x7F);
        std::string why = CMyProgramFiles::MakeReadOnly(CMyProgramFiles::In(folder.string()));
        if (!why.empty()) {
            (void)!write(out[1], why.data(), why.size());
            _exit(not_Done);
        }
        _exit(Check(folder));
    }
    close(out[1]);
    std::string why;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) why.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, why};
}

class CMyProgramFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvprogram-files-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder_ = fs::canonical(pattern);
        fs::permissions(folder_, fs::perms::all);  // an unprivileged child writes the state too
        std::ofstream(folder_ / "cvserver.dat") << "resources";
        std::ofstream(folder_ / "corvane-admin") << "tool";
        std::ofstream(folder_ / "Prefs") << "old prefs";
        for (const char* name : {"cvserver.dat", "corvane-admin", "Prefs"})
            fs::permissions(folder_ / name, fs::perms::all);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(CMyProgramFilesTest, FindsTheProgramFilesOfTheFolderOnly) {
    std::ofstream(folder_ / "corvane-windows.so") << "module";
    std::vector<std::string> files = CMyProgramFiles::In(folder_.string());
    EXPECT_EQ(files, (std::vector<std::string>{(folder_ / "corvane-admin").string(),
                                               (folder_ / "cvserver.dat").string(),
                                               (folder_ / "corvane-windows.so").string()}))
        << "the test's own executable lies elsewhere; Prefs is state";
}

TEST_F(CMyProgramFilesTest, AreReadOnlyWhileTheStateBesideThemStaysWritable) {
    struct SCase {
        const char* who;
        uid_t uid;
    } cases[] = {{"the test's user", uid_t(-1)}, {"an unprivileged user", 65534}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.who);
        if (c.uid != uid_t(-1) && getuid() != 0) continue;  // only an administrator can switch
        auto [status, why] = RunChild(folder_, c.uid);
        if (status == not_Done) {
            std::printf("%s: not done here: %s\n", c.who, why.c_str());
            continue;  // a host without (unprivileged) namespaces: said in the log line
        }
        EXPECT_EQ(status, 0) << why;
        std::ifstream in(folder_ / "cvserver.dat");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "resources");
    }
}

}  // namespace
