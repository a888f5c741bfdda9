// corvane-client run as a user runs it: its own process with words, an
// environment and a standard input the test gives, standard output and error
// kept in files of a temporary folder. Every wait is bounded; a client still
// running when the process object goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CClientProcess {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kTimeout{30000};

    struct SResult {
        int status = -1;  // the exit status; -1 when it was killed or did not end
        std::string out;
        std::string err;
    };

    CClientProcess();
    ~CClientProcess();
    CClientProcess(const CClientProcess&) = delete;
    CClientProcess& operator=(const CClientProcess&) = delete;

    using TEnvironment = std::vector<std::pair<std::string, std::string>>;
    // XDG_CONFIG_HOME unless the test gives one: a folder that cannot exist,
    // so the client reads no client.toml (and keeps no known_servers).
    static constexpr const char* kNoConfigFolder = "/proc/no-corvane-config";

    // Starts the client with the words (after the program's name) in the
    // folder `workDir` (empty: the process's own), headless, with `env` added
    // to the test's environment (CORVANE_PASSWORD is always set: empty unless
    // given; XDG_CONFIG_HOME is kNoConfigFolder unless given). Standard input stays open for
    // WriteInput until CloseInput (or Wait).
    void Start(const std::vector<std::string>& words, const TEnvironment& env = {},
               const std::string& workDir = {});
    void WriteInput(std::string_view text);
    void CloseInput();
    // Waits until standard output holds the text; false after the timeout or
    // when the client ended without writing it.
    bool WaitForOutput(std::string_view text, Duration timeout = Duration{10000});
    // Closes standard input and waits for the end (killed after the timeout).
    SResult Wait(Duration timeout = kTimeout);
    std::string Output() const;
    std::string Errors() const;

    // The client run to its end with the whole input (SProgramRun).
    static SResult Run(const std::vector<std::string>& words, std::string_view input = {},
                       const TEnvironment& env = {}, const std::string& workDir = {});

    // False once the client has ended (its status is then kept).
    bool Running();

private:
    std::string folder_;
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
};
