// Idle clients in TLS: the user-space memory the real server holds per
// connection that has made its handshakes (TLS 1.3, then the protocol's,
// answered through TLS) and then sits idle, beside the same count of plain
// connections in the same run.
//
// Per round and kind, a fresh server with a certificate and key: ten
// connections of the kind made and closed first (the library's and the
// allocator's first use are not the connections' cost), the server's
// anonymous resident memory (RssAnon) read once it has been quiet for half a
// second, then N connections made from N loopback source addresses and kept
// open, the memory read again once the server is quiet, then N more and the
// memory once more. The figure is the growth over the second N divided by N
// (the first N also fill what the heap had free, which the growth over them
// alone, shown beside, does not count): everything the server keeps for an
// idle connection
// (its client record, the transport, the TLS connection and what the library
// keeps of buffers a handshake used), not the kernel's socket buffers.
// Medians of the rounds; peak memory (VmHWM) and the time to connect
// beside.
//
// Run: tls_idle_bench [connections, default 1000] [rounds, default 3].
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/connectfleet.h"
#include "bench/measure.h"
#include "bench/transferbench.h"
#include "tests/support/CServerFolder.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kWarmUp = 10;
const std::string kHello("TRTPCRVN\0\1\0\2", 12);
const std::string kAccepted("TRTP\0\0\0\0", 8);

struct SIdle {
    bool ran = false;
    std::string problem;
    double bytesPerConnection = 0;  // over the second N
    double firstBytes = 0;          // over the first N
    double connectSeconds = 0;      // the second N
    uint64_t peakKiB = 0;
    std::string negotiated;
};

// A field of /proc/<pid>/status in KiB, 0 when the process is gone.
uint64_t StatusKiB(int pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

// Waits until the server's loop has used no CPU for `quiet` (at most 10 s).
void WaitQuiet(int pid, std::chrono::milliseconds quiet) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    double before = Measure::CpuSeconds(pid);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(quiet);
        double now = Measure::CpuSeconds(pid);
        if (now - before < 0.001) return;
        before = now;
    }
}

std::string FirstProblem(std::initializer_list<const SConnectReport*> reports) {
    for (const SConnectReport* r : reports)
        if (!r->firstProblem.empty()) return r->firstProblem;
    return "timed out";
}

SConnectPlan Plan(uint32_t count, uint32_t firstSource, bool tls, bool keep) {
    SConnectPlan plan;
    plan.count = count;
    plan.firstSource = firstSource;
    plan.window = 16;
    plan.tls = tls;
    plan.hello = kHello;
    plan.answerBytes = kAccepted.size();
    plan.answerPrefix = kAccepted;
    plan.keep = keep;
    plan.timeout = 120s;
    return plan;
}

SIdle MeasureIdle(uint32_t count, bool tls) {
    SIdle r;
    CServerFolder folder;
    XferBench::GiveIdentity(folder);
    if (!folder.Start()) {
        r.problem = "the server did not start: " + folder.Problem();
        return r;
    }
    const int pid = folder.Pid();
    CConnectFleet fleet(folder.Port());
    SConnectReport warm = fleet.Run(Plan(kWarmUp, 0, tls, false));
    WaitQuiet(pid, 500ms);
    const uint64_t before = StatusKiB(pid, "RssAnon");
    SConnectReport first = fleet.Run(Plan(count, kWarmUp, tls, true));
    WaitQuiet(pid, 500ms);
    const uint64_t middle = StatusKiB(pid, "RssAnon");
    SConnectReport idle = fleet.Run(Plan(count, kWarmUp + count, tls, true));
    WaitQuiet(pid, 500ms);
    const uint64_t after = StatusKiB(pid, "RssAnon");
    if (warm.good != kWarmUp || first.good != count || idle.good != count) {
        r.problem = std::to_string(first.good + idle.good) + " of " + std::to_string(2 * count) +
                    " connections made: " + FirstProblem({&warm, &first, &idle});
        return r;
    }
    r.ran = true;
    r.bytesPerConnection = (double(after) - double(middle)) * 1024 / count;
    r.firstBytes = (double(middle) - double(before)) * 1024 / count;
    r.connectSeconds = idle.seconds;
    r.peakKiB = StatusKiB(pid, "VmHWM");
    r.negotiated = idle.negotiated;
    return r;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void Print(const char* kind, const SIdle& r) {
    if (!r.ran) {
        std::printf("  %-5s did not run: %s\n", kind, r.problem.c_str());
        return;
    }
    std::printf(
        "  %-5s %8.0f bytes per connection (the first N: %.0f), N connected in %.2f s, peak %llu "
        "KiB %s\n",
        kind, r.bytesPerConnection, r.firstBytes, r.connectSeconds, (unsigned long long)r.peakKiB,
        r.negotiated.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const uint32_t count = argc > 1 ? uint32_t(std::max(1, std::atoi(argv[1]))) : 1000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    Measure::RaiseFileLimit();
    std::printf("N = %u idle connections twice over, %d rounds; %s\n", count, rounds,
                Measure::MachineText().c_str());
    std::vector<double> plain, tls;
    bool allRan = true;
    for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d\n", round);
        SIdle p = MeasureIdle(count, false);
        Print("plain", p);
        SIdle t = MeasureIdle(count, true);
        Print("tls", t);
        if (p.ran) plain.push_back(p.bytesPerConnection);
        if (t.ran) tls.push_back(t.bytesPerConnection);
        allRan = allRan && p.ran && t.ran;
    }
    const double a = Median(plain), b = Median(tls);
    std::printf("medians: plain %.0f bytes, TLS %.0f bytes per idle connection (TLS adds %.0f)\n",
                a, b, b - a);
    std::printf("load average after: %s\n", Measure::MachineText().c_str());
    return allRan ? 0 : 1;
}
