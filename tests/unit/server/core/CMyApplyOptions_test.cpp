// The operator's saved options applied to a running server (in-process):
// the settings run and go to "Prefs", the ban list is saved and enforced,
// the banner is loaded again only when it changed, and a save that fails is
// told to the operator without undoing what runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/core/CMyApplication.h"
#include "store/CMyBanList.h"
#include "store/CMyPrefs.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestClient.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
constexpr milliseconds kNow{0};

uint32_t Address(const char* text) {
    return inet_addr(text);  // network order, as SClient::address
}

SBanEntry Ban(const char* address, bool enabled = true) {
    SBanEntry entry;
    entry.enabled = enabled;
    entry.address = Address(address);
    entry.date.Assign("Jan  2 2027");
    entry.reason.Assign("test");
    return entry;
}

class CMyApplyOptionsTest : public ::testing::Test {
protected:
    CInProcessServer server;

    // Connects from the address and completes the handshake, pumping the loop.
    std::unique_ptr<CTestClient> Connect(const std::string& source) {
        auto client = std::make_unique<CTestClient>();
        EXPECT_TRUE(client->Connect(server.Port(), source));
        EXPECT_TRUE(client->SendHandshake());
        std::optional<uint32_t> answer;
        server.PumpUntil([&] { return (answer = client->ReadHandshakeAnswer(kNow)).has_value(); });
        EXPECT_EQ(answer, 0u) << source;
        return client;
    }

    bool ClosedByServer(CTestClient& client) {
        return server.PumpUntil([&] { return client.IsClosedByPeer(kNow); });
    }

    // The running settings with other values for what the options window
    // edits.
    SMySettings Edited() {
        SMySettings settings = server.App().GetSettings();
        settings.serverName.Assign("Edited Name");
        settings.serverDescription.Assign("Edited description");
        settings.maxDownloads = 7;
        settings.maxDownloadsPerClient = 2;
        return settings;
    }

    // A file of the server's state replaced by a folder with something in
    // it: neither written over nor read, so that its save fails.
    void Block(const char* name) {
        fs::path path = fs::path(server.Folder()) / name;
        fs::remove(path);
        fs::create_directories(path / "blocked");
    }

