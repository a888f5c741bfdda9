// Requests that fail, against the real server: every request type is fed a
// table of bad fields (names the name rules refuse, paths that lead nowhere,
// resume records that do not parse, absent fields), each one is answered, and
// however many fail, the server never resets: a bystander stays connected
// and is served throughout.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/TransactionIDs.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"

namespace {

using namespace std::chrono_literals;

// Requests whose transaction is answered by nothing but its effect.
const std::set<uint16_t> kNoReply = {tran_SendChat,           tran_InviteToPrivateChat,
                                     tran_DeclinePrivateChat, tran_LeavePrivateChat,
                                     tran_SetChatSubject,     tran_SetClientInfo};

// A client sends well under the flood guard's 120 requests a minute.
constexpr uint32_t kRequestsPerClient = 80;

// Encodes a path as a big-endian 16-bit item count, then for each item two zero bytes, a length
// byte and the text. PathField({"a:b"}) gives 00 01 00 00 03 'a' ':' 'b'. An item must stay within
// 255 bytes, since a longer size would wrap in its single length byte; the 300-character bad name
// is therefore sent only as text, not as a path item.
std::vector<uint8_t> PathField(const std::vector<std::string>& items) {
    std::vector<uint8_t> field = {uint8_t(items.size() >> 8), uint8_t(items.size())};
    for (const std::string& item : items) {
        field.insert(field.end(), {0, 0, uint8_t(item.size())});
        field.insert(field.end(), item.begin(), item.end());
    }
    return field;
}

// Copies as many bytes as the view holds. A plain literal turned into a view ends at its first
// NUL, so bytes that go past one need a std::string built with an explicit length.
std::vector<uint8_t> Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// One row of the table: the request to send, a label that tells failure messages which row it was,
// and how strict the check is. With a null refusal, any reply will do.
struct SBadRequest {
    uint16_t type;
    std::string what;
    CTestFields fields;
    const char* refusal = nullptr;  // what the refusal's text begins with, when it is known
};

// Compared as a prefix only, so what the server writes after the carriage return may differ from
// one failure to the next.
constexpr const char* kGenericRefusal = "The server could not complete the request:\r";

// Built once on first use and returned by reference. The names with a NUL or 300 characters would
// be unreadable in a failure message, so rows are labelled with the name's size instead; "name 3"
// stands for three of them.
const std::vector<std::string>& BadNames() {
    static const std::vector<std::string> names = {
        "a:b", std::string("a\0b", 3), "..", "trailing.", "", "a/b", std::string(300, 'n')};
    return names;
}

// Mixes well-formed fields whose items are bad or lead nowhere with raw bytes that break the
// encoding itself. The last entry is too short even for the two-byte item count.
const std::vector<std::vector<uint8_t>>& BadPaths() {
    static const std::vector<std::vector<uint8_t>> paths = {
        PathField({".."}),
        PathField({std::string("x\0y", 3)}),
        PathField({"a:b"}),
        PathField({"nowhere", "deeper"}),
        PathField({"file.txt", "inside"}),    // a file on the way
        {0x00, 0x05, 0x00, 0x00, 0x09, 'a'},  // five items announced, one cut short
        {0xFF},
    };
    return paths;
}

// The order matters: BadRequests expects the generic refusal for each download record but the
// last, so a new record that must be refused goes before the final one.
const std::vector<std::vector<uint8_t>>& BadResumeRecords() {
    static const std::vector<std::vector<uint8_t>> records = {
        Bytes("RFLT"),
        Bytes("RFLT\0\x01garbage"),
        std::vector<uint8_t>(3, 0xFF),
        std::vector<uint8_t>(512, 0xFF),
        [] {
            // The length 6 keeps the NUL and the byte behind it. Padding to 42 bytes puts the fork
            // count at offsets 42 and 43, where 0x00 0x40 reads as 64, and the record ends there
            // at 44 bytes.
            std::vector<uint8_t> r = Bytes(std::string("RFLT\0\x01", 6));
            r.resize(42, 0);
            r.insert(r.end(), {0x00, 0x40});  // 64 forks announced, none there
            return r;
        }(),
    };
    return records;
}

// Takes the label and fields by value and moves them into the row, so callers can pass
// temporaries. Leaving out the refusal makes the row ask for an answer and nothing more.
void Add(std::vector<SBadRequest>& rows, uint16_t type, std::string what, CTestFields fields,
         const char* refusal = nullptr) {
    rows.push_back({type, std::move(what), std::move(fields), refusal});
}

// Adds 14 rows for the type, one for each of the seven bad names and seven bad paths. Only
// downloads of the names marked as refused have a known refusal text; the other rows just need a
// reply. The path rows carry the harmless name "x", so that the path is what is wrong with them.
void AddFileRows(std::vector<SBadRequest>& rows, uint16_t type) {
    const bool download = type == tran_DownloadFile || type == tran_DownloadFolder;
    for (const std::string& name : BadNames()) {
        // The name rules refuse these four; the others name nothing there.
        const bool refused = name == "a:b" || name.find('\0') != std::string::npos ||
                             name == ".." || name == "trailing.";
        Add(rows, type, "name " + std::to_string(name.size()),
            CTestFields().AddText(field_FileName, name),
            download && refused ? kGenericRefusal : nullptr);
    }
    for (size_t i = 0; i < BadPaths().size(); ++i)
        Add(rows, type, "path " + std::to_string(i),
            CTestFields().AddBytes(field_FilePath, BadPaths()[i]).AddText(field_FileName, "x"));
}

// Builds the whole table, 332 rows as it stands. The rows run in this order against one server,
// whose files, news and accounts carry over from row to row, so a request that succeeds changes
// what later rows find. A new row that renames, moves or deletes should leave alone the files that
// others depend on, such as resume.txt.
std::vector<SBadRequest> BadRequests() {
    std::vector<SBadRequest> rows;
    const uint16_t everyType[] = {tran_GetNews,
                                  tran_SendChat,
                                  tran_Login,
                                  tran_SendPrivateMessage,
                                  tran_DisconnectUser,
                                  tran_CreatePrivateChat,
                                  tran_InviteToPrivateChat,
                                  tran_DeclinePrivateChat,
                                  tran_JoinPrivateChat,
                                  tran_LeavePrivateChat,
                                  tran_SetChatSubject,
                                  tran_AgreementAccepted,
                                  tran_GetFileList,
                                  tran_DownloadFile,
                                  tran_UploadFile,
                                  tran_DeleteFile,
                                  tran_NewFolder,
                                  tran_GetFileInfo,
                                  tran_SetFileInfo,
                                  tran_MoveFile,
                                  tran_MakeFileAlias,
                                  tran_DownloadFolder,
                                  tran_DownloadBanner,
                                  tran_GetUserList,
                                  tran_GetClientInfo,
                                  tran_SetClientInfo,
                                  tran_CreateAccount,
                                  tran_DeleteAccount,
                                  tran_GetAccount,
                                  tran_ModifyAccount,
                                  tran_Broadcast,
                                  tran_GetNewsCategories,
                                  tran_GetNewsArticleList,
                                  tran_DeleteNewsItem,
                                  tran_NewNewsBundle,
                                  tran_NewNewsCategory,
                                  tran_GetNewsArticle,
                                  tran_PostNewsArticle,
                                  tran_DeleteNewsArticle};
    // The empty braces make a CTestFields with nothing added, so each of the 39 types is sent once
    // without a single field. This includes the types in kNoReply, which may stay silent.
    for (uint16_t type : everyType) Add(rows, type, "absent fields", {});

    for (uint16_t type : std::initializer_list<uint16_t>{
             tran_GetFileList, tran_DownloadFile, tran_UploadFile, tran_DeleteFile, tran_NewFolder,
             tran_GetFileInfo, tran_SetFileInfo, tran_MoveFile, tran_MakeFileAlias,
             tran_DownloadFolder})
        AddFileRows(rows, type);
    // The source file.txt is one that SetUp creates, so the new name is the bad part of the
    // request, not the file it applies to.
    for (const std::string& name : BadNames()) {
        Add(rows, tran_SetFileInfo, "new name " + std::to_string(name.size()),
            CTestFields().AddText(field_FileName, "file.txt").AddText(field_FileNewName, name));
    }
    // A move or an alias takes a second path for its target. The source is again the existing
    // file.txt, which leaves the target path as the bad field.
    for (uint16_t type : std::initializer_list<uint16_t>{tran_MoveFile, tran_MakeFileAlias})
        for (size_t i = 0; i < BadPaths().size(); ++i)
            Add(rows, type, "new path " + std::to_string(i),
                CTestFields()
                    .AddText(field_FileName, "file.txt")
                    .AddBytes(field_FileNewPath, BadPaths()[i]));
    for (size_t i = 0; i < BadResumeRecords().size(); ++i) {
        // With five records, indices 0 to 3 must be refused with the generic text, while index 4
        // passes null and needs only some reply.
        Add(rows, tran_DownloadFile, "resume record " + std::to_string(i),
            CTestFields()
                .AddText(field_FileName, "resume.txt")
                .AddBytes(field_ResumeData, BadResumeRecords()[i]),
            // The last record parses: none of the forks it names is there.
            i + 1 < BadResumeRecords().size() ? kGenericRefusal : nullptr);
        // The same records for a resumed upload. SetUp puts partial.txt.cpf into Uploads, so there
        // is a partial file under this name. No refusal text is expected here, only an answer.
        Add(rows, tran_UploadFile, "resume record " + std::to_string(i),
            CTestFields()
                .AddBytes(field_FilePath, PathField({"Uploads"}))
                .AddText(field_FileName, "partial.txt")
                .AddInteger(field_TransferOptions, transferOpt_Resume)
                .AddBytes(field_ResumeData, BadResumeRecords()[i]));
    }

    // One set of fields serves all eight news types: both name fields and an article ID are filled
    // with plain values, and only the path changes from row to row.
    for (uint16_t type : std::initializer_list<uint16_t>{
             tran_GetNewsCategories, tran_GetNewsArticleList, tran_DeleteNewsItem,
             tran_NewNewsBundle, tran_NewNewsCategory, tran_GetNewsArticle, tran_PostNewsArticle,
             tran_DeleteNewsArticle})
        for (size_t i = 0; i < BadPaths().size(); ++i)
            Add(rows, type, "news path " + std::to_string(i),
                CTestFields()
                    .AddBytes(field_NewsPath, BadPaths()[i])
                    .AddText(field_FileName, "x")
                    .AddText(field_NewsCategoryName, "x")
                    .AddInteger(field_NewsArticleID, 1));
    // Each type gets the bad name in its own field, bundles in the file name and categories in the
    // category name. No news path is sent.
    for (const std::string& name : BadNames()) {
        Add(rows, tran_NewNewsBundle, "bundle name " + std::to_string(name.size()),
            CTestFields().AddText(field_FileName, name));
        Add(rows, tran_NewNewsCategory, "category name " + std::to_string(name.size()),
            CTestFields().AddText(field_NewsCategoryName, name));
    }
    // A file in the news folder that is no category, named as one.
    for (uint16_t type :
         std::initializer_list<uint16_t>{tran_GetNewsArticleList, tran_GetNewsArticle,
                                         tran_PostNewsArticle, tran_DeleteNewsArticle})
        Add(rows, type, "no category",
            CTestFields()
                .AddBytes(field_NewsPath, PathField({"notes.txt"}))
                .AddInteger(field_NewsArticleID, 1)
                .AddText(field_NewsArticleTitle, "t")
                .AddText(field_NewsArticleData, "d"));

    // The login goes through CTestLogin::Inverted, as the field carries it in that form, while the
    // label uses the size of the plain name. All four types get the password and the three access
    // bytes too, including those that only read or delete an account.
    for (uint16_t type : std::initializer_list<uint16_t>{tran_CreateAccount, tran_DeleteAccount,
                                                         tran_GetAccount, tran_ModifyAccount})
        for (const std::string& login : BadNames())
            Add(rows, type, "login " + std::to_string(login.size()),
                CTestFields()
                    .AddText(field_UserLogin, CTestLogin::Inverted(login))
                    .AddText(field_UserPassword, "pw")
                    .AddBytes(field_UserAccess, std::vector<uint8_t>(3, 0xFF)));
    // The numbers sit at the edges of 16 bits: 65535 is the largest that fits, 65536 would become
    // 0 if cut to 16 bits, and 0xFFFFFFFF would become 65535. The same number is sent as the chat
    // ID, so one row tries both fields.
    for (uint16_t type : std::initializer_list<uint16_t>{
             tran_SendPrivateMessage, tran_DisconnectUser, tran_GetClientInfo,
             tran_InviteToPrivateChat, tran_CreatePrivateChat})
        for (uint32_t user : {0u, 65535u, 65536u, 0xFFFFFFFFu})
            Add(rows, type, "user " + std::to_string(user),
                CTestFields().AddInteger(field_UserID, user).AddInteger(field_ChatID, user));
    return rows;
}

// Runs one server per test with two kinds of client: a bystander that logs in before the first bad
// request and stays, and a series of attackers that send the rows. Probe tells whether a row was
// answered, and ExpectBystanderServed tells at the end whether the server came through without a
// reset.
class RequestFailuresTest : public ::testing::Test {
protected:
    static constexpr const char* kEverything = "everything";
    static constexpr const char* kNothing = "nothing";

