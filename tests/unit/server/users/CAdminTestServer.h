// The in-process server for the administration tests (accounts, bans,
// disconnecting, client information): the trash points into a temporary
// home so that deleted accounts never reach the real one, the Account log is
// on, and clients can be logged in from any loopback address.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/TransactionIDs.h"
#include "store/CMyPrefs.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

// HOME and XDG_DATA_HOME point into a temporary folder on the same disk as
// the server's folder while the object lives.
class CTrashHome {
public:
    CTrashHome() {
        char pattern[] = "/tmp/cv-trash-home-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            const char* value = getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", path_.c_str(), 1);
        setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    }
    ~CTrashHome() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    CTrashHome(const CTrashHome&) = delete;
    CTrashHome& operator=(const CTrashHome&) = delete;

    std::filesystem::path TrashFiles() const { return path_ / "data" / "Trash" / "files"; }

private:
    std::filesystem::path path_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class CAdminTest : public ::testing::Test {
protected:
    static SMySettings Settings() {
        SMySettings settings = CMyPrefs::Defaults();
        settings.optionFlags |= optLogAccountChanges;
        return settings;
    }

    CTrashHome home;  // before the server, which may trash accounts
    CInProcessServer server{Settings()};
    CTestLogin login{server};

    std::filesystem::path Folder() const { return server.Folder(); }

    // A client from the given loopback address, handshake done.
    std::unique_ptr<CTestClient> ConnectFrom(const std::string& address) {
        auto client = std::make_unique<CTestClient>();
        EXPECT_TRUE(client->Connect(server.Port(), address)) << client->Problem();
        EXPECT_TRUE(client->SendHandshake());
        std::optional<uint32_t> answer;
        server.PumpUntil([&] { return (answer = client->ReadHandshakeAnswer(kNow)).has_value(); });
        EXPECT_EQ(answer, 0u) << "handshake from " << address;
        return client;
    }
    // Logged in at once from the given address.
    std::unique_ptr<CTestClient> LogInFrom(const std::string& address, std::string_view account,
                                           std::string_view password, std::string_view nickname) {
        auto client = ConnectFrom(address);
        auto reply = login.Request(*client, tran_Login,
                                   CTestLogin::LoginFields(account, password, nickname, 128));
        EXPECT_TRUE(reply && reply->error == 0) << nickname;
        EXPECT_TRUE(login.AwaitType(*client, tran_UserAccess)) << nickname;
        return client;
    }

    // Reads everything the client has been sent so far.
    void Drain(CTestClient& client) {
        server.Pump(std::chrono::milliseconds(30));
        while (client.ReadTransaction(kNow)) {
        }
    }

    // The server's record of the first client with this nickname.
    const SClient* ClientNamed(std::string_view nickname) {
        const SClient* found = nullptr;
        server.App().Clients().ForEach([&](const SClient& c) {
            if (!found && c.nickname.View() == nickname) found = &c;
        });
        return found;
    }

    // How many log lines have this name column and message.
    int LogLines(std::string_view name, std::string_view message) {
        std::istringstream text(server.App().GetLog().Text());
        std::string line;
        int count = 0;
        while (std::getline(text, line, '\r')) {
            if (line.size() < 43) continue;
            std::string column = line.substr(22, 20);
            column.erase(column.find_last_not_of(' ') + 1);
            if (column == name && line.substr(43) == message) ++count;
        }
        return count;
    }

    static constexpr std::chrono::milliseconds kNow{0};
};
