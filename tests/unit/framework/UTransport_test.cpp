#include "framework/UTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/SError.h"
#include "framework/UResolver.h"
#include "framework/USendQueue.h"
#include "framework/UTransportFlow.h"
#include "framework/UTransportStream.h"
#include "tests/support/CFakeNameServer.h"

namespace {

constexpr uint32_t kMiB = 1 << 20;

// One delivered notice. The object is kept as a bare address to compare with, so events can still
// be counted for a transport that has since been disposed.
struct SEvent {
    uint32_t code;
    void* object;
};

// Serves both as the notify proc of transports and as the application's default proc. The context
// must be a live vector of SEvent; the notice's data and length are ignored.
void Record(void* context, void* object, uint32_t code, const void*, uint32_t) {
    static_cast<std::vector<SEvent>*>(context)->push_back({code, object});
}

// The byte at stream position k is k % 251, so Pattern(kMiB, 1000) continues exactly where
// Pattern(0, kMiB) stops. The period shares no factor with power-of-two sizes: losing 4096 bytes
// shifts the sequence by 80 (4096 - 16 * 251), so a lost, repeated or swapped block shows up in a
// comparison.
std::string Pattern(size_t offset, size_t length) {
    std::string bytes(length, 0);
    for (size_t i = 0; i < length; ++i) bytes[i] = char((offset + i) % 251);
    return bytes;
}

// Reads what the socket holds now; sets *ended at end of input.
size_t ReadSome(int fd, std::string* into, size_t limit = SIZE_MAX, bool* ended = nullptr) {
    size_t total = 0;
    char chunk[65536];
    while (total < limit) {
        ssize_t n = recv(fd, chunk, std::min(sizeof chunk, limit - total), MSG_DONTWAIT);
        // Zero means the peer closed its side in order. An error, including "nothing there now",
        // also stops the loop but leaves *ended as the caller set it.
        if (n == 0 && ended) *ended = true;
        if (n <= 0) break;
        into->append(chunk, size_t(n));
        total += size_t(n);
    }
    return total;
}

// Reads until nothing more comes for 100 ms, without turning the loop.
void ReadUntilQuiet(int fd, std::string* into) {
    pollfd p{fd, POLLIN, 0};
    // At end of input poll keeps reporting the socket readable, so a read of zero bytes must break
    // the loop; the count of 1000 bounds it otherwise.
    for (int i = 0; i < 1000 && poll(&p, 1, 100) > 0; ++i)
        if (ReadSome(fd, into) == 0) break;
}

// Bytes the socket's kernel still holds to send (or awaits acknowledgment of).
int PeerQueued(int fd) {
    // Starts at 0, which is what the caller gets should the ioctl fail.
    int queued = 0;
    ioctl(fd, SIOCOUTQ, &queued);
    return queued;
}

// Tests the condition before each turn and once more after the last, so one that already holds
// costs no turn. Many callers pass a condition that itself reads or accepts: it runs once per turn
// and is not called again after it has returned true.
bool Pump(const std::function<bool()>& done, int turns = 1000) {
    for (int i = 0; i < turns; ++i) {
        if (done()) return true;
        UApplication::RunOnce(5);
    }
    return done();
}

// Builds a by-name address record: two bytes of family, two of port, both in host byte order, one
// byte of text length, then the text without a terminator. Named(80, "ab") is 7 bytes long and its
// fifth byte is 2. The single length byte limits the text to 255 characters.
std::vector<uint8_t> Named(uint16_t port, const std::string& text) {
    std::vector<uint8_t> record(5 + text.size());
    uint16_t family = addrFamily_Name;
    memcpy(&record[0], &family, 2);
    memcpy(&record[2], &port, 2);
    record[4] = uint8_t(text.size());
    // data() + 5 stays valid for an empty text, where the record is exactly 5 bytes long and
    // indexing element 5 would be out of range.
    memcpy(record.data() + 5, text.data(), text.size());
    return record;
}

// Copies the raw bytes of an SInetAddress, so a test can cut or alter them. The port stays in host
// order while inet_pton stores the four address bytes in network order.
std::vector<uint8_t> Numeric(uint16_t port, const char* dotted) {
    SInetAddress address;
    address.port = port;
    inet_pton(AF_INET, dotted, address.ip);
    auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    return {bytes, bytes + sizeof address};
}

// Base of the transport tests. The listener is made at the first Connect and shared by later ones
// in the same test; notices from it and from the accepted transports all land in events_.
class UTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        UTransport::Init();
        // The message queue belongs to the application and not to one fixture, so leftovers are
        // dispatched before the test counts anything.
        while (UApplication::DispatchOne()) {
        }
    }
    void TearDown() override {
        for (TTransport t : owned_) UTransport::Dispose(t);
        for (int fd : fds_) close(fd);
        // The transports were given the address of events_ as context, so messages still queued
        // are dispatched now, while that vector exists.
        while (UApplication::DispatchOne()) {
        }
    }

    // Returns its argument so that creation can be wrapped in place. Teardown disposes of
    // everything listed here.
    TTransport Own(TTransport t) {
        owned_.push_back(t);
        return t;
    }
    // Must be called before a test disposes of a transport itself; otherwise teardown would
    // dispose of it a second time.
    void Forget(TTransport t) { std::erase(owned_, t); }
    int OwnFd(int fd) {
        fds_.push_back(fd);
        return fd;
    }

    // The test does not choose a port: the address goes in as constructed, and callers ask
    // GetLocalPort for the one in use. The notify proc is set before listening starts.
    TTransport NewListener() {
        TTransport listener = Own(UTransport::New(transport_TCP));
        UTransport::SetNotifyProc(listener, Record, &events_);
        SInetAddress any;
        UTransport::Listen(listener, &any, sizeof any);
        return listener;
    }

    // A raw peer socket connected to the port (blocking connect, then
    // non-blocking); a receive buffer size, when given, is set first.
    int ConnectPeer(uint16_t port, int receiveBuffer = 0) {
        int fd = OwnFd(socket(AF_INET, SOCK_STREAM, 0));
        // The size has to be set before connect, because the window scale is agreed during the TCP
        // handshake. A small buffer makes the peer accept little, which leaves output queued in
        // the transport.
        if (receiveBuffer)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes this connect from the listener's backlog, so it returns although
        // Accept can run only later, on this same thread.
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    // A peer and the transport the listener accepted for it, notifying events_.
    std::pair<int, TTransport> Connect(int receiveBuffer = 0) {
        if (!listener_) listener_ = NewListener();
        int peer = ConnectPeer(UTransport::GetLocalPort(listener_), receiveBuffer);
        TTransport t = nullptr;
        // Each connection is accepted before the next Connect begins, so the returned transport
        // belongs to the returned peer.
        Pump([&] { return (t = UTransport::Accept(listener_, nullptr, nullptr)) != nullptr; });
        // An EXPECT, since gtest's fatal assertions cannot be used in a function that returns a
        // value; the null check below keeps a failed accept out of the owned list.
        EXPECT_NE(t, nullptr);
        if (t) UTransport::SetNotifyProc(Own(t), Record, &events_);
        return {peer, t};
    }

    // A UDP socket on 127.0.0.1 that datagrams are sent to.
    int NewReceiver(uint16_t* port) {
        int fd = OwnFd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname
        // reads it back.
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t size = sizeof at;
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
        *port = ntohs(at.sin_port);
        return fd;
    }

    // The next datagram, waiting up to `ms` while turning the loop; "" if none.
    std::string NextDatagram(int fd, int ms = 2000) {
        char bytes[2048];
        // The socket is tried before the loop turns. With ms = 0 there is one attempt, which sees
        // only what was sent before the call; with 2000 there are up to 401. A datagram of length
        // zero would also come back as "".
        for (int waited = 0; waited <= ms; waited += 5) {
            ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n >= 0) return std::string(bytes, size_t(n));
            UApplication::RunOnce(5);
        }
        return "";
    }

    // Counts notices already dispatched, not those still queued. Pass a null object for
    // msg_OutputEased, which comes through the default proc.
    int Count(uint32_t code, void* object) const {
        int n = 0;
        for (const SEvent& e : events_) n += e.code == code && e.object == object;
        return n;
    }

    std::vector<SEvent> events_;
    TTransport listener_ = nullptr;

