// A flood of folder downloads beside one client that chats. Five connections
// from one address (each logged in with only the download privilege) ask for
// a folder of 50,200 items (251 folders of 199 empty files) every 550 ms,
// without waiting for the answers: about 109 requests a minute each, under
// the flood guard's 120. Meanwhile another client, from another address,
// sends a chat line every 300 ms and times it until its own line comes back.
// Figures: the chat round trip (p50, p99, max), the server's peak memory
// (VmHWM) and its CPU seconds over the flood, and how the folder requests
// were answered (granted, refused, unanswered when the flood ended).
//
// The same run is made against a second server executable when the
// environment variable CV_BENCH_BASELINE_SERVER names a folder holding one
// ("corvane-server" and its "cvserver.dat"), so that both figures come from
// the same machine at the same time.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "bench/transferbench.h"
#include "framework/UBytes.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"
#include "tests/support/STestAccount.h"

namespace {

using namespace XferBench;
namespace fs = std::filesystem;

// 251 + 251 * 199 = 50,200 items: a client may hold three such trees in
// 200,000 items, and a fourth request is refused only after it has walked
// the 49,400 items left of its allowance.
constexpr uint32_t kFolders = 251;
constexpr uint32_t kFilesPerFolder = 199;
constexpr uint32_t kFlooders = 5;
constexpr auto kFloodInterval = std::chrono::milliseconds(550);
constexpr auto kChatInterval = std::chrono::milliseconds(300);
constexpr auto kFloodLength = std::chrono::seconds(30);

bool MakeTree(const std::string& folder) {
    mkdir(folder.c_str(), 0755);
    for (uint32_t f = 0; f < kFolders; ++f) {
        std::string sub = folder + "/folder " + std::to_string(f);
        if (mkdir(sub.c_str(), 0755) != 0) return false;
        for (uint32_t i = 0; i < kFilesPerFolder; ++i) {
            std::string name = sub + "/file " + std::to_string(i) + ".txt";
            int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0) return false;
            close(fd);
        }
    }
    return true;
}

// request := header(20) count:u16 (id:u16 size:u16 bytes)*
std::string Frame(uint16_t type, uint32_t id,
                  const std::vector<std::pair<uint16_t, std::string>>& fields) {
    std::string data(2, '\0');
    UBytes::PutU16(reinterpret_cast<uint8_t*>(data.data()), uint16_t(fields.size()));
    for (const auto& [field, bytes] : fields) {
        uint8_t head[4];
        UBytes::PutU16(head, field);
        UBytes::PutU16(head + 2, uint16_t(bytes.size()));
        data.append(reinterpret_cast<char*>(head), 4).append(bytes);
    }
    std::string frame(20, '\0');
    auto* h = reinterpret_cast<uint8_t*>(frame.data());
    UBytes::PutU16(h + 2, type);
    UBytes::PutU32(h + 4, id);
    UBytes::PutU32(h + 12, uint32_t(data.size()));
    UBytes::PutU32(h + 16, uint32_t(data.size()));
    return frame + data;
}

struct SIncoming {
    bool isReply = false;
    uint16_t type = 0;
    uint32_t id = 0;
    uint32_t error = 0;
};

bool ReadTransaction(int fd, SIncoming& in) {
    uint8_t head[20];
    if (!ReadBytes(fd, head, 20)) return false;
    in.isReply = head[1] != 0;
    in.type = UBytes::GetU16(head + 2);
    in.id = UBytes::GetU32(head + 4);
    in.error = UBytes::GetU32(head + 8);
    std::string body(UBytes::GetU32(head + 16), '\0');
    return ReadBytes(fd, body.data(), body.size());
}

