// The transport's costs that the server's speed and memory goals rest on,
// over loopback connections:
//
// - ChatToReaders: one turn in which L chat lines of 60 bytes go to each of N
//   readers. Output is coalesced, so the turn costs N*L appends and N gathering
//   writes; time per reader should barely grow with L. PerLineWrite is the
//   same traffic written line by line, for comparison.
// - IdlePass: what a processing pass pays per idle connection to learn that it
//   has nothing waiting and nothing queued (a few memory reads, no system call).
// - IdleFootprint: user-space bytes held per idle accepted connection (the
//   transport and the loop's watch record), from the allocator's own count.
//   IdleTlsFootprint: the same for connections that chose TLS by their first
//   byte and finished the handshake (the stream and the library's connection
//   with its buffers released), their client ends in a child process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/connectfleet.h"
#include "bench/loadprocess.h"
#include "framework/UApplication.h"
#include "framework/UTlsIdentity.h"
#include "framework/UTlsStream.h"
#include "framework/UTransport.h"

namespace {

// N accepted transports, each with its raw peer socket.
class CConnections {
public:
    explicit CConnections(int count) {
        RaiseFileLimit();
        UTransport::Init();
        listener_ = UTransport::New(transport_TCP);
        SInetAddress any;
        UTransport::Listen(listener_, &any, sizeof any);
        uint16_t port = UTransport::GetLocalPort(listener_);
        peers_.reserve(size_t(count));
        transports_.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            peers_.push_back(ConnectTo(port));
            TTransport t = nullptr;
            for (int turn = 0; turn < 1000 && !t; ++turn) {
                t = UTransport::Accept(listener_, nullptr, nullptr);
                if (!t) UApplication::RunOnce(1);
            }
            transports_.push_back(t);
        }
        while (UApplication::DispatchOne()) {
        }
    }
    ~CConnections() {
        for (TTransport t : transports_) UTransport::Dispose(t);
        for (int fd : peers_) close(fd);
        UTransport::Dispose(listener_);
        while (UApplication::DispatchOne()) {
        }
    }

    const std::vector<TTransport>& Transports() const { return transports_; }