private:
    std::vector<TTransport> owned_;
    std::vector<int> fds_;
};

// ------------------------------------------------------------ sending

// Background output goes a slice of the turn at a time, oldest transport
// first and at least one each turn (here a slice of nothing: exactly one);
// output queued otherwise goes in the same turn and takes the background
// bytes of its transport along, in order; it holds no input back (the
// overload counts it from its slice on); and the turns that finish the list
// come without waiting.
TEST_F(UTransportTest, BackgroundOutputGoesInSlicesBehindThisTurnsOutput) {
    using namespace std::chrono_literals;
    constexpr int kCount = 4;
    std::vector<std::pair<int, TTransport>> c;
    for (int i = 0; i < kCount; ++i) c.push_back(Connect());
    struct SRestore {
        ~SRestore() {
            UTransport::SetBackgroundOutput(false);
            UTransport::SetBackgroundSlice(2000us);
        }
    } restore;
    UTransport::SetBackgroundSlice(0us);
    auto queue = [&](const std::string& prefix) {
        UTransport::SetBackgroundOutput(true);
        for (int i = 0; i < kCount; ++i) {
            const std::string text = prefix + std::to_string(i);
            UTransport::Send(c[i].second, text.data(), uint32_t(text.size()));
        }
        UTransport::SetBackgroundOutput(false);
    };
    auto received = [&] {
        std::this_thread::sleep_for(20ms);
        std::vector<std::string> got(kCount);
        for (int i = 0; i < kCount; ++i) ReadSome(c[i].first, &got[i]);
        return got;
    };
    using TGot = std::vector<std::string>;

    const uint64_t draining = UTransport::GetDrainingBytes();
    queue("n");
    EXPECT_EQ(UTransport::GetDrainingBytes(), draining);  // it counts from its slice on
    UTransport::Send(c[2].second, "+line", 5);
    EXPECT_GT(UTransport::GetDrainingBytes(), draining);
    UTransport::FlushAll();
    EXPECT_EQ(received(), (TGot{"n0", "", "n2+line", ""}));
    UTransport::FlushAll();
    EXPECT_EQ(received(), (TGot{"", "n1", "", ""}));
    UTransport::FlushAll();
    EXPECT_EQ(received(), (TGot{"", "", "", "n3"}));

    queue("m");
    const auto began = std::chrono::steady_clock::now();
    for (int turn = 0; turn < kCount - 1; ++turn) UApplication::RunOnce(3000);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);  // none of them slept
    UApplication::RunOnce(0);
    EXPECT_EQ(received(), (TGot{"m0", "m1", "m2", "m3"}));
}

// Bytes count in the port of the listener that accepted them once the port
// is counted, in each direction; output queued in memory is the sum of the
// queues and falls back when a queue is dropped.
TEST_F(UTransportTest, TrafficCountsPerPortAndQueuedMemoryFollowsTheQueues) {
    listener_ = NewListener();
    UTransport::CountTraffic(listener_);
    const uint16_t port = UTransport::GetLocalPort(listener_);
    TTransport other = NewListener();     // never counted
    UTransport::CountTraffic(listener_);  // counting again keeps the port's count
    const UTransport::STraffic before = UTransport::GetTraffic(port);

    auto [peer, t] = Connect(4096);
    ASSERT_EQ(send(peer, "request", 7, 0), 7);
    ASSERT_TRUE(Pump([&, t = t] { return UTransport::GetReceiveSize(t) == 7; }));
    const uint64_t queuedBefore = UTransport::GetQueuedMemoryBytes();
    std::string bytes = Pattern(0, kMiB);
    UTransport::Send(t, bytes.data(), uint32_t(bytes.size()));
    UTransport::FlushAll();
    const uint32_t unsent = UTransport::GetUnsentSize(t);
    ASSERT_GT(unsent, 0u) << "the peer's small buffer leaves output queued";
    EXPECT_EQ(UTransport::GetQueuedMemoryBytes() - queuedBefore, unsent);
    EXPECT_EQ(UTransport::GetTraffic(port).sent - before.sent, kMiB - unsent);
    EXPECT_EQ(UTransport::GetTraffic(port).received - before.received, 7u);

    std::string got;
    ASSERT_TRUE(Pump([&, t = t] {
        ReadSome(peer, &got);
        return UTransport::GetUnsentSize(t) == 0;
    }));
    EXPECT_EQ(UTransport::GetTraffic(port).sent - before.sent, kMiB);
    EXPECT_EQ(UTransport::GetQueuedMemoryBytes(), queuedBefore);

    UTransport::Send(t, bytes.data(), uint32_t(bytes.size()));
    UTransport::FlushAll();
    UTransport::Disconnect(t);  // the rest is dropped, and no longer held
    EXPECT_EQ(UTransport::GetQueuedMemoryBytes(), queuedBefore);

    // A connection of a listener whose port is not counted counts nowhere.
    const UTransport::STraffic counted = UTransport::GetTraffic(port);
    listener_ = other;
    auto [otherPeer, o] = Connect();
    UTransport::Send(o, "hello", 5);
    UTransport::FlushAll();
    ASSERT_EQ(UTransport::GetUnsentSize(o), 0u);
    EXPECT_EQ(UTransport::GetTraffic(port).sent, counted.sent);
    EXPECT_EQ(UTransport::GetTraffic(UTransport::GetLocalPort(other)).sent, 0u);
}

TEST_F(UTransportTest, PartialWriteQueuesExactlyTheRestAndLaterSendsGoBehindIt) {
    auto [peer, t] = Connect(4096);
    std::string first = Pattern(0, kMiB), second = Pattern(kMiB, 1000);
    UTransport::Send(t, first.data(), uint32_t(first.size()));
    EXPECT_EQ(UTransport::GetUnsentSize(t), kMiB);  // written only when the loop turns
    UTransport::FlushAll();
    uint32_t left = UTransport::GetUnsentSize(t);
    ASSERT_GT(left, 0u);
    ASSERT_LT(left, kMiB);
    // What is left is still the remainder of one buffer, and a single queued buffer counts as
    // ready. The next Send makes it two.
    EXPECT_TRUE(UTransport::IsReadyToSend(t));

    UTransport::Send(t, second.data(), uint32_t(second.size()));
    EXPECT_EQ(UTransport::GetUnsentSize(t), left + 1000);
    EXPECT_FALSE(UTransport::IsReadyToSend(t));

    // What the kernel took reaches the peer without another write of ours:
    // exactly the bytes not counted as unsent.
    std::string got;
    // Pump would not do here: turning the loop lets the transport write more, and the bytes
    // received plus `left` would no longer add up to the first block.
    ReadUntilQuiet(peer, &got);
    EXPECT_EQ(got.size() + left, kMiB);

    EXPECT_TRUE(Pump([&] {
        ReadSome(peer, &got);
        return got.size() >= first.size() + second.size();
    }));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, over a megabyte
    // each, on failure.
    EXPECT_TRUE(got == first + second);
    EXPECT_EQ(UTransport::GetUnsentSize(t), 0u);
}

// ------------------------------------------------------------ streams

// The plain TCP stream with faults of the kinds another stream has: it may
// refuse to send files, and its first reads or writes may need the socket
// ready in the other direction first.
class CScriptedStream final : public CTransportStream {
public:
    bool sendsFiles = true;
    int readsWantingWrite = 0;        // the next reads say WantsWrite
    int writesWantingRead = 0;        // the next writes say WantsRead
    bool writesWaitForARead = false;  // writes say WantsRead until the stream has read
    int writesWithoutRoom = 0;        // the next writes say NoRoom (the kernel's memory)

