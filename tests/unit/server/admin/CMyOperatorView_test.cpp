// What the application shows the operator through its view, run in-process
// with a recording view: log lines with a peer's control bytes shown as
// '?', the quit prompt and its answers, sounds and statistics.
#include "server/admin/CMyOperatorView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/UApplication.h"
#include "protocol/TransactionIDs.h"
#include "store/SMyAccount.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kNow{0};

SMySettings SettingsWith(uint32_t optionFlags) {
    SMySettings settings = CMyPrefs::Defaults();
    settings.optionFlags = optionFlags;
    return settings;
}

// Connects and sends the handshake with the given sub-protocol code; waits
// for the answer.
std::optional<uint32_t> Handshake(CInProcessServer& server, CTestClient& client,
                                  const std::string& source, std::string_view code = "CRVN") {
    EXPECT_TRUE(client.Connect(server.Port(), source));
    EXPECT_TRUE(client.SendHandshake(code, 1, 2));
    std::optional<uint32_t> answer;
    server.PumpUntil([&] { return (answer = client.ReadHandshakeAnswer(kNow)).has_value(); });
    return answer;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A rejected handshake names its four sub-protocol bytes in the log: an
// escape sequence, a line feed, NULs or DEL show as '?', so the log text holds
// exactly one line per event and the terminal of standard output is safe.
TEST(CMyOperatorView, RejectedHandshakeBytesAreLoggedWithQuestionMarks) {
    struct {
        std::string code;
        std::string logged;
    } cases[] = {
        {"\x1B[2J", "Incompatible version (?[2J2)"},
        {"AB\nC", "Incompatible version (AB?C2)"},
        {std::string("\0\0\0\0", 4), "Incompatible version (????2)"},
        {"\r\x7F\t.", "Incompatible version (???.2)"},
    };
    CInProcessServer server;
    uint32_t index = 0;
    for (const auto& c : cases) {
        CTestClient client;
        EXPECT_EQ(Handshake(server, client, CTestClient::LoopbackAddress(index++), c.code), 1u);
        ASSERT_TRUE(server.PumpUntil([&] { return server.LogHas(c.logged); })) << c.logged;
        auto& lines = server.View().lines;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.ends_with(c.logged);
        })) << c.logged;
    }
    const std::string& text = server.App().GetLog().Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r') + 1, long(server.View().lines.size()));
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) {
        return (uint8_t(ch) < 0x20 && ch != '\r') || ch == 0x7F;
    }));
}

// A client's own nickname is cleaned at log-in, but a user without
// access_AnyName is shown by the account's name, which an administrator
// sent: its control bytes reach the log line and the Connect log as '?'.
TEST(CMyOperatorView, ANicknameWithControlBytesShowsQuestionMarksInTheConnectLog) {
    CInProcessServer server(SettingsWith(optLogConnects));
    SMyAccount account;
    account.login.Assign("user");
    account.name.Assign("evil\x1B[2J\nname\t");
    server.App().Accounts().NewAccount(account);
    CTestLogin login(server);
    auto client = login.LogIn("user", "", "ignored");
    ASSERT_TRUE(client);
    std::string log = ReadFile(server.Folder() + "/Connect Log.txt");
    EXPECT_NE(log.find("\tuser\tevil?[2J?name?\r"), std::string::npos) << log;
    EXPECT_TRUE(server.LogHas("evil?[2J?name? "));
    EXPECT_FALSE(server.LogHas("\x1B"));
}

