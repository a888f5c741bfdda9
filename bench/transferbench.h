// The pieces the transfer benchmarks share: a server folder with one account
// and its "Files", a blocking client of the main port that logs in and asks
// for transfers, lean receivers and senders in child processes (each bound
// to its own loopback source address, since the server matches a transfer
// connection to the address of the client that asked for it), and the peers
// they are measured beside (nginx-light with one worker and sendfile on, and
// any program started by name). Peers that are not installed are reported as
// absent, never as a failure of the server. Any stream may be encrypted
// (TLS 1.3, bench/tlslink.h): the server tells it by its first byte.
//
// Figures: MB/s is 10^6 bytes per second of the receiving side's wall time;
// CPU s/GB is the sending (or, for uploads, receiving) process's CPU seconds
// per 10^9 bytes; peak memory is the process's VmHWM (or ru_maxrss); the
// longest pause is the longest gap between two moves of a stream's bytes
// (reads of a receiver, sends of a sender) after its first, over every
// stream of the run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/tlslink.h"
#include "tests/support/CServerFolder.h"

namespace XferBench {

using Clock = std::chrono::steady_clock;

struct SResult {
    double seconds = 0;
    double cpu = 0;  // the measured process's CPU seconds over the run
    uint64_t bytes = 0;
    uint64_t peakKiB = 0;
    double pauseMs = 0;  // the longest pause of any stream
    bool ok = false;

    double MBPerSecond() const { return seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }
    double CpuPerGB() const { return bytes ? cpu / (double(bytes) / 1e9) : 0; }
};

// One connection of a receiver or sender: where it connects from, the bytes
// it sends first, and how many bytes then flow.
struct SStream {
    std::string source = "127.0.0.1";
    std::string hello;
    uint64_t bytes = 0;
    bool tls = false;  // a TLS handshake comes before the hello
};

// A blocking socket connected from the source address to 127.0.0.1:port,
// -1 when it cannot be made. Its reads and writes time out after 120 s, so
// that nothing waits for ever on a stuck peer.
int ConnectFrom(const std::string& source, uint16_t port);
// Sends all bytes; false when the peer has gone or the time is up.
bool SendBytes(int fd, const void* data, size_t n);
// Reads exactly n bytes; false when the stream ends first or the time is up.
bool ReadBytes(int fd, void* data, size_t n);

// The loopback source address of client i: 127.0.2.1, 127.0.2.2, ...
std::string SourceAddress(uint32_t index);

// One lean receiver per stream, each a child process that connects to the
// port, sends its opening bytes and reads into one buffer it never looks at
// until its bytes have come (or the stream ends). All start together; the
// time runs until the last one is done. `pid` is the sender whose CPU counts.
SResult Receive(uint16_t port, const std::vector<SStream>& streams, int pid);

// One lean sender in a child process: connects, sends the opening bytes, then
// the stream's bytes from one buffer, shuts its side down and waits for the
// peer to close (which says the peer has taken everything). `pid` is the
// receiving process whose CPU counts.
SResult Send(uint16_t port, const SStream& stream, int pid);

// A file of `size` bytes of a fixed pattern.
void WriteBigFile(const std::string& path, uint64_t size);

// The figures of several runs of one sender, summed up by their medians.
struct SFigures {
    std::vector<double> mb, cpu, peak, pause;
    bool ok = true;

    void Add(const std::optional<SResult>& r);
    bool Present() const { return !mb.empty(); }
    double MB() const;
    double Cpu() const;
    double Peak() const;
    double Pause() const;
};
// "server / peer: … of the speed, … of the CPU per GB" when both are present.
void PrintRatio(const std::string& peer, const SFigures& server, const SFigures& f);
// "who  … MB/s  … CPU s/GB  peak … KiB  longest pause … ms", or that the
// peer is absent.
void PrintFigures(const std::string& who, const SFigures& f);

// Peak resident memory of a running process (VmHWM), 0 when gone.
uint64_t PeakKiB(int pid);
double Median(std::vector<double> values);

// ---------------------------------------------------------------- the server

// An account "bench" with password "pw" and these privileges, and the
// "Files" folder, in a server folder not yet started.
void PrepareServer(CServerFolder& folder, std::initializer_list<unsigned> access);

// The server's identity: a fresh self-signed ECDSA P-256 certificate for
// 127.0.0.1 and its key (mode 0600) in the folder's "TLS", where the server
// finds them and then takes TLS connections beside plain ones. Peers that
// serve TLS show the same files.
struct STlsFiles {
    std::string certificate;
    std::string key;
};
STlsFiles GiveIdentity(CServerFolder& folder);

// Starts the server; says why not on standard error.
bool StartServer(CServerFolder& folder);
// The size in MiB that the environment variable gives, else the default; in bytes.
uint64_t SizeFromEnvironment(const char* variable, uint64_t defaultMiB);

// A minimal client of the main port (blocking; the wire formats are those of
// bench/loadclient.h): enough to log in and ask for transfers.
class CBenchClient {
public:
    using TFields = std::vector<std::pair<uint16_t, std::string>>;

    // With `tls`, the main port's connection and every transfer stream it is
    // given speak TLS.
    CBenchClient(uint16_t port, const std::string& source = "127.0.0.1", bool tls = false);
    ~CBenchClient();
    CBenchClient(const CBenchClient&) = delete;
    CBenchClient& operator=(const CBenchClient&) = delete;

    // Logs in as the account of PrepareServer.
    bool LogIn();
    // Sends the request and returns the fields of its reply (none when the
    // connection fails or the reply is an error).
    std::optional<TFields> Request(uint16_t type, const TFields& fields);
    // Asks for a transfer and gives the stream its transfer connection
    // carries: the handshake (with the data size and kind), the size the
    // reply announced (downloads) or `dataSize` (uploads). None when refused.
    std::optional<SStream> RequestTransfer(uint16_t type, const TFields& fields, uint16_t kind,
                                           uint32_t dataSize = 0);

    const std::string& Source() const { return source_; }

    static std::string Integer(uint32_t value);
    static std::optional<std::string> Find(const TFields& fields, uint16_t id);

private:
    bool SendAll(const void* data, size_t n);
    bool ReadAll(void* data, size_t n);

    int fd_ = -1;
    std::unique_ptr<CTlsLink> tls_;
    bool ok_ = false;
    uint32_t lastID_ = 0;
    std::string source_;
};

// ---------------------------------------------------------------- the peers

// Starts the program with its output appended to `log`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log);
bool Installed(const char* program);
bool WaitForPort(uint16_t port);
// Waits for the child and gives its CPU seconds and peak memory.
int WaitChild(pid_t child, double* cpu, uint64_t* peakKiB);

// nginx-light serving `root` on a free loopback port: one process (no
// master), sendfile on, access log off, a keep-alive connection kept for
// any number of requests. With `tls`, HTTPS only, TLS 1.3
// only, with those files, the library's default suites and groups (as the
// server has them), its own defaults for session tickets (the clients of
// the benchmarks never resume).
// Not Running() when nginx is absent or did not start.
class CNginx {
public:
    CNginx(const std::string& dir, const std::string& root, const STlsFiles* tls = nullptr);
    ~CNginx();
    CNginx(const CNginx&) = delete;
    CNginx& operator=(const CNginx&) = delete;

    bool Running() const { return running_; }
    uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool running_ = false;
};

}  // namespace XferBench
