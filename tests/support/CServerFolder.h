// A server folder for one test: a fresh folder under /tmp holding a copy of
// the built server and cvserver.dat, a "Prefs" written from `prefs`, and the
// server itself running there as a headless child process on a free pair of
// loopback ports (serverPort, serverPort + 1).
//
// The child runs with the folder as its working directory, without DISPLAY
// or WAYLAND_DISPLAY (so it runs headless and echoes every log-window line to
// its standard output), with standard output and error appended to
// "test-stdout.txt" and "test-stderr.txt" in the folder, and it is killed if
// the test process dies. Every wait is bounded. Operations whose outcome is
// the server's behaviour report it as a value, with the reason in Problem();
// a folder that cannot be made raises SError.
//
// The destructor stops the server and removes the folder, unless the
// environment variable CV_KEEP_TEST_FOLDERS is set (the path is then printed
// to standard error).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/STestPrefs.h"

class CServerFolder {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kStartTimeout{15000};
    static constexpr Duration kStopTimeout{10000};

    // Makes the folder and chooses the ports: prefs holds every default, with
    // serverPort set to a port p for which p and p + 1 were free on 127.0.0.1.
    CServerFolder();
    ~CServerFolder();
    CServerFolder(const CServerFolder&) = delete;
    CServerFolder& operator=(const CServerFolder&) = delete;

    // The settings Start writes; change them before Start.
    STestPrefs prefs;
    // Arguments after the executable's name (say Qt's "-platform offscreen",
    // which asks a server with windows to show them where nobody sees).
    std::vector<std::string> arguments;
    // "NAME=VALUE" entries added to the server's environment (a display to
    // show the windows on, say).
    std::vector<std::string> environment;
    // The file put beside the server as its windows module at the first
    // Start. Unset: the built module when the build has windows and the
    // arguments ask for them ("-platform") or the environment names a display,
    // else none. "" for none, or the
    // path of another file to offer the server as its module.
    std::optional<std::string> windowsModule;
    // When not -1, the server's standard output goes to this descriptor (say
    // the write end of a pipe the test reads, or leaves unread) instead of
    // "test-stdout.txt"; the test keeps it and closes it. Set before Start.
    int stdoutFd = -1;
    // When not 0, the server runs with this limit of open files (soft and
    // hard alike, so that it cannot raise it), as on a host that allows few.
    // Set before Start.
    uint64_t openFileLimit = 0;

    enum class EPrefs { write, keep };
    // Copies the server in (first time only), writes "Prefs" from prefs
    // (unless keep: a restart that must read what the server saved), starts
    // the server and waits until it listens on Port(). False when the server
    // cannot be started, exits or does not listen within the timeout. Refuses
    // settings that would register with a tracker outside 127.0.0.0/8.
    bool Start(EPrefs mode = EPrefs::write, Duration timeout = kStartTimeout);
    // SIGTERM, then up to the timeout for the server to exit, then SIGKILL.
    // True when it exited by itself in time (or was not running).
    bool Stop(Duration timeout = kStopTimeout);
    bool IsRunning();
    // The exit status once the server has exited normally; none while it
    // runs, before it started, or when a signal ended it (TermSignal()).
    std::optional<int> ExitCode() const { return exitCode_; }
    int TermSignal() const { return termSignal_; }

    // A memory figure of the running server from /proc/<pid>/status, in KiB
    // ("VmRSS" resident now, "VmHWM" its peak); none when it is not running.
    std::optional<uint64_t> MemoryKiB(std::string_view field) const;

    // The running server's process id, -1 when none runs.
    pid_t Pid() const { return pid_; }
    uint16_t Port() const { return prefs.serverPort; }
    uint16_t TransferPort() const { return uint16_t(prefs.serverPort + 1); }
    const std::string& Path() const { return path_; }
    std::string PathOf(std::string_view relative) const {
        return path_ + "/" + std::string(relative);
    }

    // Everything the server has written to standard output or error so far
    // (across restarts).
    std::string ReadStdout() const;
    std::string ReadStderr() const;
    // The size of the standard output so far: a starting point for the next
    // WaitForLogLine that must not match earlier lines.
    size_t StdoutSize() const { return ReadStdout().size(); }
    // Waits until standard output holds the text at or after byte `from`;
    // returns the offset just past the line that holds it. None on timeout,
    // or at once when the server has exited without writing it.
    std::optional<size_t> WaitForLogLine(std::string_view text, Duration timeout = Duration{5000},
                                         size_t from = 0);

    // Files of the folder, by path relative to it. WriteFile makes missing
    // parent folders; ReadFile gives none for a missing file.
    void WriteFile(std::string_view relative, std::string_view bytes) const;
    std::optional<std::string> ReadFile(std::string_view relative) const;
    // A fresh self-signed certificate and key for `name` in "TLS/" (where
    // Server.conf looks by default; the key with `keyMode`); returns the
    // key's fingerprint.
    std::string WriteTlsIdentity(unsigned keyMode = 0600,
                                 std::string_view name = "localhost") const;

    // The folder "Web" beside the server, which turns its web client on:
    // an index page of one line (kWebIndex); a test adds files with
    // WriteFile("Web/...").
    static constexpr std::string_view kWebIndex =
        "<!DOCTYPE html><title>Corvane Server</title><p>Corvane Server</p>\n";
    void WriteWebFolder() const { WriteFile("Web/index.html", kWebIndex); }

    const std::string& Problem() const { return problem_; }

    // A port p for which p and p + 1 could both be bound on 127.0.0.1 just
    // now, chosen below the kernel's usual ephemeral ports (32768 and up) so
    // that client sockets of the test do not take it first.
    static uint16_t FindFreePortPair();

private:
    bool Fail(std::string text);
    bool CopyServer();
    std::string WindowsModuleToCopy() const;
    bool CheckTrackers() const;
    bool Spawn();
    bool WaitUntilListening(Duration timeout);
    bool IsServerProcess() const;  // the child runs the server's executable by now
    void Reap(int status);

    std::string path_;        // the folder; constant after construction
    std::string executable_;  // the server's path inside it
    pid_t pid_ = -1;          // the running child, -1 when none
    std::optional<int> exitCode_;
    int termSignal_ = 0;
    std::string problem_;
};
