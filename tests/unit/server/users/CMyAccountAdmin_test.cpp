// Account administration over loopback against the in-process server: the
// privilege of each transaction, the creation ceiling, logins in any case,
// the kept password, the privileges pushed to connected clients, deletion
// into the trash, logins that name no account, and the Account log.
#include "server/users/CMyAccountAdmin.h"

#include <fstream>
#include <sstream>

#include "store/CMyAccountStore.h"
#include "tests/unit/server/users/CAdminTestServer.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "secret";

// Puts the bytes 0xD2 and 0xD3 around a login, as the expected refusals and log lines below carry
// them. The view is copied into a string first because "+" does not join a literal and a
// string_view.
std::string Quoted(std::string_view text) {
    return "\xD2" + std::string(text) + "\xD3";
}

// Copies the eight privilege bytes into a vector, so that the same form serves for filling a field
// and for comparing with the bytes of a received one.
std::vector<uint8_t> Bytes(const SAccessBits& access) {
    return std::vector<uint8_t>(access.bytes, access.bytes + 8);
}

// A folder that does not exist gives an empty list, the same as an empty folder. The trash check
// relies on this, since nothing creates the trash folder before something is deleted.
std::vector<std::string> NamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    // Directory iteration has no defined order; without the sort, two listings of an unchanged
    // folder could compare unequal.
    std::sort(names.begin(), names.end());
    return names;
}

class CMyAccountAdminTest : public CAdminTest {
protected:
    // These bits are also the ceiling for accounts the administrator creates. access_UploadFile,
    // access_DisconnectUser and access_NoAgreement are left out on purpose of the tests below:
    // adding one of them here would change what the ceiling cases prove.
    SAccessBits adminAccess =
        CTestLogin::Access({access_CreateUser, access_DeleteUser, access_ReadUser,
                            access_ModifyUser, access_AnyName, access_DownloadFile});
    std::unique_ptr<CTestClient> admin;

    // The account has to exist before the login. A failed ASSERT in SetUp keeps the test body from
    // running, so the tests may use admin without checking it.
    void SetUp() override {
        login.AddAccount(kAdmin, kAdminPassword, adminAccess);
        admin = login.LogIn(kAdmin, kAdminPassword, "boss");
        ASSERT_TRUE(admin);
    }

    // The fields of a create or modify request.
    static CTestFields AccountFields(std::string_view account, std::string_view password,
                                     const SAccessBits& access, std::string_view name = "Name") {
        // The login goes out inverted, the password as given. Callers that need a special password
        // field pass an empty password and append their own field to the result.
        CTestFields fields;
        fields.AddText(field_UserName, name);
        fields.AddText(field_AccountText, "text");
        fields.AddText(field_UserLogin, CTestLogin::Inverted(account));
        // An empty password leaves the field out altogether, which is a different request from a
        // field holding one zero byte: in a modify, the first removes the password and the second
        // keeps it.
        if (!password.empty()) fields.AddText(field_UserPassword, password);
        fields.AddBytes(field_UserAccess, Bytes(access));
        return fields;
    }
    // Sends the bytes untouched. A delete expects the login inverted, so its callers invert it
    // first; a read expects it plain.
    static CTestFields LoginField(std::string_view bytes) {
        CTestFields fields;
        fields.AddText(field_UserLogin, bytes);
        return fields;
    }

    std::optional<STestTransaction> Ask(CTestClient& client, uint16_t type,
                                        const CTestFields& fields) {
        return login.Request(client, type, fields);
    }

    // Tries the login on a fresh connection, so the clients of the test stay as they are. No
    // answer at all counts as a failed login, just like an error reply.
    bool LogInWorks(std::string_view account, std::string_view password) {
        auto client = login.Connect();
        auto reply = login.Request(*client, tran_Login,
                                   CTestLogin::LoginFields(account, password, "probe", 128));
        return reply && reply->error == 0;
    }

    // Reads the account through the server's own store and turns a failed read into an empty
    // optional. Tests that go straight on with "->" count on the account being there.
    std::optional<SMyAccount> Stored(std::string_view account) {
        try {
            return server.App().Accounts().ReadAccount(account);
        } catch (const SError&) {
            return std::nullopt;
        }
    }
};