// The operator is asked only while clients are connected and optConfirmQuit
// is set; the answer decides.
TEST(CMyOperatorView, TheQuitPromptsAnswerDecides) {
    struct {
        const char* what;
        EMyQuitChoice choice;
        std::string message;
        bool quits;             // the loop stops at once
        bool quittingPolitely;  // the clients are told and the server waits for them
    } cases[] = {
        {"cancel", EMyQuitChoice::cancel, "", false, false},
        {"quit now", EMyQuitChoice::quitNow, "", true, false},
        {"polite quit", EMyQuitChoice::politeQuit, "Closing for the night", false, true},
        {"polite quit, nothing typed", EMyQuitChoice::politeQuit, "", true, false},
    };
    for (const auto& c : cases) {
        CInProcessServer server(SettingsWith(optConfirmQuit));
        CTestLogin login(server);
        login.AddAccount("user", "pw", CTestLogin::Access({}));
        auto client = login.LogIn("user", "pw", "alice");
        ASSERT_TRUE(client) << c.what;
        server.App().RequestQuit();
        server.App().RequestQuit();  // the prompt is open: not asked twice
        EXPECT_EQ(server.View().quitPrompts, 1) << c.what;
        EXPECT_FALSE(UApplication::IsQuitting()) << c.what;
        ASSERT_TRUE(server.View().AnswerQuit(c.choice, c.message)) << c.what;
        EXPECT_EQ(UApplication::IsQuitting(), c.quits) << c.what;
        EXPECT_EQ(server.App().IsQuittingPolitely(), c.quittingPolitely) << c.what;
        if (c.quittingPolitely) {
            auto notice = login.AwaitType(*client, tran_DisconnectMessage);
            ASSERT_TRUE(notice) << c.what;
            EXPECT_EQ(notice->GetText(field_Data), c.message);
        }
        if (c.choice == EMyQuitChoice::cancel) {
            server.App().RequestQuit();
            EXPECT_EQ(server.View().quitPrompts, 2) << "asked again after a cancel";
        }
    }
}

TEST(CMyOperatorView, NobodyIsAskedWithoutClientsOrWithoutConfirmQuit) {
    {
        CInProcessServer server(SettingsWith(optConfirmQuit));
        server.App().RequestQuit();
        EXPECT_TRUE(UApplication::IsQuitting());
        EXPECT_EQ(server.View().quitPrompts, 0);
    }
    CInProcessServer server(SettingsWith(0));
    CTestClient client;
    ASSERT_EQ(Handshake(server, client, "127.0.0.2"), 0u);
    server.App().RequestQuit();
    EXPECT_TRUE(UApplication::IsQuitting());
    EXPECT_EQ(server.View().quitPrompts, 0);
}

// 128 for a connection, 129 for a client that left, 130 for a rejected
// one; nothing at all while optPlaySounds is off.
TEST(CMyOperatorView, SoundsFollowTheClientsAndTheSwitch) {
    for (bool on : {true, false}) {
        CInProcessServer server(SettingsWith(on ? optPlaySounds : 0));
        {
            CTestClient client;
            ASSERT_EQ(Handshake(server, client, "127.0.0.2"), 0u);
            client.Close();
            ASSERT_TRUE(server.PumpUntil([&] { return server.App().Clients().Empty(); }));
        }
        CTestClient stranger;
        ASSERT_TRUE(stranger.Connect(server.Port(), "127.0.0.3"));
        ASSERT_TRUE(stranger.SendRaw("HTTP/1.0 GET /"));
        ASSERT_TRUE(server.PumpUntil([&] { return server.LogHas("Killed unknown protocol!"); }));
        std::vector<int16_t> expected;
        if (on) expected = {128, 129, 128, 130};
        EXPECT_EQ(server.View().sounds, expected) << (on ? "on" : "off");
    }
}

TEST(CMyOperatorView, StatisticsFollowEveryArrivalAndDeparture) {
    CInProcessServer server;
    CTestClient a, b;
    ASSERT_EQ(Handshake(server, a, "127.0.0.2"), 0u);
    ASSERT_EQ(Handshake(server, b, "127.0.0.3"), 0u);
    a.Close();
    ASSERT_TRUE(server.PumpUntil([&] { return server.App().Clients().Count() == 1; }));
    const auto& shown = server.View().statistics;
    ASSERT_EQ(shown.size(), 3u);
    SMyStatistics last;
    last.currentConnections = 1;
    last.connectionPeak = 2;
    last.connectionCounter = 2;
    EXPECT_EQ(shown.back(), last);
    EXPECT_EQ(shown[1].currentConnections, 2u);
    EXPECT_EQ(server.App().GetStatistics(), last);
}

}  // namespace