    SStreamResult Read(int fd, void* data, size_t capacity) override {
        writesWaitForARead = false;
        if (readsWantingWrite > 0) {
            --readsWantingWrite;
            return {EStream::WantsWrite};
        }
        return Plain().Read(fd, data, capacity);
    }
    SStreamResult Write(int fd, const iovec* parts, int count) override {
        if (writesWaitForARead) return {EStream::WantsRead};
        if (writesWantingRead > 0) {
            --writesWantingRead;
            return {EStream::WantsRead};
        }
        if (writesWithoutRoom > 0) {
            --writesWithoutRoom;
            return {EStream::NoRoom};
        }
        return Plain().Write(fd, parts, count);
    }
    bool CanSendFile() const override { return sendsFiles; }
    SStreamResult SendFile(int fd, int file, uint64_t offset, size_t length) override {
        EXPECT_TRUE(sendsFiles) << "asked to send a file it refuses";
        return Plain().SendFile(fd, file, offset, length);
    }

private:
    static CTransportStream& Plain() { return UTransportStream::PlainTcp(); }
};

// A download over a stream without sendfile: the file's bytes go through a
// buffer to a slow reader, in order with the headers before and after.
TEST_F(UTransportTest, AFileGoesThroughABufferToAStreamThatCannotSendFiles) {
    const std::string file = Pattern(0, 600000);
    char path[] = "/tmp/cv-transport-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    // The stream outlives the transport: disposed at the end, no early return.
    auto [peer, t] = Connect(8192);
    CScriptedStream stream;
    stream.sendsFiles = false;
    UTransport::SetStream(t, stream);
    UTransport::Send(t, "head", 4);
    UTransport::SendFile(t, fd, 1000, 500000);
    close(fd);  // the transport holds its own descriptor
    UTransport::Send(t, "tail", 4);

    std::string got;
    EXPECT_TRUE(Pump([&] {
        ReadSome(peer, &got);
        return got.size() >= 500008;
    }));
    EXPECT_TRUE(got == "head" + file.substr(1000, 500000) + "tail") << got.size() << " bytes";
    EXPECT_EQ(UTransport::GetUnsentSize(t), 0u);
    UTransport::Dispose(t);  // before the stream goes
    Forget(t);
}

// Reads that must wait for writability, and writes that must wait for
// input, are taken up again when the socket is ready: nothing is lost and
// the connection stays open.
TEST_F(UTransportTest, AStreamThatWaitsForTheOtherDirectionIsServedWhenItComes) {
    auto [peer, t] = Connect();
    CScriptedStream stream;
    UTransport::SetStream(t, stream);

    // The stream outlives the transport: disposed at the end, no early return.
    stream.readsWantingWrite = 2;
    EXPECT_EQ(send(peer, "request", 7, 0), 7);
    char bytes[16] = {0};
    EXPECT_TRUE(Pump([&] { return UTransport::GetReceiveSize(t) >= 7; }));
    EXPECT_EQ(UTransport::Receive(t, bytes, sizeof bytes), 7u);
    EXPECT_EQ(std::string(bytes, 7), "request");
    EXPECT_EQ(stream.readsWantingWrite, 0);

    stream.writesWantingRead = 1;
    UTransport::Send(t, "reply", 5);
    std::string got;
    for (int i = 0; i < 20; ++i) UApplication::RunOnce(5);
    ReadSome(peer, &got);
    EXPECT_EQ(got, "") << "the stream said it must read first";
    EXPECT_EQ(send(peer, "x", 1, 0), 1);  // input comes: the write goes on
    EXPECT_TRUE(Pump([&] {
        ReadSome(peer, &got);
        return got.size() >= 5;
    }));
    EXPECT_EQ(got, "reply");
    EXPECT_TRUE(UTransport::IsConnected(t));
    EXPECT_EQ(UTransport::GetUnsentSize(t), 0u);
    UTransport::Dispose(t);
    Forget(t);
}

// A write the kernel refuses for want of memory is tried again on a short
// timer: no descriptor event will come for it, and the loop must not sleep
// until some other connection wakes it. While the kernel refuses, every turn
// tries again and waits far less than it was given; once the kernel takes
// the bytes, the reply arrives whole.
TEST_F(UTransportTest, AWriteRefusedForWantOfMemoryIsTriedAgainSoon) {
    auto [peer, t] = Connect();
    CScriptedStream stream;
    UTransport::SetStream(t, stream);
    stream.writesWithoutRoom = 1000;
    UTransport::Send(t, "reply", 5);
    constexpr int kGivenMs = 5000;  // what an idle loop would sleep
    for (int turn = 0; turn < 3; ++turn) {
        const int before = stream.writesWithoutRoom;
        auto began = std::chrono::steady_clock::now();
        UApplication::RunOnce(kGivenMs);
        auto waited = std::chrono::steady_clock::now() - began;
        EXPECT_LT(waited, std::chrono::milliseconds(kGivenMs / 2)) << "turn " << turn;
        EXPECT_LT(stream.writesWithoutRoom, before) << "turn " << turn << " tried no write";
    }
    stream.writesWithoutRoom = 0;
    std::string got;
    EXPECT_TRUE(Pump([&] {
        ReadSome(peer, &got);
        return got.size() >= 5;
    }));
    EXPECT_EQ(got, "reply");
    EXPECT_TRUE(UTransport::IsConnected(t));
    EXPECT_EQ(UTransport::GetUnsentSize(t), 0u);
    UTransport::Dispose(t);
    Forget(t);
}

TEST_F(UTransportTest, SlowReaderGetsEveryByteInOrder) {
    auto [peer, t] = Connect(8192);
    // Over 64 blocks queued at once: copies, handed-over buffers, and one
    // buffer shrunk after it was filled.
    std::string expected;
    // The chunks grow by 37 bytes each: 150 * 20000 + 37 * 11175 = 3,413,475 bytes in total, above
    // the 3 MiB (3,145,728) checked below. Each chunk continues the pattern where the previous one
    // ended.
    for (int i = 0; i < 150; ++i) {
        std::string chunk = Pattern(expected.size(), 20000 + size_t(i) * 37);
        if (i % 3 == 0) {
            UTransport::Send(t, chunk.data(), uint32_t(chunk.size()));
        } else {
            // Allocated 100 bytes longer than the chunk and then cut back. If sending or counting
            // used the allocated size, the unsent total and the received bytes would both come out
            // too large.
            uint8_t* buffer = UTransport::NewBuffer(uint32_t(chunk.size()) + 100);
            memcpy(buffer, chunk.data(), chunk.size());
            UTransport::SetBufferSize(buffer, uint32_t(chunk.size()));
            EXPECT_EQ(UTransport::GetBufferSize(buffer), chunk.size());
            // From here the buffer is the transport's: unlike one obtained from ReceiveBuffer, it
            // is not disposed of by the test.
            UTransport::SendBuffer(t, buffer);
        }
        expected += chunk;
    }
    ASSERT_GT(expected.size(), 3 * kMiB);
    EXPECT_EQ(UTransport::GetUnsentSize(t), expected.size());

    std::string got;
    uint32_t lastUnsent = UTransport::GetUnsentSize(t);
    bool shrinking = true;
    EXPECT_TRUE(Pump(
        [&] {
            // ReadSome never exceeds its limit, so emptying 3,413,475 bytes takes at least 105
            // passes, many of them with output still queued.
            ReadSome(peer, &got, 32768);  // a slow reader
            // Nothing is sent during this loop, so the unsent count may only fall or stand still.
            // The flag stays false once any pass has seen it rise.
            shrinking = shrinking && UTransport::GetUnsentSize(t) <= lastUnsent;
            lastUnsent = UTransport::GetUnsentSize(t);
            return got.size() >= expected.size();
        },
        5000));
    EXPECT_TRUE(shrinking);
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(UTransport::GetUnsentSize(t), 0u);
    EXPECT_EQ(Count(msg_ConnectionClosed, t), 0);
}

