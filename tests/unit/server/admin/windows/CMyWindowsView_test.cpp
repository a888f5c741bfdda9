// The administration windows driven as the operator would, offscreen, around
// a server running in this process. Dialogs go through the view's modal hook:
// a test either fills and answers a dialog directly, or runs its real modal
// loop and acts from a timer while clients are being served.
#include "server/admin/windows/CMyWindowsView.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <chrono>

#include "framework/URez.h"
#include "framework/ui/UQtLoop.h"
#include "framework/ui/UQtText.h"
#include "protocol/TransactionIDs.h"
#include "server/admin/CMyLogWindow.h"
#include "server/admin/CMyOptionsRules.h"
#include "server/admin/windows/CMyBroadcastWin.h"
#include "server/admin/windows/CMyOptionsWin.h"
#include "server/admin/windows/CMyQuitWin.h"
#include "server/admin/windows/CMyStatsWin.h"
#include "server/admin/windows/CMyTextWin.h"
#include "server/admin/windows/CMyToolsWin.h"
#include "store/CMyBanAddress.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestLogin.h"

namespace {

using namespace std::chrono_literals;

// The log's text as the log window shows it: each line's columns separated
// by tabs, lines by carriage returns.
std::string InColumns(std::string_view log) {
    // Splits the raw log at carriage returns and passes each piece through CMyLogWindow::Columns,
    // so a test can build the text it expects in the window from the log itself.
    std::string shown;
    // The loop also runs when at equals the size, so an empty log still gives one line of two
    // tabs, and a log ending in a carriage return gives an empty last line. The last piece sets at
    // to size + 1, which ends the loop.
    for (size_t at = 0; at <= log.size();) {
        size_t end = std::min(log.find('\r', at), log.size());
        std::array<std::string_view, 3> columns = CMyLogWindow::Columns(log.substr(at, end - at));
        // The break goes before each line but the first, so the result ends in one only when the
        // log's last line is empty.
        if (at > 0) shown += '\r';
        shown += std::string(columns[0]) + '\t' + std::string(columns[1]) + '\t' +
                 std::string(columns[2]);
        at = end + 1;
    }
    return shown;
}

// Start builds the server, which in turn makes the view through a factory and owns it. The tests
// then drive the view by commands, clicks and dialog answers while clients from login_ talk to the
// same server. It all runs in one process, so a test that waits has to keep Qt's loop or the
// server's queue turning.
class CMyWindowsViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { URez::Open(CV_SERVER_RESOURCES); }

    // Settings are passed in before the server exists, so a test can see what start-up does with
    // them. A test may call this again after resetting server_, to play the next start of the
    // program.
    void Start(SMySettings settings = CMyPrefs::Defaults(), bool altHeld = false) {
        server_ = std::make_unique<CInProcessServer>(settings, [this, altHeld] {
            CMyWindowsView::SConfig config;
            config.openSound = false;
            // altHeld is copied into the closure, because a reference to Start's parameter would
            // dangle once Start has returned.
            config.altHeld = [altHeld] { return altHeld; };
            // onModal_ is looked up each time a dialog opens, not when the view is made, so a test
            // can set it before Start or change it between commands. With no handler set the
            // dialog counts as cancelled, so a dialog nobody expected cannot hang the test.
            config.runModal = [this](CDialog& dialog) {
                ++modalCount_;
                return onModal_ ? onModal_(dialog) : dialog.CancelNumber();
            };
            auto view = std::make_unique<CMyWindowsView>(config);
            // The raw pointer is taken before ownership passes to the server; view_ is good only
            // as long as that server lives.
            view_ = view.get();
            return view;
        });
        login_ = std::make_unique<CTestLogin>(*server_);
        // One account serves every client of these tests: access_AnyName lets each log-in choose
        // its own nickname.
        login_->AddAccount("op", "pw",
                           CTestLogin::Access({access_ReadChat, access_SendChat, access_AnyName,
                                               access_NoAgreement, access_Broadcast}));
    }
    void TearDown() override {
        // The log-in helper was built on a reference to the server, so it goes first.
        login_.reset();
        server_.reset();
    }

