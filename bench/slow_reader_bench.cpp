// One slow reader of large replies beside a chat: how long the others' chat
// lines take while one client pipelines listings of a 1,000-item folder
// (about 260 KB a reply) and reads 64 KB every 100 ms.
//
// The load, against the real server in a fresh folder:
//   slow reader  one connection (127.0.2.1, an account without chat) sends
//                40 listing requests at once and one more for each reply
//                that has come, up to 100 in all (with the log-in within the
//                flood guard's 121 requests a minute); it reads at most
//                64 KB every 100 ms (its receive buffer is 64 KB, so the
//                kernel holds little for it)
//   chat         10 clients (127.0.3.1 to .10) that read and send chat; one
//                line every 100 ms, from each client in turn (one a second
//                per client, within the chat guards)
// for 20 s of sending, then until every line has reached every other chat
// client (at most 60 s more; the slow reader goes on reading meanwhile).
//
// Figures: the time from a line's send() to its arrival at each other chat
// client (p50, p99, max over every arrival; lines that never came are
// counted apart), the listings the slow reader got and its rate, whether
// the server closed it, and the server's peak memory (VmHWM) and CPU time.
// Goal: chat p99 below 100 ms.
//
// The transactions (an immediate log-in, listings without fields, chat lines)
// are those of docs/protocol.md.
//
// Run: slow_reader_bench [runs, default 2] [seconds of sending, default 20].
// Every wait is bounded; the server and its folder are removed at the end.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/measure.h"
#include "bench/transferbench.h"
#include "framework/UBytes.h"
#include "protocol/SAccessBits.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/STestAccount.h"

namespace {

using Clock = std::chrono::steady_clock;
using TTime = Clock::time_point;
using namespace std::chrono_literals;

constexpr uint32_t kFiles = 1000;
constexpr size_t kNameLength = 230;  // with the item's fields, about 260 bytes an item
constexpr uint32_t kPipelined = 40;
constexpr uint32_t kMaxListings = 100;
constexpr int kSlowReceiveBuffer = 64 * 1024;
constexpr size_t kSlowReadBytes = 64 * 1024;
constexpr auto kSlowReadEvery = 100ms;
constexpr uint32_t kChatClients = 10;
constexpr auto kChatEvery = 100ms;
constexpr auto kTail = 60s;
constexpr size_t kHeaderSize = 20;
constexpr size_t kPrefixSize = 17;  // "\r" nickname:13 ":  " before a line's text
constexpr uint16_t kLogin = 107, kFileList = 200, kSendChat = 105, kChatLine = 106;

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// ------------------------------------------------------------------ wire

std::string U16(uint16_t value) {
    return std::string{char(value >> 8), char(value & 0xFF)};
}

void AddField(std::string& list, uint16_t id, std::string_view bytes) {
    if (list.empty()) list.assign(2, '\0');
    uint16_t count = uint16_t(UBytes::GetU16(reinterpret_cast<const uint8_t*>(list.data())) + 1);
    list.replace(0, 2, U16(count));
    list += U16(id) + U16(uint16_t(bytes.size()));
    list += bytes;
}

struct SPart {
    bool isReply = false;
    uint16_t type = 0;
    uint32_t id = 0;
    uint32_t error = 0;
    std::string data;
};

// One connection of the load: a blocking socket (bounded waits) read
// without waiting, and the bytes received but not yet parsed.
class CWireClient {
public:
    CWireClient(const std::string& source, uint16_t port)
        : fd_(XferBench::ConnectFrom(source, port)) {}
    ~CWireClient() {
        if (fd_ >= 0) close(fd_);
    }
    CWireClient(const CWireClient&) = delete;
    CWireClient& operator=(const CWireClient&) = delete;

    int Fd() const { return fd_; }
    bool Closed() const { return closed_; }

