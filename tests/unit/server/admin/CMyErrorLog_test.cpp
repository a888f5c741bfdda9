// "Error Log.txt": lines for failed requests are held to a few a second per
// client and summed up, errors outside any request are all written, and the
// file is rotated once it is full. The server runs in-process so that the
// clock can stand still while a client fails request after request.
#include "server/admin/CMyErrorLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/UDateTime.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyLogThrottle.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestLogin.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t CountLines(const std::string& text, std::string_view holding) {
    size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line, '\r');)
        if (line.find(holding) != std::string::npos) ++n;
    return n;
}

// The counts of the summary lines, added up.
size_t SummedUp(const std::string& text) {
    size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line, '\r');) {
        if (line.find(" more errors in clients' requests were not written") == std::string::npos)
            continue;
        n += std::stoul(line.substr(23));  // after the date column and its space
    }
    return n;
}

SError Failure() {
    SError error;
    error.errClass = errClass_General;
    error.code = errGen_BadState;
    return error;
}

class CMyErrorLogTest : public ::testing::Test {
protected:
    CInProcessServer server;
    CTestLogin login{server};

    fs::path LogPath() const { return fs::path(server.Folder()) / CMyErrorLog::kFileName; }
    std::string LogText() const { return ReadFile(LogPath()); }
    size_t ErrorLines() const { return CountLines(LogText(), "(ID 1/3)"); }

    // A banner request on a server without a banner fails in its handler.
    void FailRequests(CTestClient& client, int count) {
        for (int i = 0; i < count; ++i) {
            auto reply = login.Request(client, tran_DownloadBanner);
            ASSERT_TRUE(reply && reply->error == 1) << "request " << i;
        }
    }
};

// The clock runs on while requests are sent, so a window may end among
// them: what is written is bounded by the windows the requests took, and
// every error is either written or counted in a summary.
TEST_F(CMyErrorLogTest, AClientsFailedRequestsAreWrittenAFewASecondAndTheRestSummedUp) {
    login.AddAccount("user", "pw", CTestLogin::Access({}));
    auto alice = login.LogIn("user", "pw", "alice");
    auto bob = login.LogIn("user", "pw", "bob");
    ASSERT_TRUE(alice && bob);

    const uint32_t start = UDateTime::GetSeconds();
    FailRequests(*alice, 20);
    const uint32_t windows = UDateTime::GetSeconds() - start + 1;
    const size_t aliceLines = ErrorLines();
    EXPECT_GE(aliceLines, CMyLogThrottle::kLinesPerPeer);
    EXPECT_LE(aliceLines, CMyLogThrottle::kLinesPerPeer * windows) << LogText();
    FailRequests(*bob, 2);
    EXPECT_EQ(ErrorLines(), aliceLines + 2) << "bob has his own allowance";

    // The next window's first line comes after the summary of the last one.
    UDateTime::AdvanceForTesting(1);
    FailRequests(*alice, 1);
    const std::string text = LogText();
    EXPECT_EQ(ErrorLines() + SummedUp(text), 23u) << text;
    EXPECT_GT(text.rfind("(ID 1/3)"),
              text.rfind(" more errors in clients' requests were not written\r"));
    EXPECT_EQ(server.App().GetErrorCount(), 0u) << "failed requests never count toward a reset";
}

TEST_F(CMyErrorLogTest, WithoutAFurtherLineTheSummaryComesFromItsTimer) {
    login.AddAccount("user", "pw", CTestLogin::Access({}));
    auto alice = login.LogIn("user", "pw", "alice");
    ASSERT_TRUE(alice);
    FailRequests(*alice, 10);  // within two windows at most: some are held back
    UDateTime::AdvanceForTesting(2);
    EXPECT_TRUE(server.PumpUntil([&] { return ErrorLines() + SummedUp(LogText()) == 10; },
                                 milliseconds(4000)))
        << LogText();
}

// A folder in the file's place: no line can be written. The operator learns
// it from the log at the throttle's rate, and still nothing counts toward a
// reset, not even the summary the timer fails to write.
TEST_F(CMyErrorLogTest, AnErrorLogThatCannotBeWrittenIsToldInTheLogAndCountsForNothing) {
    fs::create_directory(LogPath());
    login.AddAccount("user", "pw", CTestLogin::Access({}));
    auto alice = login.LogIn("user", "pw", "alice");
    ASSERT_TRUE(alice);
    const std::string kCannot = "The error log could not be written";
    auto told = [&] { return CountLines(server.App().GetLog().Text(), kCannot); };
    const uint32_t began = UDateTime::GetSeconds();
    FailRequests(*alice, 10);
    // Each second the requests reach gives the client its allowance again,
    // and a window that ended among them has its summary tried (and told).
    const uint32_t windows = UDateTime::GetSeconds() - began + 1;
    EXPECT_GE(told(), CMyLogThrottle::kLinesPerPeer);
    EXPECT_LE(told(), windows * (CMyLogThrottle::kLinesPerPeer + 1) - 1) << windows << " windows";
    const size_t before = told();
    UDateTime::AdvanceForTesting(2);
    if (windows == 1) {
        // All in one window: more than its allowance were held back, and
        // their summary is tried (and told) when the timer ends the window.
        EXPECT_TRUE(server.PumpUntil([&] { return told() == before + 1; }, milliseconds(4000)))
            << "the timer's summary could not be written either";
    } else {
        // A window ended among them (a slow machine): the last window may
        // have held nothing back, so at most one summary is left to tell.
        server.PumpUntil([&] { return told() > before; }, milliseconds(2500));
        EXPECT_LE(told(), before + 1);
    }
    EXPECT_EQ(server.App().GetErrorCount(), 0u);
}

TEST_F(CMyErrorLogTest, ErrorsOutsideAnyRequestAreAllWritten) {
    for (int i = 0; i < 10; ++i) server.App().ShowError(Failure());
    EXPECT_EQ(ErrorLines(), 10u);
    EXPECT_EQ(server.App().GetErrorCount(), 10u);
}

// The file as it is found, and what one more line leaves in the two files.
TEST(CMyErrorLogRotation, AFullFileBecomesTheOldCopyAndANewOneBegins) {
    struct {
        const char* what;
        uint64_t size;
        bool oldCopyBefore;
        bool rotated;
    } cases[] = {
        {"missing", 0, false, false},
        {"just below the limit", CMyErrorLog::kRotateBytes - 1, false, false},
        {"at the limit", CMyErrorLog::kRotateBytes, false, true},
        {"above the limit, with an old copy", CMyErrorLog::kRotateBytes + 700, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path folder = fs::temp_directory_path() / ("error-log-" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string full(c.size, 'x');
        if (c.size > 0) std::ofstream(folder / CMyErrorLog::kFileName, std::ios::binary) << full;
        if (c.oldCopyBefore)
            std::ofstream(folder / CMyErrorLog::kOldFileName, std::ios::binary) << "older";

        CMyErrorLog log(folder.string());
        log.Append(Failure());

        std::string now = ReadFile(folder / CMyErrorLog::kFileName);
        EXPECT_EQ(CountLines(now, "(ID 1/3)"), 1u);
        if (c.rotated) {
            EXPECT_EQ(now.find('x'), std::string::npos) << "a new file was begun";
            EXPECT_EQ(ReadFile(folder / CMyErrorLog::kOldFileName), full);
        } else {
            EXPECT_EQ(now.substr(0, c.size), full);
            EXPECT_FALSE(fs::exists(folder / CMyErrorLog::kOldFileName));
        }
        fs::remove_all(folder);
    }
}

}  // namespace
