// Corvane Server: start-up and the main loop.
//
// The server keeps every byte of state in the folder that holds this
// executable (cvserver.dat sits there too) and takes no options of its own
// beyond --help and --version, which print and end before anything else is
// done (no lock, no file, no port): settings come only from "Prefs". With a
// display it shows its windows; without one (neither DISPLAY nor
// WAYLAND_DISPLAY set), with --headless, or when built without windows, it
// runs headless. Qt's own arguments (such as "-platform offscreen", which
// also asks for windows) are Qt's. The windows are a module beside the
// executable (CMyWindowsModule.h), loaded only when they will be shown;
// without a usable module the server says why, in one line, and runs
// headless.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "framework/UApplication.h"
#include "framework/UError.h"
#include "framework/URez.h"
#include "framework/UText.h"
#include "framework/UTransport.h"
#include "server/admin/CMyHeadlessView.h"
#include "server/admin/CMyWindowsModule.h"
#include "server/core/CMyApplication.h"
#include "server/core/CMyConfinement.h"
#include "store/CMyFolderLock.h"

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

bool HasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

constexpr const char* kUsage =
    "usage: corvane-server [--headless] [Qt's options]\n"
    "       corvane-server --help | --version\n"
    "Serves the folder that holds this executable: its settings (Prefs,\n"
    "Server.conf), accounts, files and news. With a display it shows its\n"
    "windows; without one, or with --headless, it logs to standard output and\n"
    "alerts to standard error. corvane-admin sets up the folder and changes\n"
    "the settings (corvane-admin prefs set serverPort N, say).\n";

// --help and --version: printed, and the process ends with status 0.
bool PrintedInformation(int argc, char** argv) {
    if (HasArgument(argc, argv, "--help") || HasArgument(argc, argv, "-h")) {
        fputs(kUsage, stdout);
        return true;
    }
    if (HasArgument(argc, argv, "--version")) {
        fputs("corvane-server " CV_VERSION "\n", stdout);
        return true;
    }
    return false;
}

// Headless: log lines go to standard output and alerts to standard error.
bool WantsHeadless(int argc, char** argv) {
#if CV_WITH_WINDOWS
    if (HasArgument(argc, argv, "--headless")) return true;
    if (HasArgument(argc, argv, "-platform")) return false;
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return !set("DISPLAY") && !set("WAYLAND_DISPLAY");
#else
    (void)argc;
    (void)argv;
    return true;
#endif
}

// The signals the loop takes as messages (quit, quit, reload). They reach
// it through a signalfd, which sees only a signal that no thread takes: the
// threads Qt starts for a display inherit the mask of the thread that
// starts them, so the signals are blocked before the windows are loaded.
// One that comes before the loop waits is kept pending for it.
const int kLoopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void BlockLoopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : kLoopSignals) sigaddset(&set, signo);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Decided once, first thing in main (WantsHeadless, then LoadWindows).
bool headless = true;
// The loaded windows module; null when headless.
const SMyWindowsEntry* windows = nullptr;

// The windows module from the server folder, or headless with one line
// saying why not.
void LoadWindows(const std::string& folder) {
    std::string problem;
    windows = CMyWindowsModule::Load(folder, &problem);
    if (!windows) {
        fprintf(stderr, "Corvane Server: no windows (%s); running headless\n", problem.c_str());
        headless = true;
    }
}

std::unique_ptr<CMyOperatorView> MakeView() {
    if (windows) return windows->makeView();
    return std::make_unique<CMyHeadlessView>();
}

void RunLoop() {
    if (windows)
        windows->run();
    else
        UApplication::Run();
}

void ShowFatalError(const SError& error) {
    std::string text = UText::MacRomanToUtf8(UError::GetText(error));
    if (!(error.flags & errFlag_Silent))
        text += "\n\n" + UText::MacRomanToUtf8(UError::GetIdText(error));
    fprintf(stderr, "ERROR: %s\n", text.c_str());
    if (windows && windows->isActive())
        windows->showAlertAndWait("ERROR", UText::Utf8ToMacRoman(text));
}

// Headless nobody can change the port or the key and restart from a window,
// so a server that could not start ends at once, saying why (the alert has
// gone to standard error too), rather than run serving nothing.
int EndStartUp(const CMyApplication& app) {
    fprintf(stderr, "Corvane Server: ending: %s\n", app.StartFailure().c_str());
    return 1;
}

// Once its listeners are made, and with windows once Qt has started too, the
// server confines its own file and network access (CMyConfinement.h),
// telling the log what it did. With windows the plan has the windows' part
// (fonts, plugins, caches, devices), and the line goes to standard error as
// well: the log window is not where whoever started the server looks for it.
void Confine(CMyApplication& app, const std::string& folder) {
    bool truncated = false;
    CMyConfinement::SPlan plan =
        CMyConfinement::PlanFor(folder, app.Listeners().Rows(), &truncated);
    CMyConfinement::NoteFailedListeners(plan, app.ListenerRows());
    // Server.conf, the certificate and the key are read again on SIGHUP.
    for (const std::string& file : app.FilesReadAgain()) plan.readOnly.push_back(file);
    // The metrics file may lie outside the folder (a collector's directory):
    // its folder takes the temporary file and the rename.
    if (const std::string& metrics = app.MetricsPath(); !metrics.empty())
        plan.readWrite.push_back(metrics.substr(0, metrics.find_last_of('/')));
    if (!headless) CMyConfinement::ForWindows(plan);
    if (truncated)
        app.AppendLogLine("Corvane Server",
                          "Too many items to search for links; links beyond "
                          "the first 200000 items are not reachable");
    std::string line = CMyConfinement::Confine(plan);
    app.AppendLogLine("Corvane Server", line);
    app.NoteConfinement(line);
    if (!headless) fprintf(stderr, "Corvane Server: %s\n", line.c_str());
}

// The server's life in this process; returns the exit status.
int Serve(const std::string& folder) {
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
    UApplication::CatchSignals(kLoopSignals, 3);
    // With windows a server without listeners stays up, saying why, until
    // the operator quits.
    if (!app.Start() && headless) return EndStartUp(app);
    Confine(app, folder);
    RunLoop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (PrintedInformation(argc, argv)) return 0;
    setlocale(LC_ALL, "");
    headless = WantsHeadless(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    BlockLoopSignals();
    RaiseOpenFileLimit();
    std::string folder = ExecutableFolder();
    if (!headless) LoadWindows(folder);
    if (windows) windows->begin(argc, argv);
    int status = 1;
    try {
        status = Serve(folder);
    } catch (const SError& error) {
        ShowFatalError(error);
    }
    if (windows) windows->end();
    return status;
}