// The client holds access_AnyName alone, and the four requests carry identical fields, so a
// differing refusal can come from the transaction type only.
TEST_F(CMyAccountAdminTest, EachTransactionNeedsItsOwnPrivilege) {
    login.AddAccount("nobody", "pw", CTestLogin::Access({access_AnyName}));
    auto plain = login.LogIn("nobody", "pw", "nobody");
    ASSERT_TRUE(plain);
    const struct {
        uint16_t type;
        const char* text;
    } cases[] = {
        {tran_CreateAccount, "You are not allowed to create new users."},
        {tran_DeleteAccount, "You are not allowed to delete users."},
        {tran_GetAccount, "You are not allowed to get user information."},
        {tran_ModifyAccount, "You are not allowed to modify user information."},
    };
    for (const auto& c : cases) {
        // The target is a real account and the access sent is empty: a modify that slipped through
        // would strip the administrator's bits, and a delete would remove the account. The check
        // after the loop would show either.
        auto reply = Ask(*plain, c.type, AccountFields(kAdmin, "", SAccessBits()));
        ASSERT_TRUE(reply) << c.type;
        EXPECT_EQ(reply->error, 1u) << c.type;
        EXPECT_EQ(reply->GetText(field_ErrorText), c.text);
    }
    EXPECT_EQ(Stored(kAdmin)->access, adminAccess) << "nothing was changed";
}

