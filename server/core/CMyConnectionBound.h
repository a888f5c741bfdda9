// How many connections the server holds at once, on all its listeners
// together (the main and the transfer port, CMyListeners.h):
// what the limit of open files (RLIMIT_NOFILE) leaves once a reserve is kept
// for everything else the server opens. Every connection beyond it is closed
// at once when it is accepted (UTransport::SetConnectionBound), so that the
// files a download or an upload opens, the logs, the listeners and the
// loop's own descriptors never run out because peers connected too often.
//
// The reserve is kFixedReserve (the listeners, the loop's epoll, timer and
// signal descriptors, the log files, the folder lock, the resource file,
// host-name lookups, a listing or two) plus a quarter of the limit: a file
// download holds its file, and up to about two more descriptors for what it
// has queued straight from the file, while it sends. A download opens its
// file only once its transfer connection has come, so granted downloads
// that wait for their connection hold none.
#pragma once

#include <cstdint>

namespace CMyConnectionBound {

constexpr uint64_t kFixedReserve = 64;

// The bound for a limit of `openFiles` descriptors (never 0: some client
// always gets in).
uint32_t ForLimit(uint64_t openFiles);
// The bound for this process's current soft limit.
uint32_t ForThisProcess();

}  // namespace CMyConnectionBound
