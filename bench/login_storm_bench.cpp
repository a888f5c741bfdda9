// The log-in storm against the real server: 1,000 wrong-password log-ins
// from 200 addresses (five connections on each of 127.0.1.1 to 127.0.1.200,
// all sent at once by a forked load process), while two other clients chat,
// one line from the talker to the hearer every 20 ms.
//
//   quiet   50 lines without the storm: send-to-arrival latency at the hearer
//   storm   the storm's log-ins/s and log-in latency, and the latency of the
//           lines sent while it lasts (at most 55: the talker stays within
//           the chat guard of 10240 bytes charged, at least 90 a line, in 60 s)
//
// Every round has a fresh server. Besides the wall time, the server's CPU per
// log-in is taken from the kernel: its loop thread alone (schedstat of the
// main thread) and the whole process (worker threads included). The summary
// gives the chat figures over all rounds together and the medians of the
// storm's. Run: login_storm_bench [rounds, default 3]. Every wait is bounded.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bench/chatpair.h"
#include "bench/loadprocess.h"
#include "bench/measure.h"
#include "protocol/TransactionIDs.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/STestAccount.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kAddresses = 200;
constexpr uint32_t kPerAddress = 5;
constexpr uint32_t kLogins = kAddresses * kPerAddress;
constexpr uint32_t kQuietLines = 50;
constexpr uint32_t kStormLines = 55;
constexpr auto kLineInterval = 20ms;
constexpr const char* kChatPassword = "a chat password";
constexpr const char* kStormPassword = "the-storm-account-password";
constexpr const char* kWrongPassword = "not-the-password";

struct SRound {
    std::vector<double> quiet, storm;  // chat latencies, µs
    SLoadReport logins;
    double loopCpuMs = 0, processCpuMs = 0;  // per log-in
};

bool RunRound(SRound* round) {
    CServerFolder folder;
    const SAccessBits chat = STestAccount::Access(
        {access_AnyName, access_NoAgreement, access_ReadChat, access_SendChat});
    STestAccount::Write(folder.PathOf("Users"), "talker", kChatPassword, chat);
    STestAccount::Write(folder.PathOf("Users"), "hearer", kChatPassword, chat);
    STestAccount::Write(folder.PathOf("Users"), "storm", kStormPassword,
                        STestAccount::Access({access_AnyName}));
    if (!folder.Start()) {
        printf("the server did not start: %s\n", folder.Problem().c_str());
        return false;
    }
    const int server = Measure::FindProcessIn(folder.Path());
    if (getenv("CV_BENCH_SHOW_PID")) printf("server pid %d\n", server);
    const uint16_t port = folder.Port();
    CLoadProcess load([port](CLoadChannel& channel) { RunLoadCommands(channel, port); });
    auto idle = [] { usleep(1000); };
    for (uint32_t k = 0; k < kPerAddress; ++k) {
        load.Send("connect " + std::to_string(kAddresses) + " 0 16 60000");
        auto report = load.Await(idle, 70s);
        auto parsed = report ? ParseReport(*report) : std::nullopt;
        if (!parsed || !parsed->AllAnswered()) {
            printf("the storm's connections were not all made: %s\n",
                   report ? report->substr(0, 80).c_str() : "no answer");
            return false;
        }
    }
    CChatPair talk(kChatPassword, kLineInterval);
    if (!talk.Open(port)) {
        printf("the chatting pair could not log in\n");
        return false;
    }
    while (talk.Sent() < kQuietLines) talk.Step(true, kQuietLines);
    round->quiet = talk.Latencies(0);

    const double loopBefore = Measure::CpuSeconds(server);
    const double processBefore = Measure::ProcessCpuSeconds(server);
    load.Send("login 0 " + std::to_string(kLogins) + " " + std::to_string(kLogins) +
              " 120000 storm " + kWrongPassword + " storm");
    auto answer = load.Await([&] { talk.Step(true, kQuietLines + kStormLines); }, 130s);
    const double loopCpu = Measure::CpuSeconds(server) - loopBefore;
    const double processCpu = Measure::ProcessCpuSeconds(server) - processBefore;
    auto report = answer ? ParseReport(*answer) : std::nullopt;
    if (!report) {
        printf("the storm did not end: %s\n", answer ? answer->substr(0, 80).c_str() : "no answer");
        return false;
    }
    round->storm = talk.Latencies(kQuietLines);
    round->logins = *report;
    const uint32_t answered = std::max(report->completed, 1u);
    round->loopCpuMs = loopCpu * 1000 / answered;
    round->processCpuMs = processCpu * 1000 / answered;
    load.Send("quit");
    folder.Stop();
    return true;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Measure::RaiseFileLimit();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    printf("machine: %s\n", Measure::MachineText().c_str());
    printf("%5s %9s %9s %9s %9s %9s %10s %9s %9s %11s %11s\n", "round", "quiet_p50", "quiet_p99",
           "storm_p50", "storm_p99", "lines", "logins/s", "login_p50", "login_p99", "loop_cpu_ms",
           "proc_cpu_ms");
    std::vector<double> quiet, storm, perSecond, loopCpu, processCpu;
    for (int i = 1; i <= rounds; ++i) {
        SRound round;
        if (!RunRound(&round)) return 1;
        Measure::SSummary q = Measure::Summarize(round.quiet);
        Measure::SSummary s = Measure::Summarize(round.storm);
        Measure::SSummary l = Measure::Summarize(round.logins.latencies);
        printf("%5d %9.2f %9.2f %9.2f %9.2f %9zu %10.1f %9.1f %9.1f %11.3f %11.3f\n", i,
               q.p50 / 1000, q.p99 / 1000, s.p50 / 1000, s.p99 / 1000, s.count,
               round.logins.PerSecond(), l.p50 / 1000, l.p99 / 1000, round.loopCpuMs,
               round.processCpuMs);
        if (round.logins.refused != round.logins.wanted)
            printf("      (%u of %u log-ins refused)\n", round.logins.refused, round.logins.wanted);
        quiet.insert(quiet.end(), round.quiet.begin(), round.quiet.end());
        storm.insert(storm.end(), round.storm.begin(), round.storm.end());
        perSecond.push_back(round.logins.PerSecond());
        loopCpu.push_back(round.loopCpuMs);
        processCpu.push_back(round.processCpuMs);
    }
    Measure::SSummary q = Measure::Summarize(quiet);
    Measure::SSummary s = Measure::Summarize(storm);
    printf("all rounds: chat without the storm %s\n", Measure::SummaryText(q, "µs").c_str());
    printf("all rounds: chat during the storm  %s\n", Measure::SummaryText(s, "µs").c_str());
    printf("chat p99 during the storm / without: %.2f\n", q.p99 > 0 ? s.p99 / q.p99 : 0.0);
    printf("median log-ins/s %.1f, loop CPU %.3f ms and process CPU %.3f ms per log-in\n",
           Median(perSecond), Median(loopCpu), Median(processCpu));
    return 0;
}