    CMyApplication& App() { return server_->App(); }
    std::unique_ptr<CTestClient> LogIn(std::string_view nickname) {
        return login_->LogIn("op", "pw", nickname);
    }
    // Runs the queue from Qt's loop (as the server does) until the condition.
    static bool Serve(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = 3s) {
        // The deadline uses the steady clock, so a change of the system time cannot shorten or
        // stretch the wait.
        auto end = std::chrono::steady_clock::now() + limit;
        // The condition is tested before anything is served, so one that already holds returns at
        // once. On a timeout the result is false and the caller's EXPECT reports it.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Each round gives Qt's events at most about 5 ms before the queue is pumped, so the
            // condition is looked at often.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            UQtLoop::Pump();
        }
        return true;
    }
    // The options dialog opened from the tool bar's command, handled by `act`.
    void WithOptions(const std::function<int(CMyOptionsWin&)>& act) {
        // The cast is to a reference, so a dialog of another kind throws std::bad_cast instead of
        // being handled as the options. The number act returns becomes the dialog's answer,
        // without a modal loop being run.
        onModal_ = [act](CDialog& dialog) { return act(dynamic_cast<CMyOptionsWin&>(dialog)); };
        view_->Command(cmd_Options);
        // The handler is dropped again so that a later dialog falls back to being cancelled and
        // does not reach this test's act.
        onModal_ = nullptr;
    }
    static void Type(QLineEdit* field, const QString& text) {
        // Clearing and then sending key events passes through the field's own input handling, as
        // typing does; setText would bypass it and would not emit textEdited.
        field->clear();
        QTest::keyClicks(field, text);
    }
    // In the dialog's real modal loop: "first", Shift+Return, "second" and
    // Return typed into the field. Returns the number the dialog ended with:
    // its cancel number when Return did not end it within a second.
    static int TypeTwoLinesAndReturn(CDialog& dialog, QPlainTextEdit* field) {
        // The zero timer fires only once RunModal is turning the event loop, so the keys reach a
        // dialog that is already up. Having the dialog as context drops the timer if the dialog is
        // destroyed first.
        QTimer::singleShot(0, &dialog, [field] {
            QTest::keyClicks(field, "first");
            QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
            QTest::keyClicks(field, "second");
            QTest::keyClick(field, Qt::Key_Return);
        });
        // This is the way out if the last Return does not end the dialog: the loop ends with the
        // cancel number and the caller's comparison fails, instead of the test hanging.
        QTimer::singleShot(1000, &dialog, [&dialog] { dialog.Hit(dialog.CancelNumber()); });
        return dialog.RunModal();
    }

    // Owns the application and, through it, the view.
    std::unique_ptr<CInProcessServer> server_;
    std::unique_ptr<CTestLogin> login_;
    // Not owned; Start sets it anew for each server.
    CMyWindowsView* view_ = nullptr;
    // Answers the modal dialogs; the value it returns is the number of the button taken as
    // pressed. Empty means cancel.
    std::function<int(CDialog&)> onModal_;
    // Counts the dialogs that reached the modal hook, so a test can also show that none was
    // opened.
    int modalCount_ = 0;
};

TEST_F(CMyWindowsViewTest, StartUpShowsTheWindowsThatWindowFlagsName) {
    SMySettings settings = CMyPrefs::Defaults();
    // The log's flag is left out, so its window must exist and collect text while hidden; the
    // checks below read its title and contents before it is shown.
    settings.windowFlags = winFlag_Tools | winFlag_Stats;
    Start(settings);
    ASSERT_NE(view_->ToolsWindow(), nullptr);
    EXPECT_TRUE(view_->ToolsWindow()->isVisible());
    EXPECT_FALSE(view_->LogWindow().isVisible());
    EXPECT_TRUE(view_->StatsWindow().isVisible());
    EXPECT_EQ(view_->LogWindow().windowTitle(), "Corvane Server Log");
    EXPECT_TRUE(view_->LogWindow().TextView().Text().contains("Corvane Server started"));
    // The tool bar's "Log" button shows the log window through the queue.
    QTest::mouseClick(view_->ToolsWindow()->Button(3), Qt::LeftButton);
    // The click only starts the command, so the window is waited for and not checked straight
    // away.
    EXPECT_TRUE(Serve([&] { return view_->LogWindow().isVisible(); }));
    // Its close box hides it again; the window lives on.
    view_->LogWindow().close();
    EXPECT_FALSE(view_->LogWindow().isVisible());
    EXPECT_TRUE(server_->PumpUntil([&] { return true; }));
}

TEST_F(CMyWindowsViewTest, WithoutSoundTheOperatorIsToldOnceAndSoundStaysOff) {
    Start();  // the view opens no audio output here
    EXPECT_TRUE(view_->IsSoundUnavailable());
    EXPECT_TRUE(Serve([&] { return server_->LogHas("Sound is not available on this computer."); }));
    EXPECT_GE(UQtLoop::OpenAlertCount(), 1);
    // The switch must be on beforehand, or the last check of this test would hold without the save
    // having done anything.
    ASSERT_TRUE(App().GetSettings().optionFlags & optPlaySounds) << "as Prefs had it";
    WithOptions([](CMyOptionsWin& w) {
        EXPECT_FALSE(w.OptionBox(optPlaySounds)->isEnabled());
        // The box shows the switch, which is off without sound, from the
        // first opening on.
        EXPECT_FALSE(w.OptionBox(optPlaySounds)->isChecked());
        w.OptionBox(optPlaySounds)->setChecked(true);  // whatever the box shows
        return CMyOptionsWin::kSave;
    });
    // The box was checked by hand just before the save, yet the flag ends up off: without an audio
    // output the save does not take the box's word for it.
    EXPECT_FALSE(App().GetSettings().optionFlags & optPlaySounds);
}

