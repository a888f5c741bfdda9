// One download of a large file over loopback (2 GiB; CV_BENCH_DOWNLOAD_MB
// sets another size), received by one lean receiver that reads into a buffer
// and throws the bytes away, in the same run as three peers on the same
// machine: iperf3's single loopback stream sent from memory (the ceiling of
// one TCP stream here), the same stream sent with sendfile from a file
// (iperf3 -Z: the ceiling of a file handed to a socket here), and nginx
// (nginx-light, one process, sendfile on) serving the same file to the same
// receiver. For each: MB/s, the sender's CPU seconds per GB and its peak
// memory, as the median of three runs taken in turn.
//
// The server runs as its real executable in a server folder; the client logs
// in over the main port, asks for the download, and the receiver opens the
// transfer connection. The same download also goes as a browser fetches it:
// "GET /transfer/REF" on the main port, the data fork as the response body
// (the receiver of nginx's answer and of this one both read the file's size
// in bytes, head included). Peers that are not installed are reported as
// absent.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/measure.h"
#include "bench/transferbench.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"

namespace {

using namespace XferBench;

std::optional<SResult> ServerDownload(CServerFolder& folder) {
    CBenchClient client(folder.Port(), SourceAddress(0));
    if (!client.LogIn()) return std::nullopt;
    auto stream = client.RequestTransfer(tran_DownloadFile, {{field_FileName, "big.bin"}}, 0);
    if (!stream) return std::nullopt;
    return Receive(folder.TransferPort(), {*stream}, Measure::FindProcessIn(folder.Path()));
}

// The same grant fetched over HTTP on the main port, as a browser does.
std::optional<SResult> HttpDownload(CServerFolder& folder, uint64_t size) {
    CBenchClient client(folder.Port(), SourceAddress(0));
    if (!client.LogIn()) return std::nullopt;
    auto stream = client.RequestTransfer(tran_DownloadFile, {{field_FileName, "big.bin"}}, 0);
    if (!stream) return std::nullopt;
    char ref[9];
    const auto* b = reinterpret_cast<const uint8_t*>(stream->hello.data() + 4);
    snprintf(ref, sizeof ref, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    stream->hello = std::string("GET /transfer/") + ref + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    stream->bytes = size;
    return Receive(folder.Port(), {*stream}, Measure::FindProcessIn(folder.Path()));
}

std::optional<SResult> NginxDownload(const std::string& dir, const std::string& root,
                                     uint64_t size) {
    CNginx nginx(dir, root);
    if (!nginx.Running()) return std::nullopt;
    // Headers come first; the receiver reads until the server closes.
    return Receive(nginx.Port(), {{"127.0.0.1", "GET /big.bin HTTP/1.0\r\n\r\n", size}},
                   nginx.Pid());
}

// iperf3 sends `size` bytes over one loopback stream; its own receiver takes
// them. The sender's CPU and memory come from its resource usage. With
// `fromFile` it sends with sendfile from a file of its own (-Z), as a file
// server does: the kernel's file-to-socket path on loopback, without a server.
std::optional<SResult> IperfStream(const std::string& dir, uint64_t size, bool fromFile) {
    if (!Installed("iperf3")) return std::nullopt;
    uint16_t port = CServerFolder::FindFreePortPair();
    pid_t server = Spawn({"iperf3", "-s", "-1", "-p", std::to_string(port)}, dir + "/iperf-s.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Clock::time_point start = Clock::now();
    std::vector<std::string> args = {
        "iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-n", std::to_string(size),
        "-l",     "1M"};
    if (fromFile) args.push_back("-Z");
    pid_t client = Spawn(args, dir + "/iperf-c.out");
    SResult r;
    int status = WaitChild(client, &r.cpu, &r.peakKiB);
    // Wall time includes iperf3's own set-up (a few ms against seconds).
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    waitpid(server, nullptr, 0);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.bytes = size;
    return r;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const uint64_t size = SizeFromEnvironment("CV_BENCH_DOWNLOAD_MB", 2048);
    const int runs = 3;

    CServerFolder folder;
    PrepareServer(folder, {access_DownloadFile});
    folder.WriteWebFolder();
    WriteBigFile(folder.PathOf("Files/big.bin"), size);
    if (!StartServer(folder)) return 1;
    std::printf("download of %llu MiB over loopback, median of %d runs each; %s\n",
                (unsigned long long)(size >> 20), runs, Measure::MachineText().c_str());
    SFigures iperf, iperfFile, nginx, server, http;
    for (int run = 0; run < runs; ++run) {
        iperf.Add(IperfStream(folder.Path(), size, false));
        iperfFile.Add(IperfStream(folder.Path(), size, true));
        nginx.Add(NginxDownload(folder.Path(), folder.PathOf("Files"), size));
        server.Add(ServerDownload(folder));
        http.Add(HttpDownload(folder, size));
    }
    PrintRatio("iperf3", server, iperf);
    PrintRatio("iperf3 -Z (sendfile)", server, iperfFile);
    PrintRatio("nginx", server, nginx);
    std::printf("over HTTP (GET /transfer/REF):\n");
    PrintRatio("nginx", http, nginx);
    PrintFigures("iperf3 (one stream)", iperf);
    PrintFigures("iperf3 -Z (one stream, sendfile)", iperfFile);
    PrintFigures("nginx-light (sendfile on)", nginx);
    PrintFigures("corvane-server", server);
    PrintFigures("corvane-server over HTTP", http);
    std::printf("load average after: %s\n", Measure::MachineText().c_str());
    folder.Stop();
    return 0;
}