// A new account may hold bits its creator holds, plus access_NoAgreement, which the administrator
// lacks here. One bit too many refuses the whole request: access_DownloadFile with
// access_DisconnectUser fails although the first is held. Bit 63 shows that the rule covers the
// end of the bit range too.
TEST_F(CMyAccountAdminTest, CreationCeilingLetsOnlyTheNoAgreementBitPass) {
    const struct {
        std::initializer_list<unsigned> bits;
        bool created;
    } cases[] = {
        {{}, true},
        {{access_NoAgreement}, true},
        {{access_DownloadFile, access_CreateUser, access_NoAgreement}, true},
        {{access_UploadFile}, false},
        {{access_DownloadFile, access_DisconnectUser}, false},
        {{63}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A login of its own for each case, new0 to new5, so that no refusal can stem from a login
        // taken by an earlier case.
        std::string account = "new" + std::to_string(n++);
        auto reply = Ask(*admin, tran_CreateAccount,
                         AccountFields(account, "pw", CTestLogin::Access(c.bits)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error, c.created ? 0u : 1u) << account;
        // Checked in both directions: a refused request must not leave an account behind, not even
        // a partly written one that can be read.
        EXPECT_EQ(Stored(account).has_value(), c.created) << account;
        if (!c.created) {
            EXPECT_EQ(reply->GetText(field_ErrorText),
                      "Cannot create user with more access than yourself.");
        } else {
            EXPECT_EQ(Stored(account)->access, CTestLogin::Access(c.bits));
        }
    }
}

TEST_F(CMyAccountAdminTest, CreatedLoginKeepsItsCaseAndTakenLoginsAreRefusedInAnyCase) {
    auto reply = Ask(*admin, tran_CreateAccount, AccountFields("Heidi", "alp", SAccessBits()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
    EXPECT_TRUE(fs::is_directory(Folder() / "Users" / "Heidi"));
    // Lookup ignores case, while the stored login keeps the spelling used at creation.
    EXPECT_EQ(Stored("heidi")->login.View(), "Heidi");
    EXPECT_TRUE(LogInWorks("heidi", "alp"));

    for (const char* again : {"Heidi", "hEIDI"}) {
        reply = Ask(*admin, tran_CreateAccount, AccountFields(again, "x", SAccessBits()));
        ASSERT_TRUE(reply);
        // The refusal quotes the login as it was asked for, so "hEIDI" comes back as "hEIDI" and
        // not as the stored "Heidi".
        EXPECT_EQ(reply->GetText(field_ErrorText),
                  "Cannot create user " + Quoted(again) +
                      " because there is already a user with that login.");
    }
    // The refused requests carried the password "x"; if one had overwritten the account, "alp"
    // would no longer work.
    EXPECT_TRUE(LogInWorks("heidi", "alp")) << "the first account is untouched";
}

TEST_F(CMyAccountAdminTest, ReadEchoesTheRequestedLoginAndNeverThePassword) {
    Ask(*admin, tran_CreateAccount, AccountFields("Heidi", "alp", adminAccess, "Heidi H."));
    // Created without name and password, to show that the reply then omits both fields instead of
    // sending them empty.
    Ask(*admin, tran_CreateAccount, AccountFields("open", "", SAccessBits(), ""));
    const struct {
        const char* asked;
        const char* name;  // empty: field absent
        bool password;
    } cases[] = {{"HEIDI", "Heidi H.", true}, {"heidi", "Heidi H.", true}, {"open", "", false}};
    for (const auto& c : cases) {
        auto reply = Ask(*admin, tran_GetAccount, LoginField(c.asked));  // not inverted
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->error, 0u) << reply->GetText(field_ErrorText);
        // The answer carries the login inverted although the request had it plain, and in the case
        // of the request: "HEIDI" is echoed, not the stored "Heidi".
        EXPECT_EQ(reply->GetText(field_UserLogin), CTestLogin::Inverted(c.asked));
        // The first character of an empty C string is zero, so this expects the name field exactly
        // when the case has a name.
        EXPECT_EQ(reply->Has(field_UserName), *c.name != 0);
        EXPECT_EQ(reply->GetText(field_UserName), c.name);
        EXPECT_EQ(reply->Has(field_UserPassword), c.password);
        if (c.password) {
            // A fixed "x" tells the client that a password is set. The real one, "alp", has a
            // different length as well, so nothing about it shows.
            EXPECT_EQ(reply->GetText(field_UserPassword), "x");
        }
        // Creation did send an account text, yet the reply has no such field.
        EXPECT_FALSE(reply->Has(field_AccountText));
    }
    auto reply = Ask(*admin, tran_GetAccount, LoginField("heidi"));
    const STestField* access = reply->Find(field_UserAccess);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->bytes, Bytes(adminAccess));
}

TEST_F(CMyAccountAdminTest, ModifyKeepsTheStoredPasswordOnAZeroByteAndRemovesItWhenEmpty) {
    const std::string longPassword(32, 'p');
    login.AddAccount("kim", longPassword, SAccessBits());
    // The administrator holds neither bit 40 nor bit 63, so a create with this access would be
    // refused. The modify below has to accept it and store the bits unchanged.
    const SAccessBits changed = CTestLogin::Access({access_DownloadFile, 40, 63});

    // AccountFields adds no password field for an empty password, so the zero byte appended next
    // is the only one in the request.
    CTestFields keep = AccountFields("Kim", "", changed);
    keep.AddBytes(field_UserPassword, std::vector<uint8_t>{0});
    auto reply = Ask(*admin, tran_ModifyAccount, keep);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u) << reply->GetText(field_ErrorText);
    EXPECT_EQ(Stored("kim")->access, changed) << "no ceiling in modify; unused bits kept";
    // A modify also takes over the spelling of the login: the account was added as "kim" and asked
    // for as "Kim".
    EXPECT_EQ(Stored("kim")->login.View(), "Kim");
    EXPECT_TRUE(LogInWorks("kim", longPassword));

    // No password field this time: the account ends up with an empty password, so the old one
    // fails and a login without any succeeds.
    reply = Ask(*admin, tran_ModifyAccount, AccountFields("kim", "", changed));
    EXPECT_EQ(reply->error, 0u);
    EXPECT_FALSE(LogInWorks("kim", longPassword));
    EXPECT_TRUE(LogInWorks("kim", ""));

    reply = Ask(*admin, tran_ModifyAccount, AccountFields("kim", "new", changed));
    EXPECT_TRUE(LogInWorks("kim", "new"));
}

// The new password's digest is made off the loop; the requests sent right
// behind a create and a modify are taken only after each is done, so each
// sees the change before it, and the answers keep the order asked.
TEST_F(CMyAccountAdminTest, RequestsBehindAPasswordChangeSeeIt) {
    // All four requests go out before any answer is read. The order of sending is certain because
    // the elements of a braced list are evaluated from left to right.
    const std::vector<std::optional<uint32_t>> ids = {
        admin->SendTransaction(tran_CreateAccount,
                               AccountFields("Ola", "first", SAccessBits(), "A")),
        admin->SendTransaction(tran_GetAccount, LoginField("ola")),
        admin->SendTransaction(tran_ModifyAccount,
                               AccountFields("ola", "second", SAccessBits(), "B")),
        admin->SendTransaction(tran_GetAccount, LoginField("ola"))};
    std::vector<STestTransaction> replies;
    // Drains whatever has arrived on each round and skips transactions that are not replies, so a
    // notice sent in between cannot shift the positions compared below.
    server.PumpUntil([&] {
        while (auto t = admin->ReadTransaction(kNow))
            if (t->isReply) replies.push_back(*t);
        return replies.size() >= 4;
    });
    // Has to be fatal: the checks below index the replies up to 3.
    ASSERT_EQ(replies.size(), 4u);
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].error, 0u) << i;
        // The position must match as well as the id, which proves that the slower create and
        // modify were not overtaken by the reads behind them.
        EXPECT_EQ(replies[i].id, ids[i]) << i;
    }
    // The first read lies between the create and the modify and must see "A"; seeing "B" would
    // mean that the modify had run ahead of it.
    EXPECT_EQ(replies[1].GetText(field_UserName), "A");
    EXPECT_EQ(replies[3].GetText(field_UserName), "B");
    EXPECT_TRUE(LogInWorks("ola", "second"));
}