    size_t AlertsSaying(const std::string& text) {
        size_t n = 0;
        for (const auto& [title, alert] : server.View().alerts)
            n += title == "ERROR" && alert.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(CMyApplyOptionsTest, TheSettingsRunAndArePutInPrefs) {
    uint16_t port = server.Port();
    SMySettings edited = Edited();
    edited.serverPort = uint16_t(port + 10);
    SMyOptionsSaveFailures failures = server.App().ApplyOptions(edited, {});
    EXPECT_FALSE(failures.Any());
    EXPECT_TRUE(server.View().alerts.empty());
    const SMySettings& running = server.App().GetSettings();
    EXPECT_EQ(running.serverName.Str(), "Edited Name");
    EXPECT_EQ(running.maxDownloads, 7);
    SMySettings saved = CMyPrefs::Load(server.Folder()).settings;
    EXPECT_EQ(saved.serverName.Str(), "Edited Name");
    EXPECT_EQ(saved.serverDescription.Str(), "Edited description");
    EXPECT_EQ(saved.maxDownloads, 7);
    EXPECT_EQ(saved.maxDownloadsPerClient, 2);
    EXPECT_EQ(saved.serverPort, port + 10);
    EXPECT_EQ(server.App().GetPortInUse(), port) << "a new port is for the next start";
    Connect("127.0.0.1");
}

TEST_F(CMyApplyOptionsTest, TheBanListIsSavedAndItsNewlyBannedClientsDisconnected) {
    auto banned = Connect("127.0.0.5");
    auto kept = Connect("127.0.0.6");
    std::vector<SBanEntry> bans = {Ban("127.0.0.5"), Ban("127.0.0.6", false)};
    EXPECT_FALSE(server.App().ApplyOptions(server.App().GetSettings(), bans).Any());
    EXPECT_TRUE(ClosedByServer(*banned));
    EXPECT_TRUE(server.PumpUntil([&] { return server.App().Clients().Count() == 1; }));
    EXPECT_FALSE(kept->IsClosedByPeer(kNow)) << "a disabled entry bans nobody";
    EXPECT_TRUE(server.LogHas("Disconnect & permanent ban"));
    EXPECT_EQ(CMyBanList(server.Folder()).LoadBanEntries(), bans);
    EXPECT_TRUE(server.App().IsPermanentlyBanned(Address("127.0.0.5")));
    EXPECT_FALSE(server.App().IsPermanentlyBanned(Address("127.0.0.6")));
}

// Loading the banner again reloads the agreement too: a changed agreement
// file shows whether the banner was loaded.
TEST_F(CMyApplyOptionsTest, TheBannerIsLoadedAgainOnlyWhenItChanged) {
    std::ofstream(fs::path(server.Folder()) / "Agreement.txt") << "changed on disk";
    SMySettings same = server.App().GetSettings();
    server.App().ApplyOptions(same, {});
    EXPECT_NE(server.App().GetAgreement().Agreement(), "changed on disk")
        << "an unchanged banner is not loaded again";

    SMySettings url = same;
    url.optionFlags &= ~optLocalBanner;
    url.bannerURL.Assign("http://banner.invalid/new");
    server.App().ApplyOptions(url, {});
    EXPECT_EQ(server.App().GetAgreement().BannerURL(), "http://banner.invalid/new");
    EXPECT_TRUE(server.App().GetAgreement().IsURLBanner());
    EXPECT_EQ(server.App().GetAgreement().Agreement(), "changed on disk");
}

// Each save is made on its own: a failing one is alerted and returned, the
// other still made, and the settings given keep running.
TEST_F(CMyApplyOptionsTest, AFailedSaveIsAlertedAndTheRunningSettingsStay) {
    struct SCase {
        const char* what;
        bool prefsFails;
        bool bansFail;
    } cases[] = {
        {"Prefs", true, false},
        {"Banned", false, true},
        {"both", true, true},
    };
    auto prefs = fs::path(server.Folder()) / CMyPrefs::kFileName;
    auto banned = fs::path(server.Folder()) / CMyBanFile::kFileName;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        server.View().alerts.clear();
        fs::remove_all(prefs);
        fs::remove_all(banned);
        if (c.prefsFails) Block(CMyPrefs::kFileName);
        if (c.bansFail) Block(CMyBanFile::kFileName);
        auto client = Connect("127.0.0.8");

        SMySettings edited = Edited();
        edited.serverName.Assign(c.what);
        SMyOptionsSaveFailures failures =
            server.App().ApplyOptions(edited, std::vector<SBanEntry>{Ban("127.0.0.8")});
        EXPECT_EQ(failures.prefs.has_value(), c.prefsFails);
        EXPECT_EQ(failures.bans.has_value(), c.bansFail);
        EXPECT_EQ(AlertsSaying("The preferences could not be saved: "), c.prefsFails ? 1u : 0u);
        EXPECT_EQ(AlertsSaying("The ban list could not be saved: "), c.bansFail ? 1u : 0u);
        EXPECT_EQ(server.App().GetSettings().serverName.Str(), c.what) << "what runs stays";
        EXPECT_EQ(server.App().GetSettings().maxDownloads, 7);
        if (!c.prefsFails) {
            EXPECT_EQ(CMyPrefs::Load(server.Folder()).settings.serverName.Str(), c.what);
        }
        // The enforced list follows the saved one only.
        EXPECT_EQ(server.App().IsPermanentlyBanned(Address("127.0.0.8")), !c.bansFail);
        if (c.bansFail) {
            server.Pump(milliseconds(100));
            EXPECT_FALSE(client->IsClosedByPeer(kNow));
        } else {
            EXPECT_TRUE(ClosedByServer(*client));
        }

        // The server goes on serving; nothing banned is left for the next case.
        fs::remove_all(prefs);
        fs::remove_all(banned);
        EXPECT_FALSE(server.App().ApplyOptions(server.App().GetSettings(), {}).Any());
        EXPECT_TRUE(Connect("127.0.0.9"));
        client.reset();
        EXPECT_TRUE(server.PumpUntil([&] { return server.App().Clients().Count() == 0; }));
    }
}

}  // namespace
