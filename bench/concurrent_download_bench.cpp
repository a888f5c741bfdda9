// 8 and 64 downloads at once over loopback, each of the same file (256 MiB;
// CV_BENCH_CONCURRENT_MB sets another size) to its own lean receiver, beside
// nginx (nginx-light, one process, sendfile on) serving the same file to the
// same receivers at the same concurrency, in the same run. For each:
// aggregate MB/s (all bytes over the wall time until the last receiver is
// done), the sender's CPU seconds per GB and its peak memory, as the median
// of three runs taken in turn.
//
// Every download has its own client, logged in from its own loopback address
// (the transfer connection comes from the same address), as many users would.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/measure.h"
#include "bench/transferbench.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"

namespace {

using namespace XferBench;

std::optional<SResult> ServerDownloads(CServerFolder& folder, uint32_t count) {
    std::vector<std::unique_ptr<CBenchClient>> clients;
    std::vector<SStream> streams;
    for (uint32_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<CBenchClient>(folder.Port(), SourceAddress(i)));
        if (!clients.back()->LogIn()) return std::nullopt;
        auto stream =
            clients.back()->RequestTransfer(tran_DownloadFile, {{field_FileName, "big.bin"}}, 0);
        if (!stream) return std::nullopt;
        streams.push_back(*stream);
    }
    // The clients stay logged in until every download is done.
    return Receive(folder.TransferPort(), streams, Measure::FindProcessIn(folder.Path()));
}

std::optional<SResult> NginxDownloads(const std::string& dir, const std::string& root,
                                      uint64_t size, uint32_t count) {
    CNginx nginx(dir, root);
    if (!nginx.Running()) return std::nullopt;
    std::vector<SStream> streams;
    for (uint32_t i = 0; i < count; ++i)
        streams.push_back({SourceAddress(i), "GET /big.bin HTTP/1.0\r\n\r\n", size});
    return Receive(nginx.Port(), streams, nginx.Pid());
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Measure::RaiseFileLimit();
    const uint64_t size = SizeFromEnvironment("CV_BENCH_CONCURRENT_MB", 256);
    const int runs = 3;

    CServerFolder folder;
    PrepareServer(folder, {access_DownloadFile});
    WriteBigFile(folder.PathOf("Files/big.bin"), size);
    if (!StartServer(folder)) return 1;
    std::printf("concurrent downloads of %llu MiB each over loopback, median of %d runs; %s\n",
                (unsigned long long)(size >> 20), runs, Measure::MachineText().c_str());
    for (uint32_t count : {8u, 64u}) {
        SFigures nginx, server;
        for (int run = 0; run < runs; ++run) {
            nginx.Add(NginxDownloads(folder.Path(), folder.PathOf("Files"), size, count));
            server.Add(ServerDownloads(folder, count));
        }
        std::string at = std::to_string(count) + " at once: ";
        PrintRatio("nginx, " + at.substr(0, at.size() - 2), server, nginx);
        PrintFigures(at + "nginx-light (sendfile on)", nginx);
        PrintFigures(at + "corvane-server", server);
    }
    std::printf("load average after: %s\n", Measure::MachineText().c_str());
    folder.Stop();
    return 0;
}
