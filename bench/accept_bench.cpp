// How fast the server takes new clients: connections accepted and handshakes
// answered per second, for 1,000 clients that connect from distinct 127.0.x.y
// source addresses to the real server (its executable, in a server folder).
//
// The load client keeps at most `window` connections between connect() and
// the handshake answer. The server listens with the system's largest backlog
// (SOMAXCONN); a window above it makes the kernel drop connection requests,
// which the client's TCP repeats after a second or more; the kernel's count of such drops
// (TcpExt ListenOverflows, system-wide) is shown beside each run, and so is
// the server's CPU time per answered connection (from /proc: a figure that
// holds when other work shares the machine). Each
// window runs three times on the same server with fresh addresses; the
// connections of a run are closed before the next.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/loadclient.h"
#include "bench/measure.h"
#include "tests/support/CServerFolder.h"

namespace {

constexpr uint32_t kClients = 1000;
constexpr int kRuns = 3;

// TcpExt ListenOverflows from /proc/net/netstat (every socket of the host).
long ListenOverflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names, values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::stol(value);
    }
    return -1;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    Measure::RaiseFileLimit();
    printf("machine: %s\n", Measure::MachineText().c_str());
    CServerFolder folder;
    if (!folder.Start()) {
        printf("the server did not start: %s\n", folder.Problem().c_str());
        return 1;
    }
    const int server = Measure::FindProcessIn(folder.Path());
    printf("%7s %4s %10s %8s %10s %10s %10s %10s %14s\n", "window", "run", "answered", "seconds",
           "accepts/s", "p50_us", "p99_us", "overflows", "server_cpu_us");
    uint32_t source = 0;
    for (uint32_t window : {1u, 8u, 32u, 1000u}) {
        for (int run = 1; run <= kRuns; ++run) {
            CLoadFleet fleet(folder.Port());
            long overflowsBefore = ListenOverflows();
            double cpuBefore = Measure::CpuSeconds(server);
            SLoadReport r = fleet.Connect(kClients, source, window, std::chrono::seconds(120));
            double cpu = Measure::CpuSeconds(server) - cpuBefore;
            long overflows = ListenOverflows() - overflowsBefore;
            source += kClients;
            Measure::SSummary s = Measure::Summarize(r.latencies);
            printf("%7u %4d %5u/%-4u %8.3f %10.0f %10.0f %10.0f %10ld %14.0f\n", window, run,
                   r.completed, r.wanted, r.seconds, r.PerSecond(), s.p50, s.p99, overflows,
                   r.completed ? cpu * 1e6 / r.completed : 0.0);
            fflush(stdout);
            fleet.CloseAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server removes them
        }
    }
    folder.Stop();
    return 0;
}
