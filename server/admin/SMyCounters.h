// The statistics counters the statistics window shows, and beside them what
// the server counts for its metrics (CMyMetrics.h). Every count is one
// increment where its event happens.
#pragma once

#include <cstdint>

struct SMyCounters {
    uint32_t currentConnections = 0;  // clients in the client list
    uint32_t connectionPeak = 0;      // highest current value seen at a refresh; never drops
    uint32_t connectionCounter = 0;   // every accepted connection since start
    uint32_t downloadCounter = 0;     // every accepted download request since start
    uint32_t uploadCounter = 0;       // every accepted upload request since start

    // For the metrics only, since start.
    uint64_t loginsSucceeded = 0;        // clients that completed a log-in
    uint64_t loginsFailed = 0;           // log-ins refused (account or password)
    uint64_t folderDownloadCounter = 0;  // of downloadCounter, the folders
    uint64_t chatLines = 0;              // lines relayed to a public or private chat
    uint64_t privateMessages = 0;        // messages relayed to one client
    uint64_t autobans = 0;               // addresses the flood guards banned
    uint64_t serverErrors = 0;           // errors outside any request (error recovery)
    uint64_t requestErrors = 0;          // errors raised while a request was handled
};

// What a handler counts beyond downloads and uploads (CMyServerContext::Count).
enum class EMyCounted : uint8_t {
    loginSucceeded,
    loginFailed,
    folderDownload,
    chatLine,
    privateMessage,
};
