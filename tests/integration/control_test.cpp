// corvane-admin on a running server, over its control socket: each command's
// effect seen over the wire by real clients (a kicked client closed, a live
// ban enforced and saved, a lifted temporary ban letting its address in, a
// setting applied and saved, a polite quit's text), status and who against
// what clients are doing, and the socket's own bounds: owner only, bad
// lines answered while the server serves on, a stale socket replaced.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyConnectionBound.h"
#include "tests/support/CProgramRun.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"
#include "tests/support/UTestSockets.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kLogin = "user";
constexpr const char* kPassword = "pw";

// A raw connection to Server.sock: bytes out, answer lines back, bounded waits.
class CControlLine {
public:
    // A failed connect does not fail the test by itself; it leaves connected_ false, so callers
    // assert on Connected() before they send anything.
    explicit CControlLine(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CControlLine() { close(fd_); }
    bool Connected() const { return connected_; }

    bool Send(std::string_view bytes) {
        return UTestSockets::SendAll(fd_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size());
    }
    // The next answer line, parsed; null JSON when none comes within 5 s.
    json Answer() {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // One read may bring part of a line or several lines. The loop reads until a newline is
        // buffered, and is skipped when an earlier read already brought the next answer.
        while (buffered_.find('\n') == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            // Polling in steps of 100 ms brings the loop back to the deadline check even when
            // nothing arrives.
            if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0) return {};
            // A hang-up is passed on to recv as well: it first returns any bytes still queued, and
            // then 0, which ends the wait.
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            buffered_.append(chunk, size_t(n));
        }
        size_t end = buffered_.find('\n');
        std::string line = buffered_.substr(0, end);
        // Only the line handed out is removed. Whatever came after it stays for the next call, so
        // answers come out in the order the server sent them.
        buffered_.erase(0, end + 1);
        // Parsing without exceptions turns a malformed line into a discarded value. Calling
        // value() on that, or on the null of a timeout, throws, and GoogleTest reports the throw
        // as a failure of the test.
        return json::parse(line, nullptr, false);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    // Bytes received but not yet returned by Answer(); it may hold several whole lines and the
    // start of another.
    std::string buffered_;
};

// SetUp only writes the account. Each test starts the server itself, so that it can first set
// preferences, the open file limit or files that must be there at start-up. Commands go through
// the real tool as a separate process, and their effects are watched by clients on the network
// port.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        CTestLogin::WriteAccount(
            server.PathOf("Users"), kLogin, kPassword,
            CTestLogin::Access({access_NoAgreement, access_AnyName, access_DownloadFile}));
    }

    // Runs the tool to its end and returns its exit code and output. The folder option is put in
    // front, so tests pass just the command; the folder is how the tool finds the right server.
    SProgramResult Admin(std::vector<std::string> args) {
        args.insert(args.begin(), {"--dir", server.Path()});
        SProgramRun run;
        run.program = CV_ADMIN_EXECUTABLE;
        run.args = std::move(args);
        return run.Run();
    }
    // A non-zero exit is recorded, but the output is still parsed, so a caller may get a discarded
    // value after a failure.
    json AdminJson(std::vector<std::string> args) {
        SProgramResult result = Admin(std::move(args));
        EXPECT_EQ(result.exitCode, 0) << result.err << result.problem;
        return json::parse(result.out, nullptr, false);
    }

    // Connected from 127.0.0.<2 + index>, logged in as nickname.
    std::unique_ptr<CTestClient> LogIn(uint32_t index, std::string_view nickname) {
        auto client = std::make_unique<CTestClient>();
        if (!client->Connect(server.Port(), CTestClient::LoopbackAddress(index)) ||
            !client->Handshake()) {
            // Problems are recorded here, so a test that goes on to assert on the null pointer
            // already has the reason in its output.
            ADD_FAILURE() << client->Problem();
            return nullptr;
        }
        auto id = client->SendTransaction(
            tran_Login, CTestLogin::LoginFields(kLogin, kPassword, nickname, 128));
        auto reply = id ? client->WaitForReply(*id) : std::nullopt;
        if (!reply || reply->error != 0) {
            ADD_FAILURE() << "log-in of " << nickname << ": " << client->Problem();
            return nullptr;
        }
        return client;
    }

    // True when a connection from the address gets the handshake answer.
    bool IsLetIn(const std::string& address) {
        CTestClient client;
        // Connect alone proves nothing, because the kernel completes a TCP connection before the
        // server has looked at the address. Only an answered handshake shows that the server let
        // it in.
        return client.Connect(server.Port(), address) && client.Handshake(2000ms);
    }

    // The id `who` gives the client of that nickname (0: none).
    uint32_t IdOf(std::string_view nickname) {
        // Each call runs the tool again, so the id is that of the moment. If two clients shared a
        // nickname, the first one listed would win.
        json who = AdminJson({"who", "--json"});
        for (const json& client : who.value("clients", json::array()))
            if (client.value("nickname", "") == nickname) return client.value("id", 0u);
        return 0;
    }

    CServerFolder server;
};