TEST_F(CMyWindowsViewTest, TheReloadButtonReloadsAndSaysSo) {
    Start();
    QTest::mouseClick(view_->ToolsWindow()->Button(2), Qt::LeftButton);
    // The reload runs from the queue, so its log line is waited for.
    EXPECT_TRUE(Serve([&] { return server_->LogHas("Reloaded news"); }));
}

TEST_F(CMyWindowsViewTest, OptionsRoundTripEveryFieldToTheSettingsAndBack) {
    SMySettings settings = CMyPrefs::Defaults();
    settings.maxDownloads = 12;
    // One flag of each fate: optConfirmQuit is left alone, optLogUploads is unchecked in the
    // dialog, and optLocalBanner goes when the remote button is chosen.
    settings.optionFlags = optConfirmQuit | optLogUploads | optLocalBanner;
    settings.serverName.Assign("Corvane \xA5");  // a Mac Roman bullet
    Start(settings);
    WithOptions([](CMyOptionsWin& w) {
        EXPECT_EQ(w.Tabs()->currentIndex(), 0);
        EXPECT_EQ(w.NumberField(0)->text(), "12");
        EXPECT_EQ(w.NameField()->text(), QString::fromUtf8("Corvane \u2022"));
        EXPECT_TRUE(w.OptionBox(optLogUploads)->isChecked());
        EXPECT_FALSE(w.OptionBox(optPlaySounds)->isEnabled());  // no sound output here
        EXPECT_TRUE(w.LocalButton()->isChecked());
        // The URL field belongs to the remote banner and the image field to the local one;
        // choosing the remote button below swaps which of the two is enabled.
        EXPECT_FALSE(w.URLField()->isEnabled());
        // These three entries try the number rules: a hexadecimal prefix, a value below the
        // minimum, and a port that does not fit in 16 bits.
        Type(w.NumberField(0), "0x1F");
        Type(w.NumberField(1), "-4");
        Type(w.NumberField(2), "70000");
        w.OptionBox(optLogConnects)->setChecked(true);
        w.OptionBox(optLogUploads)->setChecked(false);
        w.NameField()->setText(QString::fromUtf8("Caf\u00e9"));
        w.DescriptionField()->setPlainText("About us");
        QTest::mouseClick(w.RemoteButton(), Qt::LeftButton);
        EXPECT_TRUE(w.URLField()->isEnabled());
        EXPECT_FALSE(w.ImageField()->isEnabled());
        // The blanks in front and the second word are there to be dropped: only the first word of
        // an address field is kept, here and in the tracker's field below.
        Type(w.URLField(), "  http://banner.example/ second");
        w.RegisterBox()->setChecked(true);
        Type(w.TrackerField(0, 0), "  tracker.example:5000 more");
        Type(w.TrackerField(0, 1), "login");
        Type(w.TrackerField(0, 2), "secret");
        EXPECT_EQ(w.TrackerField(0, 2)->echoMode(), QLineEdit::Password);
        return CMyOptionsWin::kSave;
    });
    const SMySettings& s = App().GetSettings();
    // 0x1F is read as hexadecimal, 1 * 16 + 15 = 31.
    EXPECT_EQ(s.maxDownloads, 31);
    // The -4 typed is raised to 1.
    EXPECT_EQ(s.maxDownloadsPerClient, 1);
    // The port keeps its low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(s.serverPort, 4464);
    // The three starting flags, less log uploads and local banner, plus log connects and
    // registration. Comparing the whole value also shows that no other bit was touched.
    EXPECT_EQ(s.optionFlags, optConfirmQuit | optLogConnects | optRegisterWithTrackers);
    // The accented e is stored as its Mac Roman byte, 0x8E.
    EXPECT_EQ(s.serverName.View(), "Caf\x8E");
    EXPECT_EQ(s.serverDescription.View(), "About us");
    EXPECT_EQ(s.bannerURL.View(), "http://banner.example/");
    EXPECT_EQ(s.trackers[0].trackerAddress.View(), "tracker.example:5000");
    EXPECT_EQ(s.trackers[0].trackerPassword.View(), "secret");
    // Saved at once, and shown again as saved.
    SMyPrefsLoad loaded = CMyPrefs::Load(server_->Folder());
    // This is read back from the server's folder, so it tests the file and not the settings in
    // memory.
    EXPECT_EQ(loaded.settings.serverPort, 4464);
    EXPECT_EQ(loaded.settings.trackers[0].trackerLogin.View(), "login");
    WithOptions([](CMyOptionsWin& w) {
        // The dialog shows the values as they were stored, not as they were typed: 31 for 0x1F.
        EXPECT_EQ(w.NumberField(0)->text(), "31");
        EXPECT_EQ(w.NumberField(1)->text(), "1");
        EXPECT_EQ(w.NumberField(2)->text(), "4464");
        EXPECT_TRUE(w.RemoteButton()->isChecked());
        EXPECT_EQ(w.TrackerField(0, 0)->text(), "tracker.example:5000");
        return CMyOptionsWin::kCancel;
    });
}