    // Accounts, files and news are all written before Start, so the server finds them when it
    // comes up. A fatal failure here keeps the test body from running, so tests can use bystander_
    // without checking it for null.
    void SetUp() override {
        std::initializer_list<unsigned> every = {
            access_DeleteFile,    access_UploadFile,     access_DownloadFile,
            access_RenameFile,    access_MoveFile,       access_CreateFolder,
            access_DeleteFolder,  access_RenameFolder,   access_MoveFolder,
            access_ReadChat,      access_SendChat,       access_CreateUser,
            access_DeleteUser,    access_ReadUser,       access_ModifyUser,
            access_ReadArticles,  access_PostArticles,   access_DisconnectUser,
            access_GetClientInfo, access_UploadAnywhere, access_AnyName,
            access_NoAgreement,   access_SetFileComment, access_SetFolderComment,
            access_ViewDropBoxes, access_MakeAlias,      access_Broadcast,
            access_DeleteArticle, access_CreateCategory, access_DeleteCategory,
            access_CreateBundle,  access_DeleteBundle};
        // The wide set of rights lets the table's rows get past privilege checks, so that the bad
        // field is what the server has to deal with.
        CTestLogin::WriteAccount(server.PathOf("Users"), kEverything, "pw",
                                 CTestLogin::Access(every));
        CTestLogin::WriteAccount(server.PathOf("Users"), kNothing, "pw", CTestLogin::Access({}));
        server.WriteFile("Files/file.txt", "file");
        server.WriteFile("Files/Folder/inner.txt", "inner");
        server.WriteFile("Files/resume.txt", "a file no other row renames or moves");
        server.WriteFile("Files/Uploads/partial.txt.cpf", "part");
        server.WriteFile("News/notes.txt", "the operator's notes");
        ASSERT_TRUE(server.Start()) << server.Problem();
        bystander_ = LogIn(kNothing);
        ASSERT_TRUE(bystander_);
    }