TEST_F(ControlTest, KickClosesTheClientAndABanIsEnforcedAtOnceAndSaved) {
    ASSERT_TRUE(server.Start()) << server.Problem();
    // The three clients come from three addresses, so that a ban of one cannot close or shut out
    // another.
    auto alice = LogIn(0, "alice");
    auto bob = LogIn(1, "bob");
    auto carol = LogIn(2, "carol");
    ASSERT_TRUE(alice && bob && carol);

    SProgramResult kick = Admin({"kick", std::to_string(IdOf("alice"))});
    EXPECT_EQ(kick.exitCode, 0) << kick.err;
    EXPECT_TRUE(alice->IsClosedByPeer(3000ms)) << "kicked by id";
    EXPECT_TRUE(IsLetIn(alice->SourceAddress())) << "a kick alone bans nobody";

    SProgramResult ban = Admin({"kick", "bob", "--ban", "--reason", "spam"});
    EXPECT_EQ(ban.exitCode, 0) << ban.err;
    EXPECT_TRUE(bob->IsClosedByPeer(3000ms)) << "kicked by nickname";
    EXPECT_FALSE(IsLetIn(bob->SourceAddress()));

    // A ban of an address with a client on it: applied, saved, enforced.
    SProgramResult add = Admin({"ban", "add", carol->SourceAddress(), "--reason", "later"});
    EXPECT_EQ(add.exitCode, 0) << add.err;
    EXPECT_TRUE(carol->IsClosedByPeer(3000ms));
    EXPECT_FALSE(IsLetIn(carol->SourceAddress()));
    // The file is searched as raw text for the two reasons, which shows that both ways of banning,
    // by kick and by address, reach the disk while the server is still running.
    std::string banned = SProgramRun::ReadFile(server.PathOf("Banned"));
    EXPECT_NE(banned.find("spam"), std::string::npos);
    EXPECT_NE(banned.find("later"), std::string::npos);
    EXPECT_TRUE(fs::exists(server.PathOf("Banned.bak"))) << "saved the server's way";
    EXPECT_EQ(Admin({"ban", "add", carol->SourceAddress()}).exitCode, 1) << "listed already";

    // Disabling keeps the entry but stops its effect. The restart below checks that this state is
    // saved too, and not only the ban.
    EXPECT_EQ(Admin({"ban", "disable", carol->SourceAddress()}).exitCode, 0);
    EXPECT_TRUE(IsLetIn(carol->SourceAddress())) << "a disabled ban is not enforced";
    EXPECT_EQ(Admin({"kick", "nobody-here"}).exitCode, 1);

    // What the running server saved holds after a restart.
    ASSERT_TRUE(server.Stop());
    // The restart has to run on the folder as the first run left it, hence keep: bob must still be
    // shut out and carol, whose ban was disabled, let in.
    ASSERT_TRUE(server.Start(CServerFolder::EPrefs::keep)) << server.Problem();
    EXPECT_FALSE(IsLetIn(bob->SourceAddress()));
    EXPECT_TRUE(IsLetIn(carol->SourceAddress()));
}

