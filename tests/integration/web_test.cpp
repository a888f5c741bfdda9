// The web side of the main port over loopback, without a browser: the
// page's files and what is refused, the headers every response carries,
// the bounds of a request head, and the WebSocket's own rules (masked
// frames, ping, close, no text), each followed by a check that the server
// still serves.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/UTestSockets.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One connection that speaks HTTP and WebSocket frames by hand; every wait
// is bounded by its timeout.
class CWebPeer {
public:
    explicit CWebPeer(uint16_t port) : fd_(UTestSockets::Connect(port)) {}
    ~CWebPeer() {
        if (fd_ >= 0) close(fd_);
    }
    bool IsConnected() const { return fd_ >= 0; }

    bool Send(std::string_view bytes) {
        return UTestSockets::SendAll(fd_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size());
    }

    // A response head with its body (by Content-Length), or none when it
    // does not come whole in time.
    std::optional<std::string> ReadResponse(bool headOnly = false,
                                            std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = Clock::now() + timeout;
        size_t end;
        while ((end = input_.find("\r\n\r\n")) == std::string::npos)
            if (!ReadSome(deadline)) return std::nullopt;
        end += 4;
        size_t length = 0;
        size_t at = input_.substr(0, end).find("Content-Length: ");
        if (at != std::string::npos && !headOnly) length = std::stoul(input_.substr(at + 16));
        while (input_.size() < end + length)
            if (!ReadSome(deadline)) return std::nullopt;
        std::string response = input_.substr(0, end + length);
        input_.erase(0, end + length);
        return response;
    }

    // One frame of the server's: its opcode and payload.
    struct SFrame {
        uint8_t opcode;
        std::string payload;
    };
    std::optional<SFrame> ReadFrame(std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = Clock::now() + timeout;
        while (input_.size() < 2)
            if (!ReadSome(deadline)) return std::nullopt;
        size_t length = uint8_t(input_[1]) & 0x7F;
        size_t head = length == 126 ? 4 : length == 127 ? 10 : 2;
        while (input_.size() < head)
            if (!ReadSome(deadline)) return std::nullopt;
        if (head > 2) {
            length = 0;
            for (size_t i = 2; i < head; ++i) length = length << 8 | uint8_t(input_[i]);
        }
        while (input_.size() < head + length)
            if (!ReadSome(deadline)) return std::nullopt;
        SFrame frame{uint8_t(input_[0] & 0x0F), input_.substr(head, length)};
        input_.erase(0, head + length);
        return frame;
    }

    // True when the server ends the connection within the timeout (bytes
    // before the end are dropped).
    bool IsClosedByServer(std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = Clock::now() + timeout;
        while (ReadSome(deadline)) input_.clear();
        return closed_;
    }

private:
    bool ReadSome(Clock::time_point deadline) {
        if (closed_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        input_.append(chunk, size_t(n));
        return true;
    }

    int fd_;
    bool closed_ = false;
    std::string input_;
};

// A frame as a browser sends it (masked), or with the mask left out.
std::string ClientFrame(uint8_t opcode, std::string_view payload, bool masked = true) {
    static constexpr uint8_t kMask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame(1, char(0x80 | opcode));
    uint8_t maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        frame += char(maskBit | payload.size());
    } else {
        frame += char(maskBit | 127);
        for (int i = 7; i >= 0; --i) frame += char(uint64_t(payload.size()) >> (8 * i));
    }
    if (masked) frame.append(reinterpret_cast<const char*>(kMask), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += masked ? char(payload[i] ^ kMask[i % 4]) : payload[i];
    return frame;
}

// The head of a masked binary frame that announces more than the server
// takes, with the first bytes of its payload.
std::string OversizedFrameStart() {
    std::string frame("\x82\xFF", 2);
    for (int i = 7; i >= 0; --i) frame += char(uint64_t((1 << 20) + 1) >> (8 * i));
    return frame + std::string("\x11\x22\x33\x44", 4) + std::string(64, 'x');
}

// The status code of a response ("HTTP/1.1 404 ..."), 0 when there is none.
int StatusOf(const std::optional<std::string>& response) {
    if (!response || response->size() < 12) return 0;
    return std::stoi(response->substr(9, 3));
}

class WebTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.WriteWebFolder();
        server.WriteFile("Web/js/app.js", "export const ready = true;\n");
        server.WriteFile("Web/.hidden", "not served\n");
        // Many short connections come from one address here, as no browser
        // makes them: the flood guard is told to let them be.
        server.WriteFile("Server.conf", "trusted = [\"127.0.0.1\"]\n[web]\nhead-timeout = 1\n");
        // A link that leads out of the folder, to a file the server could read.
        server.WriteFile("Outside.txt", "outside\n");
        ASSERT_EQ(
            symlink(server.PathOf("Outside.txt").c_str(), server.PathOf("Web/outside.txt").c_str()),
            0);
        ASSERT_TRUE(server.Start()) << server.Problem();
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(server.Port()); }

    std::string Get(std::string_view target, std::string_view extra = "") const {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + Host() + "\r\n" +
               std::string(extra) + "\r\n";
    }

    std::string Upgrade(std::string_view origin) const {
        std::string extra =
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        if (!origin.empty()) extra += "Origin: " + std::string(origin) + "\r\n";
        return Get("/trtp", extra);
    }

    // A WebSocket open on its own connection, its 101 read.
    std::unique_ptr<CWebPeer> OpenWebSocket() {
        auto peer = std::make_unique<CWebPeer>(server.Port());
        EXPECT_TRUE(peer->Send(Upgrade("http://" + Host())));
        EXPECT_EQ(StatusOf(peer->ReadResponse()), 101);
        return peer;
    }

    void ExpectStillServing() {
        CWebPeer page(server.Port());
        ASSERT_TRUE(page.Send(Get("/")));
        EXPECT_EQ(StatusOf(page.ReadResponse()), 200);
        CTestClient client;
        ASSERT_TRUE(client.Connect(server.Port())) << client.Problem();
        EXPECT_TRUE(client.Handshake()) << client.Problem();
    }

    CServerFolder server;
};

