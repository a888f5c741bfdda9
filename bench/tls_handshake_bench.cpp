// TLS handshakes against the real server: how many it completes per second
// on its one loop thread (ECDSA P-256 certificate, TLS 1.3, full handshakes,
// no resumption), and what a storm of 1,000 of them does to chat.
//
//   saturating  client processes (4 by default, each one epoll loop with 32
//               connections in flight) make 2,500 connections each, every
//               one from its own loopback address: TCP connect, the TLS
//               handshake, the protocol's handshake answered through TLS,
//               close. Handshakes per second of wall time, the server's CPU
//               per handshake (its loop thread, and the whole process), the
//               handshakes per second of one core that follow from it
//               (handshakes / loop CPU seconds), connect-to-answer latency,
//               and the server's peak memory. Beside it in the same round:
//               the same load in plain (the protocol's handshake alone), and
//               nginx-light (one process) with the same certificate and key,
//               where the answer is a 5-byte file over HTTPS/1.0 (nginx
//               parses a request and sends headers; the chat server answers
//               8 bytes).
//   paced       the same clients offer 1,000 handshakes a second (third
//               argument) for 3 s: latency and CPU per handshake below
//               saturation.
//   chat        a talker and a hearer (plain) chat, one line every 10 ms:
//               30 lines without load, then the lines sent while 1,000 TLS
//               handshakes from 1,000 addresses arrive at once (4 processes
//               of 250, all in flight together), then those sent while
//               1,000 plain connections arrive the same way (at most 40
//               lines each: the talker stays within the chat guard):
//               send-to-arrival latency, p50, p99 and the longest, over all
//               rounds together.
//
// Every round has fresh servers. A server's loop that is not busy all the
// time during the saturating phase (CPU / wall below 0.9) means the clients,
// not the server, set the pace; the figures say so. nginx is reported as
// absent when it is not installed. Every wait is bounded.
//
// Run: tls_handshake_bench [rounds, default 3] [client processes, default 4]
// [paced handshakes per second, default 1000].
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/chatpair.h"
#include "bench/connectfleet.h"
#include "bench/loadprocess.h"
#include "bench/measure.h"
#include "bench/transferbench.h"
#include "protocol/SAccessBits.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/STestAccount.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPerProcess = 2500;
constexpr uint32_t kWindowPerProcess = 32;
constexpr double kPacedSeconds = 3;
constexpr uint32_t kStormHandshakes = 1000;
constexpr uint32_t kQuietLines = 30;
constexpr uint32_t kStormLines = 40;  // at most, per storm
constexpr auto kLineInterval = 10ms;
constexpr const char* kChatPassword = "a chat password";
const std::string kHello("TRTPCRVN\0\1\0\2", 12);
const std::string kAccepted("TRTP\0\0\0\0", 8);

// ------------------------------------------------------------- the targets

// Where the clients connect and what they expect there.
struct STarget {
    std::string name;
    uint16_t port = 0;
    int pid = -1;
    bool tls = true;
    std::string hello;
    size_t answerBytes = 0;
    std::string answerPrefix;
};

STarget ServerTarget(const CServerFolder& folder, bool tls) {
    return {tls ? "corvane TLS" : "corvane plain",
            folder.Port(),
            folder.Pid(),
            tls,
            kHello,
            kAccepted.size(),
            kAccepted};
}

STarget NginxTarget(const XferBench::CNginx& nginx) {
    return {"nginx TLS",         nginx.Port(),  nginx.Pid(), true, "GET /hello HTTP/1.0\r\n\r\n",
            0 /* until close */, "HTTP/1.1 200"};
}

SConnectPlan PlanFor(const STarget& target, uint32_t count, uint32_t window) {
    SConnectPlan plan;
    plan.count = count;
    plan.window = window;
    plan.tls = target.tls;
    plan.hello = target.hello;
    plan.answerBytes = target.answerBytes;
    plan.answerPrefix = target.answerPrefix;
    plan.timeout = 120s;
    return plan;
}

// -------------------------------------------------- the client processes

// "shook <good> <bad> <seconds> <count> <latency>... |<negotiated>|<problem>"
std::string Encode(const SConnectReport& r) {
    std::ostringstream line;
    line << "shook " << r.good << ' ' << r.bad << ' ' << r.seconds << ' ' << r.latencies.size();
    for (double l : r.latencies) line << ' ' << l;
    line << " |" << r.negotiated << '|' << r.firstProblem;
    return line.str();
}