TEST_F(CMyWindowsViewTest, SavingWithoutAServerNameTurnsRegistrationOff) {
    Start();
    WithOptions([](CMyOptionsWin& w) {
        w.RegisterBox()->setChecked(true);
        w.NameField()->clear();
        // A tracker is given and the box is checked, so the missing server name is the one thing
        // left that can turn registration off.
        Type(w.TrackerField(0, 0), "tracker.example");
        return CMyOptionsWin::kSave;
    });
    EXPECT_FALSE(App().GetSettings().optionFlags & optRegisterWithTrackers);
}

TEST_F(CMyWindowsViewTest, BanListEditsStayInTheDialogUntilSaved) {
    Start();
    App().AddPermanentBan(*CMyBanAddress::Parse("10.1.1.1"), "first");
    // A copy of the stored list, to compare with after the cancelled round.
    const std::vector<SBanEntry> before = App().PermanentBans().LoadBanEntries();
    // The same edits run twice, once cancelled and once saved. They expect two entries after the
    // Add, so the second run also shows that the cancelled one left nothing behind.
    auto edit = [](CMyOptionsWin& w) {
        Type(w.BanAddressField(), "10.2.2.2");
        Type(w.BanReasonField(), "second");
        w.Hit(CMyOptionsWin::kAdd);
        EXPECT_EQ(w.Bans().Entries().size(), 2u);
        EXPECT_EQ(w.BanList()->model()->rowCount(), 2);
        // After an Add the fields go on showing the new entry.
        EXPECT_EQ(w.BanAddressField()->text(), "10.2.2.2");
        // Alt-click on the enabled new entry disables them all.
        w.ClickBanCheck(1, true);
        EXPECT_FALSE(w.Bans().Entries()[0].enabled);
        EXPECT_FALSE(w.Bans().Entries()[1].enabled);
        // A plain click flips its own row, here back to enabled, and selects it, which makes it
        // the entry the Delete below removes.
        w.ClickBanCheck(0, false);
        EXPECT_TRUE(w.Bans().Entries()[0].enabled);
        w.Hit(CMyOptionsWin::kDelete);  // the first, selected by its click
        EXPECT_EQ(w.Bans().Entries().size(), 1u);
        // With the first entry gone the fields show the one that is left. That entry is still
        // disabled from the Alt-click.
        EXPECT_EQ(w.BanReasonField()->text(), "second");
    };
    WithOptions([&](CMyOptionsWin& w) {
        edit(w);
        return CMyOptionsWin::kCancel;
    });
    EXPECT_EQ(App().PermanentBans().LoadBanEntries(), before);
    EXPECT_TRUE(App().IsPermanentlyBanned(*CMyBanAddress::Parse("10.1.1.1")));
    WithOptions([&](CMyOptionsWin& w) {
        edit(w);
        // Without this click the remaining ban would be saved disabled, and the last check of the
        // test would fail.
        w.ClickBanCheck(0, false);  // enabled again
        return CMyOptionsWin::kSave;
    });
    std::vector<SBanEntry> after = App().PermanentBans().LoadBanEntries();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].reason.View(), "second");
    // Saving changes the bans in force as well as the stored list: the deleted one stops applying
    // at once.
    EXPECT_FALSE(App().IsPermanentlyBanned(*CMyBanAddress::Parse("10.1.1.1")));
    EXPECT_TRUE(App().IsPermanentlyBanned(*CMyBanAddress::Parse("10.2.2.2")));
}

