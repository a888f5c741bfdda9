/*
 * Runs a CMyApplication on the test's own thread against a temporary folder. The constructor saves
 * the settings there with a free port and starts the application, trying up to eight times. The
 * server then makes progress while Pump or PumpUntil turns the loop, and the destructor takes the
 * application down before its folder.
 */
#include "tests/support/CInProcessServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "framework/UApplication.h"
#include "framework/UTransport.h"
#include "server/admin/CMyHeadlessView.h"
#include "tests/support/CServerFolder.h"

CInProcessServer::CInProcessServer(SMySettings settings) : CInProcessServer(settings, nullptr) {}

CInProcessServer::CInProcessServer(SMySettings settings, const TViewMaker& makeView) {
    char pattern[] = "/tmp/cv-inprocess-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    UTransport::Init();
    // Another test process may take the same free ports between the look and
    // the bind: then try another pair.
    for (int attempt = 0; attempt < 8; ++attempt) {
        port_ = CServerFolder::FindFreePortPair();
        settings.serverPort = port_;
        CMyPrefs::Save(folder_, settings);
        // The flag belongs to the process, not to app_, so one left set by an earlier server would
        // carry over into this one.
        UApplication::ResetQuitFlag();
        if (makeView) {
            app_ = std::make_unique<CMyApplication>(folder_, makeView());
        } else {
            std::unique_ptr<CMyOperatorView> echo;
            if (getenv("CV_SHOW_LOG")) echo = std::make_unique<CMyHeadlessView>();
            auto view = std::make_unique<CRecordingView>(std::move(echo));
            // Taken before the move, since app_ owns the view from then on; with makeView the
            // pointer stays null.
            view_ = view.get();
            app_ = std::make_unique<CMyApplication>(folder_, std::move(view));
        }
        if (app_->Start()) return;
        app_.reset();
        view_ = nullptr;
    }
    throw std::runtime_error("the in-process server found no free ports");
}

CInProcessServer::~CInProcessServer() {
    app_.reset();
    UApplication::ResetQuitFlag();
    std::error_code ignored;
    if (!getenv("CV_KEEP_TEST_FOLDERS")) std::filesystem::remove_all(folder_, ignored);
}

void CInProcessServer::Pump(std::chrono::milliseconds time) {
    auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) UApplication::RunOnce(5);
}

bool CInProcessServer::PumpUntil(const std::function<bool()>& condition,
                                 std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        UApplication::RunOnce(5);
    }
    return true;
}

bool CInProcessServer::LogHas(const std::string& text) const {
    return app_->GetLog().Text().find(text) != std::string::npos;
}
