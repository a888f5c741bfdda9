// corvane-client on a pseudo-terminal the test holds, as a person runs it:
// what it writes is read back, what the test types goes to its input. Every
// wait is bounded; the client is killed when the object goes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/CClientProcess.h"

class CTerminalClient {
public:
    using Clock = std::chrono::steady_clock;
    using TEnvironment = std::vector<std::pair<std::string, std::string>>;

    // `env` is set in the client's environment (CORVANE_PASSWORD is unset);
    // the client runs in `folder` (empty: this process's folder).
    explicit CTerminalClient(const std::vector<std::string>& words, const TEnvironment& env = {},
                             const std::string& folder = {}) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        std::string slave = ptsname(master_);
        std::vector<std::string> args = {CV_CLIENT_EXECUTABLE};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Made before the fork: the child of a test with threads may not
        // allocate.
        std::vector<std::string> environment = EnvironmentWith(env);
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
            if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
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

    // The terminal's size as the client reads it. A new pseudo-terminal has
    // 0 columns, which a program takes as a width it does not know.
    void Resize(unsigned short columns, unsigned short rows) {
        winsize size{};
        size.ws_col = columns;
        size.ws_row = rows;
        if (ioctl(master_, TIOCSWINSZ, &size) != 0) ADD_FAILURE() << "resizing";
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
    // The client's exit status (128 + the signal that ended it, as shells
    // say it), or -1 when it has not ended within 20 s (a busy machine may
    // take a few seconds).
    int Status() {
        for (int i = 0; i < 2000 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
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
    // This process's environment without CORVANE_PASSWORD and with `env`;
    // without the user's client.toml unless `env` names a folder for it.
    static std::vector<std::string> EnvironmentWith(TEnvironment env) {
        bool config = false;
        for (const auto& given : env) config = config || given.first == "XDG_CONFIG_HOME";
        if (!config) env.emplace_back("XDG_CONFIG_HOME", CClientProcess::kNoConfigFolder);
        std::vector<std::string> all;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry = *e;
            std::string_view name = entry.substr(0, entry.find('='));
            bool replaced = name == "CORVANE_PASSWORD";
            for (const auto& given : env) replaced = replaced || name == given.first;
            if (!replaced) all.emplace_back(entry);
        }
        for (const auto& [name, value] : env) all.push_back(name + "=" + value);
        return all;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
    size_t from_ = 0;
};
