// The real server on a host that allows few open files: connections beyond
// what the limit leaves are closed at once on both ports, the clients that
// came first go on being served, downloads still open their files, and a
// granted download holds no descriptor until its transfer connects.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/TransactionIDs.h"
#include "server/core/CMyConnectionBound.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kOpenFiles = 128;
constexpr const char* kLogin = "reader";
constexpr const char* kPassword = "pw";
const std::string kContent(3000, 'x');

class ConnectionBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        CTestLogin::WriteAccount(server.PathOf("Users"), kLogin, kPassword,
                                 CTestLogin::Access({access_NoAgreement, access_DownloadFile}));
        server.WriteFile("Files/a.txt", kContent);
        server.openFileLimit = kOpenFiles;
        ASSERT_TRUE(server.Start()) << server.Problem();
        client = LogIn(0);
        ASSERT_TRUE(client);
    }

    std::unique_ptr<CTestClient> LogIn(uint32_t addressIndex) {
        auto c = std::make_unique<CTestClient>();
        if (!c->Connect(server.Port(), CTestClient::LoopbackAddress(addressIndex)) ||
            !c->Handshake())
            return nullptr;
        auto id =
            c->SendTransaction(tran_Login, CTestLogin::LoginFields(kLogin, kPassword, "r", 128));
        auto reply = id ? c->WaitForReply(*id) : std::nullopt;
        return reply && reply->error == 0 ? std::move(c) : nullptr;
    }

    // The reference number of a granted view-mode download of a.txt.
    std::vector<uint8_t> Grant() {
        CTestFields fields;
        fields.AddText(field_FileName, "a.txt");
        fields.AddInteger(field_TransferOptions, transferOpt_View);
        auto id = client->SendTransaction(tran_DownloadFile, fields);
        auto reply = id ? client->WaitForReply(*id) : std::nullopt;
        EXPECT_TRUE(reply && reply->error == 0) << client->Problem();
        const STestField* ref = reply ? reply->Find(field_RefNum) : nullptr;
        return ref ? ref->bytes : std::vector<uint8_t>{};
    }

    size_t OpenDescriptors() const {
        size_t n = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(server.Pid()) + "/fd", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++n;
        return n;
    }

    // A connection to the port that the server closes at once.
    bool IsClosedAtOnce(uint16_t port, uint32_t addressIndex) {
        CTestClient c;
        if (!c.Connect(port, CTestClient::LoopbackAddress(addressIndex))) return false;
        return c.IsClosedByPeer(2000ms);
    }

    CServerFolder server;
    std::unique_ptr<CTestClient> client;
};

TEST_F(ConnectionBoundTest, AGrantedDownloadHoldsNoDescriptorUntilItsTransferConnects) {
    const size_t before = OpenDescriptors();
    for (int n = 0; n < 30; ++n) ASSERT_EQ(Grant().size(), 4u) << n;
    EXPECT_LT(OpenDescriptors(), before + 5) << "30 granted downloads, none connected";
}

TEST_F(ConnectionBoundTest, ConnectionsBeyondTheBoundAreClosedAtOnceOnBothPorts) {
    const uint32_t bound = CMyConnectionBound::ForLimit(kOpenFiles);
    ASSERT_LT(bound, 100u);
    // Fill the bound with silent connections, each from its own address (the
    // main port admits five per address and bans runs from one).
    std::vector<std::unique_ptr<CTestClient>> fillers;
    uint32_t index = 1;
    for (uint32_t n = 1; n < bound; ++n) {
        auto c = std::make_unique<CTestClient>();
        ASSERT_TRUE(c->Connect(server.Port(), CTestClient::LoopbackAddress(index++)));
        fillers.push_back(std::move(c));
    }
    // They have all been taken in once a handshake on the last one is answered.
    ASSERT_TRUE(fillers.back()->Handshake()) << fillers.back()->Problem();
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(IsClosedAtOnce(server.Port(), index++)) << n;
    auto ref = Grant();
    ASSERT_EQ(ref.size(), 4u) << "the client that came first is served";
    EXPECT_TRUE(IsClosedAtOnce(server.TransferPort(), 0));
    for (auto& f : fillers) EXPECT_TRUE(f->IsConnected() && !f->IsClosedByPeer(0ms));

    // One leaves; the download's transfer connection takes its place and its
    // file is opened from the reserve.
    fillers.front()->Close();
    std::optional<std::vector<uint8_t>> bytes;
    for (int attempt = 0; attempt < 50 && !bytes; ++attempt) {
        CTestClient t;
        ASSERT_TRUE(t.Connect(server.TransferPort(), client->SourceAddress()));
        ASSERT_TRUE(t.SendTransferHandshake(ref, 0, 0));
        bytes = t.ReadBytes(kContent.size(), 2000ms);
        if (!bytes) std::this_thread::sleep_for(20ms);  // the close not yet seen
    }
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kContent);
    EXPECT_TRUE(server.IsRunning());
}

}  // namespace
