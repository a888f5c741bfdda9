// The test client against a scripted fake server on loopback, so that the
// client is known to be right before it is used to judge the real server.
#include "tests/support/CTestClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "framework/SError.h"
#include "framework/UBytes.h"

namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<uint8_t>;

// Bytes exactly n long, or fewer when the peer closed or 5 s passed.
TBytes ReadExactly(int fd, size_t n) {
    TBytes bytes(n);
    size_t got = 0;
    while (got < n) {
        // The 5 s run anew for each wait, so a slow but steady sender is read to the end.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        ssize_t r = recv(fd, bytes.data() + got, n - got, 0);
        if (r <= 0) break;
        got += size_t(r);
    }
    // The size tells the caller how much came: anything below n means that the peer closed, an
    // error occurred or a wait ran out.
    bytes.resize(got);
    return bytes;
}

void WriteAll(int fd, const TBytes& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program. A failed ASSERT leaves this function only, and the script that
    // called it goes on.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// One header and its data, as the fake server reads them.
std::pair<STestHeader, TBytes> ReadPart(int fd) {
    TBytes head = ReadExactly(fd, kTestHeaderSize);
    // A header cut short has no usable dataSize, so an empty pair is returned before anything is
    // decoded.
    if (head.size() != kTestHeaderSize) return {};
    STestHeader header = STestHeader::Decode(head.data());
    return {header, ReadExactly(fd, header.dataSize)};
}

// The header goes out as given. Its sizes are not set from the data, so the caller must make them
// agree.
TBytes Frame(const STestHeader& header, const TBytes& data) {
    TBytes bytes(kTestHeaderSize);
    header.Encode(bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

TBytes Notice(uint16_t type, uint32_t id, const CTestFields& fields = {}) {
    TBytes data = fields.Flatten();
    // The last two numbers are totalSize and dataSize. Equal values mean that the whole
    // transaction is in this one part.
    return Frame({0, 0, type, id, 0, uint32_t(data.size()), uint32_t(data.size())}, data);
}

TBytes Reply(uint32_t id, const CTestFields& fields = {}) {
    TBytes data = fields.Flatten();
    // A reply has isReply 1 and type 0, so the id is what ties it to its request.
    return Frame({0, 1, 0, id, 0, uint32_t(data.size()), uint32_t(data.size())}, data);
}

// A listener on 127.0.0.1 that runs one script on the first connection, in
// its own thread. The destructor waits for the script and closes everything.
class CFakeServer {
public:
    using TScript = std::function<void(int fd, const sockaddr_in& peer)>;

    // The port is left 0, so the kernel picks a free one and getsockname reports it. The socket is
    // already listening when the constructor returns, so a client can connect at once, even before
    // the thread reaches accept4.
    explicit CFakeServer(TScript script) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            RaiseSystemError(errno);
        port_ = ntohs(address.sin_port);
        // The thread keeps its own copy of the script, but whatever the script captured by
        // reference must outlive this server.
        thread_ = std::thread([this, script] { Serve(script); });
    }
    ~CFakeServer() {
        // Joining comes first because Serve still uses the listener. Once the destructor has
        // returned, the script is over and what it stored can be read from the test's thread.
        thread_.join();
        close(listener_);
    }
    uint16_t Port() const { return port_; }

private:
    void Serve(const TScript& script) {
        pollfd p{listener_, POLLIN, 0};
        // Without this limit, a test whose client never connects would hang in the destructor's
        // join.
        if (poll(&p, 1, 5000) != 1) return;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0) return;
        script(fd, peer);
        // The connection closes as soon as the script returns, so a script that wants it open has
        // to wait for something.
        close(fd);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(CTestClient, HandshakeAndTransactionBytesAreExactlyTheWireFormat) {
    TBytes handshake, request;
    CFakeServer server([&](int fd, const sockaddr_in&) {
        handshake = ReadExactly(fd, kTestHandshakeSize);
        WriteAll(fd, {'T', 'R', 'T', 'P', 0, 0, 0, 0});
        // 25 bytes of data: 2 for the field count, then a 4-byte field header and the value for
        // each field, 6 + 8 + 9.
        request = ReadExactly(fd, kTestHeaderSize + 25);
        // Echo the request's data back as the reply to its id.
        STestHeader header = STestHeader::Decode(request.data());
        // The id and both sizes stay as the client sent them, so the echoed data fits its header
        // without further changes.
        header.isReply = 1;
        header.type = 0;
        WriteAll(fd, Frame(header, TBytes(request.begin() + kTestHeaderSize, request.end())));
    });
    CTestClient client;
    ASSERT_TRUE(client.Connect(server.Port())) << client.Problem();
    ASSERT_TRUE(client.Handshake()) << client.Problem();
    CTestFields fields;
    fields.AddInteger(105, 65535).AddInteger(106, 65536).AddText(102, "guest");
    std::optional<uint32_t> id = client.SendTransaction(107, fields);
    ASSERT_EQ(id, 1u);
    std::optional<STestTransaction> reply = client.WaitForReply(1);
    ASSERT_TRUE(reply) << client.Problem();

    const TBytes wantHandshake = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
    EXPECT_EQ(handshake, wantHandshake);
    const TBytes wantRequest = {0, 0,   0, 107, 0,    0,    0,   1,   0,  0,
                                0, 0,   0, 0,   0,    25,   0,   0,   0,  25,  // header
                                0, 3,                                          // three fields
                                0, 105, 0, 2,   0xFF, 0xFF,                    // 65535 in 2 bytes
                                0, 106, 0, 4,   0,    1,    0,   0,            // 65536 in 4 bytes
                                0, 102, 0, 5,   'g',  'u',  'e', 's', 't'};    // bare text
    EXPECT_EQ(request, wantRequest);
    EXPECT_TRUE(reply->isReply);
    EXPECT_TRUE(reply->wellFormed);
    EXPECT_EQ(reply->GetInteger(105), 65535u);
    EXPECT_EQ(reply->GetInteger(106), 65536u);
    EXPECT_EQ(reply->GetText(102), "guest");
    // A field that isn't there reads as 0, so this value alone can't tell a missing field from a
    // zero.
    EXPECT_EQ(reply->GetInteger(999), 0u);
}

TEST(CTestClient, HandshakeAnswersAreReadAsCodesOrRefusedForAnotherMagic) {
    struct SCase {
        TBytes answer;
        std::optional<uint32_t> want;
    };
    const SCase cases[] = {
        {{'T', 'R', 'T', 'P', 0, 0, 0, 0}, 0u},
        {{'T', 'R', 'T', 'P', 0, 0, 0, 1}, 1u},
        {{'T', 'R', 'T', 'P', 0x80, 0, 0, 2}, 0x80000002u},
        {{'X', 'R', 'T', 'P', 0, 0, 0, 0}, std::nullopt},
        {{'T', 'R', 'T', 'P', 0, 0}, std::nullopt},  // cut short, then closed
    };
    // An answer with a nonzero code is still an answer and comes back as that code, high byte
    // first: 0x80, 0, 0, 2 is 0x80000002. A wrong magic or a short answer gives nullopt.
    for (const SCase& c : cases) {
        CFakeServer server([&](int fd, const sockaddr_in&) {
            ReadExactly(fd, kTestHandshakeSize);
            WriteAll(fd, c.answer);
        });
        CTestClient client;
        ASSERT_TRUE(client.Connect(server.Port())) << client.Problem();
        ASSERT_TRUE(client.SendHandshake("CRVN", 1, 1));
        EXPECT_EQ(client.ReadHandshakeAnswer(2s), c.want)
            << "answer of " << c.answer.size() << " bytes";
    }
}

TEST(CTestClient, WaitingSkipsOtherTransactionsAndKeepsThemInOrder) {
    CFakeServer server([](int fd, const sockaddr_in&) {
        WriteAll(fd, Notice(301, 1, CTestFields().AddInteger(103, 7)));
        WriteAll(fd, Notice(302, 2));
        WriteAll(fd, Reply(2));
        // The last reply arrives one byte at a time: it must be read whole.
        TBytes last = Reply(1, CTestFields().AddText(100, "done"));
        for (uint8_t byte : last) {
            WriteAll(fd, {byte});
            std::this_thread::sleep_for(1ms);
        }
        // This read ends when the client closes, or after 5 s.
        ReadExactly(fd, 1);  // stay open until the client closes
    });
    CTestClient client;
    ASSERT_TRUE(client.Connect(server.Port())) << client.Problem();
    // Reply 1 is sent last, so the wait has to pass over the two notices and reply 2, which makes
    // the three queued below.
    std::optional<STestTransaction> reply = client.WaitForReply(1);
    ASSERT_TRUE(reply) << client.Problem();
    EXPECT_EQ(reply->GetText(100), "done");
    EXPECT_EQ(client.QueuedCount(), 3u);

    // A wait of 0 ms is enough because the notice is already queued. It is taken from between the
    // other two, which must keep their order. Reply 2 has the same id, so the type has to decide.
    std::optional<STestTransaction> left = client.WaitForTransaction(302, 0ms);
    ASSERT_TRUE(left) << client.Problem();
    EXPECT_EQ(left->id, 2u);
    std::optional<STestTransaction> changed = client.ReadTransaction(0ms);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->type, 301);
    EXPECT_EQ(changed->GetIntegers(103), std::vector<uint32_t>{7});
    std::optional<STestTransaction> other = client.ReadTransaction(0ms);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->isReply);
    EXPECT_EQ(other->id, 2u);
    EXPECT_EQ(client.QueuedCount(), 0u);
    // The script still holds the connection open, so this wait ends by its time limit and not by a
    // close.
    EXPECT_FALSE(client.WaitForReply(99, 100ms));
    // Ends the script's last read, for which the server's destructor waits.
    client.Close();
}

TEST(CTestClient, PartsAndRawHeadersGoOutWithTheSizesAsked) {
    std::vector<std::pair<STestHeader, TBytes>> parts;
    CTestFields fields;
    fields.AddText(101, "0123456789ab");  // 2 + 4 + 12 = 18 bytes of data
    {
        // The server lives in this inner block so that its destructor has joined the script's
        // thread before the parts are looked at.
        CFakeServer server([&](int fd, const sockaddr_in&) {
            for (int i = 0; i < 3; ++i) parts.push_back(ReadPart(fd));
        });
        // Each pair is a dataSize and a totalSize. The first part carries 10 of the 18 bytes; the
        // second carries the other 8 and states a total of 10, to show that sizes go out as asked
        // even when they disagree with the data.
        const STestPart split[] = {{10, 18}, {8, 10}};
        CTestClient client;
        ASSERT_TRUE(client.Connect(server.Port())) << client.Problem();
        EXPECT_EQ(client.SendTransactionParts(200, fields, split, 77), 77u);
        // With a dataSize of 0, ReadPart waits for no data, whatever the huge totalSize says.
        EXPECT_TRUE(client.SendHeader({9, 1, 0xFFFF, 5, 3, 0xFFFFFFFF, 0}));
        const STestPart beyond[] = {{19, 19}};
        // The list has 18 bytes, so a part of 19 can't be filled from it. That is a mistake in the
        // calling test, and it is raised instead of being returned as a failure.
        EXPECT_THROW(client.SendTransactionParts(200, fields, beyond), SError);
    }
    // The parts join to the flattened list, each with its own sizes.
    ASSERT_EQ(parts.size(), 3u);
    TBytes joined = parts[0].second;
    joined.insert(joined.end(), parts[1].second.begin(), parts[1].second.end());
    EXPECT_EQ(joined, fields.Flatten());
    EXPECT_EQ(parts[0].first.dataSize, 10u);
    EXPECT_EQ(parts[0].first.totalSize, 18u);
    EXPECT_EQ(parts[1].first.dataSize, 8u);
    EXPECT_EQ(parts[1].first.totalSize, 10u);
    EXPECT_EQ(parts[0].first.id, 77u);
    EXPECT_EQ(parts[1].first.type, 200);
    const STestHeader& raw = parts[2].first;
    EXPECT_EQ(raw.flags, 9);
    EXPECT_EQ(raw.isReply, 1);
    EXPECT_EQ(raw.type, 0xFFFF);
    EXPECT_EQ(raw.error, 3u);
    EXPECT_EQ(raw.totalSize, 0xFFFFFFFFu);
}

TEST(CTestClient, SilenceTimesOutAndCloseOrResetIsSeenWithEarlierBytesKept) {
    for (bool reset : {false, true}) {
        CFakeServer server([reset](int fd, const sockaddr_in&) {
            // Nothing is sent until the "!" arrives, so the silence checks below don't depend on
            // how the threads are timed.
            ReadExactly(fd, 1);  // the client's signal that it has seen silence
            WriteAll(fd, {'T', 'R', 'T', 'P', 0, 0, 0, 1});
            // A reset can make the receiving side lose bytes it has not read yet. The pause gives
            // the client time to take the answer in first.
            std::this_thread::sleep_for(50ms);
            if (reset) {
                // Lingering for 0 seconds makes close send a reset instead of the usual orderly
                // end.
                linger now{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
        });
        CTestClient client;
        ASSERT_TRUE(client.Connect(server.Port())) << client.Problem();
        EXPECT_TRUE(client.ReceivesNothing(100ms)) << client.Problem();
        EXPECT_FALSE(client.ReadTransaction(50ms));
        EXPECT_FALSE(client.IsClosedByPeer(50ms));
        ASSERT_TRUE(client.SendRaw("!"));
        EXPECT_TRUE(client.IsClosedByPeer(5s)) << client.Problem();
        // The answer came before the close: it is still there to read.
        EXPECT_EQ(client.ReadHandshakeAnswer(0ms), 1u) << client.Problem();
        EXPECT_FALSE(client.ReadTransaction(0ms));
        // A closed connection does not count as silence, even though nothing more can arrive on
        // it.
        EXPECT_FALSE(client.ReceivesNothing(0ms));
    }
}

TEST(CTestClient, ConnectsFromTheChosenLoopbackAddressOnly) {
    sockaddr_in seen{};
    {
        // The script returns at once; the peer address is all that is wanted, and it is read after
        // the server's destructor has run.
        CFakeServer server([&](int, const sockaddr_in& peer) { seen = peer; });
        CTestClient client;
        ASSERT_TRUE(client.Connect(server.Port(), CTestClient::LoopbackAddress(300)))
            << client.Problem();
    }
    EXPECT_EQ(ntohl(seen.sin_addr.s_addr), 0x7F00012Eu);  // 127.0.1.46
    EXPECT_EQ(CTestClient::LoopbackAddress(0), "127.0.0.2");
    EXPECT_EQ(CTestClient::LoopbackAddress(65532), "127.0.255.254");
    EXPECT_THROW(CTestClient::LoopbackAddress(65533), SError);

    CTestClient client;
    // A source address outside loopback, or a name in place of a number, raises SError. A
    // connection that fails returns false and leaves its reason in Problem().
    EXPECT_THROW(client.Connect(1, "10.0.0.1"), SError);
    EXPECT_THROW(client.Connect(1, "localhost"), SError);
    // A port nobody listens on any more: refused in good time, and said so.
    uint16_t closedPort = 0;
    {
        CFakeServer server([](int, const sockaddr_in&) {});
        closedPort = server.Port();
        ASSERT_TRUE(client.Connect(closedPort));  // lets the fake server's script end
    }
    // The client still has its end of the earlier connection. The failed attempt must not leave
    // that in use, so it counts as unconnected afterwards and SendRaw returns false.
    EXPECT_FALSE(client.Connect(closedPort, "127.0.0.3", 2s));
    EXPECT_NE(client.Problem().find("refused"), std::string::npos) << client.Problem();
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.SendRaw("x"));
}

}  // namespace
