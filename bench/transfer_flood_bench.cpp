// The transfer port under a flood from a peer that never logs in, beside a
// client that downloads many small files, in one run:
//
//   - the flood: for 10 s (CV_BENCH_FLOOD_SECONDS), one thread (or
//     CV_BENCH_FLOOD_THREADS) from one loopback address opens transfer
//     connections as fast as it can; each sends a 16-byte handshake naming
//     an unknown reference and waits for the server to close it. One thread
//     makes about as many connections as the flood the server was first
//     tried with (some 12,000 a second); four saturate the server's thread
//     with the kernel's work of closing them. Figures: connections made and
//     per second, when the autoban line came (ms after the flood began), the
//     log lines and bytes the flood made the server write, the server's CPU
//     share and peak memory;
//   - the downloader: 200 small files, one after another, each on its own
//     transfer connection, from another single address, once before the
//     flood and once while it runs. Figures: downloads refused (the goal is
//     none), and the time of each download (request to last byte) as
//     p50 / p99 / max, which shows the pauses the flood causes. The main
//     port's own request guard admits 120 requests a minute per connection,
//     so the 200 downloads go over four logged-in connections of 50 each,
//     one after another, all from that one address.
//
// With CV_BENCH_BASELINE_SERVER naming another build of the server, the same
// run is made against it afterwards and printed beside ("baseline").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "bench/transferbench.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"

namespace {

using namespace XferBench;

constexpr const char* kFlooder = "127.0.3.1";
constexpr const char* kDownloader = "127.0.3.2";
constexpr int kFiles = 200;
constexpr int kPerConnection = 50;
constexpr size_t kFileSize = 1000;

// One flooding thread, or CV_BENCH_FLOOD_THREADS (at most 64).
int FloodThreads() {
    const char* text = getenv("CV_BENCH_FLOOD_THREADS");
    int n = text ? atoi(text) : 1;
    return n > 0 && n <= 64 ? n : 1;
}

std::string FileName(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", n);
    return name;
}

// Reads what the server's standard output gained since the last call, and
// counts the lines the flood caused: those that name the flooder's address,
// and the refusal lines (a summary of them names no address).
class CLogTail {
public:
    explicit CLogTail(const std::string& path) : in_(path, std::ios::binary) {}
    void Poll() {
        std::string chunk(65536, '\0');
        for (;;) {
            in_.clear();
            in_.read(chunk.data(), std::streamsize(chunk.size()));
            std::streamsize n = in_.gcount();
            if (n <= 0) break;
            carry_.append(chunk.data(), size_t(n));
        }
        size_t end;
        while ((end = carry_.find('\n')) != std::string::npos) {
            std::string_view line(carry_.data(), end);
            bool flood =
                line.find(kFlooder) != std::string_view::npos ||
                line.find("Transfer connection establish failed") != std::string_view::npos;
            if (flood) {
                ++floodLines_;
                floodBytes_ += end + 1;
            }
            if (flood && line.find("Autobanned for flooding") != std::string_view::npos)
                banned_ = true;
            carry_.erase(0, end + 1);
        }
    }
    size_t FloodLines() const { return floodLines_; }
    uint64_t FloodBytes() const { return floodBytes_; }
    bool Banned() const { return banned_; }

private:
    std::ifstream in_;
    std::string carry_;
    size_t floodLines_ = 0;
    uint64_t floodBytes_ = 0;
    bool banned_ = false;
};

// One flood connection: connect, a handshake naming nothing, wait for the
// close, and leave without a TIME_WAIT (a reset) so that the source address
// never runs out of ports.
bool FloodOnce(uint16_t port, uint32_t seed) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, kFlooder, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (ok) {
        uint8_t handshake[16] = {'C', 'V', 'X', 'F'};
        std::memcpy(handshake + 4, &seed, 4);
        handshake[4] |= 1;
        send(fd, handshake, sizeof handshake, MSG_NOSIGNAL);
        char byte;
        while (recv(fd, &byte, 1, 0) > 0) {
        }
    }
    close(fd);
    return ok;
}

struct SDownloads {
    int done = 0;
    int refused = 0;
    Measure::SSummary ms;
};