std::optional<SConnectReport> Decode(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    size_t count = 0;
    SConnectReport r;
    if (!(in >> word) || word != "shook" || !(in >> r.good >> r.bad >> r.seconds >> count))
        return std::nullopt;
    r.latencies.resize(count);
    for (double& l : r.latencies)
        if (!(in >> l)) return std::nullopt;
    size_t bar = line.find('|');
    size_t second = bar == std::string::npos ? bar : line.find('|', bar + 1);
    if (second == std::string::npos) return std::nullopt;
    r.negotiated = line.substr(bar + 1, second - bar - 1);
    r.firstProblem = line.substr(second + 1);
    return r;
}

// What the processes together made, and what the server spent on it.
struct SStorm {
    SConnectReport report;  // latencies of all; seconds of the wall, fork to last answer
    double loopCpu = 0, processCpu = 0;
    bool complete = false;  // every process answered

    double PerSecond() const { return report.seconds > 0 ? report.good / report.seconds : 0; }
    double LoopMicros() const { return report.good ? loopCpu * 1e6 / report.good : 0; }
    double ProcessMicros() const { return report.good ? processCpu * 1e6 / report.good : 0; }
    double PerCoreSecond() const { return loopCpu > 0 ? report.good / loopCpu : 0; }
    double Busy() const { return report.seconds > 0 ? loopCpu / report.seconds : 0; }
};

// Each of `processes` clients runs the plan with its own sources (the k-th
// from plan.firstSource + k * plan.count); `pump` turns between looks.
SStorm Storm(const STarget& target, const SConnectPlan& plan, uint32_t processes,
             const std::function<void()>& pump) {
    SStorm storm;
    const double loop = Measure::CpuSeconds(target.pid);
    const double process = Measure::ProcessCpuSeconds(target.pid);
    auto start = Clock::now();
    std::vector<std::unique_ptr<CLoadProcess>> clients;
    for (uint32_t k = 0; k < processes; ++k) {
        SConnectPlan own = plan;
        own.firstSource = plan.firstSource + k * plan.count;
        const uint16_t port = target.port;
        clients.push_back(std::make_unique<CLoadProcess>([own, port](CLoadChannel& channel) {
            CConnectFleet fleet(port);
            channel.Answer(Encode(fleet.Run(own)));
        }));
    }
    storm.complete = true;
    for (auto& client : clients) {
        auto line = client->Await(pump, plan.timeout + 10s);
        auto r = line ? Decode(*line) : std::nullopt;
        if (!r) {
            storm.complete = false;
            if (storm.report.firstProblem.empty())
                storm.report.firstProblem = line ? line->substr(0, 100) : "a client did not answer";
            continue;
        }
        storm.report.good += r->good;
        storm.report.bad += r->bad;
        storm.report.latencies.insert(storm.report.latencies.end(), r->latencies.begin(),
                                      r->latencies.end());
        if (storm.report.negotiated.empty()) storm.report.negotiated = r->negotiated;
        if (storm.report.firstProblem.empty()) storm.report.firstProblem = r->firstProblem;
    }
    storm.report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    storm.loopCpu = Measure::CpuSeconds(target.pid) - loop;
    storm.processCpu = Measure::ProcessCpuSeconds(target.pid) - process;
    return storm;
}

void Idle() {
    usleep(1000);
}

// A few handshakes first: the first use of the library and the allocator is
// not what a handshake costs.
void WarmUp(const STarget& target) {
    CConnectFleet fleet(target.port);
    SConnectPlan plan = PlanFor(target, 20, 4);
    plan.firstSource = 60000;
    fleet.Run(plan);
}

// ---------------------------------------------------------------- phases

struct SRate {
    std::string name;
    SStorm saturating, paced;
    uint64_t peakKiB = 0;
    bool ran = false;
};

SRate MeasureRates(const STarget& target, uint32_t processes, double pacedRate) {
    SRate r;
    r.name = target.name;
    WarmUp(target);
    SConnectPlan plan = PlanFor(target, kPerProcess, kWindowPerProcess);
    r.saturating = Storm(target, plan, processes, Idle);
    SConnectPlan paced =
        PlanFor(target, uint32_t(pacedRate * kPacedSeconds / processes), kWindowPerProcess);
    paced.perSecond = pacedRate / processes;
    paced.firstSource = processes * kPerProcess;
    r.paced = Storm(target, paced, processes, Idle);
    r.peakKiB = XferBench::PeakKiB(target.pid);
    r.ran = true;
    return r;
}

SRate RateOfServer(bool tls, uint32_t processes, double pacedRate) {
    CServerFolder folder;
    XferBench::GiveIdentity(folder);
    if (!folder.Start()) {
        std::printf("the server did not start: %s\n", folder.Problem().c_str());
        return {};
    }
    return MeasureRates(ServerTarget(folder, tls), processes, pacedRate);
}