    // A client from a loopback address of its own, logged in; null when that
    // did not work.
    std::unique_ptr<CTestClient> LogIn(const char* login) {
        // A failed connection or handshake returns null without recording a test failure, whereas
        // a refused log-in records one. Callers must therefore check the result: SetUp asserts on
        // it and Attacker throws. The address index moves on even when the attempt fails, so no
        // address is used twice.
        auto client = std::make_unique<CTestClient>();
        if (!client->Connect(server.Port(), CTestClient::LoopbackAddress(nextAddress_++)) ||
            !client->Handshake())
            return nullptr;
        auto id =
            client->SendTransaction(tran_Login, CTestLogin::LoginFields(login, "pw", login, 128));
        auto reply = id ? client->WaitForReply(*id) : std::nullopt;
        EXPECT_TRUE(reply && reply->error == 0) << login << ": " << client->Problem();
        return reply && reply->error == 0 ? std::move(client) : nullptr;
    }

    // Sends the request, then a user-list request behind it: the server
    // handles a client's requests in order, so the first reply is in by the
    // time the second comes. The reply to the request, if there was one.
    std::optional<STestTransaction> Probe(CTestClient& client, const SBadRequest& row) {
        // An empty result means either that sending failed, which is recorded as a failure, or
        // that the request got no reply, which is left for the caller to judge.
        auto id = client.SendTransaction(row.type, row.fields);
        auto probe = client.SendTransaction(tran_GetUserList);
        EXPECT_TRUE(id && probe) << client.Problem();
        if (!id || !probe) return std::nullopt;
        EXPECT_TRUE(client.WaitForReply(*probe))
            << row.type << " " << row.what << ": the server stopped answering";
        // Waits no time at all: a reply to the first request has already come in during the wait
        // above, and the client has kept it.
        return client.WaitForReply(*id, 0ms);
    }