TEST_F(ControlTest, ALiftedTemporaryBanLetsTheAddressIn) {
    ASSERT_TRUE(server.Start()) << server.Problem();
    const std::string flooder = CTestClient::LoopbackAddress(5);
    // Twelve connections in a row from one address is a flood.
    for (int i = 0; i < 12; ++i) {
        CTestClient client;
        ASSERT_TRUE(client.Connect(server.Port(), flooder));
        // The handshake result is ignored, since the last connections of the run may already be
        // refused.
        client.Handshake(1000ms);
    }
    ASSERT_FALSE(IsLetIn(flooder)) << "autobanned";
    SProgramResult list = Admin({"ban", "temp", "list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find(flooder + " "), std::string::npos) << list.out;

    SProgramResult lift = Admin({"ban", "temp", "lift", flooder});
    EXPECT_EQ(lift.exitCode, 0) << lift.err;
    // The address connects again straight after its flood, so this passes only if the lift is not
    // undone at once by the connections made before it.
    EXPECT_TRUE(IsLetIn(flooder));
    // An empty list prints nothing at all, not even a heading, so the output can be compared
    // exactly.
    EXPECT_EQ(Admin({"ban", "temp", "list"}).out, "");
    SProgramResult again = Admin({"ban", "temp", "lift", flooder});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("is not banned"), std::string::npos) << again.err;
}

// The server name reaches the world in the tracker registration: a tracker
// made here on loopback hears the new name as soon as the setting is saved.
TEST_F(ControlTest, ASettingIsAppliedAtOnceAndSavedInPrefs) {
    // Registrations are datagrams, so a bound UDP socket is enough to play the tracker. Nothing
    // needs to accept or answer.
    int tracker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(tracker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The port was left 0 for bind, which lets the kernel pick a free one. This call writes the
    // chosen port back into the address, and it has to happen before the preference below is built
    // from it.
    getsockname(tracker, reinterpret_cast<sockaddr*>(&address), &size);
    server.prefs.serverName = "Old Name";
    server.prefs.optionFlags |= kTestOptRegisterWithTrackers;
    server.prefs.trackers[0].address = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ASSERT_TRUE(server.Start()) << server.Problem();

    SProgramResult set = Admin({"prefs", "set", "serverName", "Live Name"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    // The file is read as soon as the tool has ended, without a retry, because the command must
    // not report success before the setting is on disk.
    EXPECT_NE(SProgramRun::ReadFile(server.PathOf("Prefs")).find("Live Name"), std::string::npos)
        << "saved before the command ends";
    bool heard = false;
    // Datagrams sent before the change may still be queued with the old name, so the loop reads
    // past them. It makes at most 20 tries of up to 250 ms, about 5 s in all.
    for (int i = 0; i < 20 && !heard; ++i) {
        pollfd p{tracker, POLLIN, 0};
        if (poll(&p, 1, 250) <= 0) continue;
        char datagram[1024];
        ssize_t n = recv(tracker, datagram, sizeof datagram, 0);
        heard =
            n > 0 && std::string_view(datagram, size_t(n)).find("Live Name") != std::string::npos;
    }
    close(tracker);
    EXPECT_TRUE(heard) << "the registration after the change carries the new name";
    // A malformed value gives exit status 2, while a command that the server's state does not
    // permit, such as kicking an unknown client, gives 1.
    EXPECT_EQ(Admin({"prefs", "set", "maxDownloads", "0x"}).exitCode, 2) << "checked first";
    auto client = LogIn(0, "after");
    EXPECT_TRUE(client) << "the server serves on";
}

TEST_F(ControlTest, APoliteQuitSendsItsTextAndEndsWhenTheLastClientHasGone) {
    ASSERT_TRUE(server.Start()) << server.Problem();
    auto client = LogIn(0, "stays");
    ASSERT_TRUE(client);
    // Without an option, quit does nothing while clients are connected and only reports how many
    // there are. The polite quit that follows relies on the server still running.
    SProgramResult asked = Admin({"quit"});
    EXPECT_EQ(asked.exitCode, 1) << "clients are connected and the server would ask";
    EXPECT_NE(asked.err.find("1 clients are connected"), std::string::npos) << asked.err;

    SProgramResult polite = Admin({"quit", "--polite", "Back at noon"});
    EXPECT_EQ(polite.exitCode, 0) << polite.err;
    auto notice = client->WaitForTransaction(tran_DisconnectMessage, 3000ms);
    ASSERT_TRUE(notice) << client->Problem();
    const STestField* text = notice->Find(field_Data);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text->bytes.begin(), text->bytes.end()), "Back at noon");
    // The notice has arrived but the client is still connected, so the server has to wait. Closing
    // the client on the next line is what lets it end.
    EXPECT_TRUE(server.IsRunning());
    client->Close();
    // At most 50 waits of 100 ms, so the server gets about 5 s to notice the close and end.
    for (int i = 0; i < 50 && server.IsRunning(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(server.IsRunning());
    EXPECT_EQ(server.ExitCode(), 0);
    EXPECT_FALSE(fs::exists(server.PathOf("Server.sock"))) << "removed at quit";
    // With the socket gone the tool cannot reach a server, and it has to say so instead of hanging
    // or reporting success.
    SProgramResult none = Admin({"status"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no server runs in"), std::string::npos) << none.err;
}

TEST_F(ControlTest, StatusWhoAndMetricsShowAFrozenDownloadInProgressAndAQueuedOneWaiting) {
    // With one download allowed at a time, the first takes the only place and the second has to
    // queue.
    server.prefs.maxDownloads = 1;
    // 32 MiB is meant to be far more than the socket buffers hold, so a client that never reads
    // keeps the download unfinished for as long as the test looks at it.
    server.WriteFile("Files/big.bin", std::string(size_t(32) << 20, 'x'));
    ASSERT_TRUE(server.Start()) << server.Problem();
    auto client = LogIn(0, "reader");
    ASSERT_TRUE(client);
    // Asks for the file and returns the reference number, or no bytes if there was none. A queued
    // download gets its number at once too, which is why the second call is also expected to
    // return four bytes.
    auto grant = [&] {
        CTestFields fields;
        fields.AddText(field_FileName, "big.bin");
        auto id = client->SendTransaction(tran_DownloadFile, fields);
        auto reply = id ? client->WaitForReply(*id) : std::nullopt;
        const STestField* ref = reply ? reply->Find(field_RefNum) : nullptr;
        return ref ? ref->bytes : std::vector<uint8_t>{};
    };
    std::vector<uint8_t> first = grant();
    ASSERT_EQ(first.size(), 4u);
    CTestClient frozen;  // connects and never reads
    // The transfer connection comes from the same address as the client that was granted the
    // download.
    ASSERT_TRUE(frozen.Connect(server.TransferPort(), client->SourceAddress()));
    ASSERT_TRUE(frozen.SendTransferHandshake(first, 0, 0));
    std::vector<uint8_t> second = grant();
    ASSERT_EQ(second.size(), 4u);

    json statistics;
    // The transfer starts some time after its handshake was sent, so the status is asked for
    // repeatedly. The last answer is kept, and the checks below report it if the count never
    // reached 1.
    for (int i = 0; i < 50; ++i) {
        statistics = AdminJson({"status", "--json"}).value("statistics", json::object());
        if (statistics.value("downloadsInProgress", 0) == 1) break;
        std::this_thread::sleep_for(100ms);
    }
    // The default of -1 makes a missing key fail, even where the expected count is 0.
    EXPECT_EQ(statistics.value("connected", -1), 1) << statistics.dump();
    EXPECT_EQ(statistics.value("downloadsInProgress", -1), 1) << statistics.dump();
    EXPECT_EQ(statistics.value("waitingDownloads", -1), 1) << statistics.dump();
    EXPECT_EQ(statistics.value("uploadsInProgress", -1), 0) << statistics.dump();
    EXPECT_EQ(statistics.value("connections", -1), 1) << statistics.dump();

    json who = AdminJson({"who", "--json"}).value("clients", json::array());
    ASSERT_EQ(who.size(), 1u) << who.dump();
    EXPECT_EQ(who[0].value("nickname", ""), "reader");
    EXPECT_EQ(who[0].value("address", ""), client->SourceAddress());
    ASSERT_EQ(who[0]["downloads"].size(), 1u) << who.dump();
    EXPECT_EQ(who[0]["downloads"][0].value("name", ""), "big.bin");
    // The default of 100 makes a missing percentage fail as well.
    EXPECT_LT(who[0]["downloads"][0].value("percent", 100), 100) << "frozen";
    ASSERT_EQ(who[0]["waiting"].size(), 1u) << who.dump();
    EXPECT_EQ(who[0]["waiting"][0].value("place", 0), 1);

    SProgramResult metrics = Admin({"metrics"});
    EXPECT_EQ(metrics.exitCode, 0) << metrics.err;
    // The newlines on both sides make each text match a whole line, so a value of 10 or a longer
    // metric name does not pass for it.
    for (const char* line :
         {"\ncorvane_clients_connected 1\n", "\ncorvane_downloads_in_progress 1\n",
          "\ncorvane_downloads_waiting 1\n"})
        EXPECT_NE(metrics.out.find(line), std::string::npos) << line << metrics.out;
}

// Only the folder's owner (or root) may talk to the server: the socket is
// owner only, and even when its mode is opened up the server closes another
// user's connection at once and logs it.
TEST_F(ControlTest, AConnectionFromAnotherUserIsClosedAtOnceAndLogged) {
    // Only root can run a program as another user, so the test is skipped for everybody else.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    ASSERT_TRUE(server.Start()) << server.Problem();
    const std::string socketPath = server.PathOf("Server.sock");
    struct stat st;
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Connecting takes search permission on the folder and write permission on the socket. Both
    // are granted here so that the file modes no longer stop the other user, and what closes the
    // connection is the server's own check of who is calling.
    ASSERT_EQ(chmod(server.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
    SProgramRun run;
    run.program = "/usr/sbin/runuser";
    run.args = {"-u", "nobody", "--", CV_ADMIN_EXECUTABLE, "--dir", server.Path(), "status"};
    SProgramResult result = run.Run();
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err << result.problem;
    EXPECT_NE(result.err.find("closed the control connection"), std::string::npos) << result.err;
    // The log names the numeric user id; the test relies on nobody being 65534 on the host.
    EXPECT_TRUE(server.WaitForLogLine("Refused a control connection from user id 65534"))
        << server.ReadStdout();
    EXPECT_EQ(Admin({"status"}).exitCode, 0) << "the owner still may";
}

TEST_F(ControlTest, ABroadcastReachesEveryClientAndReloadTakesANewAgreement) {
    // This account lacks access_NoAgreement, so its log-in is shown the agreement. The default
    // account has that bit and would get none.
    CTestLogin::WriteAccount(server.PathOf("Users"), "reader", kPassword,
                             CTestLogin::Access({access_AnyName}));
    ASSERT_TRUE(server.Start()) << server.Problem();
    auto one = LogIn(0, "one");
    auto two = LogIn(1, "two");
    ASSERT_TRUE(one && two);
    SProgramResult sent = Admin({"broadcast", "Maintenance at noon"});
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    // The list holds plain pointers because the unique_ptrs cannot be copied into it; one and two
    // go on owning the clients.
    for (CTestClient* client : {one.get(), two.get()}) {
        auto message = client->WaitForTransaction(tran_ServerMessage, 3000ms);
        ASSERT_TRUE(message) << client->Problem();
        const STestField* text = message->Find(field_Data);
        ASSERT_TRUE(text);
        EXPECT_EQ(std::string(text->bytes.begin(), text->bytes.end()), "Maintenance at noon");
    }
    EXPECT_EQ(Admin({"broadcast", ""}).exitCode, 1) << "an empty message is not sent";

    // The file is written while the server runs, so its text can reach a client only through the
    // reload.
    server.WriteFile("Agreement.txt", "Be kind.");
    SProgramResult reload = Admin({"reload"});
    EXPECT_EQ(reload.exitCode, 0) << reload.err;
    CTestClient reader;
    ASSERT_TRUE(reader.Connect(server.Port(), CTestClient::LoopbackAddress(2)) &&
                reader.Handshake());
    // Only the sending is checked. The test waits for the agreement itself, not for the reply to
    // the log-in.
    ASSERT_TRUE(
        reader.SendTransaction(tran_Login, CTestLogin::LoginFields("reader", kPassword, "r", 128)));
    auto agreement = reader.WaitForTransaction(tran_ShowAgreement, 3000ms);
    ASSERT_TRUE(agreement) << reader.Problem();
    const STestField* text = agreement->Find(field_Data);
    ASSERT_TRUE(text) << "the agreement read at the reload";
    EXPECT_EQ(std::string(text->bytes.begin(), text->bytes.end()), "Be kind.");
}

// A control client that asks and never reads holds back only itself: past
// the rate its requests are refused unread, past the answers' mark it is not
// read at all, and everybody else is served meanwhile.
TEST_F(ControlTest, AControlClientThatFloodsAndReadsNothingHoldsBackOnlyItself) {
    ASSERT_TRUE(server.Start()) << server.Problem();
    CControlLine flood(server.PathOf("Server.sock"));
    ASSERT_TRUE(flood.Connected());
    std::string burst;
    // All 120 requests are sent in one go, so that they reach the server within a moment and its
    // limit on the rate has to act.
    for (int i = 0; i < 120; ++i) burst += "{\"command\": \"ban temp list\"}\n";
    ASSERT_TRUE(flood.Send(burst));
    int ok = 0;
    int refused = 0;
    // Refused requests are answered too, so 120 answers are due. One that failed to come would end
    // the test when its null is read below.
    for (int i = 0; i < 120; ++i) {
        json answer = flood.Answer();
        if (answer.value("ok", false)) ++ok;
        if (answer.value("error", "").find("too many requests") != std::string::npos) ++refused;
    }
    // Both bounds fit a limit of 50 requests a second. If all 120 fall into one window, 50 are
    // served and 70 refused; if they straddle two, up to 100 are served and at least 20 refused.
    EXPECT_GE(ok, 50);
    EXPECT_GE(refused, 20) << "120 requests span at most two one-second windows";

    // Many requests, none of the answers read: the server serves on.
    std::string line = "{\"command\": \"status\"}\n";
    // 4 MiB of 22-byte lines is about 190,000 requests, far more than the server reads while the
    // answers pile up unread.
    std::string many;
    while (many.size() < (size_t(4) << 20)) many += line;
    // The send needs its own thread because it blocks once the server stops reading and the
    // buffers are full. The thread uses flood and many by reference, so it has to be joined before
    // either goes away.
    std::thread writer([&] { flood.Send(many); });  // stops when the server stops reading
    std::this_thread::sleep_for(500ms);
    // Up to the join these are EXPECTs, not ASSERTs: an early return would destroy a thread that
    // is still joinable, and that terminates the whole test program.
    EXPECT_TRUE(LogIn(0, "served"));
    SProgramResult status = Admin({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    // Stop has to come before join. The other way round, join would wait for a send that nothing
    // ends.
    server.Stop();  // ends the writer's blocked send
    writer.join();
}

// When clients fill every connection the server may hold, the operator
// still gets through to see and act.
TEST_F(ControlTest, TheOperatorGetsThroughWhenClientsFillTheConnectionBound) {
    constexpr uint64_t kOpenFiles = 128;
    server.openFileLimit = kOpenFiles;
    ASSERT_TRUE(server.Start()) << server.Problem();
    // The bound comes from the server's own function, so the test fills exactly what this limit
    // leaves, even if the calculation changes.
    const uint32_t bound = CMyConnectionBound::ForLimit(kOpenFiles);
    std::vector<std::unique_ptr<CTestClient>> clients;
    // Each client has its own address, so the limit per address cannot strike before the bound.
    // Its answered handshake shows that the server has taken it in before the next one comes.
    for (uint32_t i = 0; i < bound; ++i) {
        clients.push_back(std::make_unique<CTestClient>());
        ASSERT_TRUE(clients.back()->Connect(server.Port(), CTestClient::LoopbackAddress(i)));
        ASSERT_TRUE(clients.back()->Handshake()) << i << clients.back()->Problem();
    }
    CTestClient beyond;
    // Connect still succeeds here because the kernel accepts it; the refusal shows only when the
    // server closes the connection.
    ASSERT_TRUE(beyond.Connect(server.Port(), CTestClient::LoopbackAddress(bound)));
    ASSERT_TRUE(beyond.IsClosedByPeer(2000ms)) << "the bound is full";
    json status = AdminJson({"status", "--json"});
    // The clients have done the handshake and not logged in, yet each counts as connected. The
    // default of 0 makes a missing count fail.
    EXPECT_EQ(status["statistics"].value("connected", 0u), bound) << status.dump();
}

TEST_F(ControlTest, BadRequestLinesAreAnsweredWithAnErrorAndTheServerServesOn) {
    ASSERT_TRUE(server.Start()) << server.Problem();
    CControlLine line(server.PathOf("Server.sock"));
    ASSERT_TRUE(line.Connected());
    struct SCase {
        std::string bytes;
        std::string error;  // a part of the answer's error
    };
    // The rows go from text that is not JSON, through JSON of the wrong shape, to commands with
    // bad or missing arguments. The nested brackets make 60,001 bytes with the newline, below the
    // limit of 65536, so they get as far as the parser and test its depth. The two rows with
    // 70,000 characters are over the limit, whether or not they hold a proper request.
    const SCase cases[] = {
        {"not json\n", "not one JSON object"},
        {"[1, 2]\n", "a JSON object"},
        {"{\"command\": 7}\n", "must be a text"},
        {"{\"command\": \"explode\"}\n", "unknown command"},
        {"{\"command\": \"kick\"}\n", "needs \"client\""},
        {"{\"command\": \"ban temp lift\", \"address\": \"1.2.3\"}\n", "not an IPv4 address"},
        {std::string(30000, '[') + std::string(30000, ']') + "\n", "a JSON object"},
        {std::string(70000, 'x') + "\n", "longer than 65536 bytes"},
        {"{\"command\": \"broadcast\", \"text\": \"" + std::string(70000, 'y') + "\"}\n",
         "longer than 65536 bytes"},
    };
    // All rows share one connection. Each line must get exactly one answer, or the later rows
    // would be compared with the answer to an earlier one.
    for (const SCase& c : cases) {
        ASSERT_TRUE(line.Send(c.bytes));
        json answer = line.Answer();
        // The default of true makes an answer without "ok" fail instead of passing for a refusal.
        EXPECT_EQ(answer.value("ok", true), false) << c.bytes.substr(0, 40);
        EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos)
            << c.bytes.substr(0, 40) << " -> " << answer.dump();
    }
    // A good request after the overlong lines shows that the server skipped to the end of each of
    // them and found the start of the next request again.
    ASSERT_TRUE(line.Send("{\"command\": \"status\"}\n"));
    EXPECT_EQ(line.Answer().value("ok", false), true) << "the same connection serves on";
    EXPECT_TRUE(LogIn(0, "still"));
}

TEST_F(ControlTest, AStaleSocketLeftByAKilledServerIsReplacedAtTheNextStart) {
    ASSERT_TRUE(server.Start()) << server.Problem();
    // SIGKILL cannot be caught, so the server gets no chance to remove its socket as it does when
    // it quits.
    ASSERT_EQ(kill(server.Pid(), SIGKILL), 0);
    for (int i = 0; i < 50 && server.IsRunning(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(server.IsRunning());
    ASSERT_TRUE(fs::exists(server.PathOf("Server.sock"))) << "left behind";
    // The socket file still exists but no process listens on it, so the tool has to fail as it
    // would without a server.
    EXPECT_EQ(Admin({"status"}).exitCode, 1) << "nobody answers on it";

    ASSERT_TRUE(server.Start(CServerFolder::EPrefs::keep)) << server.Problem();
    SProgramResult status = Admin({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    // The tool getting an answer proves that the new server listens at the same path, and the
    // count of 0 that it starts without clients.
    EXPECT_NE(status.out.find("connected 0"), std::string::npos) << status.out;
    SProgramResult quit = Admin({"quit", "--now"});
    EXPECT_EQ(quit.exitCode, 0) << quit.err;
    // The process may take a moment to end after the tool has returned, so its end is polled for,
    // again for about 5 s.
    for (int i = 0; i < 50 && server.IsRunning(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(server.IsRunning()) << "the tool returned once it had quit";
}

}  // namespace