SRate RateOfNginx(uint32_t processes, double pacedRate) {
    CServerFolder scratch;  // a folder for nginx's files and the certificate
    XferBench::STlsFiles identity = XferBench::GiveIdentity(scratch);
    scratch.WriteFile("www/hello", "hello");
    XferBench::CNginx nginx(scratch.Path(), scratch.PathOf("www"), &identity);
    if (!nginx.Running()) return {};
    return MeasureRates(NginxTarget(nginx), processes, pacedRate);
}

struct SChat {
    std::vector<double> quiet, tls, plain;  // µs
    SStorm tlsStorm, plainStorm;
    bool ran = false;
};

// The lines sent while `kStormHandshakes` connections of the target arrive
// at once, from the sources after `firstSource`.
std::vector<double> ChatDuring(CChatPair& talk, const STarget& target, uint32_t firstSource,
                               SStorm* storm) {
    const uint32_t processes = 4;
    const size_t first = talk.Sent();
    SConnectPlan plan = PlanFor(target, kStormHandshakes / processes, kStormHandshakes / processes);
    plan.firstSource = firstSource;
    const uint32_t limit = uint32_t(first) + kStormLines;
    *storm = Storm(target, plan, processes, [&] { talk.Step(true, limit); });
    return talk.Latencies(first);
}

SChat ChatDuringStorms() {
    SChat r;
    CServerFolder folder;
    XferBench::GiveIdentity(folder);
    const SAccessBits chat = STestAccount::Access(
        {access_AnyName, access_NoAgreement, access_ReadChat, access_SendChat});
    STestAccount::Write(folder.PathOf("Users"), "talker", kChatPassword, chat);
    STestAccount::Write(folder.PathOf("Users"), "hearer", kChatPassword, chat);
    if (!folder.Start()) {
        std::printf("the server did not start: %s\n", folder.Problem().c_str());
        return r;
    }
    WarmUp(ServerTarget(folder, true));
    CChatPair talk(kChatPassword, kLineInterval);
    if (!talk.Open(folder.Port())) {
        std::printf("the chatting pair could not log in\n");
        return r;
    }
    while (talk.Sent() < kQuietLines) talk.Step(true, kQuietLines);
    r.quiet = talk.Latencies(0);
    r.tls = ChatDuring(talk, ServerTarget(folder, true), 0, &r.tlsStorm);
    r.plain = ChatDuring(talk, ServerTarget(folder, false), kStormHandshakes, &r.plainStorm);
    r.ran = r.tlsStorm.complete && r.plainStorm.complete;
    return r;
}

void PrintChat(const char* phase, const std::vector<double>& lines, const SStorm* storm) {
    Measure::SSummary l = Measure::Summarize(lines);
    std::printf("    %-22s %3zu lines p50 %7.2f ms p99 %7.2f ms max %7.2f ms", phase, l.count,
                l.p50 / 1000, l.p99 / 1000, l.max / 1000);
    if (storm)
        std::printf("; %u of %u connections in %.2f s", storm->report.good,
                    storm->report.good + storm->report.bad, storm->report.seconds);
    std::printf("\n");
}

// ---------------------------------------------------------------- output

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void PrintStorm(const char* phase, const SStorm& s) {
    Measure::SSummary l = Measure::Summarize(s.report.latencies);
    std::printf(
        "    %-10s %6u good %4u bad in %5.2f s: %7.0f/s; loop %6.1f us, process %6.1f us per "
        "handshake (%6.0f per loop CPU second, busy %.2f); latency p50 %.2f ms p99 %.2f ms%s\n",
        phase, s.report.good, s.report.bad, s.report.seconds, s.PerSecond(), s.LoopMicros(),
        s.ProcessMicros(), s.PerCoreSecond(), s.Busy(), l.p50 / 1000, l.p99 / 1000,
        s.report.bad ? ("  (first problem: " + s.report.firstProblem + ")").c_str() : "");
}

void PrintRate(const SRate& r) {
    if (!r.ran) return;
    std::printf("  %s (%s), peak %llu KiB\n", r.name.c_str(),
                r.saturating.report.negotiated.c_str(), (unsigned long long)r.peakKiB);
    PrintStorm("saturating", r.saturating);
    PrintStorm("paced", r.paced);
}

struct SColumn {
    const char* name;
    double (*figure)(const SRate&);
};

