// A flood of tiny parts against the real server (its executable, in a server
// folder): after its handshake alone, one peer sends parts of 21 bytes with
// data size 1, 200,000 of them (4.2 MB) by default, or the counts given as
// arguments, each flood against a fresh server. Two shapes:
//   fresh   each part has an id of its own and announces total size 2, so
//           that each would open an unfinished request (the attack)
//   256     the parts take the ids 1 to 256 in turn and announce 1 MiB, so
//           that they feed 256 unfinished requests and stay within every
//           limit: the server reads them all
//
// Meanwhile a new client of the load fleet connects every 50 ms from an
// address of its own and times its handshake answer, from connect(): the
// delay the flood adds to the loop. The flood
// is digested once it is all sent (or the server has cut the peer off) and
// the server's CPU has gone idle (under 10% of one CPU over 100 ms). Per run:
//   sent_MB     what the kernel took from the peer before the end or the cut
//   cut         whether the server closed the peer's connection
//   probes      handshakes timed until the flood was digested; p50 and max in ms
//   digest_s    from the first byte of the flood until the last was sent or
//               the server was idle, whichever came later
//   cpu_s       the server's CPU time from the first byte to the end of the
//               quiet window: the loop time the flood took (probes included)
//   rss, peak   the server's resident memory before the flood, and its peak
//               (VmHWM) and resident memory after it, in MiB
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/loadclient.h"
#include "bench/measure.h"
#include "framework/UBytes.h"
#include "tests/support/CServerFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeEvery = 50ms;
constexpr auto kQuietWindow = 100ms;
constexpr double kQuietShare = 0.10;  // of one CPU
constexpr auto kRunLimit = 180s;

enum class EShape { fresh, reused };

// part := flags:u8 isReply:u8 type:u16 id:u32 error:u32 totalSize:u32
//         dataSize:u32 (= 1) data:1
std::vector<uint8_t> TinyParts(uint32_t count, EShape shape) {
    constexpr size_t kPart = 21;
    std::vector<uint8_t> out(size_t(count) * kPart);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* part = &out[size_t(i) * kPart];
        bool fresh = shape == EShape::fresh;
        UBytes::PutU16(part + 2, 300);
        UBytes::PutU32(part + 4, fresh ? i + 1 : 1 + i % 256);
        UBytes::PutU32(part + 12, fresh ? 2 : 1u << 20);
        UBytes::PutU32(part + 16, 1);
        part[20] = 'A';
    }
    return out;
}

// A blocking connection from the source address (network order) to
// 127.0.0.1:port whose handshake was accepted, or -1. Its sends and receives
// give up after 120 s.
int ConnectGreeted(uint16_t port, uint32_t source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = source;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t hello[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
    const uint8_t accepted[8] = {'T', 'R', 'T', 'P', 0, 0, 0, 0};
    uint8_t answer[8];
    size_t got = 0;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              send(fd, hello, sizeof hello, MSG_NOSIGNAL) == ssize_t(sizeof hello);
    while (ok && got < sizeof answer) {
        ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
        ok = n > 0;
        if (ok) got += size_t(n);
    }
    if (ok && std::memcmp(answer, accepted, sizeof answer) == 0) return fd;
    close(fd);
    return -1;
}

// True when the server closes or resets the connection within the time.
bool ClosedByServer(int fd, std::chrono::milliseconds within) {
    Clock::time_point deadline = Clock::now() + within;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(std::max<int64_t>(0, left.count()))) <= 0) return false;
        uint8_t discard[4096];
        ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// The peer's side: sends the flood until it is all sent or the server has
// cut the connection.
struct SFlood {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sent{0};
    Clock::time_point end;  // set before done

    void Send(int fd, const std::vector<uint8_t>& bytes) {
        while (sent < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += uint64_t(n);
        }
        end = Clock::now();
        done = true;
    }
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double MiB(std::optional<uint64_t> kib) {
    return kib ? double(*kib) / 1024 : 0;
}

bool Run(uint32_t parts, EShape shape, uint32_t& source) {
    CServerFolder folder;
    if (!folder.Start()) {
        printf("the server did not start: %s\n", folder.Problem().c_str());
        return false;
    }
    const int server = Measure::FindProcessIn(folder.Path());
    int peer = ConnectGreeted(folder.Port(), CLoadFleet::SourceAddress(source++));
    if (peer < 0) {
        printf("the flooding peer got no handshake answer\n");
        return false;
    }
    const std::vector<uint8_t> bytes = TinyParts(parts, shape);
    const double rssBefore = MiB(folder.MemoryKiB("VmRSS"));

    SFlood flood;
    const Clock::time_point start = Clock::now();
    const double cpuStart = Measure::CpuSeconds(server);
    std::thread sender([&] { flood.Send(peer, bytes); });
    std::vector<double> delays;  // ms
    Clock::time_point quietFrom = start;
    double cpuAtQuiet = cpuStart;
    double cpuAtEnd = cpuStart;
    bool digested = false;
    while (Clock::now() - start < kRunLimit) {
        Clock::time_point now = Clock::now();
        double cpu = Measure::CpuSeconds(server);
        cpuAtEnd = cpu;
        if (!flood.done) {
            quietFrom = now;
            cpuAtQuiet = cpu;
        } else if (now - quietFrom >= kQuietWindow) {
            if (cpu - cpuAtQuiet < kQuietShare * Seconds(now - quietFrom)) {
                digested = true;
                break;
            }
            quietFrom = now;
            cpuAtQuiet = cpu;
        }
        CLoadFleet probe(folder.Port());
        SLoadReport answered = probe.Connect(1, source++, 1, 60s);
        for (double micros : answered.latencies) delays.push_back(micros / 1000);
        probe.CloseAll();
        std::this_thread::sleep_until(now + kProbeEvery);
    }
    sender.join();
    const bool cut = ClosedByServer(peer, 1s);
    close(peer);
    Measure::SSummary d = Measure::Summarize(delays);
    Clock::time_point digestedAt = std::max(flood.end, quietFrom);
    printf("%8u %6s %8.2f %4s %7zu %9.2f %9.1f %9.2f %7.3f %7.1f %7.1f %7.1f%s\n", parts,
           shape == EShape::fresh ? "fresh" : "256", double(flood.sent) / 1e6, cut ? "yes" : "no",
           d.count, d.p50, d.max, Seconds(digestedAt - start), cpuAtEnd - cpuStart, rssBefore,
           MiB(folder.MemoryKiB("VmHWM")), MiB(folder.MemoryKiB("VmRSS")),
           digested ? "" : "  (not idle within the run's limit)");
    folder.Stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    printf("machine: %s\n", Measure::MachineText().c_str());
    std::vector<uint32_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(uint32_t(std::strtoul(argv[i], nullptr, 10)));
    if (counts.empty()) counts.push_back(200000);
    printf("%8s %6s %8s %4s %7s %9s %9s %9s %7s %7s %7s %7s\n", "parts", "ids", "sent_MB", "cut",
           "probes", "p50_ms", "max_ms", "digest_s", "cpu_s", "rss", "peak", "rss_end");
    uint32_t source = 0;
    for (uint32_t parts : counts) {
        for (EShape shape : {EShape::fresh, EShape::reused}) {
            if (!Run(parts, shape, source)) return 1;
        }
    }
    return 0;
}
