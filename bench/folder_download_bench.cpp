// A folder download of 10,000 small files (100 to 4,000 bytes) over loopback
// by one client that walks it the way a client program does: it asks for
// the next item (instruction 3), reads the item's header, asks for a file
// (instruction 1), reads its length and stream, and so on until the server
// closes the connection after the last item. Two round trips per file, so
// the figure is the server's turn-around per item rather than bandwidth.
// Files per second over the transfer connection's wall time, the server's
// CPU per file (the request, which builds the item tree, included), the time
// of the request itself, the longest wait for one file, and the server's
// peak memory; median of three runs.
//
// Beside it, in the same run (the two taken in turn): nginx-light (one
// process, sendfile on) serving the same folder to curl, which fetches the
// same 10,000 files one after another over one keep-alive connection (one
// curl run reading its URLs from a config file, each body to /dev/null; curl
// reuses its connection for the URLs of one run, and nginx keeps it for all
// of them). One round trip per file there, as HTTP has it; nginx's CPU per
// file and the longest transfer as curl times it are given the same way.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/measure.h"
#include "bench/transferbench.h"
#include "framework/UBytes.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"

namespace {

using namespace XferBench;

constexpr uint32_t kFiles = 10000;

bool MakeFiles(const std::string& folder) {
    mkdir(folder.c_str(), 0755);
    std::string data(4000, 'x');
    for (uint32_t i = 0; i < kFiles; ++i) {
        std::string name = folder + "/file " + std::to_string(i) + ".txt";
        size_t size = 100 + (i * 389) % 3901;
        int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) return false;
        bool written = write(fd, data.data(), size) == ssize_t(size);
        close(fd);
        if (!written) return false;
    }
    return true;
}

struct SWalk {
    double requestMs = 0;
    double seconds = 0;
    double serverCpu = 0;
    double longestMs = 0;  // the longest wait for one item, its round trips included
    uint64_t peakKiB = 0;  // the peer's (the server's is read at the end)
    uint32_t files = 0;
    uint64_t bytes = 0;
    bool ok = false;
};

// Walks the folder item by item; true when the server closed after the last.
bool Walk(int fd, SWalk& w) {
    static char stream[1 << 16];
    auto instruct = [fd](uint16_t value) {
        uint8_t bytes[2];
        UBytes::PutU16(bytes, value);
        return SendBytes(fd, bytes, 2);
    };
    Clock::time_point began = Clock::now();
    for (;;) {
        uint8_t head[2];
        if (!instruct(3)) return false;
        ssize_t got = recv(fd, head, 2, MSG_WAITALL);
        if (got == 0) return true;  // no more items
        if (got != 2) return false;
        uint16_t rest = UBytes::GetU16(head);
        std::string header(rest, '\0');
        if (rest < 4 || !ReadBytes(fd, header.data(), rest)) return false;
        if (UBytes::GetU16(reinterpret_cast<const uint8_t*>(header.data())) != 0) continue;
        uint8_t length[4];
        if (!instruct(1) || !ReadBytes(fd, length, 4)) return false;
        uint32_t size = UBytes::GetU32(length);
        for (uint32_t left = size; left > 0;) {
            uint32_t n = std::min<uint32_t>(left, sizeof stream);
            if (!ReadBytes(fd, stream, n)) return false;
            left -= n;
        }
        w.bytes += size;
        ++w.files;
        Clock::time_point done = Clock::now();
        w.longestMs =
            std::max(w.longestMs, std::chrono::duration<double, std::milli>(done - began).count());
        began = done;
    }
}

SWalk DownloadFolder(CServerFolder& folder) {
    SWalk w;
    int server = Measure::FindProcessIn(folder.Path());
    CBenchClient client(folder.Port(), SourceAddress(0));
    if (!client.LogIn()) return w;
    double cpuBefore = Measure::CpuSeconds(server);
    Clock::time_point asked = Clock::now();
    auto stream = client.RequestTransfer(tran_DownloadFolder, {{field_FileName, "pack"}}, 1);
    Clock::time_point granted = Clock::now();
    if (!stream) return w;
    w.requestMs = std::chrono::duration<double, std::milli>(granted - asked).count();
    int fd = ConnectFrom(client.Source(), folder.TransferPort());
    bool walked =
        fd >= 0 && SendBytes(fd, stream->hello.data(), stream->hello.size()) && Walk(fd, w);
    if (fd >= 0) close(fd);
    w.seconds = std::chrono::duration<double>(Clock::now() - granted).count();
    w.serverCpu = Measure::CpuSeconds(server) - cpuBefore;
    w.ok = walked && w.files == kFiles;
    return w;
}