void PrintRateSummary(const std::vector<std::vector<SRate>>& byTarget) {
    const SColumn columns[] = {
        {"handshakes/s", [](const SRate& r) { return r.saturating.PerSecond(); }},
        {"per core s", [](const SRate& r) { return r.saturating.PerCoreSecond(); }},
        {"loop us", [](const SRate& r) { return r.saturating.LoopMicros(); }},
        {"busy", [](const SRate& r) { return r.saturating.Busy(); }},
        {"sat p99 ms",
         [](const SRate& r) {
             return Measure::Summarize(r.saturating.report.latencies).p99 / 1000;
         }},
        {"paced p50 ms",
         [](const SRate& r) { return Measure::Summarize(r.paced.report.latencies).p50 / 1000; }},
        {"paced p99 ms",
         [](const SRate& r) { return Measure::Summarize(r.paced.report.latencies).p99 / 1000; }},
        {"paced us", [](const SRate& r) { return r.paced.LoopMicros(); }},
        {"peak KiB", [](const SRate& r) { return double(r.peakKiB); }},
    };
    std::printf("\nmedians %-14s", "");
    for (const SColumn& c : columns) std::printf(" %13s", c.name);
    std::printf("\n");
    for (const auto& rounds : byTarget) {
        std::vector<const SRate*> ran;
        for (const SRate& r : rounds)
            if (r.ran) ran.push_back(&r);
        if (ran.empty()) continue;
        std::printf("  %-20s", ran.front()->name.c_str());
        for (const SColumn& c : columns) {
            std::vector<double> values;
            for (const SRate* r : ran) values.push_back(c.figure(*r));
            std::printf(" %13.2f", Median(values));
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 20) : 3;
    const uint32_t processes = argc > 2 ? uint32_t(std::clamp(std::atoi(argv[2]), 1, 12)) : 4;
    const double pacedRate = argc > 3 ? std::clamp(std::atof(argv[3]), 10.0, 100000.0) : 1000;
    Measure::RaiseFileLimit();
    std::printf("machine: %s\n", Measure::MachineText().c_str());
    std::printf(
        "saturating: %u client processes x %u handshakes, %u in flight each; paced: %.0f/s for "
        "%.0f s; chat: a line every %lld ms during %u handshakes at once; %d rounds\n",
        processes, kPerProcess, kWindowPerProcess, pacedRate, kPacedSeconds,
        (long long)kLineInterval.count(), kStormHandshakes, rounds);
    if (!XferBench::Installed("nginx"))
        std::printf("nginx is not installed (apt-get install nginx-light): comparison skipped\n");
    std::vector<std::vector<SRate>> byTarget(3);
    std::vector<double> quiet, tlsLines, plainLines;
    bool allRan = true;
    for (int round = 1; round <= rounds; ++round) {
        std::printf("\nround %d (%s)\n", round, Measure::MachineText().c_str());
        byTarget[0].push_back(RateOfServer(true, processes, pacedRate));
        PrintRate(byTarget[0].back());
        byTarget[1].push_back(RateOfServer(false, processes, pacedRate));
        PrintRate(byTarget[1].back());
        byTarget[2].push_back(RateOfNginx(processes, pacedRate));
        PrintRate(byTarget[2].back());
        SChat chat = ChatDuringStorms();
        allRan = allRan && chat.ran && byTarget[0].back().ran && byTarget[1].back().ran;
        if (!chat.ran) continue;
        std::printf("  chat, one line every %lld ms:\n", (long long)kLineInterval.count());
        PrintChat("without load", chat.quiet, nullptr);
        PrintChat("during 1,000 TLS", chat.tls, &chat.tlsStorm);
        PrintChat("during 1,000 plain", chat.plain, &chat.plainStorm);
        quiet.insert(quiet.end(), chat.quiet.begin(), chat.quiet.end());
        tlsLines.insert(tlsLines.end(), chat.tls.begin(), chat.tls.end());
        plainLines.insert(plainLines.end(), chat.plain.begin(), chat.plain.end());
    }
    PrintRateSummary(byTarget);
    Measure::SSummary q = Measure::Summarize(quiet), t = Measure::Summarize(tlsLines);
    std::printf("all rounds, chat without load           %s\n",
                Measure::SummaryText(q, "µs").c_str());
    std::printf("all rounds, chat during 1,000 TLS       %s\n",
                Measure::SummaryText(t, "µs").c_str());
    std::printf("all rounds, chat during 1,000 plain     %s\n",
                Measure::SummaryText(Measure::Summarize(plainLines), "µs").c_str());
    std::printf("chat p99 during the TLS storm / without load: %.2f\n",
                q.p99 > 0 ? t.p99 / q.p99 : 0.0);
    std::printf("load average after: %s\n", Measure::MachineText().c_str());
    return allRan ? 0 : 1;
}
