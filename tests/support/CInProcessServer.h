// The server's application object run inside the test process, in a
// temporary server folder, so that tests can move the clock
// (UDateTime::AdvanceForTesting), look at the server's state and drive the
// loop turn by turn. Clients talk to it over loopback; since everything runs
// on one thread, tests pump the loop while they wait (PumpUntil) and read with
// a zero timeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// The server's state that tests look at, beside the application itself.
#include "server/admin/CMyLogWindow.h"
#include "server/admin/CMyOperatorView.h"
#include "server/chat/CMyPrivateChats.h"
#include "server/core/CMyApplication.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyListeners.h"
#include "server/core/SClient.h"
#include "server/files/CMyTransfers.h"
#include "server/users/CMyAgreement.h"
#include "store/CMyAccountStore.h"
#include "store/CMyBanList.h"
#include "store/CMyPrefs.h"
#include "tests/support/CRecordingView.h"

class CInProcessServer {
public:
    // Makes the folder, writes "Prefs" with free ports (settings as given,
    // serverPort replaced) and starts the application.
    explicit CInProcessServer(SMySettings settings = CMyPrefs::Defaults());
    // The same with another operator view (the windows); View() is then not
    // to be used.
    using TViewMaker = std::function<std::unique_ptr<CMyOperatorView>()>;
    CInProcessServer(SMySettings settings, const TViewMaker& makeView);
    ~CInProcessServer();
    CInProcessServer(const CInProcessServer&) = delete;
    CInProcessServer& operator=(const CInProcessServer&) = delete;

    CMyApplication& App() { return *app_; }
    // What the server has shown the operator (log lines, statistics, alerts,
    // sounds, quit prompts). Headless output is echoed when CV_SHOW_LOG is set.
    CRecordingView& View() { return *view_; }
    uint16_t Port() const { return port_; }
    const std::string& Folder() const { return folder_; }

    // Runs loop turns for about the given time.
    void Pump(std::chrono::milliseconds time = std::chrono::milliseconds(50));
    // Runs loop turns until the condition holds or the time is up; reports it.
    bool PumpUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // True when the log text holds the message.
    bool LogHas(const std::string& text) const;

private:
    std::string folder_;
    uint16_t port_ = 0;
    std::unique_ptr<CMyApplication> app_;
    CRecordingView* view_ = nullptr;  // owned by app_
};
