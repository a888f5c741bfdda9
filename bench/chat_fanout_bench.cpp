// Chat fan-out: how long one public chat line takes to reach 1,000 readers,
// and how many lines reach them per second while 100 senders chat at once,
// measured against the real server and, with the same load in the same run,
// against the IRC server of the distribution (ngircd) on loopback.
//
// The load: 1,000 readers and 100 senders, every connection from its own
// 127.0.x.y source address (the server keeps at most five clients per
// address and bans an address that connects twelve times in a row), all in
// one epoll loop in this process, speaking either protocol through a small
// adapter. Senders only send: on the chat server they log in to an account
// without access_ReadChat, on the IRC server they stay outside the channel
// (it takes outside messages), so every line goes to exactly the 1,000
// readers on both.
//
//   latency     100 lines, one every 75 ms, from the senders in turn: time
//               from the line's send() to its arrival at the last reader
//               (and at the first); only one line is in flight at a time
//   throughput  every sender sends 100 lines, the 10,000 spread evenly over
//               5 s: lines delivered to readers per second, from the first
//               send to the last arrival, and the send-to-last-reader time
//               of those lines under that load
//
// Both stay within the chat server's guards: a client may send 121 requests
// in a 60-s window, and chat lines charging at most 10240 bytes (each at
// least 90: 114 short lines); each sender sends 101 lines, the log-in
// included 102 requests. Every text carries its own number, so no text
// repeats (the sixth sending in a row of one text bans). The IRC server runs
// with its penalty time set to 0 (no throttling of commands) and no limit of
// connections per address, no ident, no DNS and no PAM.
//
// Wire formats. Chat server: the handshake, an immediate log-in, tran_SendChat
// and tran_ChatLine of docs/protocol.md. IRC (lines end in CR LF):
//   register  := "NICK " nick  "USER " nick " 0 * :" nick   -> "001" welcome
//   join      := "JOIN #bench"                                -> "366" end of names
//   chat      := "PRIVMSG #bench :" text
//   line      := ":" nick "!" user "@" host " PRIVMSG #bench :" text
//   ping      := "PING :" token, answered "PONG :" token
//
// Deaf readers: with a count of deaf readers, that many of the 1,000 readers
// (spread over them) stop reading once everybody is in, and never read
// again; the figures are those of the other readers. A server that lets a
// reader that does not read hold up everybody shows it here.
//
// TLS: every one of the 1,100 connections speaks TLS 1.3 (bench/tlslink.h,
// a full handshake each, before the handshake of the protocol), to a server
// folder that holds a certificate and key; the load and the figures are the
// same as in plain.
//
// WebSocket: every one of the 1,100 connections asks for the main port's
// WebSocket first (the upgrade of "/trtp" from the server's own origin) and
// then carries the chat server's bytes in masked binary frames, one frame
// per send each way, as the web client does; the load and the figures are
// the same as in plain.
//
// Run: chat_fanout_bench [rounds, default 3] [seconds of the throughput
// phase, default 5] [both | corvane | ngircd | windows | tls | websocket,
// default both]
// [deaf readers, default 0; 5 for the deaf mode]. "windows" runs the chat
// server twice a round instead: headless, and showing its windows on Qt's
// offscreen platform with the log window open (what the windows cost).
// "tls" runs it twice a round too: in plain and with every connection in
// TLS (what encryption costs); "websocket" likewise, plain and with every
// connection over a WebSocket. Rounds alternate the two servers, each
// on a fresh server; the summary gives the medians and their ratios. The comparison needs the
// distribution's IRC server (apt-get install ngircd); the benchmark installs nothing: without
// /usr/sbin/ngircd it says so and measures the chat server alone. Every wait is bounded; both
// servers and their folders are removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loadclient.h"
#include "bench/measure.h"
#include "bench/tlslink.h"
#include "bench/transferbench.h"
#include "framework/UBytes.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/STestAccount.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using TTime = Clock::time_point;
using namespace std::chrono_literals;

constexpr uint32_t kReaders = 1000;
constexpr uint32_t kSenders = 100;
constexpr uint32_t kLatencyLines = 100;
constexpr auto kLatencyInterval = 75ms;
constexpr uint32_t kLinesPerSender = 100;
constexpr uint32_t kConnectWindow = 16;  // connections between connect() and ready
constexpr size_t kReadChunk = 256 * 1024;
constexpr const char* kNgircd = "/usr/sbin/ngircd";
constexpr const char* kChannel = "#bench";

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

