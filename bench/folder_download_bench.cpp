// A folder download of 10,000 small files (100 to 4,000 bytes) over loopback
// by one client that walks it the way a client program does: it asks for
// the next item (instruction 3), reads the item's header, asks for a file
// (instruction 1), reads its length and stream, and so on until the server
// closes the connection after the last item. Two round trips per file, so
// the figure is the server's turn-around per item rather than bandwidth.
// Files per second over the transfer connection's wall time, the server's
// CPU per file (the request, which builds the item tree, included), the time
// of the request itself, and the server's peak memory; median of three runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
    std::vector<double> perSecond, cpuPerFile, requestMs;
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        SWalk w = DownloadFolder(folder);
        ok = ok && w.ok;
        std::printf("run %d: %u files, %llu stream bytes, %.2f s\n", run + 1, w.files,
                    (unsigned long long)w.bytes, w.seconds);
        perSecond.push_back(w.seconds > 0 ? w.files / w.seconds : 0);
        cpuPerFile.push_back(w.files ? w.serverCpu * 1e6 / w.files : 0);
        requestMs.push_back(w.requestMs);
    }
    std::printf(
        "corvane-server: %.0f files/s, %.1f us server CPU per file, request %.1f ms, "
        "peak %llu KiB%s\n",
        Median(perSecond), Median(cpuPerFile), Median(requestMs),
        (unsigned long long)PeakKiB(Measure::FindProcessIn(folder.Path())),
        ok ? "" : "  (INCOMPLETE)");
    std::printf("load average after: %s\n", Measure::MachineText().c_str());
    folder.Stop();
    return 0;
}
