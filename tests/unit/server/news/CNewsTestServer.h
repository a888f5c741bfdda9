// The in-process server for the news transaction tests: the administration
// tests' server (a temporary trash, clients from any loopback address), a
// reader with every news privilege, news paths and requests by name, and the
// article list read by its grammar.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "framework/UFileSys.h"
#include "protocol/TransactionIDs.h"
#include "server/news/UNZFile.h"
#include "tests/unit/server/news/CNZTestFile.h"
#include "tests/unit/server/users/CAdminTestServer.h"

class CNewsTest : public CAdminTest {
protected:
    static inline const SAccessBits kEditor = CTestLogin::Access(
        {access_ReadArticles, access_PostArticles, access_DeleteArticle, access_CreateCategory,
         access_DeleteCategory, access_CreateBundle, access_DeleteBundle});

    std::filesystem::path News() const { return Folder() / "News"; }

    // A client logged in under a new account with these privileges, telling
    // the server the client version.
    std::unique_ptr<CTestClient> LogInAs(std::string_view account, SAccessBits access,
                                         uint32_t version = 151) {
        login.AddAccount(account, "pw", access);
        auto client = login.Connect();
        if (!client) return nullptr;
        auto reply = login.Request(*client, tran_Login,
                                   CTestLogin::LoginFields(account, "pw", account, 128, version));
        EXPECT_TRUE(reply && reply->error == 0) << account;
        EXPECT_TRUE(login.AwaitType(*client, tran_UserAccess)) << account;
        return client;
    }

    static std::vector<uint8_t> Path(std::initializer_list<std::string_view> names) {
        std::vector<std::string_view> list(names);
        return UFileSys::MakePathField(list);
    }

    // A category file made by the store, as the server would.
    void MakeCategory(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        CFileRef file(path.string());
        UNZFile::Create(&file, path.filename().string(), "");
    }

    std::optional<STestTransaction> Ask(CTestClient& client, uint16_t type,
                                        const CTestFields& fields = {}) {
        return login.Request(client, type, fields);
    }
    static std::string ErrorText(const std::optional<STestTransaction>& reply) {
        return reply && reply->error == 1 ? reply->GetText(field_ErrorText) : "(no refusal)";
    }

    std::optional<STestTransaction> Post(CTestClient& client,
                                         std::initializer_list<std::string_view> category,
                                         uint32_t parent, std::string_view title,
                                         std::string_view data) {
        CTestFields fields;
        fields.AddBytes(field_NewsPath, Path(category));
        fields.AddInteger(field_NewsArticleID, parent);
        fields.AddText(field_NewsArticleTitle, title);
        fields.AddText(field_NewsDataFlavor, "text/plain");
        fields.AddText(field_NewsArticleData, data);
        return Ask(client, tran_PostNewsArticle, fields);
    }

    std::vector<STestArticle> List(CTestClient& client,
                                   std::initializer_list<std::string_view> category) {
        CTestFields fields;
        fields.AddBytes(field_NewsPath, Path(category));
        auto reply = Ask(client, tran_GetNewsArticleList, fields);
        EXPECT_TRUE(reply && reply->error == 0) << ErrorText(reply);
        if (!reply || !reply->Has(field_NewsArticleList)) return {};
        return ParseList(reply->Find(field_NewsArticleList)->bytes);
    }
};
