// The server's application object in the benchmark's process (so that a
// benchmark can time its calls directly) and its clients in a forked load
// process that runs the standard commands of loadprocess.h. While the load
// process works, the server's loop keeps turning here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/loadprocess.h"
#include "framework/UApplication.h"
#include "tests/support/CInProcessServer.h"

class CInProcessLoad {
public:
    using Duration = std::chrono::milliseconds;

    explicit CInProcessLoad(SMySettings settings = CMyPrefs::Defaults())
        : server_(std::move(settings)) {
        uint16_t port = server_.Port();
        load_ = std::make_unique<CLoadProcess>(
            [port](CLoadChannel& channel) { RunLoadCommands(channel, port); });
    }
    ~CInProcessLoad() {
        load_->Send("quit");
        load_.reset();
    }

    CInProcessServer& Server() { return server_; }
    CMyApplication& App() { return server_.App(); }
    pid_t LoadPid() const { return load_->Pid(); }

    // Sends a command and waits for its answer; raises std::runtime_error on
    // time-out or when the load process reports an error.
    std::string Command(const std::string& command, Duration timeout) {
        load_->Send(command);
        auto answer = load_->Await([] { UApplication::RunOnce(1); }, timeout);
        if (!answer) throw std::runtime_error("no answer from the load process to: " + command);
        if (answer->rfind("error", 0) == 0) throw std::runtime_error(*answer);
        return *answer;
    }
    // A phase command (connect, login, exchange) and its report.
    SLoadReport Phase(const std::string& command, Duration timeout) {
        std::string answer = Command(command, timeout);
        auto report = ParseReport(answer);
        if (!report) throw std::runtime_error("not a report: " + answer.substr(0, 80));
        return *report;
    }

    // Turns the loop until the condition holds; false on time-out.
    bool PumpUntil(const std::function<bool()>& condition, Duration timeout) {
        return server_.PumpUntil(condition, timeout);
    }
    // Turns the loop until a turn finds nothing to do.
    void Settle() {
        for (int turns = 0; turns < 10000; ++turns)
            if (!UApplication::RunOnce(0) && UApplication::CountMessages() == 0) return;
    }

private:
    CInProcessServer server_;
    std::unique_ptr<CLoadProcess> load_;
};
