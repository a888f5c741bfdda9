// The server confines itself once it listens, headless and with its windows
// on Qt's offscreen platform alike: it still reads what
// the operator linked into "Files" before start-up, but not a file outside
// its folder reached through a link that appeared later (a link pointing out
// of the folder, which no client request can make). The agreement is the
// file the server reads again on SIGHUP, so it is made a link to each of
// them in turn; so are the certificate and key Server.conf names.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/UTlsIdentity.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyConfinement.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Headless, or with windows (the confinement line then goes to standard
// error as well as to the log window).
class ConfinementTest : public ::testing::TestWithParam<bool> {
protected:
    bool Windowed() const { return GetParam(); }

    void SetUp() override {
        int abi = CMyConfinement::LandlockVersion();
        if (abi < 2)
            GTEST_SKIP() << "this kernel offers no usable Landlock (ABI " << abi
                         << "), so the server runs unconfined here";
        char pattern[] = "/tmp/cvconfine-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        outside_ = pattern;
        for (const char* folder : {"early", "late"}) fs::create_directory(outside_ / folder);
        std::ofstream(outside_ / "early/early.txt") << "EARLY";
        std::ofstream(outside_ / "early/early2.txt") << "EARLY2";
        std::ofstream(outside_ / "late/late.txt") << "LATE";

        CTestLogin::WriteAccount(server.PathOf("Users"), "guest", "",
                                 CTestLogin::Access({access_ReadChat, access_DownloadFile}));
        fs::create_directories(server.PathOf("Files"));
        fs::create_directory_symlink(outside_ / "early", server.PathOf("Files/early"));
        PointAgreementAt("Files/early/early.txt");
        if (Windowed()) server.arguments = {"-platform", "offscreen"};
    }

    // The confinement line, from standard output headless and from standard
    // error with windows; none within the bound.
    std::optional<std::string> ConfinementLine() {
        for (int i = 0; i < 150; ++i) {
            std::string out = Windowed() ? server.ReadStderr() : server.ReadStdout();
            size_t at = out.find("Confined with Landlock");
            if (at != std::string::npos) return out.substr(at, out.find('\n', at) - at);
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
    void TearDown() override {
        if (!outside_.empty()) fs::remove_all(outside_);
    }

    void PointAgreementAt(std::string_view relative) {
        std::error_code ignored;
        fs::remove(server.PathOf("Agreement.txt"), ignored);
        fs::create_symlink(server.PathOf(relative), server.PathOf("Agreement.txt"));
    }

    // The agreement a guest is shown at log-in; none when the log-in failed.
    std::optional<std::string> AgreementAtLogIn() {
        CTestClient client;
        if (!client.Connect(server.Port(), CTestClient::LoopbackAddress(address_++)) ||
            !client.Handshake() ||
            !client.SendTransaction(tran_Login, CTestLogin::LoginFields("", "", "guest", 128))) {
            ADD_FAILURE() << client.Problem();
            return std::nullopt;
        }
        auto shown = client.WaitForTransaction(tran_ShowAgreement);
        if (!shown) ADD_FAILURE() << client.Problem();
        return shown ? std::optional<std::string>(shown->GetText(field_Data)) : std::nullopt;
    }

    // A folder listing of Files/NAME for a guest: the reply's error code and
    // how many items it lists; none when no reply came.
    std::optional<std::pair<uint32_t, size_t>> ListFolder(std::string_view name) {
        CTestClient client;
        if (!client.Connect(server.Port(), CTestClient::LoopbackAddress(address_++)) ||
            !client.Handshake()) {
            ADD_FAILURE() << client.Problem();
            return std::nullopt;
        }
        auto login =
            client.SendTransaction(tran_Login, CTestLogin::LoginFields("", "", "guest", 128));
        if (!login || !client.WaitForReply(*login)) {
            ADD_FAILURE() << client.Problem();
            return std::nullopt;
        }
        std::string path = {'\0', '\1', '\0', '\0', char(name.size())};
        path += name;
        auto id = client.SendTransaction(
            tran_GetFileList,
            CTestFields().AddBytes(
                field_FilePath,
                std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size())));
        auto reply = id ? client.WaitForReply(*id) : std::nullopt;
        if (!reply) {
            ADD_FAILURE() << client.Problem();
            return std::nullopt;
        }
        return std::make_pair(reply->error, reply->FindAll(field_FileListEntry).size());
    }

    // SIGHUP to the server: it loads the agreement again.
    bool Reload() {
        std::error_code error;
        fs::path executable = server.PathOf("corvane-server");
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
            std::error_code unreadable;
            if (fs::read_symlink(entry.path() / "exe", unreadable) != executable) continue;
            return kill(std::stoi(entry.path().filename().string()), SIGHUP) == 0;
        }
        return false;
    }

