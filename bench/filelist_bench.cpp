// Milliseconds per folder listing over the wire: the real server lists its
// "Files" folder of 1,000 or 10,000 small files (names and extensions of all
// kinds) to logged-in clients. One client sending its next request when the
// reply has come gives the time per request; eight clients at once give the
// listings per second the loop sustains. Each client sends 100 requests (with
// the log-in within the flood guard's 121 per minute). The server's CPU time
// per listing comes from the scheduler; every run has a fresh server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/loadclient.h"
#include "bench/measure.h"
#include "protocol/TransactionIDs.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/STestAccount.h"

namespace {

constexpr uint32_t kRequests = 100;
constexpr int kRuns = 2;

void AddAccount(const CServerFolder& folder) {
    STestAccount::Write(folder.PathOf("Users"), "lister", "",
                        STestAccount::Access({access_AnyName, access_NoAgreement}));
}

bool MakeFiles(const CServerFolder& folder, uint32_t count) {
    static const char* kExtensions[] = {".txt", ".jpg", ".sit", ".mp3", "", ".tar.gz"};
    std::string files = folder.PathOf("Files");
    mkdir(files.c_str(), 0755);
    for (uint32_t i = 0; i < count; ++i) {
        std::string name = files + "/file " + std::to_string(i) + kExtensions[i % 6];
        int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || write(fd, "data", 4) != 4) return false;
        close(fd);
    }
    return true;
}

struct SRun {
    SLoadReport report;
    double serverCpu = 0;
    uint64_t bytes = 0;
};

bool RunOnce(uint32_t files, uint32_t clients, SRun* run) {
    CServerFolder folder;
    AddAccount(folder);
    if (!MakeFiles(folder, files)) {
        printf("cannot make the files\n");
        return false;
    }
    if (!folder.Start()) {
        printf("the server did not start: %s\n", folder.Problem().c_str());
        return false;
    }
    const int server = Measure::FindProcessIn(folder.Path());
    CLoadFleet fleet(folder.Port());
    SLoadReport connected = fleet.Connect(clients, 0, 8, std::chrono::seconds(20));
    SLoadReport in = fleet.LogIn(0, clients, {"lister", "", "lister"}, 8, std::chrono::seconds(20));
    if (!connected.AllAnswered() || in.completed != clients || in.refused) {
        printf("set-up failed: %u connected, %u logged in\n", connected.completed, in.completed);
        return false;
    }
    fleet.Drain(std::chrono::milliseconds(200), std::chrono::seconds(5));
    uint64_t bytesBefore = fleet.BytesReceived();
    double serverBefore = Measure::CpuSeconds(server);
    run->report =
        fleet.Exchange(0, clients, tran_GetFileList, kRequests, 1, std::chrono::seconds(120));
    run->serverCpu = Measure::CpuSeconds(server) - serverBefore;
    run->bytes = fleet.BytesReceived() - bytesBefore;
    if (fleet.ClosedByServer() > 0)
        printf("the server closed %u clients\n", fleet.ClosedByServer());
    folder.Stop();
    return run->report.AllAnswered() && run->report.refused == 0;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Measure::RaiseFileLimit();
    printf("machine: %s\n", Measure::MachineText().c_str());
    printf("%7s %8s %4s %11s %10s %8s %8s %8s %14s %11s\n", "files", "clients", "run", "answered",
           "lists/s", "p50_ms", "p99_ms", "max_ms", "server_ms/list", "KB/reply");
    for (uint32_t files : {1000u, 10000u}) {
        for (uint32_t clients : {1u, 8u}) {
            for (int i = 1; i <= kRuns; ++i) {
                SRun run;
                if (!RunOnce(files, clients, &run)) return 1;
                const SLoadReport& r = run.report;
                Measure::SSummary s = Measure::Summarize(r.latencies);
                double n = r.completed ? double(r.completed) : 1.0;
                printf("%7u %8u %4d %5u/%-5u %10.1f %8.2f %8.2f %8.2f %14.2f %11.1f\n", files,
                       clients, i, r.completed, r.wanted, r.PerSecond(), s.p50 / 1000, s.p99 / 1000,
                       s.max / 1000, run.serverCpu * 1000 / n, double(run.bytes) / n / 1024);
            }
        }
    }
    return 0;
}