// The fields show the entry an Add made; what is typed over them and added
// again is a second entry, and the first keeps its address.
TEST_F(CMyWindowsViewTest, AddAfterAddMakesASecondEntry) {
    Start();
    WithOptions([](CMyOptionsWin& w) {
        // The clicks below are real mouse events, so the page with the bans has to be in front and
        // the window shown.
        w.Tabs()->setCurrentIndex(3);
        w.show();
        QPushButton* add = nullptr;
        // The button is found by its caption, as the dialog is asked for no accessor here.
        for (QPushButton* button : w.findChildren<QPushButton*>())
            if (button->text() == "Add") add = button;
        EXPECT_NE(add, nullptr);
        // ASSERT macros return void and cannot be used in a lambda that returns an int, so a
        // missing button is reported above and the dialog is cancelled here.
        if (!add) return CMyOptionsWin::kCancel;
        Type(w.BanAddressField(), "10.1.2.3");
        Type(w.BanReasonField(), "first");
        QTest::mouseClick(add, Qt::LeftButton);
        // Only the address is typed over; the reason stays from the first Add and goes into the
        // second entry too.
        Type(w.BanAddressField(), "192.168.001.010");
        QTest::mouseClick(add, Qt::LeftButton);
        w.hide();
        return CMyOptionsWin::kSave;
    });
    std::vector<SBanEntry> saved = App().PermanentBans().LoadBanEntries();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(CMyBanAddress::Text(saved[0].address), "10.1.2.3");
    EXPECT_EQ(saved[0].reason.View(), "first");
    // Leading zeros are dropped and the parts read as decimal: 001 is 1 and 010 is 10, not octal
    // 8.
    EXPECT_EQ(CMyBanAddress::Text(saved[1].address), "192.168.1.10");
    EXPECT_EQ(saved[1].reason.View(), "first") << "the reason field was left as it showed";
    EXPECT_TRUE(App().IsPermanentlyBanned(*CMyBanAddress::Parse("10.1.2.3")));
}

TEST_F(CMyWindowsViewTest, ClickingARowShowsItsBanAndKeepsWhatWasTypedForTheOneBefore) {
    Start();
    App().AddPermanentBan(*CMyBanAddress::Parse("10.0.0.1"), "one");
    App().AddPermanentBan(*CMyBanAddress::Parse("10.0.0.2"), "two");
    WithOptions([](CMyOptionsWin& w) {
        w.Tabs()->setCurrentIndex(3);
        w.show();  // rows have places on the screen only when shown
        QTableView* list = w.BanList();
        auto click = [&](int row, int column, Qt::KeyboardModifiers keys = {}) {
            // visualRect gives viewport coordinates, which is why the click goes to the list's
            // viewport and not to the list itself.
            QRect cell = list->visualRect(list->model()->index(row, column));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, keys, cell.center());
        };
        click(0, CMyPermBanList::colAddress);
        EXPECT_EQ(w.BanAddressField()->text(), "10.0.0.1");
        Type(w.BanReasonField(), "edited");
        // Nothing was pressed to store the typed reason. Clicking the other row must first put the
        // fields into row 0 and only then load row 1; the other way round, the edit would be lost.
        click(1, CMyPermBanList::colReason);
        EXPECT_EQ(w.BanReasonField()->text(), "two");
        EXPECT_EQ(w.Bans().Entries()[0].reason.View(), "edited");
        // The list's model has to show the stored edit too, not just the ban entries behind it.
        EXPECT_EQ(list->model()->index(0, CMyPermBanList::colReason).data().toString(), "edited");
        // A click in the check box column flips that row only.
        click(0, CMyPermBanList::colEnabled);
        EXPECT_FALSE(w.Bans().Entries()[0].enabled);
        EXPECT_TRUE(w.Bans().Entries()[1].enabled);
        w.hide();
        return CMyOptionsWin::kSave;
    });
    std::vector<SBanEntry> saved = App().PermanentBans().LoadBanEntries();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].reason.View(), "edited");
    // The entry is still in the list but disabled, and a disabled entry bans nobody.
    EXPECT_FALSE(App().IsPermanentlyBanned(*CMyBanAddress::Parse("10.0.0.1")));
}

TEST_F(CMyWindowsViewTest, SavedBansDisconnectTheClientsTheyName) {
    Start();
    // The client logs in before the ban exists, so the test is about closing a live connection and
    // not about refusing a new one.
    auto client = LogIn("victim");
    ASSERT_TRUE(client);
    WithOptions([](CMyOptionsWin& w) {
        Type(w.BanAddressField(), "127.0.0.2");  // the first test client's address
        w.Hit(CMyOptionsWin::kAdd);
        return CMyOptionsWin::kSave;
    });
    EXPECT_TRUE(login_->AwaitClosed(*client));
}

