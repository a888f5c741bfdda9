// The processing pass with many idle clients: every network event runs one
// pass over the whole client list, so a connection that sends nothing must
// cost a few memory reads, no system call, and little memory.
//
// The application object runs in this process; a forked load process opens
// the connections (each from its own 127.0.x.y source, at most 8 between
// connect and handshake answer at once) and completes their handshakes, then
// sits idle. Here, at 0, 1,000, 2,500, 5,000 and 10,000 clients:
//   - CMyApplication::ProcessingPass() is called directly and each call timed
//     with the steady clock (200 passes of warm-up, then 2,000 timed);
//   - the system calls of 1,000 passes are counted with the kernel's
//     raw_syscalls:sys_enter tracepoint (perf_event_open on this thread);
//   - the heap in use (mallinfo2) is compared with the heap before the first
//     connection, divided by the number of clients.
//
// Usage: pass_bench [--soak=SECONDS] [--clients=N]
//   --soak runs passes for that long at the end (for an outside
//   `strace -c -p PID` or `perf stat -p PID` to cross-check the count).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/inprocessload.h"
#include "bench/measure.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWarmupPasses = 200;
constexpr int kTimedPasses = 2000;
constexpr int kCountedPasses = 1000;
constexpr uint32_t kConnectWindow = 8;

struct SPassFigures {
    Measure::SSummary micros;
    double syscallsPerPass = 0;
};

SPassFigures MeasurePasses(CMyApplication& app, CSyscallCounter& syscalls) {
    SPassFigures figures;
    figures.micros = Measure::TimeCalls([&] { app.ProcessingPass(); }, kWarmupPasses, kTimedPasses);
    syscalls.Start();
    for (int i = 0; i < kCountedPasses; ++i) app.ProcessingPass();
    figures.syscallsPerPass = double(syscalls.Stop()) / kCountedPasses;
    return figures;
}

bool AllHandshaken(CMyApplication& app, size_t count) {
    if (app.Clients().Count() != count) return false;
    bool all = true;
    app.Clients().ForEach(
        [&](const SClient& client) { all = all && UTransact::IsHandshakeDone(client.session); });
    return all;
}

long Argument(int argc, char** argv, const char* name, long otherwise) {
    size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=')
            return std::strtol(argv[i] + n + 1, nullptr, 10);
    return otherwise;
}

void Soak(CMyApplication& app, long seconds) {
    printf("soak: pid %d runs passes for %ld s\n", int(getpid()), seconds);
    fflush(stdout);
    auto end = Clock::now() + std::chrono::seconds(seconds);
    uint64_t passes = 0;
    while (Clock::now() < end) {
        for (int i = 0; i < 100; ++i) app.ProcessingPass();
        passes += 100;
    }
    printf("soak: %llu passes\n", static_cast<unsigned long long>(passes));
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    const long clients = Argument(argc, argv, "--clients", 10000);
    const long soak = Argument(argc, argv, "--soak", 0);
    uint64_t limit = Measure::RaiseFileLimit();
    printf("machine: %s\nopen files: %llu per process\n", Measure::MachineText().c_str(),
           static_cast<unsigned long long>(limit));

    CInProcessLoad load;
    CMyApplication& app = load.App();
    load.Settle();
    CSyscallCounter syscalls;
    if (!syscalls.Available())
        printf("system calls: not counted (%s)\n", syscalls.Problem().c_str());
    const size_t heapBefore = Measure::HeapInUse();

    printf("%8s %10s %10s %10s %10s %12s %12s %14s\n", "clients", "mean_us", "p50_us", "p99_us",
           "max_us", "ns/client", "syscalls", "heap_B/client");
    uint32_t connected = 0;
    for (long target : {0L, 1000L, 2500L, 5000L, 10000L}) {
        if (target > clients) break;
        if (target > long(connected)) {
            uint32_t more = uint32_t(target) - connected;
            SLoadReport r =
                load.Phase("connect " + std::to_string(more) + " " + std::to_string(connected) +
                               " " + std::to_string(kConnectWindow) + " 300000",
                           milliseconds(310000));
            if (!r.AllAnswered() || r.refused) {
                printf("only %u of %u connections were answered\n", r.completed, r.wanted);
                return 1;
            }
            connected = uint32_t(target);
        }
        if (!load.PumpUntil([&] { return AllHandshaken(app, connected); }, milliseconds(30000))) {
            printf("the server does not hold %u handshaken clients\n", connected);
            return 1;
        }
        load.Settle();
        double heapPerClient =
            connected ? double(Measure::HeapInUse() - heapBefore) / connected : 0.0;
        SPassFigures f = MeasurePasses(app, syscalls);
        double perClient = connected ? f.micros.mean * 1000.0 / connected : 0.0;
        printf("%8u %10.2f %10.2f %10.2f %10.2f %12.2f %12.3f %14.0f\n", connected, f.micros.mean,
               f.micros.p50, f.micros.p99, f.micros.max, perClient, f.syscallsPerPass,
               heapPerClient);
        fflush(stdout);
    }
    if (soak > 0) Soak(app, soak);
    return 0;
}
