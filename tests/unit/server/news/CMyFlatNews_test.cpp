// The flat news: the fixed notice for every client, and the reload (also on
// SIGHUP) that reads "News.txt", creating it when missing.
#include "server/news/CMyFlatNews.h"

#include <signal.h>

#include <fstream>

#include "framework/UApplication.h"
#include "tests/unit/server/news/CNewsTestServer.h"

namespace {

namespace fs = std::filesystem;

// Takes its server, folder, logins and log reading from the shared base; the tests drive the
// server through Reload or the signal message and compare what clients, disk and log then show.
class CMyFlatNewsTest : public CNewsTest {};

TEST_F(CMyFlatNewsTest, EveryClientGetsTheSameNoticeAndNeverTheFile) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // Reload reads it. With the file loaded, a reply that still holds just the notice shows that
    // its content does not reach clients.
    std::ofstream(Folder() / "News.txt") << "secret flat news";
    server.App().Reload();
    const std::string notice =
        "This is a Corvane 1.0 Server that implements a multi-category, multi-threaded news "
        "system.\rUsing this news system requires Corvane Client 1.0 or newer.\r\rSee "
        "https://corvane.example/download for more information.";
    auto old = LogInAs("old", SAccessBits(), 14);
    // The two logins differ in both privileges and version, 14 against 151, so neither may
    // influence the reply.
    auto admin = LogInAs("admin", kEditor, 151);
    for (CTestClient* client : {old.get(), admin.get()}) {
        auto reply = Ask(*client, tran_GetNews);
        ASSERT_TRUE(reply && reply->error == 0);
        EXPECT_EQ(reply->GetText(field_Data), notice);
        EXPECT_EQ(reply->fields.size(), 1u);
    }
}

TEST_F(CMyFlatNewsTest, ReloadCreatesAMissingFileAndReloadsTheAgreement) {
    ASSERT_FALSE(fs::exists(Folder() / "News.txt"));
    std::ofstream(Folder() / "Agreement.txt") << "new agreement";
    server.App().Reload();
    EXPECT_TRUE(fs::exists(Folder() / "News.txt"));
    EXPECT_EQ(fs::file_size(Folder() / "News.txt"), 0u);
    EXPECT_EQ(CMyFlatNews::Text(), "");
    EXPECT_EQ(server.App().GetAgreement().Agreement(), "new agreement");
    EXPECT_EQ(LogLines("", "Reloaded news"), 1);
}

TEST_F(CMyFlatNewsTest, SighupReadsTheFileWhole) {
    // The text is 100,004 bytes long, more than a 16-bit length can count, and its last four bytes
    // would reveal a read that stopped early.
    std::string text(100000, 'n');
    text += "\rend";
    std::ofstream(Folder() / "News.txt") << text;
    const int signo = SIGHUP;
    server.App().HandleMessage(nullptr, msg_Signal, &signo, sizeof signo);
    EXPECT_EQ(CMyFlatNews::Text(), text);
    EXPECT_EQ(LogLines("", "Reloaded news"), 1);
}

TEST_F(CMyFlatNewsTest, AReloadThatCannotReadRaisesBeforeTheAgreement) {
    // The name exists, so it is not created as a missing file would be, yet it cannot be read as
    // one.
    fs::create_directories(Folder() / "News.txt");  // a folder where the file should be
    auto error = ErrorOf([&] { server.App().Reload(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(LogLines("", "Reloaded news"), 0);
}

}  // namespace
