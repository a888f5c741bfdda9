// One download of a large file over loopback (2 GiB; CV_BENCH_DOWNLOAD_MB
// sets another size), received by one lean receiver that reads into a buffer
// and throws the bytes away, in the same run as two peers on the same
// machine: iperf3's single loopback stream (the ceiling of one TCP stream
// here) and nginx (nginx-light, one process, sendfile on) serving the same
// file to the same receiver. For each: MB/s (10^6 bytes per second of the
// receiver's wall time) and the sender's CPU seconds per GB (10^9 bytes).
//
// The server runs as its real executable in a server folder; the client logs
// in over the main port, asks for the download, and the receiver opens the
// transfer connection. Peers that are not installed are reported as absent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "framework/UBytes.h"
#include "framework/UFileRef.h"
#include "server/core/TransactionIDs.h"
#include "server/files/TransferTransactionIDs.h"
#include "server/users/CMyAccountStore.h"
#include "server/users/CMyPasswords.h"
#include "server/users/SMyAccount.h"
#include "tests/support/CServerFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SResult {
    double mbPerSecond = 0;
    double cpuPerGB = 0;
    uint64_t bytes = 0;
    bool ok = false;
};

// The lean receiver: connects, sends the opening bytes, reads until `expect`
// bytes or the end of the stream into one buffer it never looks at. Runs in
// a child process; the exit status says whether all bytes came.
[[noreturn]] void Receiver(uint16_t port, const std::string& hello, uint64_t expect) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(2);
    if (send(fd, hello.data(), hello.size(), 0) != ssize_t(hello.size())) _exit(3);
    static char buffer[1 << 20];
    uint64_t got = 0;
    while (got < expect) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got += uint64_t(n);
    }
    _exit(got >= expect ? 0 : 1);
}

// Runs the receiver and measures its wall time and the sender's CPU.
SResult Receive(uint16_t port, const std::string& hello, uint64_t expect, int senderPid) {
    SResult r;
    double cpuBefore = Measure::CpuSeconds(senderPid);
    Clock::time_point start = Clock::now();
    pid_t child = fork();
    if (child == 0) Receiver(port, hello, expect);
    int status = 0;
    waitpid(child, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = Measure::CpuSeconds(senderPid) - cpuBefore;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.bytes = expect;
    r.mbPerSecond = double(expect) / seconds / 1e6;
    r.cpuPerGB = cpu / (double(expect) / 1e9);
    return r;
}

void WriteBigFile(const std::string& path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(8 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) ^ (i >> 9));
    for (uint64_t left = size; left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, block.size()));
        if (write(fd, block.data(), n) != ssize_t(n)) break;
        left -= n;
    }
    close(fd);
}

// ---------------------------------------------------------------- the server

// A minimal client of the main port (blocking; the wire formats are those of
// bench/loadclient.h): enough to log in and ask for one download.
class CBenchClient {
public:
    explicit CBenchClient(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        uint8_t hello[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
        uint8_t answer[8];
        ok_ = ok_ && SendAll(hello, 12) && ReadAll(answer, 8) && UBytes::GetU32(answer + 4) == 0;
    }
    ~CBenchClient() { close(fd_); }

    using TFields = std::vector<std::pair<uint16_t, std::string>>;

    // Sends the request and returns the fields of its reply (none when the
    // connection fails or the reply is an error).
    std::optional<TFields> Request(uint16_t type, const TFields& fields) {
        if (!ok_) return std::nullopt;
        std::string data(2, '\0');
        UBytes::PutU16(reinterpret_cast<uint8_t*>(data.data()), uint16_t(fields.size()));
        for (const auto& [id, bytes] : fields) {
            uint8_t head[4];
            UBytes::PutU16(head, id);
            UBytes::PutU16(head + 2, uint16_t(bytes.size()));
            data.append(reinterpret_cast<char*>(head), 4).append(bytes);
        }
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
            if (in[1] != 1 || UBytes::GetU32(in + 4) != lastID_) continue;
            if (UBytes::GetU32(in + 8) != 0 || body.size() < 2) return std::nullopt;
            TFields reply;
            const auto* p = reinterpret_cast<const uint8_t*>(body.data());
            size_t at = 2;
            for (uint16_t k = UBytes::GetU16(p); k > 0 && at + 4 <= body.size(); --k) {
                uint16_t size = UBytes::GetU16(p + at + 2);
                reply.emplace_back(UBytes::GetU16(p + at), body.substr(at + 4, size));
                at += 4 + size;
            }
            return reply;
        }
    }