    // Every few dozen requests the attack goes on from a fresh client.
    CTestClient& Attacker(const char* login) {
        // Each probe sends two requests, so a client serves 40 rows: at sent_ 80 the next pair
        // would make 82, and a new client logs in. The 332 rows thus take nine clients. The login
        // name counts only when a new client is made, so a test should pass the same one
        // throughout.
        if (!attacker_ || sent_ + 2 > kRequestsPerClient) {
            // The new client logs in before the assignment destroys the old one, so a reference
            // from an earlier call is no longer valid after this.
            attacker_ = LogIn(login);
            sent_ = 0;
            // A function that returns a reference cannot use the fatal ASSERT macros, which return
            // void. The exception ends the test instead, and GoogleTest reports it as a failure.
            if (!attacker_) throw std::runtime_error("an attacker could not log in");
        }
        sent_ += 2;
        return *attacker_;
    }

    // Looks for a reset in three ways: the old connection is still open, a new request on it is
    // answered, and the output since the start has no reset line. The ASSERT leaves only this
    // function, not the test that called it.
    void ExpectBystanderServed() {
        EXPECT_FALSE(bystander_->IsClosedByPeer(0ms)) << "the server was reset";
        auto id = bystander_->SendTransaction(tran_GetUserList);
        ASSERT_TRUE(id);
        EXPECT_TRUE(bystander_->WaitForReply(*id)) << bystander_->Problem();
        EXPECT_EQ(server.ReadStdout().find("SERVER RESET"), std::string::npos);
    }

