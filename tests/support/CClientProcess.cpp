/*
 * Forks and execs the client with its standard input on a pipe and its standard output and error
 * in two files of a private folder. Because the output goes to files, a client that writes a lot
 * never blocks on an unread pipe, and Output and Errors can be read repeatedly, even after the
 * end. Running is where the exit status is collected; WaitForOutput and Wait poll it until their
 * deadlines. Run bypasses this and hands the whole job to SProgramRun.
 */
#include "tests/support/CClientProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "framework/SError.h"
#include "tests/support/CProgramRun.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

CClientProcess::CClientProcess() {
    char pattern[] = "/tmp/cvclient-run-XXXXXX";
    if (!mkdtemp(pattern)) RaiseSystemError(errno);
    folder_ = pattern;
}

CClientProcess::~CClientProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
}

namespace {

// The environment of a run: the password variable always set, so that the
// test's own environment never logs a client in, and a configuration folder
// that cannot exist unless the test gives one, so that no client.toml of the
// user running the tests sets a client's options.
CClientProcess::TEnvironment WithPassword(const CClientProcess::TEnvironment& env) {
    CClientProcess::TEnvironment all = env;
    bool password = false, config = false;
    for (const auto& [name, value] : env) {
        password |= name == "CORVANE_PASSWORD";
        config |= name == "XDG_CONFIG_HOME";
    }
    // A variable the test gave is kept even when its value is empty: with only CORVANE_PASSWORD=x
    // given, just XDG_CONFIG_HOME is appended.
    if (!password) all.emplace_back("CORVANE_PASSWORD", "");
    if (!config) all.emplace_back("XDG_CONFIG_HOME", CClientProcess::kNoConfigFolder);
    return all;
}

}  // namespace

void CClientProcess::Start(const std::vector<std::string>& words, const TEnvironment& env,
                           const std::string& workDir) {
    std::vector<std::string> args = {CV_CLIENT_EXECUTABLE};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<std::string> environment = SProgramRun::HeadlessEnvironment(WithPassword(env));
    // The pointer arrays point into args and environment, so both must stay unchanged until
    // execve. They are built before the fork so that the child need not allocate.
    std::vector<char*> argv = SProgramRun::PointersTo(args);
    std::vector<char*> envp = SProgramRun::PointersTo(environment);
    int pipeFds[2];
    // Close-on-exec drops the child's copy of the write end; otherwise the client would hold its
    // own input open and never see its end. The copies dup2 makes on 0, 1 and 2 survive the exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) RaiseSystemError(errno);
    int out = open((folder_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((folder_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if ((!workDir.empty() && chdir(workDir.c_str()) != 0) || dup2(pipeFds[0], 0) < 0 ||
            dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // With the read end left only to the client, a write after its end fails instead of filling
    // the pipe and blocking.
    close(pipeFds[0]);
    close(out);
    close(err);
    if (pid < 0) {
        close(pipeFds[1]);
        RaiseSystemError(errno);
    }
    // That failed write would otherwise raise SIGPIPE and end the test process.
    signal(SIGPIPE, SIG_IGN);
    pid_ = pid;
    input_ = pipeFds[1];
}

void CClientProcess::WriteInput(std::string_view text) {
    // A write may take only part of the text, so the rest is offered again. After CloseInput, or
    // once the client is gone, the remaining text is dropped silently.
    while (input_ >= 0 && !text.empty()) {
        ssize_t n = write(input_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(size_t(n));
    }
}

void CClientProcess::CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

bool CClientProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A reaped pid may be reused by the system, so it is forgotten before anything could signal
    // it.
    pid_ = -1;
    return false;
}

bool CClientProcess::WaitForOutput(std::string_view text, Duration timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Asked before reading, so that text written just before the exit is still found.
        bool running = Running();
        if (Output().find(text) != std::string::npos) return true;
        if (!running || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

CClientProcess::SResult CClientProcess::Wait(Duration timeout) {
    CloseInput();
    Clock::time_point deadline = Clock::now() + timeout;
    while (Running()) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            status_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {status_, Output(), Errors()};
}

std::string CClientProcess::Output() const {
    return SProgramRun::ReadFile(folder_ + "/stdout");
}

std::string CClientProcess::Errors() const {
    return SProgramRun::ReadFile(folder_ + "/stderr");
}

CClientProcess::SResult CClientProcess::Run(const std::vector<std::string>& words,
                                            std::string_view input, const TEnvironment& env,
                                            const std::string& workDir) {
    SProgramRun run;
    run.program = CV_CLIENT_EXECUTABLE;
    run.args = words;
    run.input = input;
    if (!workDir.empty()) run.folder = workDir;
    run.env = WithPassword(env);
    run.timeout = kTimeout;
    SProgramResult result = run.Run();
    // A failure to start or a timeout has no field of its own in SResult, so its reason is
    // appended to the error text.
    return {result.exitCode, result.out, result.err + result.problem};
}
