/*
 * Measures how fast a process moves bulk data over loopback, at what CPU and memory cost, and how
 * long its streams stall. A run reads the measured process's CPU time, forks children that each
 * carry one stream, waits for them and reads the CPU time again. Children report back in two ways:
 * the exit code says whether the stream was complete, and a shared memory slot holds its longest
 * pause. CBenchClient logs in and turns transfer replies into the streams those children open.
 * Runs gather in SFigures, which prints medians, with nginx started as a peer to compare against.
 */
#include "bench/transferbench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench/measure.h"
#include "framework/UBytes.h"
#include "framework/UTlsIdentity.h"
#include "protocol/TransactionIDs.h"
#include "tests/support/STestAccount.h"

namespace XferBench {

namespace {

constexpr int kStreamTimeoutSeconds = 120;  // a child never waits longer for a byte

// The longest pause of each child's stream, in milliseconds: a page shared
// with the children, each writing its own slot before it ends.
constexpr size_t kPauseSlots = 1024;
// The mapping is made on the first call, which has to happen in the parent: a child that mapped
// its own would write where the parent never looks. A failed mapping gives null, and the longest
// pause then reads as 0.
double* PauseSlots() {
    static double* slots = [] {
        void* page = mmap(nullptr, kPauseSlots * sizeof(double), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return page == MAP_FAILED ? nullptr : static_cast<double*>(page);
    }();
    return slots;
}
// Set by the parent just before each fork, so the child inherits its own number and needs no lock
// to write its slot.
size_t gSlot = 0;  // the slot of this child

// Times the gaps between the moves of one stream (reads or sends) from its
// first byte on, and keeps the longest in the child's slot.
class CPauseClock {
public:
    // The first call only starts the clock. Moves at 0, 5, 7 and 30 ms give gaps of 5, 2 and 23,
    // so longest_ ends at 23. A wait that ends in failure instead of bytes is not counted.
    void Moved() {
        Clock::time_point now = Clock::now();
        if (started_)
            longest_ =
                std::max(longest_, std::chrono::duration<double, std::milli>(now - last_).count());
        started_ = true;
        last_ = now;
        // Stored on every move because the children leave through _exit, which runs no destructor
        // that could save it at the end. Streams beyond the last slot go unrecorded.
        if (PauseSlots() && gSlot < kPauseSlots) PauseSlots()[gSlot] = longest_;
    }

private:
    bool started_ = false;
    Clock::time_point last_;
    double longest_ = 0;
};

// Clears the slots of `count` children about to start.
void ClearPauses(size_t count) {
    // Both runs call this before they fork, so it is also what creates the shared mapping in the
    // parent.
    if (!PauseSlots()) return;
    // Without the reset, a child that fails before its first move would leave the pause of an
    // earlier run in its slot.
    for (size_t i = 0; i < std::min(count, kPauseSlots); ++i) PauseSlots()[i] = 0;
}

// Meaningful only once the children have been waited for, since they write their slots until they
// end.
double LongestPause(size_t count) {
    double longest = 0;
    for (size_t i = 0; PauseSlots() && i < std::min(count, kPauseSlots); ++i)
        longest = std::max(longest, PauseSlots()[i]);
    return longest;
}

// Sends all bytes through the link (a blocking socket's).
bool SendThrough(CTlsLink& link, const void* data, size_t n) {
    // One write may take only part of the data, so each turn continues after the bytes already
    // taken.
    for (size_t done = 0; done < n;) {
        STlsStep step = link.Write(static_cast<const char*>(data) + done, n - done);
        if (step.outcome != ETls::Done) return false;
        done += step.bytes;
    }
    return true;
}

// The end of the stream before n bytes counts as failure, and data may then be partly filled. With
// n of 0 it succeeds without touching the link.
bool ReadThrough(CTlsLink& link, void* data, size_t n) {
    for (size_t got = 0; got < n;) {
        STlsStep step = link.Read(static_cast<char*>(data) + got, n - got);
        if (step.outcome != ETls::Done) return false;
        got += step.bytes;
    }
    return true;
}

// A blocking handshake; false (with the library's reason on standard error)
// when it fails.
bool Shake(CTlsLink& link) {
    if (link.Handshake().outcome == ETls::Done) return true;
    std::fprintf(stderr, "TLS handshake failed: %s\n", link.Reason().c_str());
    return false;
}

// Exit codes: 3 for a failed handshake or hello, 1 for a stream cut short, 0 for a full one. _exit
// skips the exit handlers and the unflushed stdio buffers inherited from the parent, which would
// otherwise run or print twice.
[[noreturn]] void TlsReceiver(int fd, const SStream& stream) {
    CTlsLink link(fd);
    if (!Shake(link) || !SendThrough(link, stream.hello.data(), stream.hello.size())) _exit(3);
    static char buffer[1 << 20];
    uint64_t got = 0;
    CPauseClock pauses;
    // Ends on the byte count and does not wait for the peer to close, so the closing exchange is
    // not part of the measured time.
    while (got < stream.bytes) {
        STlsStep step = link.Read(buffer, sizeof buffer);
        if (step.outcome != ETls::Done) break;
        got += step.bytes;
        pauses.Moved();
    }
    _exit(got >= stream.bytes ? 0 : 1);
}

[[noreturn]] void Receiver(uint16_t port, const SStream& stream) {
    int fd = ConnectFrom(stream.source, port);
    if (fd < 0) _exit(2);
    // TlsReceiver does not return, so everything below serves plain sockets only.
    if (stream.tls) TlsReceiver(fd, stream);
    if (!SendBytes(fd, stream.hello.data(), stream.hello.size())) _exit(3);
    static char buffer[1 << 20];
    uint64_t got = 0;
    CPauseClock pauses;
    while (got < stream.bytes) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // 0 is the peer's close and a negative value an error or the receive timeout; the byte
        // count then decides the exit code.
        if (n <= 0) break;
        got += uint64_t(n);
        pauses.Moved();
    }
    _exit(got >= stream.bytes ? 0 : 1);
}

[[noreturn]] void Sender(uint16_t port, const SStream& stream) {
    int fd = ConnectFrom(stream.source, port);
    if (fd < 0) _exit(2);
    std::unique_ptr<CTlsLink> link;
    if (stream.tls) {
        link = std::make_unique<CTlsLink>(fd);
        if (!Shake(*link)) _exit(3);
    }
    // A null link means a plain socket, which lets the hello and the blocks share one path for
    // both kinds of stream.
    auto send = [&](const void* data, size_t n) {
        return link ? SendThrough(*link, data, n) : SendBytes(fd, data, n);
    };
    if (!send(stream.hello.data(), stream.hello.size())) _exit(3);
    static char buffer[1 << 20];
    // Filled before the pause clock starts, so that this work does not show up as a pause.
    for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = char(i * 7);
    CPauseClock pauses;
    // Starts the clock ahead of the first block, so the time that block takes to send is already a
    // measured gap.
    pauses.Moved();
    for (uint64_t left = stream.bytes; left > 0;) {
        // The last block may be short: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB, with one
        // pause reading after each.
        size_t n = size_t(std::min<uint64_t>(left, sizeof buffer));
        if (!send(buffer, n)) _exit(1);
        pauses.Moved();
        left -= n;
    }
    // The peer's close says it has taken everything (over TLS it may first
    // answer our end of output with its own close_notify).
    if (link && !link->CloseOutput()) _exit(4);
    // Closes only the sending side; the socket must stay readable for the peer's close to be seen
    // below.
    shutdown(fd, SHUT_WR);
    char end;
    if (link) _exit(link->Read(&end, 1).outcome == ETls::Ended ? 0 : 4);
    // Only an orderly close returns 0. A stray byte, an error or the timeout all exit with 4, so
    // data the peer did not confirm is not counted as a success.
    _exit(recv(fd, &end, 1, 0) == 0 ? 0 : 4);
}

// A child killed by a signal has no exit code to trust, hence the WIFEXITED test first.
bool Succeeded(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int ConnectFrom(const std::string& source, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval limit{kStreamTimeoutSeconds, 0};
    // Set before connect, because on Linux the send timeout bounds the connection attempt as well.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendBytes(int fd, const void* data, size_t n) {
    for (size_t done = 0; done < n;) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would kill
        // the process.
        ssize_t k = send(fd, static_cast<const char*>(data) + done, n - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += size_t(k);
    }
    return true;
}

bool ReadBytes(int fd, void* data, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t r = recv(fd, static_cast<char*>(data) + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

std::string SourceAddress(uint32_t index) {
    // Keeps the last byte within 1 to 254, away from .0 and .255: index 0 gives .1, 253 gives
    // .254, and 254 wraps round to .1 again.
    return "127.0.2." + std::to_string(index % 254 + 1);
}

SResult Receive(uint16_t port, const std::vector<SStream>& streams, int pid) {
    SResult r;
    double cpuBefore = Measure::CpuSeconds(pid);
    // The clock starts before the forks, so connecting and any TLS handshake are part of the
    // measured time.
    Clock::time_point start = Clock::now();
    std::vector<pid_t> children;
    ClearPauses(streams.size());
    for (const SStream& s : streams) {
        gSlot = children.size();
        pid_t child = fork();
        if (child == 0) Receiver(port, s);
        if (child > 0) children.push_back(child);
        // Counts the bytes asked for, not those received; the two agree only when ok is true.
        r.bytes += s.bytes;
    }
    // A failed fork leaves fewer children than streams, which marks the run as failed even if all
    // the others succeed.
    r.ok = children.size() == streams.size();
    // Waiting in starting order is enough: the loop cannot end before the slowest child has,
    // whichever that is.
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        r.ok = r.ok && Succeeded(status);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = Measure::CpuSeconds(pid) - cpuBefore;
    // VmHWM is a high-water mark over the life of the process, so a later run also shows the peak
    // of earlier ones.
    r.peakKiB = PeakKiB(pid);
    r.pauseMs = LongestPause(streams.size());
    return r;
}

SResult Send(uint16_t port, const SStream& stream, int pid) {
    SResult r;
    double cpuBefore = Measure::CpuSeconds(pid);
    Clock::time_point start = Clock::now();
    ClearPauses(1);
    gSlot = 0;
    pid_t child = fork();
    if (child == 0) Sender(port, stream);
    // Stays -1 when the fork fails, which Succeeded does not take for a normal exit.
    int status = -1;
    if (child > 0) waitpid(child, &status, 0);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = Measure::CpuSeconds(pid) - cpuBefore;
    r.bytes = stream.bytes;
    r.peakKiB = PeakKiB(pid);
    r.pauseMs = LongestPause(1);
    r.ok = Succeeded(status);
    return r;
}

void WriteBigFile(const std::string& path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(8 << 20);
    // i * 131 alone would repeat every 256 bytes; the shifted part changes every 512, so byte 0 is
    // 0 while byte 512 is 1.
    for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) ^ (i >> 9));
    for (uint64_t left = size; left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, block.size()));
        if (write(fd, block.data(), n) != ssize_t(n)) break;
        left -= n;
    }
    close(fd);
}

uint64_t PeakKiB(int pid) {
    // For a process that is gone the file does not open, the loop below never runs and the result
    // is 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Takes a copy because it sorts. {3, 1, 2} gives 2, {4, 1, 3, 2} gives 2.5, and an empty list
// gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A missing result leaves everything as it was, while a failed one still adds its figures and
// clears ok for good. The four lists grow together, so Present() needs to look at only one.
void SFigures::Add(const std::optional<SResult>& r) {
    if (!r) return;
    mb.push_back(r->MBPerSecond());
    cpu.push_back(r->CpuPerGB());
    peak.push_back(double(r->peakKiB));
    pause.push_back(r->pauseMs);
    ok = ok && r->ok;
}

double SFigures::MB() const {
    return Median(mb);
}
double SFigures::Cpu() const {
    return Median(cpu);
}
double SFigures::Peak() const {
    return Median(peak);
}
double SFigures::Pause() const {
    return Median(pause);
}

void PrintRatio(const std::string& peer, const SFigures& server, const SFigures& f) {
    // Above 1.00 the first ratio favours the server and the second goes against it: 1200 against
    // 1000 MB/s prints 1.20, and 0.3 against 0.2 CPU seconds prints 1.50.
    if (!server.Present() || !f.Present()) return;
    std::printf("server / %s: %.2f of the speed, %.2f of the CPU per GB\n", peer.c_str(),
                server.MB() / f.MB(), server.Cpu() / f.Cpu());
}

void PrintFigures(const std::string& who, const SFigures& f) {
    if (!f.Present()) {
        std::printf("%-36s absent or failed to start\n", who.c_str());
        return;
    }
    // A peer that moves its own bytes (iperf3) has no pause measured.
    char pause[32] = "-";
    if (f.Pause() > 0) std::snprintf(pause, sizeof pause, "%.2f ms", f.Pause());
    std::printf("%-36s %8.0f MB/s  %6.3f CPU s/GB  peak %7.0f KiB  longest pause %9s%s\n",
                who.c_str(), f.MB(), f.Cpu(), f.Peak(), pause, f.ok ? "" : "  (INCOMPLETE)");
}

// ---------------------------------------------------------------- the server

void PrepareServer(CServerFolder& folder, std::initializer_list<unsigned> access) {
    mkdir(folder.PathOf("Files").c_str(), 0755);
    STestAccount::Write(folder.PathOf("Users"), "bench", "pw", STestAccount::Access(access));
}

STlsFiles GiveIdentity(CServerFolder& folder) {
    UTlsIdentity::SSelfSigned identity = UTlsIdentity::MakeSelfSigned("127.0.0.1", 30);
    STlsFiles files{folder.PathOf("TLS/certificate.pem"), folder.PathOf("TLS/key.pem")};
    folder.WriteFile("TLS/certificate.pem", identity.certificatePem);
    folder.WriteFile("TLS/key.pem", identity.keyPem);
    chmod(files.key.c_str(), 0600);
    return files;
}

bool StartServer(CServerFolder& folder) {
    if (folder.Start()) return true;
    std::fprintf(stderr, "server did not start: %s\n", folder.Problem().c_str());
    return false;
}

uint64_t SizeFromEnvironment(const char* variable, uint64_t defaultMiB) {
    const char* mb = getenv(variable);
    // The shift turns MiB into bytes: 64 becomes 67108864. A variable that is set but does not
    // start with a number counts as 0, not as the default.
    return uint64_t(mb ? atoll(mb) : defaultMiB) << 20;
}

// A constructor cannot return failure, so ok_ stays false on every early way out and Request then
// refuses to send anything.
CBenchClient::CBenchClient(uint16_t port, const std::string& source, bool tls) : source_(source) {
    fd_ = ConnectFrom(source, port);
    if (fd_ < 0) return;
    if (tls) {
        tls_ = std::make_unique<CTlsLink>(fd_);
        if (!Shake(*tls_)) return;
    }
    uint8_t hello[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
    uint8_t answer[8];
    // The server accepts the greeting by answering with zero in the last four of its eight bytes.
    ok_ = SendAll(hello, 12) && ReadAll(answer, 8) && UBytes::GetU32(answer + 4) == 0;
}

CBenchClient::~CBenchClient() {
    // The link works on fd_, so it goes first, while the descriptor is still open.
    tls_.reset();
    if (fd_ >= 0) close(fd_);
}

bool CBenchClient::LogIn() {
    std::string login = "bench";
    // The login name travels with every bit inverted: 'b' (0x62) is sent as 0x9D.
    for (char& c : login) c = char(~c);
    return Request(tran_Login, {{field_UserLogin, login},
                                {field_UserPassword, "pw"},
                                {field_UserName, "bench"},
                                {field_UserIconID, Integer(128)}})
        .has_value();
}

// One request is in flight at a time: it sends, then reads messages until the one carrying its own
// number arrives.
std::optional<CBenchClient::TFields> CBenchClient::Request(uint16_t type, const TFields& fields) {
    if (!ok_) return std::nullopt;
    // The body is a two-byte field count, then for each field a two-byte id, a two-byte length and
    // its bytes. One field of 4 bytes makes 2 + 4 + 4 = 10.
    std::string data(2, '\0');
    UBytes::PutU16(reinterpret_cast<uint8_t*>(data.data()), uint16_t(fields.size()));
    for (const auto& [id, bytes] : fields) {
        uint8_t head[4];
        UBytes::PutU16(head, id);
        UBytes::PutU16(head + 2, uint16_t(bytes.size()));
        data.append(reinterpret_cast<char*>(head), 4).append(bytes);
    }
    // Header layout: byte 1 tells a reply (1) from a request (0), type at 2, request number at 4,
    // error at 8, and the size at both 12 and 16.
    uint8_t header[20] = {};
    UBytes::PutU16(header + 2, type);
    UBytes::PutU32(header + 4, ++lastID_);
    UBytes::PutU32(header + 12, uint32_t(data.size()));
    UBytes::PutU32(header + 16, uint32_t(data.size()));
    if (!SendAll(header, 20) || !SendAll(data.data(), data.size())) return std::nullopt;
    for (;;) {  // notices may come first
        uint8_t in[20];
        if (!ReadAll(in, 20)) return std::nullopt;
        std::string body(UBytes::GetU32(in + 16), '\0');
        if (!ReadAll(body.data(), body.size())) return std::nullopt;
        // Skipped only after its body has been read, so that the next read starts at a header
        // again.
        if (in[1] != 1 || UBytes::GetU32(in + 4) != lastID_) continue;
        if (UBytes::GetU32(in + 8) != 0 || body.size() < 2) return std::nullopt;
        TFields reply;
        const auto* p = reinterpret_cast<const uint8_t*>(body.data());
        size_t at = 2;
        // Both the announced count and the bytes present bound the loop, and substr cuts a field
        // whose length runs past the end. With a first field of 2 bytes, the next one starts at 2
        // + 4 + 2 = 8.
        for (uint16_t k = UBytes::GetU16(p); k > 0 && at + 4 <= body.size(); --k) {
            uint16_t size = UBytes::GetU16(p + at + 2);
            reply.emplace_back(UBytes::GetU16(p + at), body.substr(at + 4, size));
            at += 4 + size;
        }
        return reply;
    }
}

std::optional<SStream> CBenchClient::RequestTransfer(uint16_t type, const TFields& fields,
                                                     uint16_t kind, uint32_t dataSize) {
    auto reply = Request(type, fields);
    if (!reply) return std::nullopt;
    auto ref = Find(*reply, field_RefNum);
    // The reference goes into the hello as it came, and its layout below holds only if it is
    // exactly four bytes.
    if (!ref || ref->size() != 4) return std::nullopt;
    SStream s;
    s.source = source_;
    s.bytes = dataSize;
    // Zero marks a download, whose length only the server knows; an upload already brought its
    // own.
    if (dataSize == 0) {
        // An integer field takes 2 bytes below 65536, else 4.
        auto announced = Find(*reply, field_TransferSize);
        if (!announced || (announced->size() != 2 && announced->size() != 4)) return std::nullopt;
        const auto* size = reinterpret_cast<const uint8_t*>(announced->data());
        s.bytes = announced->size() == 2 ? UBytes::GetU16(size) : UBytes::GetU32(size);
    }
    s.tls = tls_ != nullptr;
    // Sixteen bytes: the tag at 0, the reference at 4, the data size at 8 (zero for a download),
    // the kind at 12 and two zero bytes at 14.
    s.hello = "CVXF" + *ref + Integer(dataSize) + std::string(4, '\0');
    UBytes::PutU16(reinterpret_cast<uint8_t*>(s.hello.data()) + 12, kind);
    return s;
}

std::string CBenchClient::Integer(uint32_t value) {
    std::string bytes(4, '\0');
    UBytes::PutU32(reinterpret_cast<uint8_t*>(bytes.data()), value);
    return bytes;
}

// The first match wins when an id occurs twice.
std::optional<std::string> CBenchClient::Find(const TFields& fields, uint16_t id) {
    for (const auto& [fieldID, bytes] : fields)
        if (fieldID == id) return bytes;
    return std::nullopt;
}

bool CBenchClient::SendAll(const void* data, size_t n) {
    return tls_ ? SendThrough(*tls_, data, n) : SendBytes(fd_, data, n);
}

bool CBenchClient::ReadAll(void* data, size_t n) {
    return tls_ ? ReadThrough(*tls_, data, n) : ReadBytes(fd_, data, n);
}

// ---------------------------------------------------------------- the peers

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    // A positive return says only that the fork worked, not that the program ran; WaitForPort is
    // what shows a server is up.
    pid_t child = fork();
    if (child == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp fails; without it the child would carry on as a second copy of
        // the benchmark.
        _exit(127);
    }
    return child;
}

// `command -v` is built into the shell, so this goes through system(); the exit status alone gives
// the answer.
bool Installed(const char* program) {
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

bool WaitForPort(uint16_t port) {
    // Up to 200 tries 25 ms apart, so about 5 seconds when connections are refused at once.
    for (int i = 0; i < 200; ++i) {
        int fd = ConnectFrom("127.0.0.1", port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// wait4 reaps the child and gives its own usage in one call. 1.25 s of user and 0.5 s of system
// time give 1.75. On Linux ru_maxrss is already in KiB, and either pointer may be null.
int WaitChild(pid_t child, double* cpu, uint64_t* peakKiB) {
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (cpu)
        *cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (peakKiB) *peakKiB = uint64_t(usage.ru_maxrss);
    return status;
}

CNginx::CNginx(const std::string& dir, const std::string& root, const STlsFiles* tls) {
    if (!Installed("nginx")) return;
    port_ = CServerFolder::FindFreePortPair();
    std::string listen = "listen 127.0.0.1:" + std::to_string(port_);
    // Carries on the listen directive and leaves out the final semicolon, which the server line of
    // the configuration adds.
    if (tls)
        listen +=
            " ssl; ssl_protocols TLSv1.3;\n"
            "    ssl_certificate " +
            tls->certificate + "; ssl_certificate_key " + tls->key;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it. With daemon and master off, the pid from Spawn is the process that does the
    // serving, so its CPU and memory can be measured directly.
    std::ofstream(dir + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "pid " << dir << "/nginx.pid; error_log " << dir << "/nginx-error.log;\n"
        << "events { worker_connections 16384; }\n"
        << "http { access_log off; sendfile on; tcp_nopush on; types {}\n"
        << "  keepalive_requests 1000000;\n"
        << "  default_type application/octet-stream;\n"
        << "  server { " << listen << "; root " << root << "; } }\n";
    pid_ = Spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
    running_ = WaitForPort(port_);
}

CNginx::~CNginx() {
    // Without this guard, kill with a pid of -1 would signal every process the user may signal.
    // The test is on pid_ and not running_, so an nginx that never opened its port is ended and
    // reaped as well.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

}  // namespace XferBench