    // Declared first and so destroyed last: the clients below go away while the server object
    // still exists.
    CServerFolder server;
    std::unique_ptr<CTestClient> bystander_;
    std::unique_ptr<CTestClient> attacker_;
    // Requests sent by the current attacker, counting the user-list probes but not its log-in.
    uint32_t sent_ = 0;
    uint32_t nextAddress_ = 0;
};

// What a no-privilege account did: a hundred and one Download Banner requests
// on a server without a banner, spread over clients under the flood guard.
TEST_F(RequestFailuresTest, AHundredAndOneBannerRequestsAreAnsweredAndResetNothing) {
    // An aggregate with no fields and a known refusal. The 101 probes take three clients, for 40,
    // 40 and 21 requests.
    const SBadRequest banner{tran_DownloadBanner, "no banner", {}, kGenericRefusal};
    for (int i = 0; i < 101; ++i) {
        auto reply = Probe(Attacker(kNothing), banner);
        ASSERT_TRUE(reply) << "request " << i << " was not answered";
        EXPECT_EQ(reply->error, 1u);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test that yields 0 or npos.
        EXPECT_EQ(reply->GetText(field_ErrorText).rfind(kGenericRefusal, 0), 0u);
    }
    ExpectBystanderServed();
}

TEST_F(RequestFailuresTest, EveryBadFieldOfEveryRequestTypeIsAnsweredAndResetsNothing) {
    const std::vector<SBadRequest> rows = BadRequests();
    // Keeps the test from passing on a table that has shrunk or come out empty.
    ASSERT_GT(rows.size(), 101u);
    for (const SBadRequest& row : rows) {
        auto reply = Probe(Attacker(kEverything), row);
        // A type in kNoReply may answer or not; either passes. The checks in this loop are not
        // fatal, so one run reports all the rows that fail, not just the first.
        EXPECT_TRUE(reply || kNoReply.count(row.type))
            << "type " << row.type << ", " << row.what << ": no reply";
        if (reply && row.refusal) {
            EXPECT_EQ(reply->GetText(field_ErrorText).rfind(row.refusal, 0), 0u)
                << "type " << row.type << ", " << row.what << ": " << reply->Describe();
        }
    }
    ExpectBystanderServed();
}

}  // namespace
