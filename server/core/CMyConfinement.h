// The server's self-confinement: once its listeners are made, a headless
// server restricts what it may reach with the kernel's Landlock, so that a
// fault in its request handling cannot read or write anything the server has
// no business with.
//
// What stays reachable:
//   read-write  the server's folder (and the real folders behind "Users",
//               "Files" and "News" when the operator made those links), and
//               the trash folders that deletions move items into
//   read-only   the system files that name resolution reads (/etc/hosts,
//               /etc/resolv.conf, ...), the time-zone data, the process's own
//               entry in /proc, and the targets of the links the operator
//               put under "Files" and into the account folders, as found at
//               start-up
//   read-only   also the program files in the server folder (its
//               executable, the tool, cvserver.dat): mounted read-only over
//               themselves in the server's own mount namespace
//               (CMyProgramFiles.h), since a rule for the folder would cover
//               them; the state beside them stays writable
//   network     binding only the ports the server listens on (its listener
//               rows: the main and the transfer port), and connecting
//               only to port 53 (name servers), where the kernel's Landlock
//               offers network rules (ABI 4 and later); UDP is not restricted
//
// A server with windows is confined the same way once Qt has started, with
// the windows' part added (ForWindows): read-only the system and the user's
// settings, fonts, icons and plugins that Qt loads lazily, read-write the
// runtime folder, the font and graphics caches and the sound and graphics
// devices, and TCP connect to the X server's port when DISPLAY names one
// over TCP.
//
// A link added while the server runs points at something the server was not
// granted, so it works only after a restart. Where the kernel has no
// Landlock the server runs unconfined; Confine says so in its result.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/core/CMyListeners.h"

namespace CMyConfinement {

// What the confinement grants (real paths, links resolved).
struct SPlan {
    std::vector<std::string> readWrite;
    std::vector<std::string> readOnly;
    std::vector<uint16_t> bindPorts;        // TCP
    std::vector<uint16_t> connectPorts;     // TCP
    std::vector<std::string> programFiles;  // made read-only (CMyProgramFiles.h)
    bool forWindows = false;                // ForWindows added its part
    // Ports asked for that do not listen (their bind failed): not granted,
    // only named in the log line, so that it says what was tried.
    std::vector<uint32_t> failedPorts;
};

// The plan for a server in serverFolder listening as the rows say (the ports
// of the rows, in their order; no row, no port to bind). Walks
// "Files" and "Users" for the operator's links (at most kMaxWalk entries; a
// larger tree is walked that far and the plan says so in truncated).
constexpr size_t kMaxWalk = 200000;
SPlan PlanFor(const std::string& serverFolder, std::span<const SMyListenerRow> listeners,
              bool* truncated = nullptr);

// Notes in the plan the ports of the rows asked for that are not among the
// listening rows it was made from (failedPorts).
void NoteFailedListeners(SPlan& plan, std::span<const SMyListenerRow> asked);

// Adds what a server with windows needs once Qt has started, as the
// environment given (getenv by default) locates it: the user's home, XDG
// folders and DISPLAY.
using TGetEnv = const char* (*)(const char* name);
void ForWindows(SPlan& plan, TGetEnv getEnv = nullptr);

// The TCP port of the X server that DISPLAY names ("host:N" or "host:N.S",
// 6000 + N), or 0 when it names a local one (":N", "unix:N", a socket path)
// or none.
uint16_t XServerTcpPort(const char* display);

// The Landlock ABI version of the running kernel, 0 when it has none (or it
// is turned off).
int LandlockVersion();

// Confines the calling thread and every thread and process it starts later
// to the plan; call it before any other thread runs (the log line names
// threads that ran already, which stay unconfined). Never raises: gives the one log line that says
// what was done, or why nothing was (no Landlock: the server runs on unconfined). Paths of the plan
// that do not exist are left out.
std::string Confine(const SPlan& plan);

}  // namespace CMyConfinement
