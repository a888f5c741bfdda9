// Disconnecting users over loopback against the in-process server: the three
// modes and their bans and log lines, protection, users that are not there,
// a permanent ban that clears its whole address, and a ban list that cannot
// be saved.
#include "server/users/CMyDisconnect.h"

#include "server/users/CMyClientInfo.h"
#include "store/CMyBanFile.h"
#include "tests/unit/server/users/CAdminTestServer.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Puts the bytes 0xD2 and 0xD3 around a nickname or address, as the expected log lines and
// refusals carry them.
std::string Quoted(std::string_view text) {
    return "\xD2" + std::string(text) + "\xD3";
}

class CMyDisconnectTest : public CAdminTest {
protected:
    std::unique_ptr<CTestClient> admin;

    // Three roles: "admin" may disconnect and is protected, "guard" is protected without that
    // privilege, and "user" has neither, which makes it the one that can be disconnected.
    void SetUp() override {
        login.AddAccount("admin", "pw",
                         CTestLogin::Access(
                             {access_AnyName, access_DisconnectUser, access_CannotBeDisconnected}));
        login.AddAccount("user", "pw", CTestLogin::Access({access_AnyName}));
        login.AddAccount("guard", "pw",
                         CTestLogin::Access({access_AnyName, access_CannotBeDisconnected}));
        admin = login.LogIn("admin", "pw", "boss");
        ASSERT_TRUE(admin);
    }

    // Sends the request as the administrator. Without a mode the options field is missing
    // altogether, which is not the same request as mode 0; an empty reason leaves out its field
    // likewise.
    std::optional<STestTransaction> Disconnect(uint16_t userID, std::optional<uint32_t> mode,
                                               std::string_view reason = {}) {
        CTestFields fields;
        fields.AddInteger(field_UserID, userID);
        if (mode) fields.AddInteger(field_Options, *mode);
        if (!reason.empty()) fields.AddText(field_Data, reason);
        return login.Request(*admin, tran_DisconnectUser, fields);
    }

    // The server runs in this process and works only while it is pumped, so waiting on the socket
    // alone would not see the close.
    bool ClosedByServer(CTestClient& client) {
        return server.PumpUntil([&] { return client.IsClosedByPeer(kNow); });
    }
    // True when a new connection from the address gets its handshake answered.
    bool Admitted(const std::string& address) {
        CTestClient client;
        if (!client.Connect(server.Port(), address) || !client.SendHandshake()) return false;
        std::optional<uint32_t> answer;
        // Stops at an answer or at a close, so a banned address does not use up the whole wait.
        // After a close without an answer the optional is empty, and the comparison with 0 gives
        // false.
        server.PumpUntil([&] {
            answer = client.ReadHandshakeAnswer(kNow);
            return answer || client.IsClosedByPeer(kNow);
        });
        return answer == 0u;
    }
};

// A missing mode, mode 0 and the unknown mode 7 all disconnect without a ban.
TEST_F(CMyDisconnectTest, EachModeDisconnectsWithItsBanAndLogLine) {
    const struct {
        std::optional<uint32_t> mode;
        const char* logText;
        bool temporary;
        bool permanent;
    } cases[] = {
        {std::nullopt, "Disconnect ", false, false},
        {0, "Disconnect ", false, false},
        {1, "Disconnect & temporary ban ", true, false},
        {2, "Disconnect & permanent ban ", false, true},
        {7, "Disconnect ", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // An address and nickname for each case: a ban from one round must not keep out the next
        // victim, and each log line can be counted as exactly 1.
        std::string address = "127.0.3." + std::to_string(++n);
        std::string nickname = "victim" + std::to_string(n);
        auto victim = LogInFrom(address, "user", "pw", nickname);
        const SClient* record = ClientNamed(nickname);
        ASSERT_TRUE(record);
        // Copied now, because the record is gone once the server has removed the client, and the
        // ban checks below still need the address.
        const uint32_t where = record->address;

        auto reply = Disconnect(record->userID, c.mode);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error, 0u) << reply->GetText(field_ErrorText);
        EXPECT_TRUE(reply->fields.empty());
        EXPECT_TRUE(ClosedByServer(*victim)) << nickname;
        // The closed socket and the removed record are two separate steps, so the record gets a
        // wait of its own.
        server.PumpUntil([&] { return ClientNamed(nickname) == nullptr; });
        EXPECT_FALSE(ClientNamed(nickname)) << "removed by the client pass";
        EXPECT_EQ(LogLines("boss", c.logText + Quoted(nickname)), 1) << nickname;
        EXPECT_EQ(server.App().IsTemporarilyBanned(where), c.temporary) << nickname;
        EXPECT_EQ(server.App().IsPermanentlyBanned(where), c.permanent) << nickname;
        EXPECT_EQ(Admitted(address), !c.temporary && !c.permanent) << nickname;
    }
    EXPECT_FALSE(admin->IsClosedByPeer(kNow));
}

TEST_F(CMyDisconnectTest, ProtectedUsersStayEvenForAProtectedAdministrator) {
    auto guard = login.LogIn("guard", "pw", "guardian");
    ASSERT_TRUE(guard);
    // Asks for the harshest mode, so a refusal that came too late would leave a ban file or a log
    // line behind. Holding the protection oneself gives no right over others who hold it.
    auto reply = Disconnect(ClientNamed("guardian")->userID, 2, "no");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 1u);
    EXPECT_EQ(reply->GetText(field_ErrorText), "You are not allowed to disconnect user " +
                                                   Quoted("guardian") + " (user is protected).");
    server.Pump(milliseconds(50));
    EXPECT_FALSE(guard->IsClosedByPeer(kNow));
    EXPECT_FALSE(fs::exists(Folder() / "Banned"));
    EXPECT_EQ(LogLines("boss", "Disconnect & permanent ban " + Quoted("guardian")), 0);
}

