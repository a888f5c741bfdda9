/*
 * Starts a child with fork and execve, polls for its end until a deadline and collects what it
 * wrote. Input and both outputs pass through files in a scratch folder, so the child can write any
 * amount without blocking on a reader while Run merely waits. The scratch files are read back and
 * removed whether or not the child could be started.
 */
#include "tests/support/CProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

std::vector<std::string> SProgramRun::HeadlessEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> variables;
    for (char** v = environ; *v; ++v) {
        std::string_view entry(*v);
        if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
        bool replaced = false;
        // Comparing with the "=" included keeps a name from matching a longer one: replacing
        // "HOME" leaves "HOMEPAGE=x" alone.
        for (const auto& [name, value] : extra) replaced |= entry.starts_with(name + "=");
        if (!replaced) variables.emplace_back(entry);
    }
    for (const auto& [name, value] : extra) variables.push_back(name + "=" + value);
    return variables;
}

std::string SProgramRun::ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pointers lead into the strings themselves, so the vector must outlive them and stay
// unchanged until execve.
std::vector<char*> SProgramRun::PointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

SProgramResult SProgramRun::Run() const {
    SProgramResult result;
    char pattern[] = "/tmp/cvprogram-run-XXXXXX";
    if (!mkdtemp(pattern)) {
        result.problem = std::string("mkdtemp: ") + strerror(errno);
        return result;
    }
    std::string scratch = pattern;
    std::string inPath = scratch + "/in", outPath = scratch + "/out", errPath = scratch + "/err";
    std::ofstream(inPath, std::ios::binary) << input;

    std::vector<std::string> variables = HeadlessEnvironment(env);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> envp = PointersTo(variables);
    std::vector<char*> argp = PointersTo(argv);

    int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // With a file that did not open there is no fork; -2 is neither the child's 0 nor a process
    // id, so it falls into the "cannot start" branch.
    pid_t pid = (in >= 0 && out >= 0 && err >= 0) ? fork() : -2;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(folder.c_str()) != 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        close_range(3, ~0u, 0);
        // A relative program path is resolved here, after chdir, and so from `folder`. If execve
        // fails, the caller sees exit code 127 and an empty problem.
        execve(program.c_str(), argp.data(), envp.data());
        _exit(127);
    }
    for (int fd : {in, out, err})
        if (fd >= 0) close(fd);
    if (pid < 0) {
        result.problem = "cannot start " + program;
    } else {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        pid_t done = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs, so done == 0 after the loop
        // means the deadline passed.
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done == 0) {
            kill(pid, SIGKILL);
            // Waits without WNOHANG, so that the killed child is reaped and has stopped writing
            // before its output is read.
            waitpid(pid, &status, 0);
            result.problem =
                program + " did not end within " + std::to_string(timeout.count()) + " ms";
        } else if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        } else {
            result.problem = program + " ended by signal " + std::to_string(WTERMSIG(status));
        }
    }
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    for (const std::string& path : {inPath, outPath, errPath}) unlink(path.c_str());
    rmdir(scratch.c_str());
    return result;
}