TEST_F(CMyWindowsViewTest, ClientsAreServedWhileTheOptionsDialogIsModal) {
    Start();
    auto talker = LogIn("talker");
    auto reader = LogIn("reader");
    ASSERT_TRUE(talker && reader);
    bool relayed = false;
    bool wasModal = false;
    onModal_ = [&](CDialog& dialog) {
        // The chat is sent from a timer because the test's own code is stuck in RunModal until the
        // dialog ends.
        QTimer::singleShot(0, &dialog, [&] {
            wasModal = dialog.isVisible() && dialog.isModal();
            CTestFields chat;
            chat.AddText(field_Data, "while the options are open");
            talker->SendTransaction(tran_SendChat, chat);
        });
        // Only the queue's notifier serves the server from here on.
        auto* poll = new QTimer(&dialog);
        // The ticks come 10 ms apart, so 300 of them give the relay about 3 seconds before the
        // dialog is cancelled and the check on relayed fails.
        int tries = 0;
        // poll is copied, the rest is captured by reference; those locals stay alive because
        // RunModal has not returned while the timer ticks.
        QObject::connect(poll, &QTimer::timeout, &dialog, [&, poll] {
            // A wait of 0 ms only looks at what has arrived. A longer one would hold up the very
            // loop that has to serve the server.
            auto line = reader->WaitForTransaction(tran_ChatLine, 0ms);
            relayed = line && line->GetText(field_Data).find("while the options are open") !=
                                  std::string::npos;
            if (relayed || ++tries > 300) {
                // The timer stops before the dialog is told to close, so no further tick can hit
                // the button again.
                poll->stop();
                dynamic_cast<CMyOptionsWin&>(dialog).Hit(CMyOptionsWin::kCancel);
            }
        });
        poll->start(10);
        return dialog.RunModal();
    };
    view_->Command(cmd_Options);
    EXPECT_TRUE(wasModal);
    EXPECT_TRUE(relayed);
}

TEST_F(CMyWindowsViewTest, AltAtStartUpOpensTheOptionsBeforeTheListeners) {
    // Starts as true so that the check below fails if the dialog never opens.
    bool listeningThen = true;
    int opened = 0;
    // The handler has to be in place before Start, since the dialog opens during start-up.
    onModal_ = [&](CDialog& dialog) {
        ++opened;
        EXPECT_NE(dynamic_cast<CMyOptionsWin*>(&dialog), nullptr);
        // server_ is still null while the server's constructor runs, so it is tested before the
        // application is asked.
        listeningThen = server_ && server_->App().IsListening();
        return dialog.CancelNumber();
    };
    Start(CMyPrefs::Defaults(), true);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(listeningThen);
    EXPECT_TRUE(App().IsListening());
}

TEST_F(CMyWindowsViewTest, BroadcastRefusesAnEmptyTextAndSendsAnother) {
    Start();
    auto client = LogIn("listener");
    ASSERT_TRUE(client);
    bool stayedUp = false;
    onModal_ = [&](CDialog& dialog) {
        auto& w = dynamic_cast<CMyBroadcastWin&>(dialog);
        QTimer::singleShot(0, &w, [&] {
            // The field is still empty, so this press must leave the dialog up; the second press,
            // with text, ends the modal loop.
            w.Hit(CMyBroadcastWin::kSend);
            stayedUp = w.isVisible();
            QTest::keyClicks(w.TextField(), "Server going down ");
            w.TextField()->insertPlainText(QString::fromUtf8("\u2014 soon"));
            w.Hit(CMyBroadcastWin::kSend);
        });
        return w.RunModal();
    };
    view_->Command(cmd_Broadcast);
    // Recorded inside the loop and checked here, as the dialog has ended by now in either case.
    EXPECT_TRUE(stayedUp);
    auto message = login_->AwaitType(*client, tran_ServerMessage);
    ASSERT_TRUE(message);
    // Typed as Unicode, sent as Mac Roman (the em dash is 0xD1).
    EXPECT_EQ(message->GetText(field_Data), "Server going down \xD1 soon");
}