TEST_F(CMyDisconnectTest, UnknownUserGetsTheEmptyReplyAndNoPrivilegeARefusal) {
    // No client has this ID. The request counts as done and not as an error, and even mode 2 makes
    // no ban, as there is no address to put into it.
    auto reply = Disconnect(60000, 2);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
    EXPECT_TRUE(reply->fields.empty());
    EXPECT_FALSE(fs::exists(Folder() / "Banned"));

    auto plain = login.LogIn("user", "pw", "plain");
    CTestFields fields;
    // The target is protected too, so the text of the refusal shows that the missing privilege is
    // tested before the protection.
    fields.AddInteger(field_UserID, ClientNamed("boss")->userID);
    reply = login.Request(*plain, tran_DisconnectUser, fields);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetText(field_ErrorText), "You are not allowed to disconnect users.");
    EXPECT_FALSE(admin->IsClosedByPeer(kNow));
}

TEST_F(CMyDisconnectTest, PermanentBanClearsEveryClientOfTheAddressEachWithItsLine) {
    const std::string address = "127.0.4.1";
    auto first = LogInFrom(address, "user", "pw", "first");
    auto second = LogInFrom(address, "user", "pw", "second");
    auto anonymous = ConnectFrom(address);  // no nickname: named by its address
    auto bystander = login.LogIn("user", "pw", "bystander");
    ASSERT_TRUE(bystander);

    // Names one client only; the other two must go because they share its address.
    auto reply = Disconnect(ClientNamed("first")->userID, 2, "spamming the chat");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
    for (CTestClient* client : {first.get(), second.get(), anonymous.get()})
        EXPECT_TRUE(ClosedByServer(*client));
    EXPECT_FALSE(bystander->IsClosedByPeer(kNow));

    const std::string ban = "Disconnect & permanent ban ";
    // The named client gets two lines, one under the administrator's name for the request and one
    // under its own name for the clearing of the address. The others get the second kind, and the
    // client without a nickname has its address in both places.
    EXPECT_EQ(LogLines("boss", ban + Quoted("first")), 1);
    EXPECT_EQ(LogLines("first", ban + Quoted("first")), 1);
    EXPECT_EQ(LogLines("second", ban + Quoted("second")), 1);
    EXPECT_EQ(LogLines(address, ban + Quoted(address)), 1);
    EXPECT_EQ(LogLines("bystander", ban + Quoted("bystander")), 0);

    auto entries = CMyBanFile::Load(CFileRef(server.Folder()));
    // Three connections were closed, but they share one address and therefore make one entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].enabled);
    EXPECT_EQ(CMyClientInfo::AddressText(entries[0].address), address);
    EXPECT_EQ(entries[0].reason.View(), "spamming the chat");
    // The request carries no date, so the server must have filled it in.
    EXPECT_FALSE(entries[0].date.Empty());
    EXPECT_FALSE(Admitted(address));
}

// "Banned.bak" as a folder with something in it cannot be replaced, so the
// list cannot be saved: the request is refused with the cause before anybody
// is disconnected, and the failure does not count toward the server reset.
TEST_F(CMyDisconnectTest, BanListThatCannotBeSavedDisconnectsNobody) {
    auto victim = login.LogIn("user", "pw", "victim");
    ASSERT_TRUE(victim);
    Disconnect(ClientNamed("victim")->userID, 2);  // the first ban makes "Banned"
    ASSERT_TRUE(fs::exists(Folder() / "Banned"));
    auto victim2 = login.LogIn("user", "pw", "victim2");
    // Has to come after the first ban, which must still be able to save. Making the inner folder
    // creates "Banned.bak" along with it.
    fs::create_directories(Folder() / "Banned.bak" / "inside");
    const uint16_t errorsBefore = server.App().GetErrorCount();

    CTestFields fields;
    fields.AddInteger(field_UserID, ClientNamed("victim2")->userID);
    fields.AddInteger(field_Options, 2);
    auto id = admin->SendTransaction(tran_DisconnectUser, fields);
    std::optional<STestTransaction> reply;
    // Polls without waiting inside the test, so the server keeps being pumped until its answer is
    // there.
    server.PumpUntil([&] { return (reply = admin->WaitForReply(*id, kNow)).has_value(); });
    ASSERT_TRUE(reply) << "a failed request is answered";
    EXPECT_EQ(reply->error, 1u);
    EXPECT_EQ(server.App().GetErrorCount(), errorsBefore);
    server.Pump(milliseconds(50));
    EXPECT_FALSE(victim2->IsClosedByPeer(kNow));
    // The failed ban must not stay in memory either: an address banned there but absent from the
    // file would be let in again after a restart.
    EXPECT_FALSE(server.App().IsPermanentlyBanned(ClientNamed("victim2")->address));
    // The one entry is the earlier ban of "victim", which the failed save has to leave intact.
    EXPECT_EQ(CMyBanFile::Load(CFileRef(server.Folder())).size(), 1u);
}

}  // namespace