TEST_F(CMyAccountAdminTest, ModifyPushesThePrivilegesToEveryClientOfTheAccountAtOnce) {
    login.AddAccount("kim", "pw", CTestLogin::Access({access_AnyName}));
    auto first = login.LogIn("kim", "pw", "kim-1");
    // Another spelling of the same login, so the push has to find clients by account and not by
    // the text they typed.
    auto second = login.LogIn("KIM", "pw", "kim-2");
    auto other = login.LogIn(kAdmin, kAdminPassword, "other");
    ASSERT_TRUE(first && second && other);
    const SAccessBits changed = CTestLogin::Access({access_AnyName, access_DisconnectUser});
    // Logging in brings a tran_UserAccess of its own. Unless the queues are emptied first, the
    // checks below could take that one for the push.
    for (CTestClient* client : {first.get(), second.get(), other.get(), admin.get()})
        Drain(*client);

    CTestFields keep = AccountFields("KiM", "", changed);
    keep.AddBytes(field_UserPassword, std::vector<uint8_t>{0});
    auto reply = Ask(*admin, tran_ModifyAccount, keep);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
    for (CTestClient* client : {first.get(), second.get()}) {
        auto notice = login.AwaitType(*client, tran_UserAccess);
        ASSERT_TRUE(notice);
        ASSERT_TRUE(notice->Find(field_UserAccess));
        EXPECT_EQ(notice->Find(field_UserAccess)->bytes, Bytes(changed));
    }
    // The notice informs the client; the server's own record has to change too, for both
    // connections. "other" belongs to the administrator's account and keeps its bits.
    EXPECT_EQ(ClientNamed("kim-1")->access, changed);
    EXPECT_EQ(ClientNamed("kim-2")->access, changed);
    EXPECT_EQ(ClientNamed("other")->access, adminAccess);
    // Gives the server time to send anything it is going to send. The checks that follow do not
    // wait, so without this pause they could pass too early.
    server.Pump(milliseconds(50));
    // The administrator bit changed, yet nobody hears of it until the next notice.
    for (CTestClient* client : {first.get(), other.get(), admin.get()}) {
        EXPECT_FALSE(
            client->WaitFor([](const auto& t) { return t.type == tran_UserChanged; }, kNow));
    }
    EXPECT_FALSE(other->WaitFor([](const auto& t) { return t.type == tran_UserAccess; }, kNow));
}

TEST_F(CMyAccountAdminTest, DeleteTrashesTheFolderAndLeavesItsUserConnected) {
    login.AddAccount("Kim", "pw", CTestLogin::Access({access_AnyName}));
    // Content inside the account folder shows that the folder is moved as a whole.
    fs::create_directories(Folder() / "Users" / "Kim" / "Files");
    auto kim = login.LogIn("kim", "pw", "kim");
    ASSERT_TRUE(kim);

    // "KIM" has to reach the account stored as "Kim".
    auto reply = Ask(*admin, tran_DeleteAccount, LoginField(CTestLogin::Inverted("KIM")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u) << reply->GetText(field_ErrorText);
    EXPECT_FALSE(fs::exists(Folder() / "Users" / "Kim"));
    // This path lies in the temporary home, since CTrashHome set XDG_DATA_HOME before the server
    // was constructed.
    EXPECT_TRUE(fs::exists(home.TrashFiles() / "Kim" / "Files"));
    server.Pump(milliseconds(50));
    // Deletion does not end a running session: the connection stays open and the record keeps its
    // privileges. A new login to the account, tried below, is refused.
    EXPECT_FALSE(kim->IsClosedByPeer(kNow));
    ASSERT_TRUE(ClientNamed("kim"));
    EXPECT_TRUE(ClientNamed("kim")->access.Has(access_AnyName));

    auto again = login.Connect();
    reply = login.Request(*again, tran_Login, CTestLogin::LoginFields("kim", "pw", "kim", 128));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetText(field_ErrorText), "Incorrect login.");
}