TEST_F(UTransportTest, ReadyNoticeComesOnceWhenAtMostOneBufferIsLeft) {
    // After the flush, up to one buffer may remain for the notice to be posted at once. Three
    // blocks of 256 KiB are far more than the small peer buffer and the kernel's send buffer are
    // expected to swallow, so more than one stays queued and the notice has to wait.
    struct SRow {
        int buffers;
        bool atOnce;
    } rows[] = {{0, true}, {1, true}, {3, false}};
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.buffers);
        auto [peer, t] = Connect(4096);
        std::string block = Pattern(0, 256 * 1024);
        for (int i = 0; i < row.buffers; ++i)
            UTransport::Send(t, block.data(), uint32_t(block.size()));
        UTransport::FlushAll();
        UTransport::NotifyReadyToSend(t);
        // The notice is posted as a message even when the transport is ready already; it is not
        // delivered from inside NotifyReadyToSend.
        EXPECT_EQ(UApplication::CountMessages(t), row.atOnce ? 1u : 0u);
        for (int i = 0; i < 5; ++i) UApplication::RunOnce(5);  // the peer reads nothing yet
        EXPECT_EQ(Count(msg_ReadyForSend, t), row.atOnce ? 1 : 0);

        std::string got;
        size_t total = block.size() * size_t(row.buffers);
        // Waiting for the message queue too makes sure a posted notice has been dispatched before
        // it is counted. Every row's transport lives until teardown, so no address is reused and
        // each count belongs to its own row.
        EXPECT_TRUE(Pump([&] {
            ReadSome(peer, &got);
            return got.size() >= total && UApplication::CountMessages(t) == 0;
        }));
        EXPECT_EQ(got.size(), total);
        EXPECT_EQ(Count(msg_ReadyForSend, t), 1);
    }
}

// ------------------------------------------------------------ closing

TEST_F(UTransportTest, GracefulCloseWithNothingQueuedClosesAtOnce) {
    auto [peer, t] = Connect();
    UTransport::StartDisconnect(t);
    // With an empty queue there is no draining phase: the transport is neither connected nor
    // disconnecting as soon as the call returns.
    EXPECT_FALSE(UTransport::IsConnected(t));
    EXPECT_FALSE(UTransport::IsDisconnecting(t));
    bool ended = false;
    std::string got;
    EXPECT_TRUE(Pump([&] {
        ReadSome(peer, &got, SIZE_MAX, &ended);
        return ended;
    }));
    EXPECT_EQ(got, "");
    // Empties the message queue before counting, so that a second close notice would be caught as
    // well as a missing one.
    Pump([] { return UApplication::CountMessages() == 0; });
    EXPECT_EQ(Count(msg_ConnectionClosed, t), 1);
}

TEST_F(UTransportTest, GracefulCloseDeliversEveryQueuedByteBeforeTheClose) {
    auto [peer, t] = Connect(4096);
    std::string data = Pattern(0, kMiB);
    UTransport::Send(t, data.data(), uint32_t(data.size()));
    UTransport::FlushAll();
    UTransport::StartDisconnect(t);
    // While output drains, the transport is disconnecting and connected at once. Both end when the
    // queue is empty, so code that tests IsConnected alone cannot tell a closing connection from
    // an open one.
    EXPECT_TRUE(UTransport::IsDisconnecting(t));
    EXPECT_TRUE(UTransport::IsConnected(t));

    bool ended = false;
    std::string got;
    EXPECT_TRUE(Pump([&] {
        ReadSome(peer, &got, SIZE_MAX, &ended);
        return ended;
    }));
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(UTransport::IsConnected(t));
    EXPECT_FALSE(UTransport::IsDisconnecting(t));
    Pump([] { return UApplication::CountMessages() == 0; });
    EXPECT_EQ(Count(msg_ConnectionClosed, t), 1);
}

TEST_F(UTransportTest, DisconnectDiscardsQueuedOutput) {
    auto [peer, t] = Connect(4096);
    std::string data = Pattern(0, kMiB);
    UTransport::Send(t, data.data(), uint32_t(data.size()));
    // Lets the kernel take what it can first, so that the queue Disconnect drops is the part that
    // did not fit.
    UTransport::FlushAll();
    UTransport::Disconnect(t);
    EXPECT_EQ(UTransport::GetUnsentSize(t), 0u);
    EXPECT_FALSE(UTransport::IsConnected(t));
    UTransport::Send(t, "late", 4);  // nothing more is queued or written
    EXPECT_EQ(UTransport::GetUnsentSize(t), 0u);

    bool ended = false;
    std::string got;
    EXPECT_TRUE(Pump([&] {
        ReadSome(peer, &got, SIZE_MAX, &ended);
        return ended;
    }));
    EXPECT_LT(got.size(), data.size());  // only what the kernel held already
    EXPECT_TRUE(got == data.substr(0, got.size()));
    Pump([] { return UApplication::CountMessages() == 0; });
    EXPECT_EQ(Count(msg_ConnectionClosed, t), 1);
}

TEST_F(UTransportTest, BytesSentJustBeforeAnAbortiveCloseStillGoOut) {
    // As if each Send had written at once: a refusal answered and the
    // connection dropped in the same turn still delivers the answer.
    for (bool dispose : {false, true}) {
        SCOPED_TRACE(dispose ? "Dispose" : "Disconnect");
        auto [peer, t] = Connect();
        // No flush and no turn of the loop follows before the close, so the bytes are still in the
        // transport's queue when it is told to drop the connection.
        UTransport::Send(t, "answer", 6);
        if (dispose) {
            Forget(t);
            UTransport::Dispose(t);
        } else {
            UTransport::Disconnect(t);
        }
        bool ended = false;
        std::string got;
        EXPECT_TRUE(Pump([&] {
            ReadSome(peer, &got, SIZE_MAX, &ended);
            return ended;
        }));
        EXPECT_EQ(got, "answer");
    }
}