[[noreturn]] void HostFault(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The peak resident memory of a process in MiB (VmHWM), 0 when it is gone.
double PeakMiB(int pid) {
    return double(XferBench::PeakKiB(pid)) / 1024;
}

// ------------------------------------------------------------ connections

enum class ERole { reader, sender };

struct SConnection {
    enum class EState { connecting, securing, upgrading, greeting, ready, closed };
    int fd = -1;
    std::unique_ptr<CTlsLink> tls;  // in TLS: from the TCP connection's completion on
    uint32_t index = 0;             // readers 0.., senders after them
    ERole role = ERole::reader;
    EState state = EState::connecting;
    std::string nickname;
    std::string in;      // received, not yet parsed
    std::string framed;  // over a WebSocket: received, not yet a whole frame
    std::string out;     // not yet taken by the kernel
    bool watchingOut = false;
    bool deaf = false;      // never read again (the deaf mode)
    bool answered = false;  // chat server: the handshake answer has come
    uint32_t lastId = 0;    // chat server: the last transaction id sent
    uint32_t loginId = 0;
};

// What a protocol adapter reports while it parses.
class IChatEvents {
public:
    virtual void Ready(SConnection& c) = 0;
    virtual void Line(SConnection& c, std::string_view text) = 0;
    virtual void Fail(SConnection& c, std::string why) = 0;
    virtual void Queue(SConnection& c, std::string_view bytes) = 0;

protected:
    ~IChatEvents() = default;
};

class IChatProtocol {
public:
    virtual ~IChatProtocol() = default;
    // The bytes a new connection sends at once, through events.Queue.
    virtual void Greet(SConnection& c, IChatEvents& events) = 0;
    virtual std::string ChatRequest(SConnection& c, std::string_view text) = 0;
    // Parses the whole frames at the start of the bytes; returns how many it took.
    virtual size_t Parse(SConnection& c, std::string_view bytes, IChatEvents& events) = 0;
};

// ------------------------------------------------------ chat server adapter

class CCorvaneProtocol final : public IChatProtocol {
public:
    static constexpr const char* kReaderLogin = "reader";
    static constexpr const char* kSenderLogin = "sender";

    void Greet(SConnection& c, IChatEvents& events) override {
        static constexpr char kHandshake[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
        events.Queue(c, std::string_view(kHandshake, sizeof kHandshake));
        std::string login = c.role == ERole::reader ? kReaderLogin : kSenderLogin;
        for (char& ch : login) ch = char(~static_cast<unsigned char>(ch));
        std::string fields;
        AddField(fields, 105, login);
        AddField(fields, 160, U16(151));
        AddField(fields, 102, c.nickname);
        AddField(fields, 104, U16(128));
        c.loginId = c.lastId + 1;
        events.Queue(c, Part(c, 107, fields));
    }

    std::string ChatRequest(SConnection& c, std::string_view text) override {
        std::string fields;
        AddField(fields, 101, text);
        return Part(c, 105, fields);
    }

    size_t Parse(SConnection& c, std::string_view bytes, IChatEvents& events) override {
        size_t at = 0;
        if (!c.answered) {
            if (bytes.size() < 8) return 0;
            if (bytes.substr(0, 4) != "TRTP" || U32At(bytes, 4) != 0) {
                events.Fail(c, "handshake refused");
                return bytes.size();
            }
            c.answered = true;
            at = 8;
        }
        while (bytes.size() - at >= kHeaderSize) {
            std::string_view header = bytes.substr(at, kHeaderSize);
            uint32_t dataSize = U32At(header, 16);
            if (bytes.size() - at - kHeaderSize < dataSize) break;
            OnPart(c, header, bytes.substr(at + kHeaderSize, dataSize), events);
            at += kHeaderSize + dataSize;
        }
        return at;
    }

private:
    static constexpr size_t kHeaderSize = 20;
    static constexpr size_t kPrefixSize = 17;  // "\r" nickname:13 ":  "

    static uint32_t U32At(std::string_view b, size_t at) {
        return UBytes::GetU32(reinterpret_cast<const uint8_t*>(b.data() + at));
    }
    static uint16_t U16At(std::string_view b, size_t at) {
        return UBytes::GetU16(reinterpret_cast<const uint8_t*>(b.data() + at));
    }
    static std::string U16(uint16_t value) {
        return std::string{char(value >> 8), char(value & 0xFF)};
    }
    static void AddField(std::string& list, uint16_t id, std::string_view bytes) {
        if (list.empty()) list.assign(2, '\0');
        uint16_t count = uint16_t(U16At(list, 0) + 1);
        list[0] = char(count >> 8);
        list[1] = char(count & 0xFF);
        list += U16(id);
        list += U16(uint16_t(bytes.size()));
        list += bytes;
    }
    static std::string Part(SConnection& c, uint16_t type, const std::string& fields) {
        uint8_t header[kHeaderSize] = {};
        UBytes::PutU16(header + 2, type);
        UBytes::PutU32(header + 4, ++c.lastId);
        UBytes::PutU32(header + 12, uint32_t(fields.size()));
        UBytes::PutU32(header + 16, uint32_t(fields.size()));
        return std::string(reinterpret_cast<const char*>(header), kHeaderSize) + fields;
    }

    void OnPart(SConnection& c, std::string_view header, std::string_view data,
                IChatEvents& events) {
        bool isReply = header[1] != 0;
        if (isReply && U32At(header, 4) == c.loginId) {
            if (U32At(header, 8) == 0)
                events.Ready(c);
            else
                events.Fail(c, "log-in refused");
            return;
        }
        if (isReply || U16At(header, 2) != 106 || data.size() < 2) return;
        size_t at = 2;
        for (uint16_t n = U16At(data, 0); n > 0 && data.size() - at >= 4; --n) {
            uint16_t id = U16At(data, at), size = U16At(data, at + 2);
            std::string_view field = data.substr(at + 4, size);
            if (id == 101 && field.size() >= kPrefixSize) events.Line(c, field.substr(kPrefixSize));
            at += 4 + field.size();
        }
    }
};

// -------------------------------------------------------------- IRC adapter

class CIrcProtocol final : public IChatProtocol {
public:
    void Greet(SConnection& c, IChatEvents& events) override {
        events.Queue(
            c, "NICK " + c.nickname + "\r\nUSER " + c.nickname + " 0 * :" + c.nickname + "\r\n");
    }

    std::string ChatRequest(SConnection&, std::string_view text) override {
        return std::string("PRIVMSG ") + kChannel + " :" + std::string(text) + "\r\n";
    }

    size_t Parse(SConnection& c, std::string_view bytes, IChatEvents& events) override {
        size_t at = 0;
        for (;;) {
            size_t end = bytes.find('\n', at);
            if (end == std::string_view::npos) return at;
            std::string_view line = bytes.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            OnLine(c, line, events);
            at = end + 1;
        }
    }

private:
    void OnLine(SConnection& c, std::string_view line, IChatEvents& events) {
        if (line.starts_with("PING ")) {
            events.Queue(c, "PONG " + std::string(line.substr(5)) + "\r\n");
            return;
        }
        if (line.starts_with("ERROR")) {
            events.Fail(c, std::string(line));
            return;
        }
        if (line.starts_with(':')) {
            size_t space = line.find(' ');
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        std::string_view command = line.substr(0, line.find(' '));
        if (command == "PRIVMSG") {
            size_t colon = line.find(" :");
            if (colon != std::string_view::npos) events.Line(c, line.substr(colon + 2));
        } else if (command == "001") {
            if (c.role == ERole::sender)
                events.Ready(c);
            else
                events.Queue(c, std::string("JOIN ") + kChannel + "\r\n");
        } else if (command == "366") {
            events.Ready(c);
        } else if (command.size() == 3 && (command[0] == '4' || command[0] == '5')) {
            events.Fail(c, std::string(line));
        }
    }
};

// ------------------------------------------------------------------ lines

// The lines of one phase: text "<tag><number> ...", when each was sent, how
// many readers have it, and when the first and the last one got it.
struct SLineBook {
    struct SLine {
        TTime sent{};
        uint32_t arrivals = 0;
        TTime first{}, last{};
    };
    char tag = 'L';
    std::vector<SLine> lines;
    uint64_t arrivals = 0;
    TTime lastArrival{};
    Clock::duration longestPause{};  // between two arrivals

    static std::string Text(char tag, uint32_t number) {
        // About forty bytes, every one different: no text repeats.
        return tag + std::to_string(number) + " the quick brown fox jumps over the dog";
    }
    void Arrive(std::string_view text, TTime now) {
        if (text.empty() || text[0] != tag) return;
        uint32_t number = 0;
        auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), number);
        if (error != std::errc() || number >= lines.size()) return;
        SLine& line = lines[number];
        if (line.arrivals++ == 0) line.first = now;
        line.last = now;
        if (arrivals++ > 0) longestPause = std::max(longestPause, now - lastArrival);
        lastArrival = now;
    }
    // Send to last reader, in ms, of the lines every reader got.
    std::vector<double> LastReaderMillis(uint32_t readers) const {
        std::vector<double> samples;
        for (const SLine& line : lines)
            if (line.arrivals >= readers) samples.push_back(Millis(line.last - line.sent));
        return samples;
    }
    std::vector<double> FirstReaderMillis() const {
        std::vector<double> samples;
        for (const SLine& line : lines)
            if (line.arrivals > 0) samples.push_back(Millis(line.first - line.sent));
        return samples;
    }
    uint32_t Complete(uint32_t readers) const {
        return uint32_t(std::count_if(lines.begin(), lines.end(),
                                      [&](const SLine& l) { return l.arrivals >= readers; }));
    }
};

// ------------------------------------------------------------------ fleet

// Every connection of one run in one level-triggered epoll loop: input always
// watched, output only while bytes wait.
class CChatFleet final : private IChatEvents {
public:
    CChatFleet(IChatProtocol& protocol, uint16_t port, bool tls, bool webSocket = false)
        : protocol_(protocol), port_(port), tls_(tls), webSocket_(webSocket) {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) HostFault("epoll_create1");
        chunk_.resize(kReadChunk);
    }
    ~CChatFleet() {
        for (auto& c : connections_) Close(*c);
        close(epollFd_);
    }

    // Connects the readers, then the senders, at most kConnectWindow between
    // connect() and ready at a time. False (with the reason) unless all are
    // ready within the time.
    bool Connect(uint32_t readers, uint32_t senders, Clock::duration timeout, std::string* why) {
        const uint32_t total = readers + senders;
        TTime deadline = Clock::now() + timeout;
        while (ready_ < total && Clock::now() < deadline) {
            while (connections_.size() < total &&
                   connections_.size() - ready_ - failed_ < kConnectWindow)
                Start(uint32_t(connections_.size()), readers);
            if (failed_ > 0) break;
            Turn(10ms);
        }
        if (ready_ == total) return true;
        *why = std::to_string(ready_) + " of " + std::to_string(total) + " ready; " +
               (problem_.empty() ? "timed out" : problem_);
        return false;
    }

    // Serves what arrives until nothing has come for `quiet`, or the time is up.
    void Drain(Clock::duration quiet, Clock::duration timeout) {
        TTime deadline = Clock::now() + timeout;
        while (Clock::now() < deadline && Clock::now() - lastArrival_ < quiet) Turn(10ms);
    }

    // Sends the lines of the schedule (time from the start, sender index,
    // line number) and serves until every reader has every line, nothing has
    // come for `quiet` after the last send, or the time is up.
    struct SSend {
        Clock::duration at;
        uint32_t sender;
        uint32_t number;
    };
    void Play(SLineBook& book, const std::vector<SSend>& schedule, Clock::duration quiet,
              Clock::duration timeout) {
        book_ = &book;
        const uint64_t wanted = uint64_t(book.lines.size()) * Listening();
        TTime start = Clock::now(), deadline = start + timeout;
        size_t next = 0;
        while (book.arrivals < wanted && Clock::now() < deadline) {
            TTime now = Clock::now();
            for (; next < schedule.size() && start + schedule[next].at <= now; ++next)
                SendLine(book, schedule[next]);
            if (next == schedule.size() &&
                now - std::max(lastArrival_, book.lines.back().sent) > quiet)
                break;
            Clock::duration wait = next < schedule.size() ? start + schedule[next].at - now : 10ms;
            Turn(std::clamp<Clock::duration>(wait, 0ms, 10ms));
        }
        book_ = nullptr;
        if (book.arrivals < wanted) Describe(book);
    }

    // What is left when a phase ends short: bytes the senders could not hand
    // to the kernel, and how far the readers got.
    void Describe(const SLineBook& book) const {
        size_t unsent = 0;
        uint32_t holding = 0;
        for (uint32_t i = readers_; i < connections_.size(); ++i) {
            unsent += connections_[i]->out.size();
            holding += connections_[i]->out.empty() ? 0 : 1;
        }
        printf("  (short: %u lines never reached a reader; %u senders hold %zu unsent bytes)\n",
               uint32_t(std::count_if(book.lines.begin(), book.lines.end(),
                                      [](const SLineBook::SLine& l) { return l.arrivals == 0; })),
               holding, unsent);
    }

    // The readers that will never read again, spread over all readers; they
    // are no longer watched, so the kernel keeps whatever reaches them.
    void Deafen(uint32_t count) {
        for (uint32_t k = 0; k < count && deaf_ < readers_; ++k) {
            SConnection& c = *connections_[k * readers_ / count];
            if (c.state == SConnection::EState::closed) continue;
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
            c.deaf = true;
            ++deaf_;
        }
    }
    uint32_t Listening() const { return readers_ - deaf_; }

    uint32_t ClosedByServer() const { return closedByServer_; }
    const std::string& Problem() const { return problem_; }

private:
    void Start(uint32_t index, uint32_t readers) {
        auto owned = std::make_unique<SConnection>();
        SConnection& c = *owned;
        connections_.push_back(std::move(owned));
        c.index = index;
        c.role = index < readers ? ERole::reader : ERole::sender;
        char name[16];
        int length = snprintf(name, sizeof name, "%c%u", c.role == ERole::reader ? 'r' : 's',
                              c.role == ERole::reader ? index : index - readers);
        c.nickname = std::string(name, size_t(length));
        if (c.role == ERole::reader) readers_ = std::max(readers_, index + 1);
        if (!CLoadFleet::StartConnecting(CLoadFleet::SourceAddress(index), port_, &c.fd)) {
            Fail(c, std::string("connect: ") + std::strerror(errno));
            return;
        }
        Watch(c, EPOLL_CTL_ADD, true);
    }

    void Watch(SConnection& c, int operation, bool out) {
        epoll_event watch{};
        watch.events = EPOLLIN | (out ? EPOLLOUT : 0u);
        watch.data.ptr = &c;
        c.watchingOut = out;
        if (epoll_ctl(epollFd_, operation, c.fd, &watch) < 0) HostFault("epoll_ctl");
    }

    void Turn(Clock::duration wait) {
        epoll_event events[512];
        timespec timeout{0, long(std::chrono::nanoseconds(wait).count())};
        int n = epoll_pwait2(epollFd_, events, 512, &timeout, nullptr);
        if (n < 0 && errno != EINTR) HostFault("epoll_pwait2");
        for (int i = 0; i < n; ++i)
            OnEvent(*static_cast<SConnection*>(events[i].data.ptr), events[i].events);
    }

    void OnEvent(SConnection& c, uint32_t events) {
        if (c.state == SConnection::EState::closed) return;
        if (c.state == SConnection::EState::connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) return Fail(c, std::string("connect: ") + std::strerror(error));
            if (!tls_) return Greet(c);
            c.tls = std::make_unique<CTlsLink>(c.fd);
            c.state = SConnection::EState::securing;
        }
        if (c.state == SConnection::EState::securing) return Secure(c);
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadAll(c);
        if (c.state != SConnection::EState::closed && (events & EPOLLOUT)) Flush(c);
    }

    void Greet(SConnection& c) {
        if (webSocket_ && c.state != SConnection::EState::upgrading) {
            c.state = SConnection::EState::upgrading;
            std::string host = "127.0.0.1:" + std::to_string(port_);
            c.out += "GET /trtp HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                     "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
            return Flush(c);
        }
        c.state = SConnection::EState::greeting;
        protocol_.Greet(c, *this);
    }

    // Over a WebSocket: the upgrade's answer, then the payload of whole
    // frames goes to `in`. False while nothing is there for the protocol.
    bool Unframe(SConnection& c) {
        if (c.state == SConnection::EState::upgrading) {
            size_t end = c.framed.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            if (c.framed.compare(0, 13, "HTTP/1.1 101 ") != 0) {
                Fail(c, "WebSocket refused: " + c.framed.substr(0, c.framed.find('\r')));
                return false;
            }
            c.framed.erase(0, end + 4);
            Greet(c);
        }
        size_t at = 0;
        while (c.framed.size() - at >= 2) {
            uint64_t length = uint8_t(c.framed[at + 1]) & 0x7F;
            size_t head = length == 126 ? 4 : length == 127 ? 10 : 2;
            if (c.framed.size() - at < head) break;
            if (head > 2) {
                length = 0;
                for (size_t i = 2; i < head; ++i) length = length << 8 | uint8_t(c.framed[at + i]);
            }
            if (c.framed.size() - at - head < length) break;
            if ((c.framed[at] & 0x0F) == 0x2) c.in.append(c.framed, at + head, size_t(length));
            at += head + size_t(length);
        }
        c.framed.erase(0, at);
        return true;
    }

    // One masked binary frame; the mask is zero, so the payload stays as it
    // is (the server unmasks all the same).
    static std::string Frame(std::string_view bytes) {
        std::string frame(1, '\x82');
        if (bytes.size() < 126) {
            frame += char(0x80 | bytes.size());
        } else if (bytes.size() <= 0xFFFF) {
            frame += '\xFE';
            frame += char(bytes.size() >> 8);
            frame += char(bytes.size());
        } else {
            frame += '\xFF';
            for (int i = 7; i >= 0; --i) frame += char(uint64_t(bytes.size()) >> (8 * i));
        }
        frame.append(4, '\0');
        frame.append(bytes);
        return frame;
    }

    // Goes on with the TLS handshake, watching for what it waits for.
    void Secure(SConnection& c) {
        STlsStep step = c.tls->Handshake();
        switch (step.outcome) {
            case ETls::Done:
                return Greet(c);
            case ETls::WantsRead:
            case ETls::WantsWrite:
                if (c.watchingOut != (step.outcome == ETls::WantsWrite))
                    Watch(c, EPOLL_CTL_MOD, step.outcome == ETls::WantsWrite);
                return;
            case ETls::Ended:
                ++closedByServer_;
                return Fail(c, "closed by the server during the TLS handshake");
            case ETls::Failed:
                return Fail(c, "TLS handshake: " + c.tls->Reason());
        }
    }

    // Everything the TLS connection holds: bytes already decrypted do not
    // make the socket readable again, so this reads until the library waits.
    void ReadAllTls(SConnection& c) {
        for (;;) {
            STlsStep step = c.tls->Read(chunk_.data(), chunk_.size());
            if (step.outcome == ETls::WantsRead || step.outcome == ETls::WantsWrite) return;
            if (step.outcome != ETls::Done) {
                ++closedByServer_;
                return Fail(c,
                            step.outcome == ETls::Ended ? "closed by the server" : c.tls->Reason());
            }
            Received(c, size_t(step.bytes));
            if (c.state == SConnection::EState::closed) return;
        }
    }

    void Received(SConnection& c, size_t n) {
        lastArrival_ = Clock::now();
        if (webSocket_) {
            c.framed.append(chunk_.data(), n);
            if (!Unframe(c) || c.state == SConnection::EState::closed) return;
        } else {
            c.in.append(chunk_.data(), n);
        }
        size_t taken = protocol_.Parse(c, c.in, *this);
        if (c.state == SConnection::EState::closed) return;
        c.in.erase(0, taken);
    }

    void ReadAll(SConnection& c) {
        if (c.tls) return ReadAllTls(c);
        for (;;) {
            ssize_t n = recv(c.fd, chunk_.data(), chunk_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                ++closedByServer_;
                return Fail(c, n == 0 ? "closed by the server" : std::strerror(errno));
            }
            Received(c, size_t(n));
            if (c.state == SConnection::EState::closed) return;
            if (size_t(n) < chunk_.size()) return;
        }
    }

    void SendLine(SLineBook& book, const SSend& send) {
        SConnection& c = *connections_[readers_ + send.sender];
        std::string request = protocol_.ChatRequest(c, SLineBook::Text(book.tag, send.number));
        book.lines[send.number].sent = Clock::now();
        Queue(c, request);
    }

    // Bytes the socket (or the TLS connection) takes now; it breaks off
    // when full, or broken (the read says which).
    ssize_t WriteSome(SConnection& c) {
        if (!c.tls) return send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        STlsStep step = c.tls->Write(c.out.data(), c.out.size());
        return step.outcome == ETls::Done ? ssize_t(step.bytes) : 0;
    }

    void Flush(SConnection& c) {
        while (!c.out.empty()) {
            ssize_t n = WriteSome(c);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            c.out.erase(0, size_t(n));
        }
        if (c.out.empty() == c.watchingOut) Watch(c, EPOLL_CTL_MOD, !c.out.empty());
    }

    void Close(SConnection& c) {
        c.tls.reset();
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        c.state = SConnection::EState::closed;
    }

    // IChatEvents
    void Ready(SConnection& c) override {
        if (c.state != SConnection::EState::greeting) return;
        c.state = SConnection::EState::ready;
        ++ready_;
    }
    void Line(SConnection& c, std::string_view text) override {
        if (book_ && c.role == ERole::reader) book_->Arrive(text, lastArrival_);
    }
    void Fail(SConnection& c, std::string why) override {
        if (c.state == SConnection::EState::closed) return;
        if (c.state != SConnection::EState::ready) ++failed_;
        if (problem_.empty()) problem_ = c.nickname + ": " + why;
        Close(c);
    }
    void Queue(SConnection& c, std::string_view bytes) override {
        if (c.state == SConnection::EState::closed || c.deaf) return;
        if (webSocket_)
            c.out += Frame(bytes);
        else
            c.out.append(bytes);
        if (c.state != SConnection::EState::connecting && c.state != SConnection::EState::securing)
            Flush(c);
    }

    IChatProtocol& protocol_;
    const uint16_t port_;
    const bool tls_;        // every connection in TLS
    const bool webSocket_;  // every connection over a WebSocket
    int epollFd_ = -1;
    std::vector<std::unique_ptr<SConnection>> connections_;
    std::vector<char> chunk_;  // one read buffer for every connection
    uint32_t readers_ = 0, deaf_ = 0;
    uint32_t ready_ = 0, failed_ = 0, closedByServer_ = 0;
    TTime lastArrival_ = Clock::now();
    SLineBook* book_ = nullptr;  // the phase being played
    std::string problem_;        // the first failure
};