    static std::string Integer(uint32_t value) {
        std::string bytes(4, '\0');
        UBytes::PutU32(reinterpret_cast<uint8_t*>(bytes.data()), value);
        return bytes;
    }
    static std::optional<std::string> Find(const TFields& fields, uint16_t id) {
        for (const auto& [fieldID, bytes] : fields)
            if (fieldID == id) return bytes;
        return std::nullopt;
    }

private:
    bool SendAll(const void* data, size_t n) {
        return send(fd_, data, n, MSG_NOSIGNAL) == ssize_t(n);
    }
    bool ReadAll(void* data, size_t n) {
        for (size_t got = 0; got < n;) {
            ssize_t r = recv(fd_, static_cast<char*>(data) + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }

    int fd_ = -1;
    bool ok_ = false;
    uint32_t lastID_ = 0;
};

std::optional<SResult> ServerDownload(CServerFolder& folder, uint64_t size) {
    int pid = Measure::FindProcessIn(folder.Path());
    CBenchClient client(folder.Port());
    std::string login = "bench";
    for (char& c : login) c = char(~c);
    auto in = client.Request(tran_Login, {{field_UserLogin, login},
                                          {field_UserPassword, "pw"},
                                          {field_UserName, "bench"},
                                          {field_UserIconID, CBenchClient::Integer(128)}});
    if (!in) return std::nullopt;
    auto reply = client.Request(tran_DownloadFile, {{field_FileName, "big.bin"}});
    if (!reply) return std::nullopt;
    auto ref = CBenchClient::Find(*reply, field_RefNum);
    auto announced = CBenchClient::Find(*reply, field_TransferSize);
    if (!ref || !announced || announced->size() != 4) return std::nullopt;
    uint32_t streamSize = UBytes::GetU32(reinterpret_cast<const uint8_t*>(announced->data()));
    if (streamSize < size) return std::nullopt;
    std::string hello = "CVXF" + *ref + std::string(8, '\0');
    return Receive(folder.TransferPort(), hello, streamSize, pid);
}

// ---------------------------------------------------------------- the peers

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    pid_t child = fork();
    if (child == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

bool Installed(const char* program) {
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

bool WaitForPort(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

std::optional<SResult> NginxDownload(const std::string& dir, const std::string& root,
                                     uint64_t size) {
    if (!Installed("nginx")) return std::nullopt;
    uint16_t port = CServerFolder::FindFreePortPair();
    std::ofstream(dir + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "pid " << dir << "/nginx.pid; error_log " << dir << "/nginx-error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; sendfile on; tcp_nopush on; types {}\n"
        << "  default_type application/octet-stream;\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << root << "; } }\n";
    pid_t nginx = Spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
    std::optional<SResult> r;
    if (WaitForPort(port)) {
        // Headers come first; the receiver reads until the server closes.
        r = Receive(port, "GET /big.bin HTTP/1.0\r\n\r\n", size, nginx);
    }
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    return r;
}

// iperf3 sends `size` bytes over one loopback stream; its own receiver takes
// them. The sender's CPU comes from its resource usage.
std::optional<SResult> IperfStream(const std::string& dir, uint64_t size) {
    if (!Installed("iperf3")) return std::nullopt;
    uint16_t port = CServerFolder::FindFreePortPair();
    pid_t server = Spawn({"iperf3", "-s", "-1", "-p", std::to_string(port)}, dir + "/iperf-s.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Clock::time_point start = Clock::now();
    pid_t client = Spawn({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-n",
                          std::to_string(size), "-l", "1M"},
                         dir + "/iperf-c.out");
    int status = 0;
    rusage usage{};
    wait4(client, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    waitpid(server, nullptr, 0);
    SResult r;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.bytes = size;
    // Wall time includes iperf3's own set-up (a few ms against seconds).
    r.mbPerSecond = double(size) / seconds / 1e6;
    double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.cpuPerGB = cpu / (double(size) / 1e9);
    return r;
}

void Print(const char* who, const std::optional<SResult>& r, double reference) {
    if (!r) {
        std::printf("%-28s absent or failed to start\n", who);
        return;
    }
    std::printf("%-28s %8.0f MB/s  %6.3f CPU s/GB  ratio to iperf3 %.2f%s\n", who, r->mbPerSecond,
                r->cpuPerGB, reference > 0 ? r->mbPerSecond / reference : 0.0,
                r->ok ? "" : "  (INCOMPLETE)");
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const char* mb = getenv("CV_BENCH_DOWNLOAD_MB");
    const uint64_t size = uint64_t(mb ? atoll(mb) : 2048) << 20;
    const int runs = 3;

    CServerFolder folder;
    mkdir(folder.PathOf("Users").c_str(), 0755);
    mkdir(folder.PathOf("Files").c_str(), 0755);
    {
        CMyAccountStore store(CFileRef(folder.PathOf("Users")));
        SMyAccount account;
        account.login.Assign("bench");
        account.name.Assign("bench");
        std::string password = "pw";
        account.password = CMyPassword::Digested(
            std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
        account.access.Set(access_DownloadFile);
        store.NewAccount(account);
    }
    WriteBigFile(folder.PathOf("Files/big.bin"), size);
    if (!folder.Start()) {
        std::fprintf(stderr, "server did not start: %s\n", folder.Problem().c_str());
        return 1;
    }
    std::printf("download of %llu MiB over loopback, best of %d runs each; %s\n",
                (unsigned long long)(size >> 20), runs, Measure::MachineText().c_str());
    std::optional<SResult> best[3];
    auto keep = [](std::optional<SResult>& best, const std::optional<SResult>& r) {
        if (r && (!best || r->mbPerSecond > best->mbPerSecond)) best = r;
    };
    for (int run = 0; run < runs; ++run) {
        keep(best[0], IperfStream(folder.Path(), size));
        keep(best[1], NginxDownload(folder.Path(), folder.PathOf("Files"), size));
        keep(best[2], ServerDownload(folder, size));
    }
    double reference = best[0] ? best[0]->mbPerSecond : 0;
    Print("iperf3 (one stream)", best[0], reference);
    Print("nginx-light (sendfile on)", best[1], reference);
    Print("corvane-server", best[2], reference);
    if (best[2] && best[1])
        std::printf("server / nginx: %.2f of the speed, %.2f of the CPU per GB\n",
                    best[2]->mbPerSecond / best[1]->mbPerSecond,
                    best[2]->cpuPerGB / best[1]->cpuPerGB);
    folder.Stop();
    return 0;
}
