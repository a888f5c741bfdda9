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

// CPU time of the whole process (every thread), in seconds: utime + stime.
double ProcessCpuSeconds(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The chatting pair: the talker sends "line N", the hearer times its arrival.
class CChat {
public:
    bool Open(uint16_t port) {
        return Join(talker_, port, "127.0.0.2", "talker") &&
               Join(hearer_, port, "127.0.0.3", "hearer");
    }

    // One step: sends the next line when its time has come (while lines are
    // wanted), then waits for lines until the next send is due (at most 2 ms).
    void Step(bool sending, uint32_t limit) {
        auto now = Clock::now();
        if (sending && sentAt_.size() < limit && now >= nextSend_) {
            nextSend_ = now + kLineInterval;
            sentAt_.push_back(now);
            talker_.SendTransaction(
                tran_SendChat,
                CTestFields().AddText(field_Data, "line " + std::to_string(sentAt_.size() - 1)));
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSend_ - now);
        wait = std::clamp(wait, 0ms, 2ms);
        auto line = hearer_.WaitFor(
            [](const STestTransaction& t) { return !t.isReply && t.type == tran_ChatLine; }, wait);
        if (line) Heard(*line);
        // The talker hears its own lines too; they are only taken away.
        while (talker_.WaitFor([](const auto& t) { return t.type == tran_ChatLine; }, 0ms)) {
        }
    }

    // Latencies of the lines [first, sent), in microseconds, once all have
    // arrived (waits up to 30 s; lines that never came are left out).
    std::vector<double> Latencies(size_t first) {
        auto deadline = Clock::now() + 30s;
        while (heard_ < sentAt_.size() && Clock::now() < deadline) Step(false, 0);
        std::vector<double> out;
        for (size_t i = first; i < arrivedAt_.size(); ++i) {
            if (arrivedAt_[i] == Clock::time_point{}) continue;
            out.push_back(
                std::chrono::duration<double, std::micro>(arrivedAt_[i] - sentAt_[i]).count());
        }
        return out;
    }
    size_t Sent() const { return sentAt_.size(); }

private:
    static bool Join(CTestClient& client, uint16_t port, const char* address,
                     const char* nickname) {
        if (!client.Connect(port, address) || !client.Handshake()) return false;
        std::string login(nickname);
        for (char& c : login) c = char(~static_cast<unsigned char>(c));
        auto id = client.SendTransaction(tran_Login, CTestFields()
                                                         .AddText(field_UserLogin, login)
                                                         .AddText(field_UserPassword, kChatPassword)
                                                         .AddInteger(field_ClientVersion, 151)
                                                         .AddText(field_UserName, nickname)
                                                         .AddInteger(field_UserIconID, 1));
        auto reply = client.WaitForReply(*id, 10s);
        return reply && reply->error == 0 && client.WaitForTransaction(tran_ShowAgreement, 10s);
    }

    void Heard(const STestTransaction& line) {
        const std::string text = line.GetText(field_Data);
        size_t at = text.rfind("line ");
        uint32_t n = 0;
        if (at == std::string::npos) return;
        std::from_chars(text.data() + at + 5, text.data() + text.size(), n);
        if (n >= sentAt_.size()) return;
        if (arrivedAt_.size() <= n) arrivedAt_.resize(n + 1);
        arrivedAt_[n] = Clock::now();
        ++heard_;
    }

    CTestClient talker_, hearer_;
    std::vector<Clock::time_point> sentAt_, arrivedAt_;
    Clock::time_point nextSend_{};
    size_t heard_ = 0;
};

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
    CChat talk;
    if (!talk.Open(port)) {
        printf("the chatting pair could not log in\n");
        return false;
    }
    while (talk.Sent() < kQuietLines) talk.Step(true, kQuietLines);
    round->quiet = talk.Latencies(0);

    const double loopBefore = Measure::CpuSeconds(server);
    const double processBefore = ProcessCpuSeconds(server);
    load.Send("login 0 " + std::to_string(kLogins) + " " + std::to_string(kLogins) +
              " 120000 storm " + kWrongPassword + " storm");
    auto answer = load.Await([&] { talk.Step(true, kQuietLines + kStormLines); }, 130s);
    const double loopCpu = Measure::CpuSeconds(server) - loopBefore;
    const double processCpu = ProcessCpuSeconds(server) - processBefore;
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