// 200 files one after another from one address (see the top of the file).
SDownloads DownloadAll(uint16_t port) {
    SDownloads result;
    std::vector<double> samples;
    for (int first = 0; first < kFiles; first += kPerConnection) {
        CBenchClient client(port, kDownloader);
        bool in = client.LogIn();
        for (int n = first; n < first + kPerConnection; ++n) {
            Clock::time_point start = Clock::now();
            auto stream =
                in ? client.RequestTransfer(
                         tran_DownloadFile,
                         {{field_FileName, FileName(n)},
                          {field_TransferOptions, CBenchClient::Integer(transferOpt_View)}},
                         0)
                   : std::nullopt;
            int fd = stream ? ConnectFrom(kDownloader, uint16_t(port + 1)) : -1;
            std::string bytes(stream ? stream->bytes : 0, '\0');
            bool got = fd >= 0 && SendBytes(fd, stream->hello.data(), stream->hello.size()) &&
                       ReadBytes(fd, bytes.data(), bytes.size());
            if (fd >= 0) close(fd);
            if (!got) {
                ++result.refused;
                continue;
            }
            ++result.done;
            samples.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    result.ms = Measure::Summarize(samples);
    return result;
}

struct SFlood {
    uint64_t connections = 0;
    double seconds = 0;
    double banAfterMs = -1;  // none: no autoban line
    size_t logLines = 0;
    uint64_t logBytes = 0;
    double cpuShare = 0;
    uint64_t peakKiB = 0;
    SDownloads beside;
};

SFlood Flood(CServerFolder& folder, double seconds) {
    SFlood f;
    int pid = Measure::FindProcessIn(folder.Path());
    CLogTail log(folder.PathOf("test-stdout.txt"));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> connections{0};
    double cpuBefore = Measure::CpuSeconds(pid);
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < FloodThreads(); ++k) {
        threads.emplace_back([&, k] {
            uint32_t seed = 0x9E3779B9u * uint32_t(k + 1);
            while (!stop.load(std::memory_order_relaxed)) {
                seed = seed * 1664525u + 1013904223u;
                if (FloodOnce(folder.TransferPort(), seed)) connections.fetch_add(1);
            }
        });
    }
    std::thread downloader([&] { f.beside = DownloadAll(folder.Port()); });
    Clock::time_point end = start + std::chrono::milliseconds(int64_t(seconds * 1000));
    while (Clock::now() < end) {
        log.Poll();
        if (log.Banned() && f.banAfterMs < 0)
            f.banAfterMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& t : threads) t.join();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpuShare = (Measure::CpuSeconds(pid) - cpuBefore) / f.seconds;
    downloader.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a summary line may follow
    log.Poll();
    f.logLines = log.FloodLines();
    f.logBytes = log.FloodBytes();
    f.connections = connections;
    f.peakKiB = PeakKiB(pid);
    return f;
}

void PrintDownloads(const char* who, const char* when, const SDownloads& d) {
    std::printf("%-9s downloads %-13s %3d done, %3d refused; per download %s\n", who, when, d.done,
                d.refused, Measure::SummaryText(d.ms, "ms").c_str());
}

bool Run(const char* who, const std::string& executable, double seconds) {
    CServerFolder folder;
    PrepareServer(folder, {access_DownloadFile, access_NoAgreement});
    for (int n = 0; n < kFiles; ++n)
        folder.WriteFile("Files/" + FileName(n), std::string(kFileSize, char('a' + n % 26)));
    if (!executable.empty()) {
        std::error_code error;
        std::filesystem::copy_file(executable, folder.PathOf("corvane-server"), error);
        std::filesystem::copy_file(CV_SERVER_RESOURCES, folder.PathOf("cvserver.dat"), error);
        if (error) {
            std::fprintf(stderr, "%s: cannot copy %s: %s\n", who, executable.c_str(),
                         error.message().c_str());
            return false;
        }
    }
    if (!StartServer(folder)) return false;
    SDownloads alone = DownloadAll(folder.Port());
    SFlood f = Flood(folder, seconds);
    PrintDownloads(who, "alone", alone);
    PrintDownloads(who, "in the flood", f.beside);
    std::printf(
        "%-9s flood     %llu connections in %.1f s (%.0f/s); autoban %s; %zu log lines "
        "(%.1f KB); server CPU %.0f %%, peak %llu KiB\n",
        who, (unsigned long long)f.connections, f.seconds, double(f.connections) / f.seconds,
        f.banAfterMs < 0 ? "never" : ("after " + std::to_string(int(f.banAfterMs)) + " ms").c_str(),
        f.logLines, double(f.logBytes) / 1e3, f.cpuShare * 100, (unsigned long long)f.peakKiB);
    return true;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* secondsText = getenv("CV_BENCH_FLOOD_SECONDS");
    const double seconds = secondsText ? atof(secondsText) : 10.0;
    std::printf(
        "transfer-port flood, %.0f s, %d thread(s) from one address; %d files of %zu bytes; "
        "%s\n",
        seconds, FloodThreads(), kFiles, kFileSize, Measure::MachineText().c_str());
    bool ok = Run("server", "", seconds);
    const char* baseline = getenv("CV_BENCH_BASELINE_SERVER");
    if (baseline && *baseline) ok = Run("baseline", baseline, seconds) && ok;
    return ok ? 0 : 1;
}