// Return sends the broadcast and starts the polite quit, as their default
// buttons do; Shift+Return put a line break into the text.
TEST_F(CMyWindowsViewTest, ReturnPressesTheDefaultButtonAndShiftReturnBreaksTheLine) {
    Start();
    auto client = LogIn("listener");
    ASSERT_TRUE(client);
    // Takes the number the dialog really ended with, so that a Return that did nothing shows up as
    // the cancel number.
    int ended = 0;
    onModal_ = [&](CDialog& dialog) {
        ended = TypeTwoLinesAndReturn(dialog, dynamic_cast<CMyBroadcastWin&>(dialog).TextField());
        return ended;
    };
    view_->Command(cmd_Broadcast);
    EXPECT_EQ(ended, CMyBroadcastWin::kSend);
    auto message = login_->AwaitType(*client, tran_ServerMessage);
    ASSERT_TRUE(message);
    // The line break typed with Shift+Return travels as a single carriage return.
    EXPECT_EQ(message->GetText(field_Data), "first\rsecond");

    onModal_ = [&](CDialog& dialog) {
        ended = TypeTwoLinesAndReturn(dialog, dynamic_cast<CMyQuitWin&>(dialog).MessageField());
        return ended;
    };
    // With the client still logged in the quit asks first, which brings up the dialog whose
    // message is typed.
    view_->Command(cmd_Quit);
    EXPECT_EQ(ended, 1) << "Polite Quit";
    EXPECT_TRUE(App().IsQuittingPolitely());
    auto notice = login_->AwaitType(*client, tran_DisconnectMessage);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->GetText(field_Data), "first\rsecond");
}

TEST_F(CMyWindowsViewTest, QuitWithNobodyConnectedQuitsAtOnce) {
    Start();
    view_->Command(cmd_Quit);
    // With no client there is nobody to warn, so no dialog is opened.
    EXPECT_EQ(modalCount_, 0);
    EXPECT_TRUE(UApplication::IsQuitting());
}

TEST_F(CMyWindowsViewTest, PoliteQuitTellsTheClientsAndQuitsWhenTheLastHasGone) {
    Start();
    auto client = LogIn("stayer");
    ASSERT_TRUE(client);
    onModal_ = [](CDialog& dialog) {
        auto& w = dynamic_cast<CMyQuitWin&>(dialog);
        QTest::keyClicks(w.MessageField(), "Closing for the night");
        // 1 is the polite quit's button, as a Return in the dialog gives; the message typed above
        // goes to the clients.
        return 1;
    };
    view_->Command(cmd_Quit);
    EXPECT_EQ(modalCount_, 1);
    ASSERT_TRUE(App().IsQuittingPolitely());
    ASSERT_NE(view_->QuittingWindow(), nullptr);
    EXPECT_TRUE(view_->QuittingWindow()->isVisible());
    auto notice = login_->AwaitType(*client, tran_DisconnectMessage);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->GetText(field_Data), "Closing for the night");
    // The notice alone does not end the server: it waits as long as a client is connected.
    EXPECT_FALSE(UApplication::IsQuitting());
    client->Close();
    // Closing the client is noticed by the server only when it is pumped, so the quit is waited
    // for.
    EXPECT_TRUE(server_->PumpUntil([] { return UApplication::IsQuitting(); }));
}

TEST_F(CMyWindowsViewTest, TheQuittingWindowCancelsOrQuitsNow) {
    Start();
    auto client = LogIn("stayer");
    ASSERT_TRUE(client);
    onModal_ = [](CDialog& dialog) {
        QTest::keyClicks(dynamic_cast<CMyQuitWin&>(dialog).MessageField(), "Bye");
        return 1;
    };
    view_->Command(cmd_Quit);
    ASSERT_TRUE(App().IsQuittingPolitely());
    QTest::mouseClick(view_->QuittingWindow()->CancelButton(), Qt::LeftButton);
    // The cancel button's command passes through the queue, so the state is polled before the
    // window is checked.
    EXPECT_TRUE(Serve([&] { return !App().IsQuittingPolitely(); }));
    EXPECT_FALSE(view_->QuittingWindow()->isVisible());
    // Cancel in the quit dialog itself keeps everything as it is.
    onModal_ = [](CDialog& dialog) { return dialog.CancelNumber(); };
    view_->Command(cmd_Quit);
    EXPECT_FALSE(App().IsQuittingPolitely());
    EXPECT_FALSE(UApplication::IsQuitting());
    // "Quit Now" in the dialog quits.
    onModal_ = [](CDialog&) { return 2; };
    view_->Command(cmd_Quit);
    EXPECT_TRUE(UApplication::IsQuitting());
}

TEST_F(CMyWindowsViewTest, StatisticsRedrawOnlyTheValuesThatChanged) {
    Start();
    CMyStatsWin& stats = view_->StatsWindow();
    auto client = LogIn("counted");
    ASSERT_TRUE(client);
    EXPECT_EQ(stats.ValueText(0), "1");  // currently connected
    EXPECT_EQ(stats.ValueText(4), "1");  // peak
    EXPECT_EQ(stats.ValueText(5), "1");  // connection counter
    EXPECT_EQ(stats.ValueText(1), "0");
    EXPECT_FALSE(stats.SinceText().isEmpty());
    // The count is taken after the log-in has settled, so that only the two calls below can change
    // it.
    int redraws = stats.RedrawCount();
    SMyStatistics values = App().GetStatistics();
    // The same values again must draw nothing.
    view_->ShowStatistics(values);
    EXPECT_EQ(stats.RedrawCount(), redraws);
    // Only this test's copy is changed. One differing value must cost one redraw, not a redraw of
    // the whole window.
    values.uploadCounter = 7;
    view_->ShowStatistics(values);
    EXPECT_EQ(stats.RedrawCount(), redraws + 1);
    EXPECT_EQ(stats.ValueText(7), "7");
}