TEST_F(UTransportTest, PeerCloseEndsTheConnectionButKeepsBytesAlreadyReceived) {
    auto [peer, t] = Connect();
    ASSERT_EQ(send(peer, "last words", 10, 0), 10);
    // Ends only the peer's sending side, so the transport sees end of input after the ten bytes
    // while the peer's descriptor stays open until teardown.
    shutdown(peer, SHUT_WR);
    EXPECT_TRUE(Pump([&] { return Count(msg_ConnectionClosed, t) == 1; }));
    EXPECT_FALSE(UTransport::IsConnected(t));
    // The data notice was posted before the close notice.
    ASSERT_GE(events_.size(), 2u);
    EXPECT_EQ(Count(msg_DataArrived, t), 1);
    EXPECT_EQ(events_.back().code, msg_ConnectionClosed);

    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    // Received data outlives the connection and can be fetched after the close notice. The caller
    // gets the buffer and must dispose of it.
    ASSERT_TRUE(UTransport::ReceiveBuffer(t, &buffer, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "last words");
    UTransport::DisposeBuffer(buffer);
    // With nothing to hand over, the call returns false and clears both outputs, so the pointer to
    // the disposed buffer does not linger.
    EXPECT_FALSE(UTransport::ReceiveBuffer(t, &buffer, &length));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(UTransportTest, DisposeWithdrawsAWaitingDataNotice) {
    auto [peer, t] = Connect();
    ASSERT_EQ(send(peer, "hello", 5, 0), 5);
    // Pump looks between turns, so it stops after the turn that posted the notice and before the
    // one that would deliver it.
    ASSERT_TRUE(Pump([&] { return UApplication::CountMessages(t) > 0; }));
    EXPECT_EQ(UTransport::GetReceiveSize(t), 5u);
    Forget(t);
    UTransport::Dispose(t);
    EXPECT_EQ(UApplication::CountMessages(t), 0u);
    for (int i = 0; i < 3; ++i) UApplication::RunOnce(5);
    EXPECT_EQ(Count(msg_DataArrived, t), 0);
}

// ------------------------------------------------------------ receiving

TEST_F(UTransportTest, BytesLeftUnreadAreAnnouncedAgainAtTheEndOfTheTurn) {
    auto [peer, t] = Connect();
    std::string data = Pattern(0, 100);
    ASSERT_EQ(send(peer, data.data(), data.size(), 0), 100);
    ASSERT_TRUE(Pump([&] { return Count(msg_DataArrived, t) == 1; }));
    EXPECT_EQ(UTransport::GetReceiveSize(t), 100u);

    char bytes[100];
    EXPECT_EQ(UTransport::Receive(t, bytes, 10), 10u);
    EXPECT_EQ(UTransport::GetReceiveSize(t), 90u);
    // A partial Receive does not post a notice itself; the 90 bytes left are noticed at the flush
    // that ends the turn. This lets an owner take a header and then its body without a needless
    // message in between.
    EXPECT_EQ(UApplication::CountMessages(t), 0u);
    UTransport::FlushAll();  // the loop's end of the turn
    EXPECT_EQ(UApplication::CountMessages(t), 1u);
    EXPECT_EQ(UTransport::Receive(t, bytes + 10, 10), 10u);
    UTransport::FlushAll();
    EXPECT_EQ(UApplication::CountMessages(t), 1u);  // one notice waits, not two
    EXPECT_EQ(UTransport::Receive(t, bytes + 20, 100), 80u);
    EXPECT_EQ(UTransport::GetReceiveSize(t), 0u);
    EXPECT_EQ(std::string(bytes, 100), data);
    EXPECT_EQ(UTransport::Receive(t, bytes, 100), 0u);
    // This notice was posted while bytes were unread and stays queued although they have all been
    // taken since. An owner must therefore expect a data notice with nothing left to receive.
    UApplication::DispatchOne();
    EXPECT_EQ(Count(msg_DataArrived, t), 2);

    // A header and its body taken in one dispatch: nothing is left to announce.
    ASSERT_EQ(send(peer, data.data(), 30, 0), 30);
    ASSERT_TRUE(Pump([&] { return Count(msg_DataArrived, t) == 3; }));
    EXPECT_EQ(UTransport::Receive(t, bytes, 20), 20u);
    EXPECT_EQ(UTransport::Receive(t, bytes, 100), 10u);
    UTransport::FlushAll();
    EXPECT_EQ(UApplication::CountMessages(t), 0u);
}

TEST_F(UTransportTest, PeerFloodingAnOwnerThatReadsNothingLeavesTheLoopIdle) {
    auto [peer, t] = Connect();
    // The peer writes until its kernel takes no more and no byte moves.
    std::string chunk = Pattern(0, 65536);
    size_t sent = 0;
    int still = 0;
    for (int i = 0, last = -1; i < 20000 && still < 20; ++i) {
        ssize_t n = send(peer, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) sent += size_t(n);
        UApplication::RunOnce(1);
        int queued = PeerQueued(peer);
        // A pass counts as still only if the peer could not send and its kernel queue kept its
        // length; any movement starts the count again. Twenty in a row mean that both kernels and
        // the transport are full.
        still = n <= 0 && queued == last ? still + 1 : 0;
        last = queued;
    }
    ASSERT_EQ(still, 20);
    EXPECT_GT(UTransport::GetReceiveSize(t), 0u);
    // The transport stops reading at a bounded amount, and TCP flow control then holds the peer
    // back, so an idle owner cannot make memory grow without limit.
    EXPECT_LE(UTransport::GetReceiveSize(t), 256u * 1024);

    // A turn that reports activity while no byte moved is the loop spinning.
    int spinning = 0, moving = 0;
    for (int i = 0; i < 50; ++i) {
        // RunOnce returning true means that something was handled. If the peer's queue did not
        // shrink in that turn, the loop woke for a socket it is not going to read.
        int before = PeerQueued(peer);
        if (!UApplication::RunOnce(5)) continue;
        (PeerQueued(peer) == before ? spinning : moving)++;
    }
    EXPECT_LE(spinning, 2) << moving << " active turns moved bytes";

    // Reading resumes from the kernel as the owner takes bytes: all arrive.
    size_t got = 0;
    EXPECT_TRUE(Pump(
        [&] {
            uint8_t* buffer;
            uint32_t length;
            while (UTransport::ReceiveBuffer(t, &buffer, &length)) {
                got += length;
                UTransport::DisposeBuffer(buffer);
            }
            return got >= sent;
        },
        5000));
    // The loop ends at `sent` bytes or more, so this equality is what would catch bytes delivered
    // twice.
    EXPECT_EQ(got, sent);
}

// A bulk connection reads straight into its receive block, up to the bulk
// cap: every byte arrives once and in order, whatever the stream's length
// against the cap (the last read short, or exactly at it), each piece the
// owner takes is at most the cap, and the close after the last byte is seen
// with those bytes still there to take.
TEST_F(UTransportTest, ABulkConnectionDeliversEveryByteInPiecesUpToItsCap) {
    const uint32_t cap = UTransport::kBulkReceiveBytes;
    for (size_t size :
         {size_t(1), size_t(cap) - 1, size_t(cap), size_t(cap) + 1, size_t(3) * cap + 4097}) {
        SCOPED_TRACE(size);
        auto [peer, t] = Connect();
        // A few bytes already held in the plain way before the switch.
        std::string data = Pattern(0, size);
        ASSERT_EQ(send(peer, data.data(), 1, 0), 1);
        ASSERT_TRUE(Pump([&] { return UTransport::GetReceiveSize(t) == 1; }));
        UTransport::ReceiveInBulk(t);
        std::string got;
        size_t offered = 1, largest = 0;
        bool closed = false;
        EXPECT_TRUE(Pump(
            [&] {
                if (offered < size) {
                    ssize_t n = send(peer, data.data() + offered, size - offered, MSG_DONTWAIT);
                    if (n > 0) offered += size_t(n);
                    if (offered == size) shutdown(peer, SHUT_WR);
                } else if (size == 1 && !closed) {
                    shutdown(peer, SHUT_WR);
                    closed = true;
                }
                EXPECT_LE(UTransport::GetReceiveSize(t), cap);
                uint8_t* buffer = nullptr;
                uint32_t length = 0;
                while (UTransport::ReceiveBuffer(t, &buffer, &length)) {
                    EXPECT_GT(length, 0u);
                    largest = std::max<size_t>(largest, length);
                    got.append(reinterpret_cast<char*>(buffer), length);
                    UTransport::DisposeBuffer(buffer);
                }
                return got.size() >= size && !UTransport::IsConnected(t);
            },
            5000));
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == data);
        EXPECT_LE(largest, cap);
        EXPECT_EQ(UTransport::GetReceiveSize(t), 0u);
    }
}

// An owner that takes nothing from a bulk connection holds at most the cap,
// and the loop stays idle while the rest waits in the kernel.
TEST_F(UTransportTest, ABulkConnectionWhoseOwnerTakesNothingHoldsAtMostItsCap) {
    auto [peer, t] = Connect();
    UTransport::ReceiveInBulk(t);
    std::string chunk = Pattern(0, 1 << 20);
    int still = 0;
    for (int i = 0, last = -1; i < 20000 && still < 20; ++i) {
        ssize_t n = send(peer, chunk.data(), chunk.size(), MSG_DONTWAIT);
        UApplication::RunOnce(1);
        int queued = PeerQueued(peer);
        still = n <= 0 && queued == last ? still + 1 : 0;
        last = queued;
    }
    ASSERT_EQ(still, 20);
    EXPECT_EQ(UTransport::GetReceiveSize(t), UTransport::kBulkReceiveBytes);
    int spinning = 0;
    for (int i = 0; i < 20; ++i) {
        int before = PeerQueued(peer);
        if (UApplication::RunOnce(5) && PeerQueued(peer) == before) ++spinning;
    }
    EXPECT_LE(spinning, 2);
}

// ------------------------------------------------------------ overload

// Four peers that read nothing yet, each sent a quarter of the high-water
// mark plus what the kernels take: together they pass the mark.
class UTransportOverloadTest : public UTransportTest {
protected:
    // Four times this is the high-water mark plus 2 MiB. The kernels may take up to 512 KiB per
    // connection on average, and what stays queued still reaches the mark.
    static constexpr uint32_t kEach = uint32_t(CTransportFlow::kHighWaterBytes / 4) + 512 * 1024;

    void SetUp() override {
        UTransportTest::SetUp();
        UApplication::SetDefaultProc(Record, &events_);  // where msg_OutputEased goes
        for (int i = 0; i < 4; ++i) readers_.push_back(Connect(4096));
        std::string bytes = Pattern(0, kEach);
        for (auto [peer, t] : readers_) UTransport::Send(t, bytes.data(), kEach);
        UTransport::FlushAll();
    }
    // The base teardown comes first because it dispatches the last messages, which may still go to
    // the default proc. That proc is then removed, since its context, events_, goes away with the
    // fixture.
    void TearDown() override {
        UTransportTest::TearDown();
        UApplication::SetDefaultProc(nullptr, nullptr);
    }

    std::vector<std::pair<int, TTransport>> readers_;
};

TEST_F(UTransportOverloadTest, InputWaitsInTheKernelUntilTheReadersHaveDrained) {
    ASSERT_TRUE(UTransport::IsOverloaded()) << UTransport::GetDrainingBytes() << " bytes";
    // Accepting still works during an overload; what is held back is reading from the accepted
    // connection.
    auto [sender, t] = Connect();
    ASSERT_EQ(send(sender, "request", 7, 0), 7);
    for (int i = 0; i < 20; ++i) UApplication::RunOnce(5);
    EXPECT_EQ(UTransport::GetReceiveSize(t), 0u) << "nothing is read while overloaded";
    EXPECT_EQ(Count(msg_DataArrived, t), 0);

    // The readers read: below the low-water mark the input is read at last.
    std::vector<std::string> got(readers_.size());
    ASSERT_TRUE(Pump(
        [&] {
            // All readers are emptied on every turn. The overload ends below the low-water mark
            // and not at zero, so output is still queued afterwards and is collected further down.
            for (size_t i = 0; i < readers_.size(); ++i) ReadSome(readers_[i].first, &got[i]);
            return Count(msg_OutputEased, nullptr) > 0;
        },
        5000));
    EXPECT_FALSE(UTransport::IsOverloaded());
    EXPECT_LT(UTransport::GetDrainingBytes(), CTransportFlow::kLowWaterBytes);
    EXPECT_TRUE(Pump([&] { return UTransport::GetReceiveSize(t) == 7; }));
    EXPECT_EQ(Count(msg_DataArrived, t), 1);
    EXPECT_TRUE(Pump([&] {
        bool all = true;
        for (size_t i = 0; i < readers_.size(); ++i) {
            ReadSome(readers_[i].first, &got[i]);
            all = all && got[i].size() >= kEach;
        }
        return all;
    }));
    for (size_t i = 0; i < readers_.size(); ++i)
        EXPECT_TRUE(got[i] == Pattern(0, kEach)) << "reader " << i << " gets every byte in order";
}

// A write that must wait for the stream to read (an encrypted handshake)
// goes on once the read is made, also when the overload held that read back
// past the edge that announced the input.
TEST_F(UTransportOverloadTest, AWriteWaitingForAReadGoesOnWhenTheReadComesAfterTheOverload) {
    ASSERT_TRUE(UTransport::IsOverloaded());
    auto [peer, t] = Connect();
    CScriptedStream stream;
    UTransport::SetStream(t, stream);
    stream.writesWaitForARead = true;
    UTransport::Send(t, "reply", 5, EOutput::Answer);
    UTransport::FlushAll();
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    for (int i = 0; i < 20; ++i) UApplication::RunOnce(5);
    EXPECT_TRUE(stream.writesWaitForARead) << "nothing is read while overloaded";

    std::vector<std::string> drained(readers_.size());
    std::string got;
    EXPECT_TRUE(Pump(
        [&] {
            for (size_t i = 0; i < readers_.size(); ++i) ReadSome(readers_[i].first, &drained[i]);
            ReadSome(peer, &got);
            return got.size() >= 5;
        },
        5000));
    EXPECT_EQ(got, "reply");
    UTransport::Dispose(t);  // before the stream goes
    Forget(t);
}

TEST_F(UTransportOverloadTest, ReadersThatTakeNothingEndTheOverloadByThemselves) {
    ASSERT_TRUE(UTransport::IsOverloaded());
    // Nobody reads: once they have been quiet for a while their shares are
    // capped, and the loop is woken to find that out.
    EXPECT_TRUE(Pump([&] { return Count(msg_OutputEased, nullptr) > 0; }, 400));
    EXPECT_FALSE(UTransport::IsOverloaded());
    // On a busy machine the kernel may take the readers' last bytes at
    // different moments, so they turn quiet one after the other: the
    // overload may end before the last of them counts as quiet.
    EXPECT_TRUE(
        Pump([&] { return UTransport::GetDrainingBytes() == 4 * CTransportFlow::kQuietCountBytes; },
             2000))
        << UTransport::GetDrainingBytes();
}

TEST_F(UTransportOverloadTest, ClosedConnectionsLeaveNothingCounted) {
    ASSERT_TRUE(UTransport::IsOverloaded());
    UTransport::Disconnect(readers_[0].second);       // output dropped
    UTransport::StartDisconnect(readers_[1].second);  // output still to drain, still counted
    EXPECT_GT(UTransport::GetDrainingBytes(), 2u * kEach - 2 * 256 * 1024);
    // Starts at 1: reader 0 was disconnected above and no longer counts, and teardown disposes of
    // it. Reader 1 is disposed of while it is still draining, which must take its share out of the
    // total too.
    for (size_t i = 1; i < readers_.size(); ++i) {
        Forget(readers_[i].second);
        UTransport::Dispose(readers_[i].second);
    }
    EXPECT_EQ(UTransport::GetDrainingBytes(), 0u);
    EXPECT_FALSE(UTransport::IsOverloaded());
    EXPECT_TRUE(Pump([&] { return Count(msg_OutputEased, nullptr) > 0; }, 10));
    EXPECT_EQ(Count(msg_OutputEased, nullptr), 1);
}

// A peer that asked for more than the answer mark and reads slowly: its
// answers are charged to its own connection (backlogged, and out of the
// total of all), so another peer is still read; once the kernel has taken
// them below the low mark the owner hears it, once.
TEST_F(UTransportTest, AnswersAreChargedToTheirOwnConnectionAndNotToEverybody) {
    auto [reader, t] = Connect(4096);
    const uint32_t kReply = 256 * 1024;
    const uint32_t kReplies = uint32_t(CTransportFlow::kHighWaterBytes / kReply) + 4;
    std::string bytes = Pattern(0, kReply);
    for (uint32_t i = 0; i < kReplies; ++i) {
        uint8_t* buffer = UTransport::NewBuffer(kReply);
        memcpy(buffer, bytes.data(), kReply);
        UTransport::SendBuffer(t, buffer, EOutput::Answer);
        UTransport::Send(t, "pushed", 6);  // a line to many peers counts as before
    }
    UTransport::FlushAll();
    EXPECT_TRUE(UTransport::IsAnswerBacklogged(t));
    EXPECT_GT(UTransport::GetAnswerBytes(t), CTransportFlow::kHighWaterBytes);
    EXPECT_FALSE(UTransport::IsOverloaded()) << UTransport::GetDrainingBytes() << " bytes";
    EXPECT_LE(UTransport::GetDrainingBytes(), 6u * kReplies);

    auto [sender, other] = Connect();
    ASSERT_EQ(send(sender, "request", 7, 0), 7);
    EXPECT_TRUE(Pump([&] { return UTransport::GetReceiveSize(other) == 7; }))
        << "another peer is read while this one's answers wait";

    std::string got;
    const size_t total = size_t(kReplies) * (kReply + 6);
    ASSERT_TRUE(Pump(
        [&] {
            ReadSome(reader, &got, 65536);
            return !UTransport::IsAnswerBacklogged(t);
        },
        5000));
    EXPECT_LT(UTransport::GetAnswerBytes(t), CTransportFlow::kAnswerLowWaterBytes);
    EXPECT_GT(total - got.size(), CTransportFlow::kAnswerLowWaterBytes / 2)
        << "the backlog ends at the low mark, not only when all has gone";
    EXPECT_TRUE(Pump([&] { return Count(msg_ReadyForSend, t) > 0; }, 10));
    ASSERT_TRUE(Pump([&] { return ReadSome(reader, &got), got.size() >= total; }, 5000));
    EXPECT_EQ(Count(msg_ReadyForSend, t), 1) << "one notice per backlog";
    EXPECT_EQ(got.size(), total);
}

// ------------------------------------------------------------ listening

// A line held once for four readers that read nothing yet, each with a
// header of its own: each connection counts the whole line as unsent, but
// the account of all weighs it as four references, so a line that four
// copies would take past the high-water mark leaves the server open. Once
// they read, each reader gets its own header and the whole line.
TEST_F(UTransportTest, ALineSharedByManyReadersWeighsItsReferencesInTheOverload) {
    constexpr uint32_t kLine = uint32_t(CTransportFlow::kHighWaterBytes / 4) + 512 * 1024;
    const std::string line = Pattern(0, kLine);
    TSharedOutput part = UTransport::NewSharedOutput(line.data(), kLine);
    std::vector<std::pair<int, TTransport>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(Connect(4096));
        std::string header = "header " + std::to_string(i) + ":";
        UTransport::SendShared(readers.back().second, header.data(), uint32_t(header.size()), part);
    }
    UTransport::ReleaseSharedOutput(part);  // the queues hold it on
    UTransport::FlushAll();
    for (auto [peer, t] : readers) EXPECT_GT(UTransport::GetUnsentSize(t), kLine - (1u << 20));
    EXPECT_FALSE(UTransport::IsOverloaded()) << UTransport::GetDrainingBytes() << " bytes";
    EXPECT_LE(UTransport::GetDrainingBytes(), 4 * (CSendQueue::kReferenceBytes + 16));

    std::vector<std::string> got(readers.size());
    EXPECT_TRUE(Pump(
        [&] {
            bool all = true;
            for (size_t i = 0; i < readers.size(); ++i) {
                ReadSome(readers[i].first, &got[i]);
                all = all && got[i].size() >= kLine + 9;
            }
            return all;
        },
        5000));
    for (size_t i = 0; i < readers.size(); ++i)
        EXPECT_TRUE(got[i] == "header " + std::to_string(i) + ":" + line) << "reader " << i;
    EXPECT_EQ(UTransport::GetDrainingBytes(), 0u);
}

