// A client logged in over the stream asked for, from its own loopback
// address: what the session tests of every stream kind start from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace UTestSessions {

// Connects from CTestClient::LoopbackAddress(INDEX), shakes hands and logs LOGIN in with
// PASSWORD, the login also its nickname; nullptr, with the failure added to
// the test, when any step fails.
inline std::unique_ptr<CTestClient> LogIn(ETestStream stream, uint16_t port, std::string_view login,
                                          std::string_view password, uint32_t index) {
    auto client = std::make_unique<CTestClient>(stream);
    if (!client->Connect(port, CTestClient::LoopbackAddress(index)) || !client->Handshake()) {
        ADD_FAILURE() << login << ": " << client->Problem();
        return nullptr;
    }
    auto id =
        client->SendTransaction(tran_Login, CTestLogin::LoginFields(login, password, login, 128));
    auto reply = id ? client->WaitForReply(*id) : std::nullopt;
    if (!reply || reply->error != 0) {
        ADD_FAILURE() << login << ": log-in: " << client->Problem();
        return nullptr;
    }
    return client;
}

}  // namespace UTestSessions