// ------------------------------------------------------------ the servers

// The chat server in a fresh folder with a reader account (access_ReadChat)
// and a sender account (access_SendChat), both with an empty password.
class CCorvaneUnderTest {
public:
    // windows: the server shows its windows (log and statistics open) on
    // the offscreen platform.
    // tls: the folder holds a certificate and key, so the server takes TLS.
    // webSocket: the folder holds "Web", so the main port serves WebSockets.
    explicit CCorvaneUnderTest(bool windows = false, bool tls = false, bool webSocket = false) {
        if (windows) folder_.arguments = {"-platform", "offscreen"};
        if (tls) XferBench::GiveIdentity(folder_);
        if (webSocket) folder_.WriteWebFolder();
    }
    bool Start(std::string* why) {
        AddAccount(CCorvaneProtocol::kReaderLogin, access_ReadChat);
        AddAccount(CCorvaneProtocol::kSenderLogin, access_SendChat);
        if (!folder_.Start()) {
            *why = folder_.Problem();
            return false;
        }
        pid_ = folder_.Pid();
        return true;
    }
    uint16_t Port() const { return folder_.Port(); }
    int Pid() const { return pid_; }

private:
    void AddAccount(const char* login, unsigned access) {
        STestAccount::Write(folder_.PathOf("Users"), login, "",
                            STestAccount::Access({access_AnyName, access}));
    }

