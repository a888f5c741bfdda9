// Runs a program of the build to its end, as an operator would from a shell:
// given arguments, standard input from a text, standard output and error
// captured, in a given working folder, headless (DISPLAY and WAYLAND_DISPLAY
// removed) and with extra environment variables. The wait is bounded: a
// program still running at the deadline is killed and reported as such.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

struct SProgramResult {
    int exitCode = -1;    // -1 when it did not exit by itself (killed, or not started)
    std::string out;      // standard output
    std::string err;      // standard error
    std::string problem;  // why it could not be run or waited for, if so
};

struct SProgramRun {
    std::string program;                                   // path of the executable
    std::vector<std::string> args;                         // without the program name
    std::string input;                                     // standard input
    std::string folder = ".";                              // working folder
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    std::chrono::milliseconds timeout{30000};

    SProgramResult Run() const;

    // The environment of a headless child: this process's own without
    // DISPLAY and WAYLAND_DISPLAY, with `extra` added or replacing.
    static std::vector<std::string> HeadlessEnvironment(
        const std::vector<std::pair<std::string, std::string>>& extra = {});
    // The texts as a null-ended array for execve (pointing into `texts`).
    static std::vector<char*> PointersTo(std::vector<std::string>& texts);
    // The whole content of a file (empty when it cannot be read).
    static std::string ReadFile(const std::string& path);
};