    // Handshake and immediate log-in; false unless both are accepted in time.
    bool LogIn(const std::string& login, const std::string& nickname) {
        static constexpr char kHandshake[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
        if (fd_ < 0 || !XferBench::SendBytes(fd_, kHandshake, sizeof kHandshake)) return false;
        uint8_t answer[8];
        if (!XferBench::ReadBytes(fd_, answer, sizeof answer) || UBytes::GetU32(answer + 4) != 0)
            return false;
        std::string inverted = login;
        for (char& c : inverted) c = char(~static_cast<unsigned char>(c));
        std::string fields;
        AddField(fields, 105, inverted);
        AddField(fields, 160, U16(151));
        AddField(fields, 102, nickname);
        AddField(fields, 104, U16(128));
        uint32_t id = Send(kLogin, fields);
        for (TTime end = Clock::now() + 10s; Clock::now() < end;) {
            Receive(SIZE_MAX, 10);
            while (auto part = Next())
                if (part->isReply && part->id == id) return part->error == 0;
        }
        return false;
    }

    // Frames and sends one request; its id.
    uint32_t Send(uint16_t type, const std::string& fields) {
        uint8_t header[kHeaderSize] = {};
        UBytes::PutU16(header + 2, type);
        UBytes::PutU32(header + 4, ++lastId_);
        UBytes::PutU32(header + 12, uint32_t(fields.size()));
        UBytes::PutU32(header + 16, uint32_t(fields.size()));
        std::string part(reinterpret_cast<const char*>(header), kHeaderSize);
        part += fields;
        if (!XferBench::SendBytes(fd_, part.data(), part.size())) closed_ = true;
        return lastId_;
    }

    // Takes at most `most` bytes of what has arrived, waiting up to `waitMs`
    // for the first; the count taken.
    size_t Receive(size_t most, int waitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (closed_ || poll(&p, 1, waitMs) <= 0) return 0;
        size_t taken = 0;
        char chunk[65536];
        while (taken < most) {
            ssize_t n = recv(fd_, chunk, std::min(sizeof chunk, most - taken), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed_ = true;
            if (n <= 0) break;
            in_.append(chunk, size_t(n));
            taken += size_t(n);
        }
        return taken;
    }

    // The next whole part received, or none.
    std::optional<SPart> Next() {
        if (in_.size() - at_ < kHeaderSize) return Compact();
        auto* h = reinterpret_cast<const uint8_t*>(in_.data() + at_);
        uint32_t dataSize = UBytes::GetU32(h + 16);
        if (in_.size() - at_ - kHeaderSize < dataSize) return Compact();
        SPart part{h[1] != 0, UBytes::GetU16(h + 2), UBytes::GetU32(h + 4), UBytes::GetU32(h + 8),
                   in_.substr(at_ + kHeaderSize, dataSize)};
        at_ += kHeaderSize + dataSize;
        return part;
    }

private:
    std::optional<SPart> Compact() {
        in_.erase(0, at_);
        at_ = 0;
        return std::nullopt;
    }

    const int fd_;
    bool closed_ = false;
    uint32_t lastId_ = 0;
    std::string in_;
    size_t at_ = 0;
};

// The text of a chat line's field 101, after the nickname's prefix.
std::string_view LineText(const std::string& data) {
    auto* d = reinterpret_cast<const uint8_t*>(data.data());
    if (data.size() < 2) return {};
    size_t at = 2;
    for (uint16_t n = UBytes::GetU16(d); n > 0 && data.size() - at >= 4; --n) {
        uint16_t id = UBytes::GetU16(d + at), size = UBytes::GetU16(d + at + 2);
        std::string_view field = std::string_view(data).substr(at + 4, size);
        if (id == 101 && field.size() >= kPrefixSize) return field.substr(kPrefixSize);
        at += 4 + field.size();
    }
    return {};
}

// ------------------------------------------------------------------ run

struct SRun {
    std::vector<double> latencies;  // ms, one per arrival at another chat client
    uint64_t expected = 0;          // arrivals wanted
    uint32_t listings = 0;
    uint64_t slowBytes = 0;
    double slowSeconds = 0;
    bool slowClosed = false;
    double peakMiB = 0;
    double cpu = 0;
};

bool PrepareFolder(CServerFolder& folder) {
    STestAccount::Write(folder.PathOf("Users"), "lister", "",
                        STestAccount::Access({access_AnyName, access_NoAgreement}));
    STestAccount::Write(folder.PathOf("Users"), "chatter", "",
                        STestAccount::Access({access_ReadChat, access_SendChat, access_AnyName,
                                              access_NoAgreement}));
    std::string files = folder.PathOf("Files");
    mkdir(files.c_str(), 0755);
    for (uint32_t i = 0; i < kFiles; ++i) {
        std::string name = std::to_string(i) + " ";
        name.append(kNameLength - name.size(), 'n');
        int fd = open((files + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) return false;
        close(fd);
    }
    return true;
}

// The lines sent, when, by whom, and which chat clients have each.
class CLineBook {
public:
    void Sent(uint32_t sender, TTime at) { lines_.push_back({sender, at, 0}); }
    void Arrived(std::string_view text, uint32_t reader, TTime at, SRun& run) {
        uint32_t number = 0;
        if (text.size() < 2 || text[0] != 'C') return;
        auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), number);
        if (error != std::errc() || number >= lines_.size() || lines_[number].sender == reader)
            return;
        ++lines_[number].arrivals;
        run.latencies.push_back(Millis(at - lines_[number].sentAt));
    }
    uint32_t Count() const { return uint32_t(lines_.size()); }
    bool AllArrived() const {
        return std::all_of(lines_.begin(), lines_.end(),
                           [](const SLine& l) { return l.arrivals >= kChatClients - 1; });
    }

private:
    struct SLine {
        uint32_t sender;
        TTime sentAt;
        uint32_t arrivals;
    };
    std::vector<SLine> lines_;
};

// The slow reader's turn: at most 64 KB, and a new request for each reply.
void ServeSlowReader(CWireClient& slow, bool sending, uint32_t* requested, SRun& run) {
    run.slowBytes += slow.Receive(kSlowReadBytes, 0);
    while (auto part = slow.Next()) {
        if (!part->isReply) continue;
        ++run.listings;
        if (sending && *requested < kMaxListings) {
            slow.Send(kFileList, std::string(2, '\0'));
            ++*requested;
        }
    }
}

void ServeChat(std::vector<std::unique_ptr<CWireClient>>& chat, CLineBook& book, SRun& run) {
    std::vector<pollfd> fds;
    for (auto& c : chat) fds.push_back({c->Fd(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), 2) <= 0) return;
    for (uint32_t i = 0; i < chat.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        chat[i]->Receive(SIZE_MAX, 0);
        TTime now = Clock::now();
        while (auto part = chat[i]->Next())
            if (!part->isReply && part->type == kChatLine)
                book.Arrived(LineText(part->data), i, now, run);
    }
}

bool RunOnce(std::chrono::seconds sending, SRun* run) {
    CServerFolder folder;
    if (!PrepareFolder(folder) || !folder.Start()) {
        printf("the server did not start: %s\n", folder.Problem().c_str());
        return false;
    }
    const int server = Measure::FindProcessIn(folder.Path());
    CWireClient slow("127.0.2.1", folder.Port());
    setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &kSlowReceiveBuffer, sizeof kSlowReceiveBuffer);
    std::vector<std::unique_ptr<CWireClient>> chat;
    bool ready = slow.LogIn("lister", "slow");
    for (uint32_t i = 0; ready && i < kChatClients; ++i) {
        chat.push_back(
            std::make_unique<CWireClient>("127.0.3." + std::to_string(i + 1), folder.Port()));
        ready = chat.back()->LogIn("chatter", "chat" + std::to_string(i));
    }
    if (!ready) {
        printf("set-up failed: a client was not logged in\n");
        return false;
    }
    for (TTime end = Clock::now() + 300ms; Clock::now() < end;) {  // the arrival notices
        for (auto& c : chat) c->Receive(SIZE_MAX, 1);
        slow.Receive(SIZE_MAX, 1);
    }