TEST_F(WebTest, ServesTheFolderAndNothingElse) {
    struct {
        const char* request;
        int status;
        const char* contentType;  // null: not looked at
    } cases[] = {
        {"GET / HTTP/1.1", 200, "text/html; charset=utf-8"},
        {"GET /index.html?x=1 HTTP/1.1", 200, "text/html; charset=utf-8"},
        {"GET /js/app.js HTTP/1.1", 200, "text/javascript; charset=utf-8"},
        {"HEAD /js/app.js HTTP/1.1", 200, nullptr},
        {"GET /missing.html HTTP/1.1", 404, nullptr},
        {"GET /.hidden HTTP/1.1", 404, nullptr},
        {"GET /js/../.hidden HTTP/1.1", 404, nullptr},
        {"GET /%2e%2e/Outside.txt HTTP/1.1", 404, nullptr},
        {"GET /outside.txt HTTP/1.1", 404, nullptr},
        {"GET /js/ HTTP/1.1", 404, nullptr},
        {"GET /js HTTP/1.1", 404, nullptr},
        {"POST / HTTP/1.1", 405, nullptr},
    };
    for (const auto& c : cases) {
        CWebPeer peer(server.Port());
        ASSERT_TRUE(peer.Send(std::string(c.request) + "\r\nHost: " + Host() + "\r\n\r\n"));
        std::optional<std::string> response =
            peer.ReadResponse(std::string_view(c.request).starts_with("HEAD"));
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(StatusOf(response), c.status) << c.request;
        if (c.contentType) {
            EXPECT_NE(response->find(std::string("Content-Type: ") + c.contentType + "\r\n"),
                      std::string::npos)
                << c.request;
        }
        for (const char* header :
             {"\r\nContent-Security-Policy: default-src 'self'; script-src 'self';",
              "connect-src 'self' ws://" /* followed by the Host */,
              "\r\nX-Content-Type-Options: nosniff\r\n", "\r\nReferrer-Policy: no-referrer\r\n"})
            EXPECT_NE(response->find(header), std::string::npos) << c.request << ": " << header;
    }
    CWebPeer page(server.Port());
    ASSERT_TRUE(page.Send(Get("/")));
    std::optional<std::string> response = page.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->ends_with(CServerFolder::kWebIndex));
    EXPECT_NE(response->find("connect-src 'self' ws://" + Host() + ";"), std::string::npos);
}

TEST_F(WebTest, KeepAliveAnswersPipelinedRequestsInOrder) {
    CWebPeer peer(server.Port());
    ASSERT_TRUE(peer.Send(Get("/js/app.js") + Get("/missing") + Get("/")));
    EXPECT_EQ(StatusOf(peer.ReadResponse()), 200);
    EXPECT_EQ(StatusOf(peer.ReadResponse()), 404);
    std::optional<std::string> last = peer.ReadResponse();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->ends_with(CServerFolder::kWebIndex));
    EXPECT_FALSE(peer.IsClosedByServer(100ms));
}

TEST_F(WebTest, UpgradeOnlyFromTheServersOwnOrigin) {
    struct {
        std::string origin;
        int status;
    } cases[] = {
        {"http://" + Host(), 101},
        {"http://evil.example", 403},
        {"https://" + Host(), 403},  // the page came over plain HTTP
        {"", 403},
    };
    for (const auto& c : cases) {
        CWebPeer peer(server.Port());
        ASSERT_TRUE(peer.Send(Upgrade(c.origin)));
        EXPECT_EQ(StatusOf(peer.ReadResponse()), c.status) << c.origin;
        if (c.status != 101) {
            EXPECT_TRUE(peer.IsClosedByServer()) << c.origin;
        }
    }
}

