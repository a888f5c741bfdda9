// Mass log-in against the real server: N clients, five on each of N / 5
// loopback addresses (all of them trusted in Server.conf, so that no flood
// guard trips), log in to one account whose password is kept as a digest,
// all N sent at once by a forked load process, twice over:
//
//   hidden   without nickname and icon. Each log-in costs what a log-in
//            costs the server (its digest on the pool, its account read,
//            its reply and agreement) but sends no notice: the client is not
//            logged in until it accepts the agreement, so nobody hears of
//            it. This is the rate of the digest pool and the loop without
//            any fan-out, measured on the same server in the same run.
//   visible  the same connections again, with nickname and icon: each is
//            logged in at once, and its user-changed notice goes to every
//            client logged in before it (N (N - 1) / 2 notices in all, each
//            one counted as it arrives).
//
// Two more clients chat meanwhile, a line every 200 ms from the talker to
// the hearer (at most 110 lines: the chat guard allows 10,240 bytes charged
// in 60 s, at least 90 a line): their latency without a storm and during
// the visible one says what the fan-out costs the clients already there.
//
// Per phase: log-ins/s (first send to last reply), the log-in latency, the
// server's CPU per log-in (its loop thread alone and the whole process, the
// pool's threads included, until every notice has arrived), and the loop's
// sendmsg calls and all its system calls per log-in (kernel tracepoints).
// At the end: the server's peak RSS, and the longest pause a client saw (the
// longest chat latency during the storm).
//
// Run: mass_login_bench [N ...] (default 1000 2000 5000). With
// CV_BENCH_BASELINE_SERVER set to a folder holding another corvane-server
// and its cvserver.dat, each N runs on that server too, right after the
// built one. Every round has a fresh server; every wait is bounded.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/chatpair.h"
#include "bench/loadclient.h"
#include "bench/loadprocess.h"
#include "bench/measure.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/STestAccount.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kPerAddress = 5;
constexpr uint32_t kLoadProcesses = 4;
constexpr uint32_t kQuietLines = 10;
constexpr uint32_t kStormLines = 100;
constexpr auto kLineInterval = 200ms;
constexpr const char* kChatPassword = "a chat password";
constexpr const char* kCrowdPassword = "the-crowd-account-password";

struct SPhase {
    SLoadReport logins;
    double loopCpuMs = 0, processCpuMs = 0;  // per log-in
    double sendmsgPerLogin = 0, syscallsPerLogin = 0;
    uint64_t notices = 0;  // transactions the fleet received, the replies too
};

struct SRound {
    SPhase hidden, visible;
    std::vector<double> quiet, storm;  // chat latencies, µs
    uint64_t peakKiB = 0;
    uint64_t expectedNotices = 0;
};

std::string TrustedList(uint32_t addresses) {
    std::string list = "trusted = [";
    for (uint32_t k = 0; k < addresses; ++k) {
        in_addr address{CLoadFleet::SourceAddress(k)};
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, text, sizeof text);
        list += (k ? ", \"" : "\"") + std::string(text) + "\"";
    }
    return list + "]\n";
}

bool Prepare(CServerFolder& folder, uint32_t clients, const std::string& baseline) {
    const SAccessBits chat = STestAccount::Access(
        {access_AnyName, access_NoAgreement, access_ReadChat, access_SendChat});
    STestAccount::Write(folder.PathOf("Users"), "talker", kChatPassword, chat);
    STestAccount::Write(folder.PathOf("Users"), "hearer", kChatPassword, chat);
    STestAccount::Write(folder.PathOf("Users"), "crowd", kCrowdPassword,
                        STestAccount::Access({access_AnyName}));
    folder.WriteFile("Server.conf", TrustedList(clients / kPerAddress));
    if (!baseline.empty()) {
        // The folder's own copy is the one that runs (CServerFolder copies
        // the built server only when none is there yet).
        std::error_code error;
        fs::copy_file(baseline + "/corvane-server", folder.PathOf("corvane-server"), error);
        if (!error) fs::copy_file(baseline + "/cvserver.dat", folder.PathOf("cvserver.dat"), error);
        if (error) {
            printf("cannot copy the baseline server: %s\n", error.message().c_str());
            return false;
        }
    }
    if (!folder.Start()) {
        printf("the server did not start: %s\n", folder.Problem().c_str());
        return false;
    }
    return true;
}

