// Corvane Server: start-up and the main loop.
//
// The server keeps every byte of state in the folder that holds this
// executable (cvserver.dat sits there too) and takes no options of its own:
// settings come only from "Prefs".
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

#include "framework/UApplication.h"
#include "framework/UError.h"
#include "framework/URez.h"
#include "framework/UText.h"
#include "framework/UTransport.h"
#include "server/admin/CMyHeadlessView.h"
#include "server/core/CMyApplication.h"
#include "server/core/CMyConfinement.h"
#include "server/core/CMyFolderLock.h"

namespace {

std::string ExecutableFolder() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string full(path, size_t(n));
    size_t slash = full.find_last_of('/');
    return slash == std::string::npos ? "." : full.substr(0, slash == 0 ? 1 : slash);
}

// Every client holds a descriptor: let the server have as many as the host allows.
void RaiseOpenFileLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The administration windows are not part of this build yet, so the server
// runs headless whether or not a display is set: log lines go to standard
// output and alerts to standard error.
bool IsHeadless() {
    return true;
}
std::unique_ptr<CMyOperatorView> MakeView() {
    return std::make_unique<CMyHeadlessView>();
}

void ShowFatalError(const SError& error) {
    std::string text = UText::MacRomanToUtf8(UError::GetText(error));
    if (!(error.flags & errFlag_Silent))
        text += "\n\n" + UText::MacRomanToUtf8(UError::GetIdText(error));
    fprintf(stderr, "ERROR: %s\n", text.c_str());
}

// Headless nobody can change the port and restart from a window, so a server
// without listeners ends at once, saying why (the alert has gone to standard
// error too), rather than run serving nothing.
int EndWithoutListeners(const CMyApplication& app) {
    unsigned port = app.GetSettings().serverPort;
    fprintf(stderr, "Corvane Server: ending: cannot listen on port %u or transfer port %u\n", port,
            port + 1);
    return 1;
}

// Once its listeners are made, a headless server confines its own file and
// network access (CMyConfinement.h), telling the log what it did.
void Confine(CMyApplication& app, const std::string& folder) {
    bool truncated = false;
    CMyConfinement::SPlan plan = CMyConfinement::PlanFor(folder, app.GetPortInUse(), &truncated);
    if (truncated)
        app.AppendLogLine("Corvane Server",
                          "Too many items to search for links; links beyond "
                          "the first 200000 items are not reachable");
    app.AppendLogLine("Corvane Server", CMyConfinement::Confine(plan));
}

}  // namespace

int main() {
    setlocale(LC_ALL, "");
    signal(SIGPIPE, SIG_IGN);
    RaiseOpenFileLimit();
    std::string folder = ExecutableFolder();
    try {
        // One server per folder: a second one would overwrite the first one's state.
        CMyFolderLock lock;
        if (!lock.Take(folder)) {
            fprintf(stderr, "Corvane Server: another server is running in %s; ending\n",
                    folder.c_str());
            return 1;
        }
        UTransport::Init();
        URez::Open(folder + "/cvserver.dat");
        CMyApplication app(folder, MakeView());
        const int signals[] = {SIGTERM, SIGINT, SIGHUP};
        UApplication::CatchSignals(signals, 3);
        if (!app.Start() && IsHeadless()) return EndWithoutListeners(app);
        if (IsHeadless()) Confine(app, folder);
        UApplication::Run();
    } catch (const SError& error) {
        ShowFatalError(error);
        return 1;
    }
    return 0;
}