// A connection that has shaken hands and logged in; -1 when it could not.
int Connect(uint16_t port, const std::string& source, const std::string& login) {
    int fd = ConnectFrom(source, port);
    if (fd < 0) return -1;
    uint8_t hello[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
    uint8_t answer[8];
    std::string inverted = login;
    for (char& c : inverted) c = char(~c);
    std::string request = Frame(tran_Login, 1,
                                {{field_UserLogin, inverted},
                                 {field_UserPassword, "pw"},
                                 {field_UserName, login},
                                 {field_UserIconID, CBenchClient::Integer(128)}});
    if (!SendBytes(fd, hello, 12) || !ReadBytes(fd, answer, 8) || UBytes::GetU32(answer + 4) != 0 ||
        !SendBytes(fd, request.data(), request.size())) {
        close(fd);
        return -1;
    }
    for (SIncoming in; ReadTransaction(fd, in);) {
        if (in.isReply && in.id == 1) return in.error == 0 ? fd : (close(fd), -1);
    }
    close(fd);
    return -1;
}

struct SFloodCount {
    std::atomic<uint32_t> sent{0}, granted{0}, refused{0};
};

// Asks for the folder every interval, and counts whatever answers came in.
void Flood(int fd, SFloodCount& count, const std::atomic<bool>& stop) {
    uint32_t id = 100;
    std::string pending;
    while (!stop) {
        std::string request = Frame(tran_DownloadFolder, ++id, {{field_FileName, "big"}});
        if (send(fd, request.data(), request.size(), MSG_DONTWAIT) == ssize_t(request.size()))
            ++count.sent;
        for (auto until = Clock::now() + kFloodInterval; Clock::now() < until && !stop;) {
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                pending.append(buffer, size_t(n));
                while (pending.size() >= 20) {
                    auto* h = reinterpret_cast<const uint8_t*>(pending.data());
                    size_t size = 20 + UBytes::GetU32(h + 16);
                    if (pending.size() < size) break;
                    if (h[1] != 0) ++(UBytes::GetU32(h + 8) == 0 ? count.granted : count.refused);
                    pending.erase(0, size);
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
}

// Chat lines, each timed until the server relays it back; milliseconds.
std::vector<double> Chat(int fd, const std::atomic<bool>& stop) {
    std::vector<double> rtt;
    for (uint32_t n = 0; !stop; ++n) {
        Clock::time_point sent = Clock::now();
        std::string request =
            Frame(tran_SendChat, 1000 + n, {{field_Data, "line " + std::to_string(n)}});
        if (!SendBytes(fd, request.data(), request.size())) break;
        SIncoming in;
        bool back = false;
        while (!back && ReadTransaction(fd, in)) back = !in.isReply && in.type == tran_ChatLine;
        if (!back) break;
        rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        std::this_thread::sleep_until(sent + kChatInterval);
    }
    return rtt;
}

struct SRun {
    Measure::SSummary chat;
    uint64_t peakKiB = 0;
    double cpu = 0;
    uint32_t sent = 0, granted = 0, refused = 0;
    bool ok = false;
};

// The server's whole CPU time (every thread), from /proc/<pid>/stat.
double ProcessCpuSeconds(int pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    std::string stat(text, n);
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    unsigned long long user = 0, system = 0;
    // After ")": state, then fields 4..13, then utime (14) and stime (15).
    if (sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
               &user, &system) != 2)
        return 0;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

SRun RunFlood(CServerFolder& folder) {
    SRun run;
    int pid = Measure::FindProcessIn(folder.Path());
    std::vector<int> flooders;
    for (uint32_t k = 0; k < kFlooders; ++k) {
        int fd = Connect(folder.Port(), "127.0.3.1", "flood");
        if (fd < 0) {
            std::fprintf(stderr, "flood connection %u could not log in\n", k);
            return run;
        }
        flooders.push_back(fd);
    }
    int chatter = Connect(folder.Port(), "127.0.4.1", "bench");
    if (chatter < 0) {
        std::fprintf(stderr, "the chatting client could not log in\n");
        return run;
    }
    double cpuBefore = ProcessCpuSeconds(pid);
    std::atomic<bool> stop{false};
    SFloodCount count;
    std::vector<std::thread> threads;
    for (int fd : flooders) threads.emplace_back([&, fd] { Flood(fd, count, stop); });
    std::vector<double> rtt;
    std::thread chat([&] { rtt = Chat(chatter, stop); });
    std::this_thread::sleep_for(kFloodLength);
    stop = true;
    for (std::thread& t : threads) t.join();
    chat.join();
    run.cpu = ProcessCpuSeconds(pid) - cpuBefore;
    run.peakKiB = PeakKiB(pid);
    for (int fd : flooders) close(fd);
    close(chatter);
    run.chat = Measure::Summarize(rtt);
    run.sent = count.sent;
    run.granted = count.granted;
    run.refused = count.refused;
    run.ok = !rtt.empty();
    return run;
}

void Print(const char* who, const SRun& r) {
    std::printf(
        "%s: chat round trip p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu lines); peak RSS %.1f "
        "MiB; server CPU %.1f s; folder requests %u sent, %u granted, %u refused, %u "
        "unanswered%s\n",
        who, r.chat.p50, r.chat.p99, r.chat.max, r.chat.count, double(r.peakKiB) / 1024, r.cpu,
        r.sent, r.granted, r.refused, r.sent - r.granted - r.refused, r.ok ? "" : "  (INCOMPLETE)");
}

std::optional<SRun> MeasureServer(const char* who, const std::string& baseline) {
    CServerFolder folder;
    PrepareServer(folder, {access_DownloadFile, access_ReadChat, access_SendChat});
    STestAccount::Write(folder.PathOf("Users"), "flood", "pw",
                        STestAccount::Access({access_DownloadFile}));
    if (!MakeTree(folder.PathOf("Files/big"))) {
        std::fprintf(stderr, "cannot make the tree\n");
        return std::nullopt;
    }
    if (!baseline.empty()) {
        // The folder's own copy is the one that runs (CServerFolder copies
        // the built server only when none is there yet).
        std::error_code error;
        fs::copy_file(baseline + "/corvane-server", folder.PathOf("corvane-server"), error);
        if (!error) fs::copy_file(baseline + "/cvserver.dat", folder.PathOf("cvserver.dat"), error);
        if (error) {
            std::fprintf(stderr, "cannot copy the baseline server: %s\n", error.message().c_str());
            return std::nullopt;
        }
    }
    if (!StartServer(folder)) return std::nullopt;
    SRun run = RunFlood(folder);
    Print(who, run);
    folder.Stop();
    return run;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf(
        "folder-download flood: %u connections from one address, each asking for a %u-item "
        "folder every %lld ms for %lld s, beside one client chatting every %lld ms; %s\n",
        kFlooders, kFolders * (1 + kFilesPerFolder), (long long)kFloodInterval.count(),
        (long long)std::chrono::seconds(kFloodLength).count(), (long long)kChatInterval.count(),
        Measure::MachineText().c_str());
    MeasureServer("corvane-server", "");
    if (const char* baseline = getenv("CV_BENCH_BASELINE_SERVER"))
        MeasureServer("baseline", baseline);
    else
        std::printf("baseline: not run (set CV_BENCH_BASELINE_SERVER to a server's folder)\n");
    std::printf("goal: chat p99 below 50 ms, peak RSS below 256 MiB\n");
    std::printf("load average after: %s\n", Measure::MachineText().c_str());
    return 0;
}
