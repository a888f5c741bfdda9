// The windows keep working under the confinement a server with windows puts
// itself in once Qt has started: this test process confines itself with that
// plan (for good: one test in this file), then opens the options dialog for
// real, saves it while a client's chat is relayed, and the settings reach
// "Prefs", with log-ins and chat served from the dialog's loop.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTimer>
#include <chrono>

#include "framework/URez.h"
#include "protocol/TransactionIDs.h"
#include "server/admin/windows/CMyOptionsWin.h"
#include "server/admin/windows/CMyWindowsView.h"
#include "server/core/CMyConfinement.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestLogin.h"

namespace {

using namespace std::chrono_literals;

TEST(CMyWindowsConfined, TheOptionsDialogOpensAndSavesUnderTheWindowsConfinement) {
    if (CMyConfinement::LandlockVersion() < 2)
        GTEST_SKIP() << "this kernel offers no usable Landlock, so nothing is confined here";
    URez::Open(CV_SERVER_RESOURCES);
    std::function<int(CDialog&)> onModal;
    CMyWindowsView* view = nullptr;
    CInProcessServer server(CMyPrefs::Defaults(), [&] {
        CMyWindowsView::SConfig config;
        config.openSound = false;
        config.runModal = [&](CDialog& dialog) { return onModal(dialog); };
        auto made = std::make_unique<CMyWindowsView>(config);
        view = made.get();
        return made;
    });
    CTestLogin login(server);
    login.AddAccount(
        "op", "pw",
        CTestLogin::Access({access_ReadChat, access_SendChat, access_AnyName, access_NoAgreement}));

    CMyConfinement::SPlan plan =
        CMyConfinement::PlanFor(server.Folder(), server.App().Listeners().Rows());
    CMyConfinement::ForWindows(plan);
    // The test's clients live in the confined process too: they bind their
    // own address with any port and connect to the server.
    plan.bindPorts.push_back(0);
    plan.connectPorts.push_back(server.Port());
    std::string line = CMyConfinement::Confine(plan);
    ASSERT_NE(line.find("Confined with Landlock"), std::string::npos) << line;

    auto talker = login.LogIn("op", "pw", "talker");
    auto reader = login.LogIn("op", "pw", "reader");
    ASSERT_TRUE(talker && reader) << "log-ins under confinement";
    bool shown = false;
    bool relayed = false;
    onModal = [&](CDialog& dialog) {
        auto& options = dynamic_cast<CMyOptionsWin&>(dialog);
        QTimer::singleShot(0, &dialog, [&] {
            shown = dialog.isVisible();
            options.NameField()->setText("Confined");
            CTestFields chat;
            chat.AddText(field_Data, "said while confined");
            talker->SendTransaction(tran_SendChat, chat);
        });
        auto* poll = new QTimer(&dialog);
        int tries = 0;
        QObject::connect(poll, &QTimer::timeout, &dialog, [&, poll] {
            auto got = reader->WaitForTransaction(tran_ChatLine, 0ms);
            relayed = relayed || (got && got->GetText(field_Data).find("said while confined") !=
                                             std::string::npos);
            if (relayed || ++tries > 300) {
                poll->stop();
                options.Hit(CMyOptionsWin::kSave);
            }
        });
        poll->start(10);
        return dialog.RunModal();
    };
    view->Command(cmd_Options);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(relayed);
    EXPECT_EQ(CMyPrefs::Load(server.Folder()).settings.serverName.View(), "Confined")
        << "saved into the server's folder";
}

}  // namespace
