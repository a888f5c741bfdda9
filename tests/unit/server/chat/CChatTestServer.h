// The in-process server the chat tests share, with its three kinds of user:
// "talker" reads and sends (and broadcasts), "deaf" only sends, "mute" only
// reads. Every account may pick its nickname and skips the agreement.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestLogin.h"

class CChatTestServer : public ::testing::Test {
protected:
    CInProcessServer server;
    CTestLogin login{server};

    void SetUp() override {
        login.AddAccount("talker", "pw",
                         CTestLogin::Access({access_ReadChat, access_SendChat, access_AnyName,
                                             access_NoAgreement, access_Broadcast}));
        login.AddAccount("deaf", "pw",
                         CTestLogin::Access({access_SendChat, access_AnyName, access_NoAgreement}));
        login.AddAccount("mute", "pw",
                         CTestLogin::Access({access_ReadChat, access_AnyName, access_NoAgreement}));
    }

    std::unique_ptr<CTestClient> Talker(std::string_view nickname) {
        return login.LogIn("talker", "pw", nickname);
    }
    uint16_t ID(std::string_view nickname) { return login.UserID(nickname); }
    bool Got(CTestClient& client, uint16_t type) { return login.Received(client, type); }
};