    double cpuBefore = Measure::CpuSeconds(server);
    uint32_t requested = kPipelined;
    for (uint32_t i = 0; i < kPipelined; ++i) slow.Send(kFileList, std::string(2, '\0'));
    CLineBook book;
    const TTime start = Clock::now();
    TTime nextChat = start, nextRead = start;
    for (;;) {
        TTime now = Clock::now();
        bool isSending = now < start + sending;
        if (!isSending && (book.AllArrived() || now > start + sending + kTail)) break;
        if (isSending && now >= nextChat) {
            uint32_t sender = book.Count() % kChatClients;
            std::string fields;
            AddField(fields, 101, "C" + std::to_string(book.Count()) + " while a reader lags");
            book.Sent(sender, Clock::now());
            chat[sender]->Send(kSendChat, fields);
            nextChat += kChatEvery;
        }
        if (now >= nextRead) {
            ServeSlowReader(slow, isSending, &requested, *run);
            nextRead += kSlowReadEvery;
        }
        ServeChat(chat, book, *run);
    }
    run->slowSeconds = Millis(Clock::now() - start) / 1000;
    run->expected = uint64_t(book.Count()) * (kChatClients - 1);
    run->slowClosed = slow.Closed();
    run->cpu = Measure::CpuSeconds(server) - cpuBefore;
    run->peakMiB = double(XferBench::PeakKiB(server)) / 1024;
    folder.Stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Measure::RaiseFileLimit();
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 2;
    const auto sending = std::chrono::seconds(argc > 2 ? std::max(1, atoi(argv[2])) : 20);
    printf("machine: %s\n", Measure::MachineText().c_str());
    printf("%4s %9s %9s %9s %9s %13s %9s %9s %7s %9s %7s\n", "run", "p50_ms", "p99_ms", "max_ms",
           "arrived", "listings", "slow_KB/s", "closed", "peak_MiB", "cpu_s", "goal");
    for (int i = 1; i <= runs; ++i) {
        SRun run;
        if (!RunOnce(sending, &run)) return 1;
        Measure::SSummary s = Measure::Summarize(run.latencies);
        bool met = run.latencies.size() == run.expected && s.p99 < 100;
        printf("%4d %9.1f %9.1f %9.1f %4zu/%-4llu %13u %9.0f %9s %7.1f %9.2f %7s\n", i, s.p50,
               s.p99, s.max, run.latencies.size(), (unsigned long long)run.expected, run.listings,
               double(run.slowBytes) / 1024 / run.slowSeconds, run.slowClosed ? "yes" : "no",
               run.peakMiB, run.cpu, met ? "met" : "missed");
    }
    return 0;
}
