// The listener rows: what the settings ask for, every row listening on its
// own, a failed row named as the one that failed with nothing left
// listening, and the operator told once per report.
#include "server/core/CMyListeners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "framework/UTransport.h"
#include "server/core/CMyApplication.h"
#include "store/CMyPrefs.h"
#include "tests/support/CRecordingView.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/UTestSockets.h"

namespace {

using UTestSockets::CPortHolder;
using UTestSockets::Reachable;

// Only port and kind are set, so address, stream and failure title keep the struct's own defaults.
// The port is 32 bits wide so that a row can ask for 65536, one more than a real port can be.
SMyListenerRow Row(uint32_t port, EMyListenerKind kind) {
    SMyListenerRow row;
    row.port = port;
    row.kind = kind;
    return row;
}

// Open needs a callback, but these tests only check whether a port accepts connections, so what it
// reports is dropped. It reads no context, which is why Open can be given nullptr beside it.
void Ignore(void*, void*, uint32_t, const void*, uint32_t) {}

class CMyListenersTest : public ::testing::Test {
protected:
    // Ports are looked up afresh for each test, and the transport is initialised before anything
    // opens a listener.
    void SetUp() override {
        UTransport::Init();
        uint16_t pair = CServerFolder::FindFreePortPair();
        // Starting out equal to pair makes the loop draw at least once. With pair 6100 it draws
        // again on 6100 or 6101, which the first two rows use, but 6099 would do, since only the
        // first port of the second pair is taken.
        uint16_t other = pair;
        while (other == pair || other == pair + 1) other = CServerFolder::FindFreePortPair();
        // Two main-port rows around a transfer row: a further listener is
        // one more row.
        rows = {Row(pair, EMyListenerKind::main), Row(pair + 1, EMyListenerKind::transfer),
                Row(other, EMyListenerKind::main)};
    }

    std::vector<SMyListenerRow> rows;
    CMyListeners listeners;
};

TEST(CMyListenersRows, TheSettingsAskForTheMainPortAndTheTransferPortAboveIt) {
    SMySettings settings = CMyPrefs::Defaults();
    settings.serverPort = 6100;
    std::vector<SMyListenerRow> rows = CMyListeners::RowsFor(settings);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, EMyListenerKind::main);
    EXPECT_EQ(rows[0].port, 6100u);
    EXPECT_EQ(rows[0].Name(), "port 6100");
    EXPECT_EQ(rows[1].kind, EMyListenerKind::transfer);
    EXPECT_EQ(rows[1].port, 6101u);
    EXPECT_EQ(rows[1].Name(), "transfer port 6101");
    for (const SMyListenerRow& row : rows) {
        EXPECT_EQ(row.address, 0u) << "every interface";
        EXPECT_EQ(row.stream, EMyStreamKind::plain);
        EXPECT_STREQ(row.failureTitle, "Server Error");
    }
    // The transfer port is the main port plus one, so 65535 gives 65536. Held in 16 bits it would
    // wrap to 0; the row keeps the wider number so that its name shows what was asked for.
    settings.serverPort = 0xFFFF;
    EXPECT_EQ(CMyListeners::RowsFor(settings)[1].Name(), "transfer port 65536")
        << "beyond the last port";
}

TEST_F(CMyListenersTest, EveryRowListensAndEachKindIsServedApart) {
    // Open returns the rows that failed, so an empty result means that all three listen.
    EXPECT_TRUE(listeners.Open(rows, Ignore, nullptr).empty());
    EXPECT_TRUE(listeners.IsOpen());
    for (const SMyListenerRow& row : rows) EXPECT_TRUE(Reachable(uint16_t(row.port))) << row.port;
    EXPECT_EQ(listeners.MainListeners().size(), 2u);
    ASSERT_NE(listeners.TransferListener(), nullptr);
    EXPECT_EQ(UTransport::GetLocalPort(listeners.TransferListener()), rows[1].port);
    // With two main rows open, MainTransport is the first of them in row order, not the later one.
    EXPECT_EQ(UTransport::GetLocalPort(listeners.MainTransport()), rows[0].port);
    // Ports come back in the order of the rows, with the transfer port between the two main ones
    // rather than grouped by kind.
    EXPECT_EQ(listeners.Ports(),
              (std::vector<uint16_t>{uint16_t(rows[0].port), uint16_t(rows[1].port),
                                     uint16_t(rows[2].port)}));
    listeners.Close();
    EXPECT_FALSE(listeners.IsOpen());
    for (const SMyListenerRow& row : rows) EXPECT_FALSE(Reachable(uint16_t(row.port))) << row.port;
}