TEST_F(UTransportTest, BadKindsRecordsAndPortsAreRefused) {
    TTransport taken = NewListener();
    uint16_t port = UTransport::GetLocalPort(taken);
    struct SRow {
        const char* name;
        std::function<void()> call;
        int16_t errClass, code;
    } rows[] = {
        {"kind 4", [] { UTransport::New(4); }, errClass_Net, errNet_BadTransportType},
        {"null transport",
         [] {
             SInetAddress any;
             UTransport::Listen(nullptr, &any, sizeof any);
         },
         errClass_General, errGen_BadParam},
        {"record shorter than 12",
         [this] {
             SInetAddress any;
             UTransport::Listen(Own(UTransport::New(transport_TCP)), &any, 11);
         },
         errClass_Net, errNet_BadAddress},
        {"by-name record",
         [this] {
             auto record = Named(0, "127.0.0.1:5500        ");
             UTransport::Listen(Own(UTransport::New(transport_TCP)), record.data(),
                                uint32_t(record.size()));
         },
         errClass_Net, errNet_BadAddress},
        {"port in use",
         [this, port] {
             SInetAddress address;
             address.port = port;
             UTransport::Listen(Own(UTransport::New(transport_TCP)), &address, sizeof address);
         },
         errClass_Net, errNet_AddressInUse},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.call();
            ADD_FAILURE() << "no error raised";
        } catch (const SError& error) {
            EXPECT_EQ(error.errClass, row.errClass);
            EXPECT_EQ(error.code, row.code);
        }
    }
}

