// A real server in a temporary folder with a few accounts, and corvane-client
// run against it as a user runs it. Runs connect from 127.0.0.1; the server
// bans an address that connects twelve times in a row, so before each run a
// connection from another address starts the run over (as any other client
// would). Protocol test clients (the "other users") connect from 127.0.0.2 on.
//
// Accounts: guest (no password; chat, downloads, news reading, any name),
// admin (password "secret"; every privilege), mute (password "quiet"; may read
// chat but not send it). The server shows an agreement.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"
#include "tests/support/CClientProcess.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

// Bytes that differ from one offset to the next, so that a misplaced piece shows.
inline std::string Pattern(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = char(seed >> 24);
    }
    return bytes;
}

class CClientFixture : public ::testing::Test {
protected:
    // The agreement the server shows at every log-in (Mac Roman, "\r" lines).
    static constexpr const char* kAgreement = "Be nice.\rNo spam \xD0 ever.";

    static SAccessBits Everything() {
        SAccessBits all;
        for (unsigned bit = 0; bit < 38; ++bit) all.Set(bit, bit != access_NoAgreement);
        return all;
    }

    void SetUp() override {
        std::string users = server.PathOf("Users");
        CTestLogin::WriteAccount(
            users, "guest", "",
            CTestLogin::Access({access_ReadChat, access_SendChat, access_DownloadFile,
                                access_ReadArticles, access_AnyName}));
        CTestLogin::WriteAccount(users, "admin", "secret", Everything());
        CTestLogin::WriteAccount(users, "mute", "quiet",
                                 CTestLogin::Access({access_ReadChat, access_AnyName}));
        server.WriteFile("Agreement.txt", kAgreement);
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(server.PathOf("Files/Uploads"));
        BeforeStart();
        ASSERT_TRUE(server.Start()) << server.Problem();
    }
    // What a fixture lays out in the server folder beyond the above.
    virtual void BeforeStart() {}

    // The words that reach the server from the next address as `login`
    // (empty: guest) with the password in CORVANE_PASSWORD.
    std::vector<std::string> Options(const std::string& nick, const std::string& login = {}) {
        std::vector<std::string> words = {"--port", std::to_string(server.Port()), "--nick", nick};
        if (!login.empty()) words.insert(words.end(), {"--login", login});
        return words;
    }
    static CClientProcess::TEnvironment Env(const std::string& password) {
        return {{"CORVANE_PASSWORD", password}};
    }

    // Another address connects (and leaves): the server's run of connections
    // from one address starts over.
    void BreakTheRun() {
        CTestClient other;
        if (!other.Connect(server.Port(), CTestClient::LoopbackAddress(otherAddresses_++)))
            ADD_FAILURE() << other.Problem();
    }

    // Runs one client to its end.
    CClientProcess::SResult Client(std::vector<std::string> words,
                                   const std::string& nick = "tester",
                                   const std::string& login = {}, const std::string& password = {},
                                   const std::string& input = {}) {
        BreakTheRun();
        std::vector<std::string> all = Options(nick, login);
        all.insert(all.end(), words.begin(), words.end());
        return CClientProcess::Run(all, input, Env(password), work);
    }
    CClientProcess::SResult Admin(std::vector<std::string> words, const std::string& input = {}) {
        return Client(std::move(words), "boss", "admin", "secret", input);
    }

    // A protocol test client logged in at once with the nickname (as guest
    // unless told otherwise).
    std::unique_ptr<CTestClient> Other(const std::string& nick, const std::string& login = "guest",
                                       const std::string& password = "") {
        auto client = std::make_unique<CTestClient>();
        std::string source = CTestClient::LoopbackAddress(otherAddresses_++);
        if (!client->Connect(server.Port(), source) || !client->Handshake()) {
            ADD_FAILURE() << "connecting from " << source << ": " << client->Problem();
            return nullptr;
        }
        auto id = client->SendTransaction(tran_Login,
                                          CTestLogin::LoginFields(login, password, nick, 128));
        auto reply = id ? client->WaitForReply(*id) : std::nullopt;
        if (!reply || reply->error != 0 || !client->WaitForTransaction(tran_ShowAgreement)) {
            ADD_FAILURE() << "log-in of " << nick << ": " << client->Problem();
            return nullptr;
        }
        return client;
    }

    // True when the server answers this request of a logged-in client with
    // "Unknown transaction type!": that part of the server is not built, and
    // the tests of the commands that need it have nothing to check yet.
    bool Unbuilt(uint16_t type) {
        auto client = Other("probe" + std::to_string(otherAddresses_));
        if (!client) return false;
        auto id = client->SendTransaction(type, {});
        auto reply = id ? client->WaitForReply(*id) : std::nullopt;
        return reply && reply->error != 0 &&
               reply->GetText(field_ErrorText) == "Unknown transaction type!";
    }

    // A file of the work folder, or none.
    std::optional<std::string> LocalFile(const std::string& name) const {
        return server.ReadFile("client-work/" + name);
    }

    CServerFolder server;
    const std::string work = server.PathOf("client-work");  // where the client runs

private:
    uint32_t otherAddresses_ = 0;
};
