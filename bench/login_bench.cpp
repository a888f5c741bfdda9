// Log-ins per second on loopback: 200 clients, each from its own 127.0.x.y
// source address, connect and complete the handshake (not timed), then log
// in at once (tran_Login with a nickname and an icon) to the real server.
//
// Two accounts tell how much of a log-in is the password check: one whose
// password is kept as an Argon2id digest, one with an empty password (no
// digest to compute). Each is run with all 200 log-ins sent together (window
// 200: the server handles them back to back in one pass) and one at a time
// (window 1: the latency of a single log-in). Every run has a fresh server,
// so that each log-in notifies the same number of users. Besides the wall
// time, the server's CPU time per log-in is taken from the scheduler.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/loadclient.h"
#include "bench/measure.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/STestAccount.h"

namespace {

constexpr uint32_t kClients = 200;
constexpr int kRuns = 3;
constexpr const char* kDigestPassword = "a password of 32 bytes, at most!";

struct SRun {
    SLoadReport report;
    double serverCpuSeconds = 0;
};

bool RunOnce(const std::string& login, const std::string& password, uint32_t window,
             uint32_t firstSource, SRun* run) {
    CServerFolder folder;
    const SAccessBits anyName = STestAccount::Access({access_AnyName});
    STestAccount::Write(folder.PathOf("Users"), "digest", kDigestPassword, anyName);
    STestAccount::Write(folder.PathOf("Users"), "empty", "", anyName);
    if (!folder.Start()) {
        printf("the server did not start: %s\n", folder.Problem().c_str());
        return false;
    }
    const int server = Measure::FindProcessIn(folder.Path());
    CLoadFleet fleet(folder.Port());
    SLoadReport connected = fleet.Connect(kClients, firstSource, 8, std::chrono::seconds(60));
    if (!connected.AllAnswered()) {
        printf("only %u of %u connections were answered\n", connected.completed, kClients);
        return false;
    }
    SLoadLogin how{login, password, "bench"};
    double cpuBefore = Measure::CpuSeconds(server);
    run->report = fleet.LogIn(0, kClients, how, window, std::chrono::seconds(120));
    run->serverCpuSeconds = Measure::CpuSeconds(server) - cpuBefore;
    fleet.Drain(std::chrono::milliseconds(200), std::chrono::seconds(5));
    folder.Stop();
    return true;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    Measure::RaiseFileLimit();
    printf("machine: %s\n", Measure::MachineText().c_str());
    printf("%8s %7s %4s %10s %8s %10s %10s %10s %10s %14s\n", "password", "window", "run",
           "logged_in", "seconds", "logins/s", "p50_ms", "p99_ms", "max_ms", "server_cpu_ms");
    uint32_t source = 0;
    for (const char* login : {"digest", "empty"}) {
        const std::string password = std::string(login) == "digest" ? kDigestPassword : "";
        for (uint32_t window : {kClients, 1u}) {
            for (int i = 1; i <= kRuns; ++i) {
                SRun run;
                if (!RunOnce(login, password, window, source, &run)) return 1;
                source += kClients;
                const SLoadReport& r = run.report;
                Measure::SSummary s = Measure::Summarize(r.latencies);
                uint32_t ok = r.completed - r.refused;
                printf("%8s %7u %4d %6u/%-3u %8.3f %10.1f %10.2f %10.2f %10.2f %14.3f\n", login,
                       window, i, ok, r.wanted, r.seconds, r.PerSecond(), s.p50 / 1000,
                       s.p99 / 1000, s.max / 1000, ok ? run.serverCpuSeconds * 1000 / ok : 0.0);
                fflush(stdout);
            }
        }
    }
    return 0;
}