    fs::path outside_;
    CServerFolder server;
    uint32_t address_ = 0;
};

TEST_P(ConfinementTest, LinksMadeAfterStartUpLeadNowhereOutsideTheFolder) {
    ASSERT_TRUE(server.Start()) << server.Problem();
    if (Windowed() && server.WaitForLogLine("Corvane Server started", 2000ms))
        GTEST_SKIP() << "this server is built without windows";
    std::optional<std::string> confined = ConfinementLine();
    ASSERT_TRUE(confined) << server.ReadStdout() << server.ReadStderr();
    EXPECT_EQ(confined->find("stay unconfined"), std::string::npos)
        << "no thread (the digest workers start with the first log-in) runs outside: " << *confined;
    EXPECT_EQ(confined->find("what the windows need") != std::string::npos, Windowed())
        << *confined;
    EXPECT_EQ(AgreementAtLogIn(), "EARLY") << "the target of a link made before start-up";

    // Another file behind the same link: still granted.
    PointAgreementAt("Files/early/early2.txt");
    ASSERT_TRUE(Reload());
    std::optional<std::string> shown;
    for (int i = 0; i < 50 && (shown = AgreementAtLogIn()) != "EARLY2"; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(shown, "EARLY2") << "the reload under confinement";

    // A link out of the folder that appears while the server runs.
    fs::create_directory_symlink(outside_ / "late", server.PathOf("Files/late"));
    PointAgreementAt("Files/late/late.txt");
    ASSERT_TRUE(std::ifstream(server.PathOf("Agreement.txt")).good()) << "readable to the test";
    ASSERT_TRUE(Reload());
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {
        refused = fs::exists(server.PathOf("Error Log.txt"));
        if (!refused) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(refused) << "reading through the late link fails: " << server.ReadStdout();
    EXPECT_EQ(AgreementAtLogIn(), "EARLY2") << "the server could not read the file outside";

    // The same through the file requests: the early link's folder lists, the
    // late one's does not, though the test itself can list it.
    EXPECT_EQ(ListFolder("early"), std::make_pair(0u, size_t(2)));
    ASSERT_EQ(std::distance(fs::directory_iterator(outside_ / "late"), {}), 1);
    std::optional<std::pair<uint32_t, size_t>> late = ListFolder("late");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->second, 0u) << "nothing of the folder outside is listed";
    EXPECT_EQ(late->first, 1u) << "the listing is refused";

    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(server.ExitCode(), 0) << "the preferences are saved under confinement too";
    EXPECT_TRUE(fs::exists(server.PathOf("Prefs")));
}

// The operator's links send the connect log into cvserver.dat and the
// download log into the executable (which the kernel also keeps from writes
// while it runs): the confined server may read its program files but never
// write them, while its state stays writable.
TEST_P(ConfinementTest, TheProgramFilesAreReadOnlyToTheConfinedServer) {
    server.prefs.optionFlags |= kTestOptLogConnects | kTestOptLogDownloads;
    fs::create_symlink(server.PathOf("cvserver.dat"), server.PathOf("Connect Log.txt"));
    fs::create_symlink(server.PathOf("corvane-server"), server.PathOf("Download Log.txt"));
    std::ofstream(server.PathOf("Files/shared.txt")) << "shared";
    ASSERT_TRUE(server.Start()) << server.Problem();
    if (Windowed() && server.WaitForLogLine("Corvane Server started", 2000ms))
        GTEST_SKIP() << "this server is built without windows";
    std::optional<std::string> confined = ConfinementLine();
    ASSERT_TRUE(confined) << server.ReadStdout() << server.ReadStderr();
    EXPECT_NE(confined->find("; program files read-only"), std::string::npos) << *confined;
    const std::optional<std::string> resources = server.ReadFile("cvserver.dat");
    const std::optional<std::string> executable = server.ReadFile("corvane-server");
    ASSERT_TRUE(resources && executable);

    // A log-in writes a connect record, a download request a download record.
    CTestClient client;
    ASSERT_TRUE(client.Connect(server.Port(), CTestClient::LoopbackAddress(address_++)) &&
                client.Handshake())
        << client.Problem();
    auto login = client.SendTransaction(tran_Login, CTestLogin::LoginFields("", "", "guest", 128));
    ASSERT_TRUE(login && client.WaitForReply(*login)) << client.Problem();
    constexpr uint16_t kDownloadFile = 202;
    auto download =
        client.SendTransaction(kDownloadFile, CTestFields().AddText(field_FileName, "shared.txt"));
    ASSERT_TRUE(download && client.WaitForReply(*download)) << client.Problem();

    EXPECT_EQ(server.ReadFile("cvserver.dat"), resources);
    EXPECT_EQ(server.ReadFile("corvane-server"), executable);
    EXPECT_EQ(ListFolder(""), std::make_pair(0u, size_t(2))) << "the server still serves";
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(server.ExitCode(), 0) << "the preferences, state, are still saved";
}

// Server.conf may name a certificate and key outside the folder: the
// confined server still reads them again on SIGHUP.
TEST_P(ConfinementTest, ACertificateOutsideTheFolderIsReadAgainOnSighup) {
    fs::create_directory(outside_ / "tls");
    auto writeIdentity = [&](const char* name) {
        UTlsIdentity::SSelfSigned made = UTlsIdentity::MakeSelfSigned(name, 2);
        std::ofstream(outside_ / "tls/certificate.pem") << made.certificatePem;
        std::ofstream(outside_ / "tls/key.pem") << made.keyPem;
        fs::permissions(outside_ / "tls/key.pem", fs::perms::owner_read | fs::perms::owner_write);
        return UTlsIdentity::FingerprintOfFile((outside_ / "tls/certificate.pem").string());
    };
    writeIdentity("first.example");
    server.WriteFile("Server.conf",
                     "[tls]\ncertificate = \"" + (outside_ / "tls/certificate.pem").string() +
                         "\"\nkey = \"" + (outside_ / "tls/key.pem").string() + "\"\n");
    ASSERT_TRUE(server.Start()) << server.Problem();
    if (Windowed() && server.WaitForLogLine("Corvane Server started", 2000ms))
        GTEST_SKIP() << "this server is built without windows";
    ASSERT_TRUE(ConfinementLine()) << server.ReadStdout() << server.ReadStderr();

    std::string renewed = writeIdentity("renewed.example");
    ASSERT_TRUE(Reload());
    // The reload is seen in the key new connections are shown (with windows
    // the log line stays in the log window).
    std::string shown;
    for (int i = 0; i < 50 && shown != renewed; ++i) {
        std::this_thread::sleep_for(100ms);
        CTestClient client(ETestStream::tls);
        ASSERT_TRUE(client.Connect(server.Port(), CTestClient::LoopbackAddress(address_++)))
            << client.Problem();
        shown = client.PeerFingerprint();
    }
    EXPECT_EQ(shown, renewed) << server.ReadStdout();
}

INSTANTIATE_TEST_SUITE_P(HeadlessAndWindowed, ConfinementTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Windowed" : "Headless";
                         });

}  // namespace
