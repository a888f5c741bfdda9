/*
 * Forks a child that owns the load connections and lets the parent steer it with text commands. A
 * command goes from Send through the pipe into NextCommand, Serve runs it on the fleet, and its
 * result travels back through Answer to Await. Neither end tags its lines, so answers match
 * commands by order alone. Each end keeps a buffer of bytes not yet taken as lines, since one read
 * may bring part of a line or several. Closing the pipes is itself a signal: end of input stops
 * the command loop and tells the parent that the child is gone.
 */
#include "bench/loadprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes one line out of the buffer, if a whole one is there.
std::optional<std::string> TakeLine(std::string& buffer) {
    // The rest stays buffered for the next call: "close\nqu" yields "close" and leaves "qu" until
    // its newline arrives.
    size_t end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

// Reads what the descriptor holds into the buffer; false at end of input.
bool ReadInto(int fd, std::string& buffer) {
    char bytes[65536];
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n > 0) buffer.append(bytes, size_t(n));
    // EAGAIN and EINTR only mean nothing was read this time, so callers retry; zero bytes is the
    // end of input.
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the other side has gone; its wait reports that
        done += size_t(n);
    }
}

// The fields are split at whitespace, so an empty text would vanish and shift those after it; "-"
// holds its place.
std::string Word(const std::string& text) {
    return text == "-" ? std::string() : text;
}

CLoadChannel::Duration Millis(long value) {
    return CLoadChannel::Duration(value);
}

std::string Serve(CLoadFleet& fleet, const std::string& command) {
    std::istringstream in(command);
    std::string verb;
    in >> verb;
    if (verb == "connect") {
        uint32_t count, first, window;
        long timeout;
        in >> count >> first >> window >> timeout;
        return FormatReport(fleet.Connect(count, first, window, Millis(timeout)),
                            fleet.OpenCount());
    }
    if (verb == "login") {
        uint32_t first, count, window;
        long timeout;
        std::string login, password, prefix;
        in >> first >> count >> window >> timeout >> login >> password >> prefix;
        // Icon and client version are not part of the command and keep the defaults of SLoadLogin.
        SLoadLogin how{Word(login), Word(password), Word(prefix)};
        return FormatReport(fleet.LogIn(first, count, how, window, Millis(timeout)),
                            fleet.OpenCount());
    }
    if (verb == "exchange") {
        uint32_t first, count, perConnection, depth;
        uint16_t type;
        long timeout;
        in >> first >> count >> type >> perConnection >> depth >> timeout;
        return FormatReport(
            fleet.Exchange(first, count, type, perConnection, depth, Millis(timeout)),
            fleet.OpenCount());
    }
    if (verb == "drain") {
        long quiet, timeout;
        in >> quiet >> timeout;
        fleet.Drain(Millis(quiet), Millis(timeout));
        return "drained " + std::to_string(fleet.TransactionsReceived()) + " " +
               std::to_string(fleet.BytesReceived()) + " " + std::to_string(fleet.OpenCount());
    }
    if (verb == "close") {
        fleet.CloseAll();
        return "closed";
    }
    // An unknown verb is answered too, so the parent's Await gets a line, and the command loop
    // carries on.
    return "error unknown command " + verb;
}

}  // namespace

std::string FormatReport(const SLoadReport& report, uint32_t open) {
    std::string line = "report " + std::to_string(report.wanted) + " " +
                       std::to_string(report.completed) + " " + std::to_string(report.refused) +
                       " ";
    char number[32];
    snprintf(number, sizeof number, "%.6f", report.seconds);
    line += number;
    line += ' ';
    line += std::to_string(open);
    for (double latency : report.latencies) {
        // One decimal keeps long reports short: 812.34 microseconds becomes " 812.3".
        snprintf(number, sizeof number, " %.1f", latency);
        line += number;
    }
    return line;
}

std::optional<SLoadReport> ParseReport(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    uint32_t open = 0;
    SLoadReport report;
    if (!(in >> verb) || verb != "report") return std::nullopt;
    // The open count must be present but is dropped, as SLoadReport has no field for it.
    if (!(in >> report.wanted >> report.completed >> report.refused >> report.seconds >> open))
        return std::nullopt;
    for (double latency; in >> latency;) report.latencies.push_back(latency);
    return report;
}

// ------------------------------------------------------------------ child

std::optional<std::string> CLoadChannel::NextCommand(CLoadFleet& fleet, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto line = TakeLine(pending_)) return line;
        auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        // The cast drops fractions, so less than a millisecond left counts as time up.
        if (left.count() <= 0) return std::nullopt;
        if (fleet.ServeUntilReadable(commandFd_, left) && !ReadInto(commandFd_, pending_))
            return std::nullopt;
    }
}

void CLoadChannel::Answer(const std::string& line) {
    WriteAll(answerFd_, line + "\n");
}

void RunLoadCommands(CLoadChannel& channel, uint16_t port) {
    CLoadFleet fleet(port);
    while (auto command = channel.NextCommand(fleet, std::chrono::hours(1))) {
        if (*command == "quit") return;
        channel.Answer(Serve(fleet, *command));
    }
}

// ----------------------------------------------------------------- parent

CLoadProcess::CLoadProcess(TBody body) {
    int commands[2], answers[2];
    if (pipe2(commands, O_CLOEXEC) < 0) throw std::runtime_error("pipe2 failed");
    if (pipe2(answers, O_CLOEXEC) < 0) {
        close(commands[0]);
        close(commands[1]);
        throw std::runtime_error("pipe2 failed");
    }
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the child kept this write end, it would never see end of input when the parent closes
        // its own.
        close(commands[1]);
        close(answers[0]);
        CLoadChannel channel(commands[0], answers[1]);
        int status = 0;
        try {
            body(channel);
        } catch (const std::exception& e) {
            channel.Answer(std::string("error ") + e.what());
            status = 1;
        }
        // Leaves without unwinding into the parent's code that called the constructor.
        _exit(status);
    }
    close(commands[0]);
    close(answers[1]);
    commandFd_ = commands[1];
    answerFd_ = answers[0];
    // Keeps a read from stalling the parent's loop when no bytes are there.
    fcntl(answerFd_, F_SETFL, O_NONBLOCK);
}

CLoadProcess::~CLoadProcess() {
    // End of input makes NextCommand return none, which ends RunLoadCommands without a "quit".
    close(commandFd_);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            // Collects the killed child so that no zombie remains.
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(10000);
    }
    close(answerFd_);
}

void CLoadProcess::Send(const std::string& command) {
    WriteAll(commandFd_, command + "\n");
}

std::optional<std::string> CLoadProcess::Await(const std::function<void()>& pump,
                                               Duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto line = TakeLine(pending_)) return line;
        if (Clock::now() >= deadline) return std::nullopt;
        // A zero timeout makes this a mere look; any waiting is left to the pump.
        pollfd ready{answerFd_, POLLIN, 0};
        if (poll(&ready, 1, 0) > 0 && !ReadInto(answerFd_, pending_) && pending_.empty())
            return std::nullopt;  // the child has gone
        // A long report needs several reads (20,000 latencies of six characters exceed 65536
        // bytes), so the pump runs between pieces but is skipped once the line is whole.
        if (pending_.find('\n') == std::string::npos) pump();
    }
}
