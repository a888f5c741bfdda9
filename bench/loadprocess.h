// The load in a child process. A server in the benchmark's own process and
// 10,000 clients would need 20,000 descriptors in one process; forked off,
// each side holds its own half. Parent and child talk in lines of text over
// two pipes: the parent sends commands, the child answers each with one line.
//
// Commands the standard child (RunLoadCommands) understands, numbers in
// decimal, "-" for an empty text, times in milliseconds:
//   connect  <count> <firstSource> <window> <timeout>
//   login    <first> <count> <window> <timeout> <login> <password> <nicknamePrefix>
//   exchange <first> <count> <type> <perConnection> <depth> <timeout>
//   drain    <quiet> <timeout>      answers "drained <transactions> <bytes> <open>"
//   close                           answers "closed"
//   quit                            the child exits
// The three phases answer with FormatReport's line; an error in the child
// answers "error <text>" and ends it.
//
// The child dies with the parent (PR_SET_PDEATHSIG) and never runs the
// parent's exit handlers. Every wait on either side is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bench/loadclient.h"

// "report <wanted> <completed> <refused> <seconds> <open> <latency>..." and back.
std::string FormatReport(const SLoadReport& report, uint32_t open);
std::optional<SLoadReport> ParseReport(const std::string& line);

// The child's end of the pipes.
class CLoadChannel {
public:
    using Duration = std::chrono::milliseconds;
    CLoadChannel(int commandFd, int answerFd) : commandFd_(commandFd), answerFd_(answerFd) {}

    // The next command, reading (and discarding) what arrives on the fleet's
    // connections while waiting. None when the parent has closed its end or
    // the time is up.
    std::optional<std::string> NextCommand(CLoadFleet& fleet, Duration timeout);
    void Answer(const std::string& line);

private:
    const int commandFd_;
    const int answerFd_;
    std::string pending_;  // bytes read past the last command
};

// Serves the commands above with a fleet on the port until "quit", end of
// input or an hour without a command.
void RunLoadCommands(CLoadChannel& channel, uint16_t port);

class CLoadProcess {
public:
    using Duration = std::chrono::milliseconds;
    using TBody = std::function<void(CLoadChannel&)>;

    // Forks; the child runs the body and exits. Raises std::runtime_error
    // when the pipes or the fork cannot be made.
    explicit CLoadProcess(TBody body);
    // Closes the command pipe, waits up to 10 s for the child, then kills it.
    ~CLoadProcess();
    CLoadProcess(const CLoadProcess&) = delete;
    CLoadProcess& operator=(const CLoadProcess&) = delete;

    void Send(const std::string& command);
    // The child's next line, calling `pump` between looks (the parent's own
    // loop must keep turning while the child works). None on time-out or
    // when the child has gone.
    std::optional<std::string> Await(const std::function<void()>& pump, Duration timeout);

    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int commandFd_ = -1;  // write end
    int answerFd_ = -1;   // read end
    std::string pending_;
};