    CServerFolder folder_;
    int pid_ = -1;
};

// ngircd as a child process in a fresh folder under /tmp with its own
// configuration, listening on 127.0.0.1 only.
class CIrcUnderTest {
public:
    static bool Installed() { return access(kNgircd, X_OK) == 0; }

    CIrcUnderTest() {
        char pattern[] = "/tmp/chat-bench-irc-XXXXXX";
        if (!mkdtemp(pattern)) HostFault("mkdtemp");
        folder_ = pattern;
        port_ = CServerFolder::FindFreePortPair();
    }
    ~CIrcUnderTest() {
        Stop();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    bool Start(std::string* why) {
        WriteConfig();
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) HostFault("fork");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(126);
            int log = open((folder_ + "/ngircd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            std::string config = folder_ + "/ngircd.conf";
            execl(kNgircd, "ngircd", "--nodaemon", "--passive", "--config", config.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return WaitUntilListening(why);
    }

    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    uint16_t Port() const { return port_; }
    int Pid() const { return pid_; }

private:
    void WriteConfig() const {
        fs::create_directory(folder_ + "/conf.d");
        std::ofstream conf(folder_ + "/ngircd.conf");
        conf << "[Global]\n"
             << "\tName = bench.irc.local\n\tInfo = chat fan-out benchmark\n"
             << "\tAdminInfo1 = bench\n\tAdminInfo2 = bench\n\tAdminEMail = bench@bench.local\n"
             << "\tListen = 127.0.0.1\n\tPorts = " << port_ << "\n\tMotdPhrase = bench\n"
             << "\tServerUID = " << getuid() << "\n\tServerGID = " << getgid() << "\n"
             << "[Limits]\n"
             << "\tMaxConnections = 0\n\tMaxConnectionsIP = 0\n\tMaxJoins = 0\n"
             << "\tMaxNickLength = 15\n\tMaxPenaltyTime = 0\n"
             << "\tPingTimeout = 600\n\tPongTimeout = 600\n"
             << "[Options]\n"
             << "\tDNS = no\n\tIdent = no\n\tPAM = no\n\tIncludeDir = " << folder_ << "/conf.d\n"
             << "[Channel]\n"
             << "\tName = " << kChannel << "\n\tModes = -n\n";
    }

    // Polls with a connect() until the port answers (that probe is the
    // server's only stray client), the child exits, or 10 s pass.
    bool WaitUntilListening(std::string* why) {
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                *why = "ngircd exited; see its log";
                return false;
            }
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(port_);
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
            close(fd);
            if (up) return true;
            std::this_thread::sleep_for(10ms);
        }
        *why = "ngircd did not listen within 10 s";
        return false;
    }

    std::string folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// ------------------------------------------------------------------- runs

struct SResult {
    bool ran = false;
    std::string problem;
    double setupSeconds = 0;
    Measure::SSummary latency, firstReader;  // ms
    uint32_t latencyComplete = 0;
    uint64_t deliveries = 0, wanted = 0;
    double seconds = 0;  // throughput: first send to last arrival
    uint32_t throughputComplete = 0;
    Measure::SSummary loadedLatency;             // ms
    double longestPause = 0;                     // ms without any delivery
    double cpuLatency = 0, cpuThroughput = 0;    // the server's
    double toolLatency = 0, toolThroughput = 0;  // this process's
    double peakMiB = 0;                          // the server's peak resident memory
    uint32_t closed = 0;
    uint32_t listening = kReaders;  // the readers that read

    double DeliveriesPerSecond() const { return seconds > 0 ? double(deliveries) / seconds : 0; }
};

// What one run offers: the length of the throughput phase and the number of
// readers that never read.
struct SLoad {
    double seconds = 5.0;
    uint32_t deaf = 0;
    bool tls = false;        // every connection in TLS
    bool webSocket = false;  // every connection over a WebSocket
};

std::vector<CChatFleet::SSend> LatencySchedule() {
    std::vector<CChatFleet::SSend> schedule;
    for (uint32_t k = 0; k < kLatencyLines; ++k)
        schedule.push_back({kLatencyInterval * k, k % kSenders, k});
    return schedule;
}

// Line g = j * senders + s, the j-th of sender s, at g * seconds / lines.
std::vector<CChatFleet::SSend> ThroughputSchedule(double seconds) {
    std::vector<CChatFleet::SSend> schedule;
    const uint32_t lines = kLinesPerSender * kSenders;
    for (uint32_t g = 0; g < lines; ++g) {
        auto at = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(seconds * g / lines));
        schedule.push_back({at, g % kSenders, g});
    }
    return schedule;
}

void RunLoad(IChatProtocol& protocol, uint16_t port, int pid, const SLoad& load, SResult& r) {
    CChatFleet fleet(protocol, port, load.tls, load.webSocket);
    TTime start = Clock::now();
    if (!fleet.Connect(kReaders, kSenders, 120s, &r.problem)) return;
    fleet.Drain(500ms, 60s);  // the log-in or join notices of everybody
    r.setupSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    fleet.Deafen(load.deaf);
    const uint32_t listening = r.listening = fleet.Listening();

    SLineBook latency{'L', std::vector<SLineBook::SLine>(kLatencyLines)};
    double cpu = Measure::CpuSeconds(pid), tool = Measure::CpuSeconds(getpid());
    fleet.Play(latency, LatencySchedule(), 2s, 30s);
    r.cpuLatency = Measure::CpuSeconds(pid) - cpu;
    r.toolLatency = Measure::CpuSeconds(getpid()) - tool;
    r.latency = Measure::Summarize(latency.LastReaderMillis(listening));
    r.firstReader = Measure::Summarize(latency.FirstReaderMillis());
    r.latencyComplete = latency.Complete(listening);

    SLineBook book{'T', std::vector<SLineBook::SLine>(kLinesPerSender * kSenders)};
    cpu = Measure::CpuSeconds(pid);
    tool = Measure::CpuSeconds(getpid());
    // A server may fall silent for seconds while it works off its backlog:
    // that belongs to the figure, so the phase waits up to 20 s for more.
    fleet.Play(book, ThroughputSchedule(load.seconds), 20s,
               std::chrono::seconds(int(load.seconds) + 90));
    r.cpuThroughput = Measure::CpuSeconds(pid) - cpu;
    r.toolThroughput = Measure::CpuSeconds(getpid()) - tool;
    r.peakMiB = PeakMiB(pid);
    r.deliveries = book.arrivals;
    r.wanted = uint64_t(book.lines.size()) * listening;
    r.seconds = std::chrono::duration<double>(book.lastArrival - book.lines.front().sent).count();
    r.throughputComplete = book.Complete(listening);
    r.loadedLatency = Measure::Summarize(book.LastReaderMillis(listening));
    r.longestPause = Millis(book.longestPause);
    r.closed = fleet.ClosedByServer();
    r.ran = true;
}

void Print(const char* name, const SResult& r) {
    if (!r.ran) {
        printf("%-8s did not run: %s\n", name, r.problem.c_str());
        return;
    }
    printf("%s: set-up %.1f s, %u connections closed by the server, peak memory %.0f MiB\n", name,
           r.setupSeconds, r.closed, r.peakMiB);
    printf(
        "  latency     %u/%u lines reached every reader; send to last reader p50 %.2f ms, "
        "p99 %.2f ms, max %.2f ms; to first reader p50 %.2f ms\n",
        r.latencyComplete, kLatencyLines, r.latency.p50, r.latency.p99, r.latency.max,
        r.firstReader.p50);
    printf("              CPU per line: server %.0f us, load tool %.0f us\n",
           r.cpuLatency * 1e6 / kLatencyLines, r.toolLatency * 1e6 / kLatencyLines);
    printf(
        "  throughput  %llu/%llu deliveries (%u/%u lines to every reader) in %.2f s: "
        "%.0f deliveries/s = %.0f lines/s to all %u readers that read\n",
        (unsigned long long)r.deliveries, (unsigned long long)r.wanted, r.throughputComplete,
        kLinesPerSender * kSenders, r.seconds, r.DeliveriesPerSecond(),
        r.DeliveriesPerSecond() / r.listening, r.listening);
    printf(
        "              send to last reader p50 %.0f ms, p99 %.0f ms (the backlog when the "
        "offer is above capacity)\n",
        r.loadedLatency.p50, r.loadedLatency.p99);
    printf("              longest pause without any delivery %.0f ms\n", r.longestPause);
    printf("              CPU: server %.2f s (%.2f us per delivery), load tool %.2f s\n",
           r.cpuThroughput, r.deliveries ? r.cpuThroughput * 1e6 / double(r.deliveries) : 0.0,
           r.toolThroughput);
}

SResult RunCorvane(const SLoad& load, bool windows = false) {
    SResult r;
    CCorvaneUnderTest server(windows, load.tls, load.webSocket);
    CCorvaneProtocol protocol;
    if (server.Start(&r.problem)) RunLoad(protocol, server.Port(), server.Pid(), load, r);
    return r;
}

SResult RunIrc(const SLoad& load) {
    SResult r;
    CIrcUnderTest server;
    CIrcProtocol protocol;
    if (server.Start(&r.problem)) RunLoad(protocol, server.Port(), server.Pid(), load, r);
    return r;
}

// The median of one figure over the rounds that ran (0 when none did).
double Median(const std::vector<SResult>& results, double (*figure)(const SResult&)) {
    std::vector<double> values;
    for (const SResult& r : results)
        if (r.ran) values.push_back(figure(r));
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void PrintSummary(const std::vector<SResult>& corvane, const std::vector<SResult>& irc,
                  const char* other) {
    struct SRow {
        const char* name;
        double (*figure)(const SResult&);
    };
    const SRow rows[] = {
        {"latency p50, ms", [](const SResult& r) { return r.latency.p50; }},
        {"latency p99, ms", [](const SResult& r) { return r.latency.p99; }},
        {"server CPU per line alone, us",
         [](const SResult& r) { return r.cpuLatency * 1e6 / kLatencyLines; }},
        {"deliveries per second", [](const SResult& r) { return r.DeliveriesPerSecond(); }},
        {"lines per second to all readers",
         [](const SResult& r) { return r.DeliveriesPerSecond() / r.listening; }},
        {"server CPU per delivery, us",
         [](const SResult& r) {
             return r.cpuThroughput * 1e6 / double(std::max<uint64_t>(r.deliveries, 1));
         }},
        {"longest pause in delivery, ms", [](const SResult& r) { return r.longestPause; }},
        {"server peak memory, MiB", [](const SResult& r) { return r.peakMiB; }},
        {"set-up of 1,100 clients, s", [](const SResult& r) { return r.setupSeconds; }},
    };
    std::string ratio = std::string("corvane/") + other;
    printf("\nmedians of %zu rounds %22s %12s %12s\n", std::max(corvane.size(), irc.size()),
           "corvane", other, ratio.c_str());
    for (const SRow& row : rows) {
        double a = Median(corvane, row.figure), b = Median(irc, row.figure);
        printf("  %-34s %12.2f %12.2f %12.2f\n", row.name, a, b, b > 0 ? a / b : 0.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string which = argc > 3 ? argv[3] : "both";
    SLoad load;
    load.seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    load.deaf = argc > 4 ? uint32_t(std::atoi(argv[4])) : 0;
    if (rounds < 1 || rounds > 20) rounds = 3;
    if (load.seconds <= 0 || load.seconds > 60) load.seconds = 5.0;
    if (load.deaf >= kReaders) load.deaf = 0;
    const double seconds = load.seconds;
    uint64_t limit = Measure::RaiseFileLimit();
    printf("machine: %s; open files %llu\n", Measure::MachineText().c_str(),
           (unsigned long long)limit);
    printf(
        "load: %u readers, %u senders, one source address each, one epoll loop; latency: %u "
        "lines every %lld ms; throughput: %u lines per sender over %.1f s (%.0f lines/s "
        "offered); %d rounds\n",
        kReaders, kSenders, kLatencyLines, (long long)kLatencyInterval.count(), kLinesPerSender,
        seconds, kLinesPerSender * kSenders / seconds, rounds);
    if (load.deaf > 0)
        printf("deaf mode: %u of the readers never read once everybody is in\n", load.deaf);
    const bool withCorvane = which != "ngircd";
    const bool withWindows = which == "windows";
    const bool withTls = which == "tls";
    const bool withWebSocket = which == "websocket";
    const bool itself = withWindows || withTls || withWebSocket;  // against another mode of its own
    const bool withIrc = which != "corvane" && !itself && CIrcUnderTest::Installed();
    if (!withIrc && which != "corvane" && !itself)
        printf(
            "ngircd is not installed (%s missing; apt-get install ngircd): comparison "
            "skipped\n",
            kNgircd);
    fflush(stdout);

    std::vector<SResult> corvane, irc;
    bool allRan = true;
    for (int round = 1; round <= rounds; ++round) {
        printf("\nround %d\n", round);
        if (withCorvane) {
            corvane.push_back(RunCorvane(load));
            Print("corvane", corvane.back());
            fflush(stdout);
            allRan = allRan && corvane.back().ran;
        }
        if (withWindows) {
            irc.push_back(RunCorvane(load, true));
            Print("windows", irc.back());
        } else if (withTls) {
            SLoad encrypted = load;
            encrypted.tls = true;
            irc.push_back(RunCorvane(encrypted));
            Print("tls", irc.back());
        } else if (withWebSocket) {
            SLoad framed = load;
            framed.webSocket = true;
            irc.push_back(RunCorvane(framed));
            Print("websocket", irc.back());
        } else if (withIrc) {
            irc.push_back(RunIrc(load));
            Print("ngircd", irc.back());
        } else {
            continue;
        }
        fflush(stdout);
        allRan = allRan && irc.back().ran;
    }
    PrintSummary(corvane, irc,
                 withWindows     ? "windows"
                 : withTls       ? "tls"
                 : withWebSocket ? "websocket"
                                 : "ngircd");
    return allRan ? 0 : 1;
}
