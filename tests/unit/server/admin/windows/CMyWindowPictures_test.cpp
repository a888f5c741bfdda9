// Every administration window draws at its size with its icons, offscreen.
// With CV_SCREENSHOTS set to a folder, the pictures are also written there
// (docs/ holds the ones the README shows).
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QTabWidget>
#include <cstdlib>
#include <string>

#include "framework/URez.h"
#include "framework/ui/UIcons.h"
#include "framework/ui/UQtLoop.h"
#include "server/admin/CMyOptionsRules.h"
#include "server/admin/windows/CMyBroadcastWin.h"
#include "server/admin/windows/CMyOptionsWin.h"
#include "server/admin/windows/CMyQuitWin.h"
#include "server/admin/windows/CMyStatsWin.h"
#include "server/admin/windows/CMyTextWin.h"
#include "server/admin/windows/CMyToolsWin.h"
#include "store/CMyBanAddress.h"

namespace {

class CMyWindowPicturesTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the fixture, because the icons are looked up in the
    // resource file it opens.
    static void SetUpTestSuite() { URez::Open(CV_SERVER_RESOURCES); }

    // Draws the window and checks it is neither empty nor of one colour.
    static void Picture(QWidget& window, const char* name) {
        window.show();
        QImage image = window.grab().toImage();
        // A grab is measured in device pixels, so the sizes agree only at a display scale of 1.
        EXPECT_EQ(image.size(), window.size()) << name;
        // Compares every third pixel of every third row with the top left one and leaves both
        // loops at the first difference. Detail that falls wholly between the sampled points would
        // go unnoticed.
        bool varied = false;
        for (int y = 0; y < image.height() && !varied; y += 3)
            for (int x = 0; x < image.width() && !varied; x += 3)
                varied = image.pixel(x, y) != image.pixel(0, 0);
        EXPECT_TRUE(varied) << name << " draws nothing";
        // The folder must already exist, as saving an image does not create one. Passing both
        // values to one arg call keeps a "%2" inside the folder's name from being replaced.
        if (const char* folder = std::getenv("CV_SCREENSHOTS")) {
            EXPECT_TRUE(image.save(QString("%1/%2.png").arg(folder, name))) << name;
        }
        window.hide();
    }

    // Stands in for the command callback that the tool bar and the quitting window take; nothing
    // is clicked here, so it has nothing to do.
    static void NoCommand(void*, uint32_t) {}
};

TEST_F(CMyWindowPicturesTest, EveryIconIsInTheResourceFile) {
    for (int16_t id : {300, 301, 302, 303, 304, 1001, 1002}) {
        QPixmap pixmap = UIcons::Pixmap(id);
        EXPECT_FALSE(pixmap.isNull()) << id;
        EXPECT_EQ(pixmap.width(), 32) << id;
    }
    // An id without an icon gives a null pixmap, which shows that the null check in the loop can
    // really fail.
    EXPECT_TRUE(UIcons::Pixmap(299).isNull());
}

TEST_F(CMyWindowPicturesTest, EveryWindowDraws) {
    CMyToolsWin tools(NoCommand, nullptr);
    Picture(tools, "tools");

    CMyTextWin log;
    // Lines as the log makes them: date (21), name (20), message.
    auto line = [](std::string date, std::string name, std::string message) {
        // The parameters are copies, so they can be padded in place. "Ann" gets 17 blanks, and the
        // message starts at 21 + 1 + 20 + 1 = 43.
        date.resize(21, ' ');
        name.resize(20, ' ');
        return date + " " + name + " " + message;
    };
    log.AppendLine(line("12/24/26 16:02:11", "Corvane Server", "Version 1.0"), true);
    log.AppendLine(line("12/24/26 16:02:11", "127.0.0.1", "Corvane Server started"), false);
    log.AppendLine(line("12/24/26 16:03:40", "Ann", "Login successful"), false);
    // 0x8E is one character in Mac Roman and one byte, so padding by bytes still lines the columns
    // up.
    log.AppendLine(line("12/24/26 16:04:02", "Bo\x8E", "Login successful"), false);
    Picture(log, "log");

    CMyStatsWin stats("12/24/26 16:02:11");
    SMyStatistics values;
    // Four different numbers, so that two swapped counters could be seen in the picture.
    values.currentConnections = 2;
    values.connectionPeak = 3;
    values.connectionCounter = 5;
    values.downloadCounter = 1;
    stats.Show(values);
    Picture(stats, "statistics");

    CMyBroadcastWin broadcast;
    Picture(broadcast, "broadcast");
    CMyQuitWin quit;
    Picture(quit, "quit");
    CMyQuittingWin quitting(NoCommand, nullptr);
    Picture(quitting, "quitting");

    SBanEntry ban;
    ban.address = *CMyBanAddress::Parse("10.0.0.66");
    ban.date.Assign("12/20/26 09:15:00");
    ban.reason.Assign("flooding");
    CMyOptionsWin options({ban}, true);
    SMySettings settings = CMyPrefs::Defaults();
    settings.serverName.Assign("Corvane Demo");
    settings.serverDescription.Assign("Files and news for the club");
    // Must come before FormFrom, which copies the settings into the form as they are at that
    // moment.
    CMyPrefs::ApplyLoadRules(settings);
    options.SetForm(CMyOptionsRules::FormFrom(settings));
    // The names follow the order of the tabs: the index that selects a page also picks its file
    // name, so a tab moved or added needs the same change here.
    const char* pages[] = {"options-general", "options-info", "options-banner", "options-ban",
                           "options-trackers"};
    // One window serves all five pages; Picture hides it at the end and shows it again for the
    // next.
    for (int page = 0; page < 5; ++page) {
        options.Tabs()->setCurrentIndex(page);
        Picture(options, pages[page]);
    }
}

}  // namespace