    // Reads and drops whatever the peers hold.
    void DrainPeers() {
        char sink[65536];
        for (int fd : peers_)
            while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
    }

private:
    static void RaiseFileLimit() {
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    static int ConnectTo(uint16_t port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return fd;
    }

    TTransport listener_ = nullptr;
    std::vector<int> peers_;
    std::vector<TTransport> transports_;
};

const char kLine[] = "<chat> somebody: a line of chat as long as most of them are.";
static_assert(sizeof kLine == 61);

void ChatTurn(benchmark::State& state, bool flushPerLine) {
    const int readers = int(state.range(0));
    const int lines = int(state.range(1));
    CConnections connections(readers);
    for (auto _ : state) {
        for (int line = 0; line < lines; ++line) {
            for (TTransport t : connections.Transports()) UTransport::Send(t, kLine, 60);
            if (flushPerLine) UTransport::FlushAll();
        }
        UTransport::FlushAll();
        state.PauseTiming();
        connections.DrainPeers();
        state.ResumeTiming();
    }
    state.counters["per_reader"] =
        benchmark::Counter(double(readers), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
    state.SetItemsProcessed(int64_t(state.iterations()) * readers * lines);
}

void BM_ChatToReaders(benchmark::State& state) {
    ChatTurn(state, false);
}
BENCHMARK(BM_ChatToReaders)
    ->ArgNames({"readers", "lines"})
    ->Args({1000, 1})
    ->Args({1000, 16})
    ->Unit(benchmark::kMicrosecond);

void BM_PerLineWrite(benchmark::State& state) {
    ChatTurn(state, true);
}
BENCHMARK(BM_PerLineWrite)
    ->ArgNames({"readers", "lines"})
    ->Args({1000, 16})
    ->Unit(benchmark::kMicrosecond);

void BM_IdlePass(benchmark::State& state) {
    CConnections connections(int(state.range(0)));
    for (auto _ : state) {
        uint32_t busy = 0;
        for (TTransport t : connections.Transports())
            busy += UTransport::GetReceiveSize(t) + UTransport::GetUnsentSize(t) +
                    !UTransport::IsConnected(t);
        benchmark::DoNotOptimize(busy);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IdlePass)->ArgName("connections")->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_IdleFootprint(benchmark::State& state) {
    const int count = int(state.range(0));
    double bytes = 0;
    for (auto _ : state) {
        std::unique_ptr<CConnections> warm = std::make_unique<CConnections>(1);  // the module's own
        size_t before = mallinfo2().uordblks;
        CConnections connections(count);
        size_t after = mallinfo2().uordblks;
        // Less the bench's own bookkeeping: two vector entries per connection.
        bytes = double(after - before) / count - double(sizeof(TTransport) + sizeof(int));
    }
    state.counters["bytes_per_connection"] = bytes;
}
BENCHMARK(BM_IdleFootprint)
    ->ArgName("connections")
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Idle TLS connections: the same count through the server's TLS stream, each
// past its handshake. The client ends live in a child process (a fleet of
// bench/connectfleet.h), so that the allocator's count here is the server
// side's alone.
class CTlsConnections {
public:
    CTlsConnections(CTlsContext& context, int count) {
        UTransport::Init();
        listener_ = UTransport::New(transport_TCP);
        SInetAddress any;
        UTransport::Listen(listener_, &any, sizeof any);
        UTransport::ChooseStreamByFirstByte(listener_, &context);
        const uint16_t port = UTransport::GetLocalPort(listener_);
        SConnectPlan plan;
        plan.count = uint32_t(count);
        plan.tls = true;
        plan.awaitAnswer = false;
        plan.keep = true;
        clients_ = std::make_unique<CLoadProcess>([plan, port](CLoadChannel& channel) {
            CConnectFleet fleet(port);
            SConnectReport report = fleet.Run(plan);
            channel.Answer(std::to_string(report.good));
            CLoadFleet waiting(port);  // holds the connections until the parent closes its end
            channel.NextCommand(waiting, std::chrono::minutes(5));
        });
        transports_.reserve(size_t(count));
        auto answer = clients_->Await([this] { Serve(); }, std::chrono::minutes(2));
        for (int turn = 0; turn < 20000 && Established() < transports_.size(); ++turn) Serve();
        ok_ = answer && *answer == std::to_string(count) && Established() == size_t(count);
    }
    ~CTlsConnections() {
        clients_.reset();
        for (TTransport t : transports_) UTransport::Dispose(t);
        UTransport::Dispose(listener_);
        while (UApplication::DispatchOne()) {
        }
    }
    bool Ok() const { return ok_; }

private:
    void Serve() {
        UApplication::RunOnce(1);
        while (UApplication::DispatchOne()) {
        }
        while (TTransport t = UTransport::Accept(listener_, nullptr, nullptr))
            transports_.push_back(t);
    }
    size_t Established() const {
        return size_t(std::count_if(transports_.begin(), transports_.end(), [](TTransport t) {
            return UTransport::IsStreamEstablished(t);
        }));
    }

    TTransport listener_ = nullptr;
    std::vector<TTransport> transports_;
    std::unique_ptr<CLoadProcess> clients_;
    bool ok_ = false;
};

// A server context with a fresh self-signed certificate and its key.
void LoadIdentity(CTlsContext& context) {
    char pattern[] = "/tmp/cv-tls-bench-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    UTlsIdentity::SSelfSigned identity = UTlsIdentity::MakeSelfSigned("127.0.0.1", 30);
    std::ofstream(folder + "/certificate.pem") << identity.certificatePem;
    std::ofstream(folder + "/key.pem") << identity.keyPem;
    context.Load(folder + "/certificate.pem", folder + "/key.pem");
    std::filesystem::remove_all(folder);
}

void BM_IdleTlsFootprint(benchmark::State& state) {
    const int count = int(state.range(0));
    double bytes = 0;
    CTlsContext context;
    LoadIdentity(context);
    for (auto _ : state) {
        std::unique_ptr<CTlsConnections> warm = std::make_unique<CTlsConnections>(context, 1);
        size_t before = mallinfo2().uordblks;
        CTlsConnections connections(context, count);
        size_t after = mallinfo2().uordblks;
        if (!connections.Ok()) {
            state.SkipWithError("the TLS connections were not all established");
            return;
        }
        // Less the bench's own bookkeeping: one vector entry per connection.
        bytes = double(after - before) / count - double(sizeof(TTransport));
    }
    state.counters["bytes_per_connection"] = bytes;
}
BENCHMARK(BM_IdleTlsFootprint)
    ->ArgName("connections")
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