// The crowd's connections, split over a few forked load processes so that
// reading what the server sends them never holds the server back (one
// thread could not take a notice for each of 5,000 clients per log-in at the
// server's pace); process p has the addresses [p A / K, (p + 1) A / K).
class CCrowd {
public:
    CCrowd(uint16_t port, uint32_t addresses, uint32_t processes) {
        for (uint32_t p = 0; p < processes; ++p) {
            loads_.push_back(std::make_unique<CLoadProcess>(
                [port](CLoadChannel& channel) { RunLoadCommands(channel, port); }));
            firsts_.push_back(addresses * p / processes);
            counts_.push_back(addresses * (p + 1) / processes - firsts_.back());
        }
    }

    bool Connect() {
        for (uint32_t k = 0; k < kPerAddress; ++k) {
            auto answers = Run(
                [&](uint32_t p) {
                    return "connect " + std::to_string(counts_[p]) + " " +
                           std::to_string(firsts_[p]) + " 32 120000";
                },
                [] { usleep(1000); }, 130s);
            auto report = Merge(answers);
            if (!report || !report->AllAnswered()) return false;
        }
        return true;
    }

    // Every connection logs in, all at once; nickname prefix "-" for none.
    std::optional<SLoadReport> LogIn(const std::string& prefix, const std::function<void()>& pump) {
        return Merge(Run(
            [&](uint32_t p) {
                const std::string count = std::to_string(counts_[p] * kPerAddress);
                const std::string nickname =
                    prefix == "-" ? prefix : prefix + std::to_string(p) + "-";
                return "login 0 " + count + " " + count + " 300000 crowd " + kCrowdPassword + " " +
                       nickname;
            },
            pump, 310s));
    }

    // What the crowd has received so far, once nothing has come for 300 ms.
    uint64_t Drained(const std::function<void()>& pump) {
        uint64_t transactions = 0;
        for (const auto& answer :
             Run([](uint32_t) { return std::string("drain 300 120000"); }, pump, 130s)) {
            unsigned long long n = 0;
            if (answer && sscanf(answer->c_str(), "drained %llu", &n) == 1) transactions += n;
        }
        return transactions;
    }

    void Quit() {
        for (auto& load : loads_) load->Send("quit");
    }

private:
    using TAnswers = std::vector<std::optional<std::string>>;

    template <typename Command>
    TAnswers Run(Command command, const std::function<void()>& pump,
                 std::chrono::milliseconds timeout) {
        for (uint32_t p = 0; p < loads_.size(); ++p) loads_[p]->Send(command(p));
        TAnswers answers;
        for (auto& load : loads_) answers.push_back(load->Await(pump, timeout));
        return answers;
    }

    // One report for the crowd: the sums, the longest phase, every latency.
    static std::optional<SLoadReport> Merge(const TAnswers& answers) {
        SLoadReport all;
        for (const auto& answer : answers) {
            auto report = answer ? ParseReport(*answer) : std::nullopt;
            if (!report) {
                printf("a load process answered: %s\n",
                       answer ? answer->substr(0, 80).c_str() : "nothing");
                return std::nullopt;
            }
            all.wanted += report->wanted;
            all.completed += report->completed;
            all.refused += report->refused;
            all.seconds = std::max(all.seconds, report->seconds);
            all.latencies.insert(all.latencies.end(), report->latencies.begin(),
                                 report->latencies.end());
        }
        return all;
    }

    std::vector<std::unique_ptr<CLoadProcess>> loads_;
    std::vector<uint32_t> firsts_, counts_;  // addresses of each process
};

// One storm of N log-ins, measured until every notice it caused has arrived.
bool Storm(CCrowd& crowd, CChatPair& talk, int server, const char* prefix, SPhase* phase) {
    auto pump = [&] { talk.Step(true, kQuietLines + kStormLines); };
    const uint64_t before = crowd.Drained(pump);
    CThreadTracepoint sendmsgs(server, "syscalls/sys_enter_sendmsg");
    CThreadTracepoint syscalls(server, "raw_syscalls/sys_enter");
    const double loopBefore = Measure::CpuSeconds(server);
    const double processBefore = Measure::ProcessCpuSeconds(server);
    auto report = crowd.LogIn(prefix, pump);
    if (!report) return false;
    const uint64_t after = crowd.Drained(pump);
    const double loopCpu = Measure::CpuSeconds(server) - loopBefore;
    const double processCpu = Measure::ProcessCpuSeconds(server) - processBefore;
    phase->logins = *report;
    const double answered = std::max(report->completed, 1u);
    phase->loopCpuMs = loopCpu * 1000 / answered;
    phase->processCpuMs = processCpu * 1000 / answered;
    phase->sendmsgPerLogin = double(sendmsgs.Count()) / answered;
    phase->syscallsPerLogin = double(syscalls.Count()) / answered;
    phase->notices = after - before;
    if (!sendmsgs.Available()) printf("      (%s)\n", sendmsgs.Problem().c_str());
    return true;
}

