#include "framework/ui/UQtLoop.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <memory>
#include <vector>

#include "framework/ui/UQtText.h"

namespace {

// Turns run by one pump before Qt's loop gets its own events again, so a
// flood of network work cannot freeze the windows.
constexpr int kTurnsPerPump = 64;

struct SLoop {
    std::unique_ptr<QApplication> app;
    std::unique_ptr<QSocketNotifier> notifier;
    bool pumpPending = false;
    int openAlerts = 0;
    std::vector<QPointer<QMessageBox>> alerts;  // owned: deleted when closed, or by End
};

SLoop& L() {
    static SLoop loop;
    return loop;
}

void LeaveWhenQuitting() {
    if (UApplication::IsQuitting()) QCoreApplication::exit(0);
}

}  // namespace

namespace UQtLoop {

void Begin(int& argc, char** argv) {
    SLoop& l = L();
    l.app = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    l.notifier = std::make_unique<QSocketNotifier>(UApplication::GetEpollDescriptor(),
                                                   QSocketNotifier::Read);
    QObject::connect(l.notifier.get(), &QSocketNotifier::activated, [] { Pump(); });
}

void End() {
    SLoop& l = L();
    // Alerts still up belong to no window; they go before the application.
    for (QPointer<QMessageBox>& box : l.alerts) delete box.data();
    l.alerts.clear();
    l.notifier.reset();
    l.app.reset();
    l.pumpPending = false;
}

bool IsActive() {
    return L().app != nullptr;
}

void Run() {
    Pump();  // what start-up left in the queue
    if (!UApplication::IsQuitting()) QApplication::exec();
}

void RequestPump() {
    SLoop& l = L();
    if (l.pumpPending || !l.app) return;
    l.pumpPending = true;
    QMetaObject::invokeMethod(
        l.app.get(),
        [] {
            L().pumpPending = false;
            Pump();
        },
        Qt::QueuedConnection);
}

void Pump() {
    // A modal dialog opened by a message runs Qt's loop inside this pump;
    // the notifier then pumps again from there, which the queue allows.
    for (int turn = 0; turn < kTurnsPerPump && !UApplication::IsQuitting(); ++turn)
        if (!UApplication::RunOnce(0)) break;
    if (UApplication::IsQuitting()) {
        LeaveWhenQuitting();
        return;
    }
    if (UApplication::CountMessages() > 0) RequestPump();
}

void Post(uint32_t code, TMessageProc proc, void* context, void* object) {
    UApplication::PostMessage(code, nullptr, 0, 0, proc, context, object);
    RequestPump();
}

void ShowAlert(std::string_view title, std::string_view text) {
    QApplication::beep();
    SLoop& l = L();
    if (!l.app || l.openAlerts >= kMaxAlerts) return;
    auto* box = new QMessageBox(QMessageBox::Warning, UQtText::FromMacRoman(title),
                                UQtText::FromMacRoman(text), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    ++l.openAlerts;
    std::erase_if(l.alerts, [](const QPointer<QMessageBox>& b) { return b.isNull(); });
    l.alerts.emplace_back(box);
    QObject::connect(box, &QObject::destroyed, [] { --L().openAlerts; });
    box->open();
}

void ShowAlertAndWait(std::string_view title, std::string_view text) {
    QApplication::beep();
    QMessageBox box(QMessageBox::Critical, UQtText::FromMacRoman(title),
                    UQtText::FromMacRoman(text), QMessageBox::Ok);
    box.exec();
}

int OpenAlertCount() {
    return L().openAlerts;
}

}  // namespace UQtLoop