TEST_F(CMyAccountAdminTest, LoginsThatNameNoAccountTouchNothing) {
    // Bait for the login with a NUL inside: if "a\0b" were cut at the NUL, it would name this
    // account.
    login.AddAccount("a", "pw", SAccessBits());
    const std::vector<std::string> usersBefore = NamesIn(Folder() / "Users");
    // The length is needed; built from the pointer alone, the string would end after "a".
    const std::string withNul("a\0b", 3);
    const struct {
        uint16_t type;
        std::string login;  // as the server sees it, inverted back
        std::string shown;  // in the refusal
    } cases[] = {
        {tran_DeleteAccount, "", ""},
        {tran_DeleteAccount, withNul, withNul},
        {tran_DeleteAccount, "nobody", "nobody"},
        {tran_GetAccount, "", ""},
        {tran_GetAccount, withNul, withNul},
        {tran_GetAccount, "Nobody", "Nobody"},
        {tran_ModifyAccount, "", ""},
        {tran_ModifyAccount, withNul, withNul},
        {tran_ModifyAccount, "Nobody", "nobody"},
    };
    // An empty login is the delicate case, because appending an empty name to the Users path still
    // names the Users folder itself.
    for (const auto& c : cases) {
        CTestFields fields;
        // A read takes its login plain, a delete takes it inverted. AccountFields inverts by
        // itself, so the modify gets the plain login.
        std::string wire = c.type == tran_GetAccount ? c.login : CTestLogin::Inverted(c.login);
        if (c.type == tran_ModifyAccount) {
            fields = AccountFields(c.login, "pw", SAccessBits());
        } else {
            fields.AddText(field_UserLogin, wire);
        }
        auto reply = Ask(*admin, c.type, fields);
        ASSERT_TRUE(reply) << c.type;
        EXPECT_EQ(reply->error, 1u);
        // A read quotes the login as asked, "Nobody", while a modify quotes it in lower case,
        // "nobody".
        EXPECT_EQ(reply->GetText(field_ErrorText), "No user with login " + Quoted(c.shown) + ".")
            << c.type << " " << c.login;
    }
    // Compares the folder before and after, so neither a removed account nor a newly made one
    // would go unnoticed.
    EXPECT_EQ(NamesIn(Folder() / "Users"), usersBefore);
    EXPECT_TRUE(NamesIn(home.TrashFiles()).empty());
    EXPECT_FALSE(fs::exists(Folder() / "Account Log.txt"));
}

TEST_F(CMyAccountAdminTest, ChangesAreRecordedInTheAccountLogAndTheLogWindow) {
    Ask(*admin, tran_CreateAccount, AccountFields("New", "pw", SAccessBits()));
    Ask(*admin, tran_CreateAccount, AccountFields("new", "pw", SAccessBits()));  // refused
    Ask(*admin, tran_ModifyAccount, AccountFields("NEW", "pw", SAccessBits()));
    Ask(*admin, tran_GetAccount, LoginField("new"));  // reading is not a change
    Ask(*admin, tran_DeleteAccount, LoginField(CTestLogin::Inverted("nEw")));

    // The create is logged in the spelling asked for; modify and delete are logged in lower case,
    // although they were asked for as "NEW" and "nEw".
    EXPECT_EQ(LogLines("boss", "Create user " + Quoted("New")), 1);
    EXPECT_EQ(LogLines("boss", "Modify user " + Quoted("new")), 1);
    EXPECT_EQ(LogLines("boss", "Delete user " + Quoted("new")), 1);
    std::ifstream in(Folder() / "Account Log.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> actions;
    std::string record;
    while (std::getline(text, record, '\r')) {
        // Keeps the last two tab-separated columns of a record: one ending in "\tCreate\tNew"
        // gives "Create\tNew". The second search starts one before the last tab, or it would find
        // the same tab again. A record without tabs is kept whole, since npos + 1 is 0.
        auto lastTab = record.rfind('\t');
        auto actionTab = record.rfind('\t', lastTab - 1);
        actions.push_back(record.substr(actionTab + 1));
    }
    // Three changes make four records here; the first one is not compared. The refused create and
    // the read would raise the count if they were logged.
    ASSERT_EQ(actions.size(), 4u) << text.str();
    EXPECT_EQ(actions[1], "Create\tNew");
    EXPECT_EQ(actions[2], "Modify\tnew");
    EXPECT_EQ(actions[3], "Delete\tnew");
}

// Asks for one bit at a time against an account that holds access_CreateUser alone. Over all 64
// bits, just that bit and access_NoAgreement may pass.
TEST(CMyAccountAdminCeiling, OnlyBit27IsExempt) {
    SAccessBits own;
    own.Set(access_CreateUser);
    for (unsigned bit = 0; bit < 64; ++bit) {
        SAccessBits wanted;
        wanted.Set(bit);
        bool expected = bit == access_NoAgreement || bit == access_CreateUser;
        EXPECT_EQ(CMyAccountAdmin::WithinCeiling(wanted, own), expected) << bit;
    }
}

}  // namespace