TEST_F(WebTest, OversizedMalformedAndSlowHeadsAreClosed) {
    {
        CWebPeer peer(server.Port());
        ASSERT_TRUE(peer.Send("GET / HTTP/1.1\r\nHost: " + Host() +
                              "\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n"));
        EXPECT_EQ(StatusOf(peer.ReadResponse()), 431);
        EXPECT_TRUE(peer.IsClosedByServer());
    }
    {
        CWebPeer peer(server.Port());
        ASSERT_TRUE(peer.Send("GET / HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(StatusOf(peer.ReadResponse()), 400);
        EXPECT_TRUE(peer.IsClosedByServer());
    }
    {
        // A head that never ends is cut at the time-out (one second here),
        // as is a kept-alive connection that sends nothing more.
        CWebPeer slow(server.Port());
        CWebPeer idle(server.Port());
        ASSERT_TRUE(idle.Send(Get("/")));
        EXPECT_EQ(StatusOf(idle.ReadResponse()), 200);
        ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: "));
        EXPECT_TRUE(slow.IsClosedByServer(4000ms));
        EXPECT_TRUE(idle.IsClosedByServer(4000ms));
    }
    ExpectStillServing();
}

TEST_F(WebTest, WebSocketFramesFollowTheirRules) {
    struct {
        const char* what;
        std::string frame;
        uint8_t answer;       // the opcode of the server's answer
        std::string payload;  // of the answer; for a close, its code (2 bytes) first
        bool closes;
    } cases[] = {
        {"ping", ClientFrame(0x9, "are you there"), 0xA, "are you there", false},
        {"close", ClientFrame(0x8, "\x03\xE8"), 0x8, "\x03\xE8", true},
        {"text frame", ClientFrame(0x1, "TRTP"), 0x8, "\x03\xEB", true},
        {"unmasked frame", ClientFrame(0x2, "TRTP", false), 0x8, "\x03\xEA", true},
        {"frame above 1 MiB", OversizedFrameStart(), 0x8, "\x03\xF1", true},
    };
    for (const auto& c : cases) {
        auto peer = OpenWebSocket();
        ASSERT_TRUE(peer->Send(c.frame)) << c.what;
        std::optional<CWebPeer::SFrame> answer = peer->ReadFrame();
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->opcode, c.answer) << c.what;
        EXPECT_EQ(answer->payload.substr(0, c.payload.size()), c.payload) << c.what;
        EXPECT_EQ(peer->IsClosedByServer(c.closes ? 5000ms : 100ms), c.closes) << c.what;
    }
    ExpectStillServing();
}

TEST_F(WebTest, TrtpBytesCrossFrameBoundariesBothWays) {
    auto peer = OpenWebSocket();
    // The handshake cut across three frames, the first ending mid-word.
    std::string handshake("TRTPCRVN\0\1\0\2", 12);
    ASSERT_TRUE(peer->Send(ClientFrame(0x2, handshake.substr(0, 3)) +
                           ClientFrame(0x2, handshake.substr(3, 6)) +
                           ClientFrame(0x2, handshake.substr(9))));
    std::string answer;
    while (answer.size() < 8) {
        std::optional<CWebPeer::SFrame> frame = peer->ReadFrame();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->opcode, 0x2);
        answer += frame->payload;
    }
    EXPECT_EQ(answer, std::string("TRTP\0\0\0\0", 8));
}

// A browser that loads the page again and again from one address is not
// taken for a connection flood; sessions from it still are.
TEST(WebFlood, PageLoadsDoNotCountAsAConnectionFlood) {
    CServerFolder server;
    server.WriteWebFolder();
    ASSERT_TRUE(server.Start()) << server.Problem();
    std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        CWebPeer page(server.Port());
        ASSERT_TRUE(page.Send(get));
        ASSERT_EQ(StatusOf(page.ReadResponse()), 200) << "page load " << i + 1;
        ASSERT_TRUE(page.IsClosedByServer()) << "page load " << i + 1;
        // Its close is seen before the next connection comes.
        std::this_thread::sleep_for(20ms);
    }
    CTestClient client;
    ASSERT_TRUE(client.Connect(server.Port())) << client.Problem();
    EXPECT_TRUE(client.Handshake()) << client.Problem();
    EXPECT_FALSE(server.ReadStdout().find("Autobanned") != std::string::npos);
}

TEST(WebDisabled, ServerConfTurnsTheWebClientOff) {
    CServerFolder server;
    server.WriteWebFolder();
    server.WriteFile("Server.conf", "[web]\nenabled = false\n");
    ASSERT_TRUE(server.Start()) << server.Problem();
    CWebPeer peer(server.Port());
    ASSERT_TRUE(peer.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(peer.IsClosedByServer());
    EXPECT_TRUE(server.WaitForLogLine("Killed unknown protocol!"));
}

}  // namespace