// Whichever row fails is the one reported, and the rows made before and
// after it listen no more.
TEST_F(CMyListenersTest, AFailedRowIsReportedAsItselfAndNothingListens) {
    for (size_t taken = 0; taken < rows.size(); ++taken) {
        SCOPED_TRACE(rows[taken].Name());
        // The holder lives for one pass, so its port is free again before the next row's turn. All
        // passes use the same listeners object, so a failed Open has to leave it fit to be opened
        // again.
        CPortHolder holder(uint16_t(rows[taken].port));
        // If the port were not really held, Open could succeed and the checks below would tell
        // nothing about a failed row.
        ASSERT_TRUE(holder.Held());
        std::vector<SMyListenerRow> failed = listeners.Open(rows, Ignore, nullptr);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].port, rows[taken].port);
        EXPECT_EQ(failed[0].kind, rows[taken].kind);
        EXPECT_FALSE(listeners.IsOpen());
        EXPECT_TRUE(listeners.MainListeners().empty());
        EXPECT_EQ(listeners.TransferListener(), nullptr);
        // The taken port is skipped because whatever it answers comes from the holder. For taken =
        // 1, rows 0 and 2 are probed: one before the failed row and one after it.
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i != taken) {
                EXPECT_FALSE(Reachable(uint16_t(rows[i].port))) << rows[i].Name();
            }
        }
    }
    // Cut to 16 bits, 65536 would be port 0, which the system binds to a free port of its own
    // choosing. The row has to fail instead of listening somewhere unexpected.
    std::vector<SMyListenerRow> beyond = {Row(65536, EMyListenerKind::transfer)};
    EXPECT_EQ(listeners.Open(beyond, Ignore, nullptr).size(), 1u) << "no port 65536";
}

// The server's start-up: the main and the transfer port share one report,
// given once however many of them fail, and the server listens nowhere. The
// report sends the operator where the port is changed: the options window,
// or corvane-admin when there is none.
TEST(CMyListenersStartUp, ATakenPortIsReportedOnceAndNothingListens) {
    struct SCase {
        const char* what;
        bool mainTaken;
        bool transferTaken;
        bool optionsWindow;
    } cases[] = {{"main port", true, false, true},
                 {"transfer port", false, true, true},
                 {"both ports", true, true, true},
                 {"both ports, no options window", true, true, false}};
    // Neither advice ends in a full stop: the alert text adds one, while the log lines are
    // searched for the advice alone.
    const std::string windowAdvice =
        "Please change the \"Server port number\" from \"Options/General\" and restart the "
        "server";
    const std::string toolAdvice =
        "Please change serverPort with \"corvane-admin prefs set serverPort N\" and restart the "
        "server";
    UTransport::Init();
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // mkdtemp writes the folder's name over the X's, so this has to be a writable array, made
        // anew for each case.
        char pattern[] = "/tmp/cv-listeners-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        SMySettings settings = CMyPrefs::Defaults();
        settings.serverPort = CServerFolder::FindFreePortPair();
        // Saved before the application is built on this folder, so that it starts with the port
        // chosen here rather than the default one.
        CMyPrefs::Save(pattern, settings);
        // Declared outside the inner block, so the ports stay taken for the application's whole
        // life. An optional left empty leaves its port free for that case.
        std::optional<CPortHolder> mainHolder, transferHolder;
        if (c.mainTaken) {
            ASSERT_TRUE(mainHolder.emplace(settings.serverPort).Held());
        }
        if (c.transferTaken) {
            ASSERT_TRUE(transferHolder.emplace(settings.serverPort + 1).Held());
        }
        auto view = std::make_unique<CRecordingView>();
        // The view is moved into the application below, so this reference is taken first, and it
        // is used only inside the block where the application lives.
        CRecordingView& seen = *view;
        seen.optionsWindow = c.optionsWindow;
        const std::string& advice = c.optionsWindow ? windowAdvice : toolAdvice;
        {
            // The block ends the application before its folder is removed.
            CMyApplication app(pattern, std::move(view));
            EXPECT_FALSE(app.Start());
            EXPECT_FALSE(app.IsListening());
            EXPECT_TRUE(app.Listeners().Rows().empty());
            EXPECT_EQ(app.ListenerRows().size(), 2u) << "what was asked for stays known";
            // A free port is the telling one: its row could have listened, yet must not once the
            // other has failed. A taken port is not probed, since the holder has it.
            if (!c.mainTaken) {
                EXPECT_FALSE(Reachable(settings.serverPort));
            }
            if (!c.transferTaken) {
                EXPECT_FALSE(Reachable(settings.serverPort + 1));
            }
            // When both ports are taken two rows fail, yet there is still one alert, because the
            // rows share the same title and advice.
            ASSERT_EQ(seen.alerts.size(), 1u);
            EXPECT_EQ(seen.alerts[0].first, "Server Error");
            EXPECT_EQ(seen.alerts[0].second,
                      "Cannot bind to the specified address because it is already in use. " +
                          advice + ".");
            size_t logLines = std::count_if(seen.lines.begin(), seen.lines.end(), [&](auto& line) {
                return line.find(advice) != std::string::npos;
            });
            EXPECT_EQ(logLines, 2u) << "the log line and the alert's own";
        }
        std::filesystem::remove_all(pattern);
    }
}

}  // namespace