TEST_F(CMyWindowsViewTest, TheLogWindowStartsAfreshWhenTheLogPasses16KiB) {
    Start();
    CTextView& text = view_->LogWindow().TextView();
    std::string filler(200, 'x');
    // Each line is at least 202 characters, so 100 of them come to over 20,000 and must pass the
    // 16,384 limit.
    for (int i = 0; i < 100; ++i) App().LogLine("%s %d", filler.c_str(), i);
    // The window shows what the log holds: never much more than 16 KiB.
    QString shown = text.Text();
    // The 300 leaves room for one more line of about 200 characters with its columns beyond the
    // limit.
    EXPECT_LT(shown.size(), 16384 + 300);
    // The window must match the log exactly, so both have to drop their old text at the same
    // point.
    EXPECT_EQ(UQtText::ToMacRoman(shown), InColumns(App().GetLog().Text()));
    // The newest line has to survive the fresh start.
    EXPECT_TRUE(shown.endsWith(" 99"));
}

// The log window's bounds in Prefs give its size as well as its place; one
// the operator resized is kept at its new size.
TEST_F(CMyWindowsViewTest, TheLogWindowsSizeIsKeptAndRestored) {
    Start();
    EXPECT_EQ(view_->LogWindow().size(), QSize(520, 200)) << "the first size";
    EXPECT_GT(view_->LogWindow().ContentBounds().left, view_->ToolsWindow()->ContentBounds().right)
        << "by default beside the tool bar, however wide its title made it";
    SMySettings kept = App().GetSettings();
    // The bounds are left, top, right, bottom: 900 - 100 = 800 wide and 420 - 120 = 300 high.
    kept.logWinBounds = {100, 120, 900, 420};
    // The old server goes before Start makes the next one; the assignment in Start alone would
    // destroy it only after the new one had been built.
    server_.reset();
    Start(kept);
    EXPECT_EQ(view_->LogWindow().size(), QSize(800, 300));
    view_->LogWindow().resize(700, 260);
    // Writes the windows' present places into the settings passed in; the application's own
    // settings are not what is checked here.
    view_->KeepWindowPlaces(kept);
    EXPECT_EQ(kept.logWinBounds.right - kept.logWinBounds.left, 700);
    EXPECT_EQ(kept.logWinBounds.bottom - kept.logWinBounds.top, 260);
}

TEST_F(CMyWindowsViewTest, WindowPlacesAreKeptAndRestoredOnAVisibleScreen) {
    Start();
    view_->LogWindow().MoveContentTo({100, 120, 620, 320});
    view_->StatsWindow().hide();
    SMySettings kept = App().GetSettings();
    view_->KeepWindowPlaces(kept);
    // The statistics window was hidden above, so its flag is missing from the set.
    EXPECT_EQ(kept.windowFlags, winFlag_Tools | winFlag_Log);
    EXPECT_EQ(kept.logWinBounds, (SMyWinBounds{100, 120, 620, 320}));
    server_.reset();
    // Next start: the log where it was, the statistics hidden; bounds far off
    // every screen give the default place instead.
    kept.toolsWinBounds = {30000, 30000, 30126, 30165};
    Start(kept);
    EXPECT_EQ(view_->LogWindow().ContentBounds().left, 100);
    EXPECT_EQ(view_->LogWindow().ContentBounds().top, 120);
    EXPECT_FALSE(view_->StatsWindow().isVisible());
    // The place was 30000 to the right, so a left edge below 2000 shows that the kept bounds were
    // not used.
    EXPECT_LT(view_->ToolsWindow()->ContentBounds().left, 2000);
    // Quitting saves the places in Prefs.
    App().Quit();
    // Read from the file after Quit, so the places were saved without the test calling
    // KeepWindowPlaces on this second server.
    SMyPrefsLoad loaded = CMyPrefs::Load(server_->Folder());
    EXPECT_EQ(loaded.settings.logWinBounds, (SMyWinBounds{100, 120, 620, 320}));
    EXPECT_EQ(loaded.settings.windowFlags, winFlag_Tools | winFlag_Log);
}

}  // namespace
