// Round trips per second of a small request: 1,000 logged-in clients, each
// from its own 127.0.x.y source, each send 100 tran_GetUserList requests to
// the real server as fast as they can (100 requests and the log-in stay
// within the flood guard's 121 per minute).
//
// "Handful": five clients log in with nicknames and 995 with an account
// whose name is empty and which has no any-name access, so they are logged
// in without a nickname and left out of the list: every reply carries five
// users. "All named": every client has a nickname, so each reply carries
// 1,000 users (about 20 KB). Depth 1 sends the next request when the reply
// has come (strict round trips); depth 100 sends all 100 at once. Every run
// has a fresh server. The server's and this client's CPU time per round trip
// come from the scheduler.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/loadclient.h"
#include "bench/measure.h"
#include "framework/UFileRef.h"
#include "protocol/TransactionIDs.h"
#include "store/CMyAccountStore.h"
#include "tests/support/CServerFolder.h"

namespace {

constexpr uint32_t kClients = 1000;
constexpr uint32_t kNamed = 5;
constexpr uint32_t kRequests = 100;
constexpr int kRuns = 2;

void AddAccount(const CServerFolder& folder, const std::string& login, const std::string& name,
                bool anyName) {
    mkdir(folder.PathOf("Users").c_str(), 0755);
    CMyAccountStore store(CFileRef(folder.PathOf("Users")));
    SMyAccount account;
    account.login.Assign(login);
    account.name.Assign(name);
    if (anyName) account.access.Set(access_AnyName);
    store.NewAccount(account);
}

struct SRun {
    SLoadReport report;
    double serverCpu = 0;
    double clientCpu = 0;
};

bool RunOnce(bool allNamed, uint32_t depth, SRun* run) {
    CServerFolder folder;
    AddAccount(folder, "named", "Named", true);
    AddAccount(folder, "quiet", "", false);
    if (!folder.Start()) {
        printf("the server did not start: %s\n", folder.Problem().c_str());
        return false;
    }
    const int server = Measure::FindProcessIn(folder.Path());
    CLoadFleet fleet(folder.Port());
    SLoadReport connected = fleet.Connect(kClients, 0, 8, std::chrono::seconds(60));
    uint32_t named = allNamed ? kClients : kNamed;
    SLoadReport a = fleet.LogIn(0, named, {"named", "", "user"}, 64, std::chrono::seconds(60));
    SLoadReport b =
        fleet.LogIn(named, kClients - named, {"quiet", "", "user"}, 64, std::chrono::seconds(60));
    if (!connected.AllAnswered() || a.completed + b.completed != kClients || a.refused ||
        b.refused) {
        printf("set-up failed: %u connected, %u + %u logged in\n", connected.completed,
               a.completed - a.refused, b.completed - b.refused);
        return false;
    }
    fleet.Drain(std::chrono::milliseconds(300), std::chrono::seconds(10));
    double serverBefore = Measure::CpuSeconds(server);
    double clientBefore = Measure::CpuSeconds(getpid());
    run->report =
        fleet.Exchange(0, kClients, tran_GetUserList, kRequests, depth, std::chrono::seconds(50));
    run->serverCpu = Measure::CpuSeconds(server) - serverBefore;
    run->clientCpu = Measure::CpuSeconds(getpid()) - clientBefore;
    if (fleet.ClosedByServer() > 0)
        printf("the server closed %u clients\n", fleet.ClosedByServer());
    folder.Stop();
    return true;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    Measure::RaiseFileLimit();
    printf("machine: %s\n", Measure::MachineText().c_str());
    printf("%10s %6s %4s %13s %8s %10s %9s %9s %9s %13s %13s\n", "list", "depth", "run", "answered",
           "seconds", "trips/s", "p50_us", "p99_us", "max_us", "server_us/rt", "client_us/rt");
    for (bool allNamed : {false, true}) {
        for (uint32_t depth : {1u, kRequests}) {
            for (int i = 1; i <= kRuns; ++i) {
                SRun run;
                if (!RunOnce(allNamed, depth, &run)) return 1;
                const SLoadReport& r = run.report;
                Measure::SSummary s = Measure::Summarize(r.latencies);
                double n = r.completed ? double(r.completed) : 1.0;
                printf("%10s %6u %4d %6u/%-6u %8.3f %10.0f %9.0f %9.0f %9.0f %13.2f %13.2f\n",
                       allNamed ? "all named" : "handful", depth, i, r.completed, r.wanted,
                       r.seconds, r.PerSecond(), s.p50, s.p99, s.max, run.serverCpu * 1e6 / n,
                       run.clientCpu * 1e6 / n);
                fflush(stdout);
            }
        }
    }
    return 0;
}