// The operator's socket: owner only from the moment it exists, a socket left
// by a killed owner replaced, never a file of another kind, and each peer's
// user told by the kernel.
TEST_F(UTransportTest, ALocalListenerIsOwnerOnlyReplacesAStaleSocketAndTellsThePeersUser) {
    char folder[] = "/tmp/cvlocal-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string path = std::string(folder) + "/control.sock";
    const std::string other = std::string(folder) + "/plain";
    {  // a stale socket: bound and left behind
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        close(stale);
    }
    TTransport listener = Own(UTransport::New(transport_Local));
    UTransport::SetNotifyProc(listener, Record, &events_);
    UTransport::ListenLocal(listener, path.c_str());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int peer = OwnFd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    TTransport t = nullptr;
    Pump([&] { return (t = UTransport::Accept(listener, nullptr, nullptr)) != nullptr; });
    ASSERT_NE(t, nullptr);
    Own(t);
    EXPECT_EQ(UTransport::GetPeerUserID(t), geteuid());
    UTransport::Send(t, "ok\n", 3);
    UTransport::FlushAll();
    char answer[4] = {};
    EXPECT_EQ(recv(peer, answer, sizeof answer, 0), 3);

    FILE* file = fopen(other.c_str(), "w");
    ASSERT_TRUE(file);
    fclose(file);
    try {
        UTransport::ListenLocal(Own(UTransport::New(transport_Local)), other.c_str());
        ADD_FAILURE() << "a file that is not a socket was replaced";
    } catch (const SError&) {
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(other));
    EXPECT_THROW(UTransport::GetPeerUserID(Own(UTransport::New(transport_TCP))), SError);
    std::filesystem::remove_all(folder);
}

TEST_F(UTransportTest, AcceptTakesEachWaitingConnectionAndReportsThePeer) {
    TTransport listener = NewListener();
    SInetAddress record;
    uint32_t size = sizeof record;
    // When nothing waits, the result is null and the size is set to 0, so the size must be set
    // again before the next call.
    EXPECT_EQ(UTransport::Accept(listener, &record, &size), nullptr);
    EXPECT_EQ(size, 0u);

    uint16_t port = UTransport::GetLocalPort(listener);
    // A braced list is evaluated from left to right, so the peers connect in index order. The port
    // comparison below needs this, because it matches the i-th accepted connection with peers[i].
    int peers[3] = {ConnectPeer(port), ConnectPeer(port), ConnectPeer(port)};
    ASSERT_TRUE(Pump([&] { return Count(msg_ConnectionRequest, listener) > 0; }));

    std::vector<TTransport> accepted;
    for (int i = 0; i < 3; ++i) {
        // The capacity goes in and the number of bytes written comes out. With 8 the 12-byte
        // record does not fit: the connection is accepted all the same, but the size returns as 0
        // and the record must not be read.
        size = i == 2 ? 8 : sizeof record;  // the last record is too short
        TTransport t = nullptr;
        Pump([&] { return (t = UTransport::Accept(listener, &record, &size)) != nullptr; });
        ASSERT_NE(t, nullptr);
        accepted.push_back(Own(t));
        EXPECT_TRUE(UTransport::IsConnected(t));
        if (i == 2) {
            EXPECT_EQ(size, 0u);
            continue;
        }
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(peers[i], reinterpret_cast<sockaddr*>(&local), &length);
        EXPECT_EQ(size, 12u);
        EXPECT_EQ(record.family, addrFamily_Inet);
        EXPECT_EQ(record.port, ntohs(local.sin_port));
        EXPECT_EQ(memcmp(record.ip, "\x7f\0\0\x01", 4), 0);
    }
    // Nothing waits any more: no stale request stays queued.
    EXPECT_EQ(UTransport::Accept(listener, nullptr, nullptr), nullptr);
    EXPECT_EQ(UApplication::CountMessages(listener), 0u);

    char text[32];
    uint32_t n = UTransport::GetRemoteAddressText(accepted[0], text, sizeof text);
    EXPECT_EQ(std::string(text, n), "127.0.0.1");
    n = UTransport::GetLocalAddressText(accepted[0], text, sizeof text);
    EXPECT_EQ(std::string(text, n), "127.0.0.1");
    EXPECT_EQ(UTransport::GetRemoteAddressText(accepted[0], text, 3), 3u);
}