bool RunRound(uint32_t clients, const std::string& baseline, SRound* round) {
    CServerFolder folder;
    if (!Prepare(folder, clients, baseline)) return false;
    const int server = Measure::FindProcessIn(folder.Path());
    if (getenv("CV_BENCH_SHOW_PID")) printf("server pid %d\n", server);
    const uint16_t port = folder.Port();
    CCrowd crowd(port, clients / kPerAddress, kLoadProcesses);
    if (!crowd.Connect()) {
        printf("the connections were not all made\n");
        return false;
    }
    CChatPair talk(kChatPassword, kLineInterval);
    if (!talk.Open(port)) {
        printf("the chatting pair could not log in\n");
        return false;
    }
    while (talk.Sent() < kQuietLines) talk.Step(true, kQuietLines);
    round->quiet = talk.Latencies(0);
    if (!Storm(crowd, talk, server, "-", &round->hidden)) return false;
    const size_t stormFirst = talk.Sent();
    if (!Storm(crowd, talk, server, "u", &round->visible)) return false;
    round->storm = talk.Latencies(stormFirst);
    round->peakKiB = folder.MemoryKiB("VmHWM").value_or(0);
    // Each visible log-in's reply, user access and agreement, and the
    // notices of every log-in to the clients logged in before it.
    round->expectedNotices = uint64_t(clients) * (clients - 1) / 2 + 3 * uint64_t(clients);
    crowd.Quit();
    folder.Stop();
    return true;
}

void PrintPhase(const char* server, uint32_t clients, const char* name, const SPhase& p) {
    Measure::SSummary l = Measure::Summarize(p.logins.latencies);
    printf("%-9s %6u %-8s %6u/%-6u %9.1f %9.1f %9.1f %9.3f %9.3f %9.1f %9.1f\n", server, clients,
           name, p.logins.completed - p.logins.refused, p.logins.wanted, p.logins.PerSecond(),
           l.p50 / 1000, l.max / 1000, p.loopCpuMs, p.processCpuMs, p.sendmsgPerLogin,
           p.syscallsPerLogin);
}

void PrintRound(const char* server, uint32_t clients, const SRound& r) {
    PrintPhase(server, clients, "hidden", r.hidden);
    PrintPhase(server, clients, "visible", r.visible);
    Measure::SSummary q = Measure::Summarize(r.quiet);
    Measure::SSummary s = Measure::Summarize(r.storm);
    const double hidden = r.hidden.logins.PerSecond();
    printf(
        "%-9s %6u visible/hidden %.2f; received %llu of %llu transactions; chat p99 quiet "
        "%.2f ms, storm %.2f ms (%zu lines); longest pause %.1f ms; peak RSS %.1f MiB\n",
        server, clients, hidden > 0 ? r.visible.logins.PerSecond() / hidden : 0.0,
        (unsigned long long)r.visible.notices, (unsigned long long)r.expectedNotices, q.p99 / 1000,
        s.p99 / 1000, s.count, s.max / 1000, double(r.peakKiB) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Measure::RaiseFileLimit();
    std::vector<uint32_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(uint32_t(std::max(5, std::atoi(argv[i]))));
    if (sizes.empty()) sizes = {1000, 2000, 5000};
    const char* baseline = getenv("CV_BENCH_BASELINE_SERVER");
    printf("machine: %s\n", Measure::MachineText().c_str());
    if (!baseline)
        printf("baseline: not run (set CV_BENCH_BASELINE_SERVER to a server's folder)\n");
    printf("%-9s %6s %-8s %13s %9s %9s %9s %9s %9s %9s %9s\n", "server", "N", "phase", "logged_in",
           "logins/s", "p50_ms", "max_ms", "loop_ms", "proc_ms", "sendmsg", "syscalls");
    for (uint32_t clients : sizes) {
        clients -= clients % kPerAddress;
        SRound built;
        if (!RunRound(clients, "", &built)) return 1;
        PrintRound("built", clients, built);
        if (!baseline) continue;
        SRound base;
        if (!RunRound(clients, baseline, &base)) return 1;
        PrintRound("baseline", clients, base);
    }
    printf("goal: visible/hidden >= 0.8 at 5000, chat p99 during the storm as without it\n");
    printf("load average after: %s\n", Measure::MachineText().c_str());
    return 0;
}