// The URL of file i under the folder's "pack", as nginx serves it.
std::string FileUrl(uint16_t port, uint32_t i) {
    return "http://127.0.0.1:" + std::to_string(port) + "/pack/file%20" + std::to_string(i) +
           ".txt";
}

// curl fetching every file of the folder from nginx over one keep-alive
// connection: its wall time, nginx's CPU over it, the longest transfer and
// the connections curl made (1 when the connection was kept throughout).
SWalk CurlWalk(const std::string& dir, const std::string& root, uint32_t* connections) {
    SWalk w;
    *connections = 0;
    if (!Installed("curl")) return w;
    CNginx nginx(dir, root);
    if (!nginx.Running()) return w;
    const std::string config = dir + "/curl-urls.txt", out = dir + "/curl-out.txt";
    {
        std::ofstream urls(config);
        for (uint32_t i = 0; i < kFiles; ++i)
            urls << "url = \"" << FileUrl(nginx.Port(), i) << "\"\noutput = \"/dev/null\"\n";
    }
    unlink(out.c_str());
    double cpuBefore = Measure::CpuSeconds(nginx.Pid());
    Clock::time_point began = Clock::now();
    pid_t curl = Spawn({"curl", "-s", "--no-progress-meter", "-K", config, "-w",
                        "%{http_code} %{num_connects} %{size_download} %{time_total}\n"},
                       out);
    int status = WaitChild(curl, nullptr, nullptr);
    w.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    w.serverCpu = Measure::CpuSeconds(nginx.Pid()) - cpuBefore;
    w.peakKiB = PeakKiB(nginx.Pid());
    std::ifstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int code = 0;
        uint32_t connects = 0;
        uint64_t size = 0;
        double seconds = 0;
        if (!(fields >> code >> connects >> size >> seconds) || code != 200) continue;
        ++w.files;
        w.bytes += size;
        *connections += connects;
        w.longestMs = std::max(w.longestMs, seconds * 1e3);
    }
    w.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && w.files == kFiles;
    return w;
}

// The medians of several walks.
struct SWalks {
    std::vector<double> perSecond, cpuPerFile, longestMs, requestMs;
    bool ok = true;

    void Add(const SWalk& w) {
        ok = ok && w.ok;
        perSecond.push_back(w.seconds > 0 ? w.files / w.seconds : 0);
        cpuPerFile.push_back(w.files ? w.serverCpu * 1e6 / w.files : 0);
        longestMs.push_back(w.longestMs);
        requestMs.push_back(w.requestMs);
    }
    void Print(const char* who, uint64_t peakKiB) const {
        std::printf(
            "%-28s %6.0f files/s  %5.1f us CPU per file  longest file %.2f ms  peak %llu "
            "KiB%s\n",
            who, Median(perSecond), Median(cpuPerFile), Median(longestMs),
            (unsigned long long)peakKiB, ok ? "" : "  (INCOMPLETE)");
    }
};

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = 3;
    CServerFolder folder;
    PrepareServer(folder, {access_DownloadFile});
    if (!MakeFiles(folder.PathOf("Files/pack"))) {
        std::printf("cannot make the files\n");
        return 1;
    }
    if (!StartServer(folder)) return 1;
    std::printf("folder download of %u small files over loopback, median of %d runs; %s\n", kFiles,
                runs, Measure::MachineText().c_str());
    SWalks server, peer;
    uint64_t peerPeak = 0;
    for (int run = 0; run < runs; ++run) {
        uint32_t connections = 0;
        SWalk c = CurlWalk(folder.Path(), folder.PathOf("Files"), &connections);
        if (c.files > 0) {
            peer.Add(c);
            peerPeak = std::max(peerPeak, c.peakKiB);
            std::printf("run %d: nginx + curl: %u files over %u connection(s), %.2f s\n", run + 1,
                        c.files, connections, c.seconds);
        }
        SWalk w = DownloadFolder(folder);
        server.Add(w);
        std::printf(
            "run %d: corvane-server: %u files, %llu stream bytes, %.2f s, request %.1f ms\n",
            run + 1, w.files, (unsigned long long)w.bytes, w.seconds, w.requestMs);
    }
    if (!peer.perSecond.empty()) {
        std::printf(
            "server / nginx + curl: %.2f of the files per second, %.2f of the CPU per file\n",
            Median(server.perSecond) / Median(peer.perSecond),
            Median(server.cpuPerFile) / Median(peer.cpuPerFile));
        peer.Print("nginx-light + curl", peerPeak);
    } else {
        std::printf("nginx + curl: absent\n");
    }
    server.Print("corvane-server", PeakKiB(Measure::FindProcessIn(folder.Path())));
    std::printf("load average after: %s\n", Measure::MachineText().c_str());
    folder.Stop();
    return 0;
}
