/*
 * Runs a small dialog in its own modal loop and checks which button number RunModal gives back.
 * The action of a test is queued before RunModal is called and carried out from inside the loop,
 * so it acts on a dialog that is already up. A hit that ButtonHit answers with true ends the loop
 * with that button's number; false leaves the dialog on screen.
 */
#include "framework/ui/CDialog.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// Buttons 1 (default), 2 and 3 (cancel); button 4 is handled in place.
class CThreeButtons : public CDialog {
public:
    CThreeButtons() : CDialog("Test", 300, 100) {
        AddButton(1, "One", {200, 290, 60, 90}, ERole::defaultButton);
        AddButton(2, "Two", {100, 190, 60, 90});
        AddButton(3, "Three", {10, 90, 60, 90}, ERole::cancelButton);
        four = AddButton(4, "Four", {10, 90, 10, 40});
    }
    int fourHits = 0;
    QPushButton* four;

protected:
    bool ButtonHit(int number) override {
        if (number != 4) return true;
        ++fourHits;
        return false;
    }
};

// Runs the dialog with `act` done from its own modal loop.
int RunWith(CThreeButtons& dialog, const std::function<void()>& act) {
    // A zero timer fires only once an event loop turns, here the one inside RunModal. The act must
    // therefore end with a hit that closes the dialog, or RunModal does not return.
    QTimer::singleShot(0, &dialog, act);
    return dialog.RunModal();
}

TEST(CDialog, ReportsTheNumberOfTheButtonHit) {
    struct SCase {
        const char* what;
        std::function<void(CThreeButtons&)> act;
        int expected;
    };
    const SCase cases[] = {
        {"click on Two",
         [](CThreeButtons& d) {
             // Index 1 is Two, because the children are listed in the order the buttons were
             // added.
             QTest::mouseClick(d.findChildren<QPushButton*>()[1], Qt::LeftButton);
         },
         2},
        {"Return: the default", [](CThreeButtons& d) { QTest::keyClick(&d, Qt::Key_Return); }, 1},
        {"Escape: the cancel", [](CThreeButtons& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 3},
        {"close box: the cancel", [](CThreeButtons& d) { d.close(); }, 3},
        {"a hit handled in place, then Two",
         [](CThreeButtons& d) {
             QTest::mouseClick(d.four, Qt::LeftButton);
             EXPECT_TRUE(d.isVisible());
             d.Hit(2);
         },
         2},
    };
    for (const SCase& c : cases) {
        CThreeButtons dialog;
        EXPECT_EQ(RunWith(dialog, [&] { c.act(dialog); }), c.expected) << c.what;
        EXPECT_FALSE(dialog.isVisible()) << c.what;
    }
}

TEST(CDialog, AHitKeptInPlaceLeavesTheDialogUp) {
    CThreeButtons dialog;
    int result = RunWith(dialog, [&] {
        dialog.Hit(4);
        dialog.Hit(4);
        EXPECT_TRUE(dialog.isVisible());
        dialog.Hit(1);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(dialog.fourHits, 2);
}

}  // namespace