// The IPv4 address of the first line of the hosts file that names the host
// ("" when none does), read the plain way: address, then names, "#" comments.
std::string HostsFileAddress(const std::string& host) {
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);) {
        // Without a "#" find returns npos, and substr then keeps the whole line.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address, name;
        in_addr parsed;
        // Skips blank lines and lines whose address is not IPv4, such as one starting with "::1",
        // even if they name the host.
        if (!(words >> address) || inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
        while (words >> name)
            if (name == host) return address;
    }
    return "";
}

TEST_F(UTransportTest, LocalAddressOfASocketOnEveryInterfaceNamesTheHost) {
    // Zero-filled, and gethostname gets one byte less than the size, so the name is terminated
    // even if it was cut.
    char host[256] = {0};
    std::string expected;
    if (gethostname(host, sizeof host - 1) != 0 || (expected = HostsFileAddress(host)).empty())
        GTEST_SKIP() << "the hosts file does not name this host";
    char text[32];
    uint32_t n = UTransport::GetLocalAddressText(NewListener(), text, sizeof text);
    EXPECT_EQ(std::string(text, n), expected);
    EXPECT_NE(std::string(text, n), "0.0.0.0");
}

// ------------------------------------------------------------ datagrams

TEST_F(UTransportTest, SendUnitAddressForms) {
    uint16_t port;
    int receiver = NewReceiver(&port);
    std::string p = std::to_string(port);
    TTransport udp = Own(UTransport::New(transport_UDP));
    auto cut = [](std::vector<uint8_t> record, size_t size) {
        record.resize(size);
        return record;
    };
    auto family7 = Numeric(port, "127.0.0.1");
    family7[0] = 7;
    family7[1] = 0;
    struct SRow {
        const char* name;
        std::vector<uint8_t> record;
        bool arrives;
    } rows[] = {
        {"port from the text", Named(0, "127.0.0.1:" + p), true},
        {"record port wins", Named(port, "127.0.0.1:9"), true},
        {"record port, no colon", Named(port, "127.0.0.1"), true},
        {"numeric record", Numeric(port, "127.0.0.1"), true},
        {"port 0 without colon", Named(0, "127.0.0.1"), false},
        {"port 0 and no digits", Named(0, "127.0.0.1:"), false},
        {"port out of range", Named(0, "127.0.0.1:65536"), false},
        {"empty text", Named(port, ""), false},
        {"text beyond the record", cut(Named(port, "127.0.0.1"), 10), false},
        {"record shorter than 6", cut(Named(port, "127.0.0.1"), 5), false},
        {"numeric shorter than 12", cut(Numeric(port, "127.0.0.1"), 11), false},
        {"family 7", family7, false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            // The row's name is the payload, so a datagram that belongs to another row would fail
            // the comparison.
            UTransport::SendUnit(udp, row.record.data(), uint32_t(row.record.size()), row.name,
                                 uint32_t(strlen(row.name)));
            ASSERT_TRUE(row.arrives) << "no error raised";
            EXPECT_EQ(NextDatagram(receiver), row.name);
        } catch (const SError& error) {
            EXPECT_FALSE(row.arrives);
            EXPECT_TRUE(error.Is(errClass_Net, errNet_BadAddress));
        }
    }
    // Catches a datagram sent in spite of a raised error, which the rows themselves would not
    // notice.
    EXPECT_EQ(NextDatagram(receiver, 50), "");
}

TEST_F(UTransportTest, SendUnitLooksHostNamesUp) {
    uint16_t port;
    int receiver = NewReceiver(&port);
    TTransport udp = Own(UTransport::New(transport_UDP));
    auto record = Named(0, "localhost:" + std::to_string(port));
    UTransport::SendUnit(udp, record.data(), uint32_t(record.size()), "one", 3);
    EXPECT_EQ(NextDatagram(receiver), "one");

    // Two in a row: the second may be resolved while the first still waits.
    UTransport::SendUnit(udp, record.data(), uint32_t(record.size()), "two", 3);
    UTransport::SendUnit(udp, record.data(), uint32_t(record.size()), "three", 5);
    std::string a = NextDatagram(receiver), b = NextDatagram(receiver);
    EXPECT_TRUE((a == "two" && b == "three") || (a == "three" && b == "two")) << a << " " << b;
}

TEST_F(UTransportTest, SeveralLookupsRunAtOnceAndEachSendsItsOwnDatagram) {
    CFakeNameServer server;
    UResolver::SetServers(server.Address().c_str());
    uint16_t port;
    int receiver = NewReceiver(&port);
    auto send = [port](TTransport udp, const std::string& name, const std::string& datagram) {
        auto record = Named(port, name);
        UTransport::SendUnit(udp, record.data(), uint32_t(record.size()), datagram.data(),
                             uint32_t(datagram.size()));
    };
    TTransport udp = Own(UTransport::New(transport_UDP));
    send(udp, "first.invalid", "first");
    send(udp, "localhost", "local");
    send(udp, "second.invalid", "second");
    // The hosts file names localhost: its datagram went before SendUnit
    // returned, while the two others wait for the name server together.
    EXPECT_EQ(NextDatagram(receiver, 0), "local");
    // The server holds the answers, so both queries being there together proves that the second
    // lookup did not wait for the first.
    ASSERT_TRUE(server.TakeQueries(2));
    EXPECT_EQ(server.HeldNames(), (std::vector<std::string>{"first.invalid", "second.invalid"}));
    EXPECT_EQ(NextDatagram(receiver, 20), "");
    server.AnswerAll();
    // A set, because the order in which the two answers are handled is not promised.
    std::set<std::string> arrived{NextDatagram(receiver), NextDatagram(receiver)};
    EXPECT_EQ(arrived, (std::set<std::string>{"first", "second"}));

    // A transport disposed while its lookups run: the answers find nothing to send.
    send(udp, "third.invalid", "third");
    send(udp, "fourth.invalid", "fourth");
    ASSERT_TRUE(server.TakeQueries(2));
    Forget(udp);
    UTransport::Dispose(udp);
    server.AnswerAll();
    EXPECT_EQ(NextDatagram(receiver, 100), "");

    // A name the server does not know sends nothing; one it knows still goes.
    TTransport other = Own(UTransport::New(transport_UDP));
    send(other, "missing.invalid", "missing");
    send(other, "known.invalid", "known");
    ASSERT_TRUE(server.TakeQueries(2));
    // Names passed here are answered as unknown, the others with an address. One failed lookup
    // must not stop another on the same transport.
    server.AnswerAll({"missing.invalid"});
    EXPECT_EQ(NextDatagram(receiver), "known");
    EXPECT_EQ(NextDatagram(receiver, 100), "");
    // The fake server is a local of this test, so the resolver that was pointed at it is shut down
    // before the server is destroyed.
    UResolver::Shutdown();
}

TEST_F(UTransportTest, LookupsBeyondTheLimitOfOneTransportAreDropped) {
    CFakeNameServer server;
    UResolver::SetServers(server.Address().c_str());
    uint16_t port;
    int receiver = NewReceiver(&port);
    TTransport udp = Own(UTransport::New(transport_UDP));
    // Restates the transport's own limit and must change with it. Twenty names, n0 to n19, are
    // sent before the loop turns; n0 to n15 are looked up and the last four are dropped without an
    // error.
    constexpr int kLimit = 16;
    for (int i = 0; i < kLimit + 4; ++i) {
        std::string name = "n" + std::to_string(i) + ".invalid";
        auto record = Named(port, name);
        UTransport::SendUnit(udp, record.data(), uint32_t(record.size()), name.data(),
                             uint32_t(name.size()));
    }
    ASSERT_TRUE(server.TakeQueries(kLimit));
    // Asks for a 17th query, which must not show up within 100 ms.
    EXPECT_FALSE(server.TakeQueries(kLimit + 1, std::chrono::milliseconds(100)));
    server.AnswerAll();
    std::set<std::string> arrived;
    // Collects until no datagram has come for 200 ms, so dropped lookups that were merely
    // postponed until a place became free would be counted too.
    for (std::string d; !(d = NextDatagram(receiver, 200)).empty();) arrived.insert(d);
    EXPECT_EQ(arrived.size(), size_t(kLimit));
    EXPECT_FALSE(arrived.count("n16.invalid"));
    UResolver::Shutdown();
}

}  // namespace
