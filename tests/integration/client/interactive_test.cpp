// corvane-client's interactive mode on a terminal (a pseudo-terminal the
// test holds): the prompt, line editing, lines that arrive while a line is
// being typed, and the end of the input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/integration/client/CClientFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The client on a pseudo-terminal: what it writes is read back, what the
// test types goes to its input.
class CTerminalClient {
public:
    explicit CTerminalClient(const std::vector<std::string>& words) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        std::string slave = ptsname(master_);
        std::vector<std::string> args = {CV_CLIENT_EXECUTABLE};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
            unsetenv("CORVANE_PASSWORD");
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~CTerminalClient() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    void Type(std::string_view keys) {
        if (write(master_, keys.data(), keys.size()) != ssize_t(keys.size()))
            ADD_FAILURE() << "typing";
    }
    // Reads until the screen output holds the text (from where the last
    // wait left off); false after the timeout.
    bool WaitFor(std::string_view text,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            size_t at = screen_.find(text, from_);
            if (at != std::string::npos) {
                from_ = at + text.size();
                return true;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) return false;
            screen_.append(buffer, size_t(n));
        }
    }
    // The exit status, once it has ended (bounded); -1 otherwise.
    int Status() {
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            char buffer[4096];
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && read(master_, buffer, sizeof buffer) > 0) continue;
        }
        return -1;
    }
    const std::string& Screen() const { return screen_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
    size_t from_ = 0;
};

using CClientInteractive = CClientFixture;

TEST_F(CClientInteractive, PromptEditingAndLinesThatArriveWhileTyping) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    BreakTheRun();
    CTerminalClient terminal(Options("typist"));
    ASSERT_TRUE(terminal.WaitFor("corvane> ")) << terminal.Screen();
    terminal.Type("who\r");
    // The terminal ends lines with "\r\n".
    ASSERT_TRUE(terminal.WaitFor("  typist\r\n")) << terminal.Screen();

    // Half a line typed, then bob speaks: his line is shown and the half
    // line drawn again after it.
    terminal.Type("chat helo");
    ASSERT_TRUE(terminal.WaitFor("chat helo")) << terminal.Screen();
    CTestFields line;
    line.AddText(field_Data, "hi from bob");
    bob->SendTransaction(tran_SendChat, line);
    ASSERT_TRUE(terminal.WaitFor("bob:  hi from bob")) << terminal.Screen();
    ASSERT_TRUE(terminal.WaitFor("corvane> chat helo")) << terminal.Screen();
    // Left, an "l", Enter: "hello"; Backspace, Ctrl-A and Ctrl-K edit too.
    terminal.Type("\x1b[Dl\r");
    terminal.Type("chat oops\x7f\x7f\x7f\x7fyes\r");
    terminal.Type(
        "junk\x01\x0b"
        "chat ünï\r");
    auto said = [&](const std::string& text) {
        return bob->WaitFor([&](const STestTransaction& t) {
            return t.type == tran_ChatLine && t.GetText(field_Data).ends_with(text);
        });
    };
    EXPECT_TRUE(said(":  hello")) << terminal.Screen();
    EXPECT_TRUE(said(":  yes")) << terminal.Screen();
    EXPECT_TRUE(said(":  \x9F\x6E\x95")) << terminal.Screen();  // ü n ï in Mac Roman
    terminal.Type("dance\r");
    EXPECT_TRUE(terminal.WaitFor("unknown command \"dance\"")) << terminal.Screen();
    terminal.Type("\x04");  // Ctrl-D on an empty line ends the input
    EXPECT_EQ(terminal.Status(), 2) << terminal.Screen();
}

}  // namespace
