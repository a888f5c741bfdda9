// Client information: the size texts, the progress of transfers, the lines
// of the transfers texts with their room rule, and the whole text as an
// administrator receives it over loopback.
#include "server/users/CMyClientInfo.h"

#include <cstring>

#include "server/core/SClient.h"
#include "server/files/CMyTransferProgress.h"
#include "tests/unit/server/users/CAdminTestServer.h"

namespace {

// Fills a line by hand, so the layout can be tested without a running transfer; the percentage is
// taken as given and need not fit the size.
SMyTransferLine Line(std::string_view name, uint32_t size, uint32_t percent) {
    SMyTransferLine line;
    line.name.Assign(name);
    line.size = size;
    line.percent = percent;
    return line;
}

// Sizes are cut, not rounded: 2047 bytes are "1K", and one byte short of 3M is "2.9M". A tenth of
// a megabyte is 104857.6 bytes, so 104857 bytes above 1M still show "1M" and 104858 show "1.1M". A
// tenth of zero is left out, and 1 to 1023 bytes read "<1K" to stay apart from an empty file.
TEST(CMyClientInfoTexts, SizeTextsByRange) {
    const struct {
        uint32_t size;
        const char* text;
    } cases[] = {
        {0, "0K"},
        {1, "<1K"},
        {1023, "<1K"},
        {1024, "1K"},
        {2047, "1K"},
        {1048575, "1023K"},
        {1048576, "1M"},
        {1048576 + 104857, "1M"},
        {1048576 + 104858, "1.1M"},
        {3 * 1048576 - 1, "2.9M"},
        {4294967295u, "4095.9M"},
    };
    for (const auto& c : cases) EXPECT_EQ(CMyClientInfo::SizeText(c.size), c.text) << c.size;
}

// From 100 bytes up, the bytes done are divided by a hundredth of the size, in whole numbers: 500
// / (1000 / 100) is 50. For 199 bytes the hundredth is 1, so 100 bytes done already give 100. The
// result is capped at 100, and unsent bytes exceeding those done give 0 instead of wrapping
// around. Below 100 bytes the hundredth would be 0, hence the other formula; size 0 gives 0.
TEST(CMyClientInfoTexts, ProgressOfDownloadsAndUploads) {
    const struct {
        uint32_t size, done, unsent;
        bool connected;
        uint32_t download, upload;
    } cases[] = {
        {1000, 500, 0, true, 50, 50},
        {1000, 500, 100, true, 40, 50},  // what the connection still holds is not done
        {1000, 500, 0, false, 0, 0},     // no transfer connection yet
        {1000, 10, 20, true, 0, 1},
        {1000, 5000, 0, true, 100, 100},
        {199, 100, 0, true, 100, 100},  // a hundredth of 1 byte
        {50, 25, 0, true, 50, 50},      // below 100 bytes: done * 100 / size
        {0, 0, 0, true, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CMyTransferProgress::DownloadPercent(c.size, c.done, c.unsent, c.connected),
                  c.download)
            << c.size << " " << c.done;
        EXPECT_EQ(CMyTransferProgress::UploadPercent(c.size, c.done, c.connected), c.upload)
            << c.size << " " << c.done;
    }
}

TEST(CMyClientInfoTexts, TransferLinesAndTheirRoom) {
    EXPECT_EQ(CMyClientInfo::TransfersText({}), "None.\r");
    SMyTransferLine two[] = {Line("A rather long file name.txt", 5 * 1048576, 100),
                             Line("small", 10, 7)};
    // The name is cut to 21 characters and padded to a column of 22, the percentage fills 5, and
    // the size follows unpadded up to the carriage return.
    EXPECT_EQ(CMyClientInfo::TransfersText(two),
              "A rather long file na 100% 5M\r"
              "small                 7%   <1K\r");

    // 30-byte lines: one is begun only with 40 bytes of room left in 512.
    std::vector<SMyTransferLine> many(20, Line("f", 1024, 5));
    std::string text = CMyClientInfo::TransfersText(many);
    // Fifteen lines take 450 bytes and leave 62, enough to begin another; sixteen take 480 and
    // leave 32, which is below 40, so the remaining four are dropped.
    EXPECT_EQ(text.size(), 16u * 30u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 16);
    // 35-byte lines: fourteen leave 22 bytes of room, too few to begin another.
    std::vector<SMyTransferLine> wide(20, Line("f", 4294967295u, 100));
    EXPECT_EQ(CMyClientInfo::TransfersText(wide).size(), 14u * 35u);
}

TEST(CMyClientInfoTexts, InformationTextWithTransfers) {
    SClient client;
    client.nickname.Assign("nick");
    client.accountName.Assign("Account Name");
    client.login.Assign("login");
    const uint8_t address[4] = {127, 0, 0, 5};
    // Copies the bytes in the order they are written in the address, so the result does not depend
    // on the byte order of the machine.
    std::memcpy(&client.address, address, 4);
    SMyTransferLine down[] = {Line("movie.mov", 1048576, 3)};
    // The empty upload list still gets its heading, followed by "None."; the two sections are
    // independent of each other.
    EXPECT_EQ(CMyClientInfo::InformationText(client, down, {}),
              "Nickname:   nick\rName:       Account Name\rAccount:    login\r"
              "Address:    127.0.0.5\r\r----------- Downloads -----------\r\r"
              "movie.mov             3%   1M\r\r"
              "------------ Uploads ------------\r\rNone.\r");
}

// Adds nothing to the base, but GoogleTest does not allow TEST and TEST_F in one suite, so the
// tests that need a server get a suite name of their own.
class CMyClientInfoTest : public CAdminTest {};

TEST_F(CMyClientInfoTest, AdministratorReadsTheTextOfAUserWithoutTransfers) {
    login.AddAccount("admin", "pw", CTestLogin::Access({access_AnyName, access_GetClientInfo}));
    login.AddAccount("Heidi", "pw", CTestLogin::Access({access_AnyName}));
    auto admin = login.LogIn("admin", "pw", "boss");
    // Logs in with another spelling and from a particular address, so the text shows where its
    // parts come from: the account line reads "heidi" and the address is the one connected from.
    auto heidi = LogInFrom("127.0.5.9", "HEIDI", "pw", "hh");
    ASSERT_TRUE(admin && heidi);

    CTestFields fields;
    fields.AddInteger(field_UserID, ClientNamed("hh")->userID);
    auto reply = login.Request(*admin, tran_GetClientInfo, fields);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->error, 0u) << reply->GetText(field_ErrorText);
    EXPECT_EQ(reply->GetText(field_UserName), "hh");
    EXPECT_EQ(reply->GetText(field_Data),
              "Nickname:   hh\rName:       Heidi\rAccount:    heidi\rAddress:    127.0.5.9\r\r"
              "----------- Downloads -----------\r\rNone.\r\r"
              "------------ Uploads ------------\r\rNone.\r");

    // Starts from empty fields; adding to the old ones would leave the first user ID in the
    // request.
    fields = CTestFields();
    fields.AddInteger(field_UserID, 65000);
    reply = login.Request(*admin, tran_GetClientInfo, fields);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetText(field_ErrorText),
              "Cannot get info for the specified client because it does not exist.");

    // Asks about a user who is connected, so the refusal must come from the missing privilege and
    // not from the lookup.
    fields = CTestFields();
    fields.AddInteger(field_UserID, ClientNamed("boss")->userID);
    reply = login.Request(*heidi, tran_GetClientInfo, fields);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetText(field_ErrorText), "You are not allowed to get client information.");
}

}  // namespace
