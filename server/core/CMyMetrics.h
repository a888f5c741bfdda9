// The server's metrics as the Prometheus text format (version 0.0.4): what a
// monitoring system scrapes from the metrics file (CMyMetricsFile.h) or from
// the operator's tool.
//
// Every family has its HELP and TYPE lines. Counters end in "_total" and
// only grow while the process runs; gauges are values of the moment. Units
// are the base ones (bytes, seconds). The families:
//
//   corvane_clients_connected                 gauge    clients in the client list
//   corvane_clients_peak                      gauge    most clients connected at once
//   corvane_connections_accepted_total        counter  connections taken as clients
//   corvane_logins_total{result}              counter  "succeeded" or "failed"
//   corvane_downloads_total                   counter  file and folder downloads accepted
//   corvane_folder_downloads_total            counter  of those, the folders
//   corvane_uploads_total                     counter  uploads accepted
//   corvane_downloads_in_progress             gauge    file and folder downloads running
//   corvane_downloads_waiting                 gauge    downloads in the queue
//   corvane_folder_downloads_in_progress      gauge    of the running ones, the folders
//   corvane_folder_downloads_waiting          gauge    of the waiting ones, the folders
//   corvane_uploads_in_progress               gauge
//   corvane_sent_bytes_total{listener,port}   counter  bytes written to clients on a port
//   corvane_received_bytes_total{listener,port} counter
//   corvane_chat_lines_total                  counter  lines relayed to public or private chat
//   corvane_private_messages_total            counter  messages relayed to one client
//   corvane_autobans_total                    counter  addresses the flood guards banned
//   corvane_errors_total{kind}                counter  "server" (error recovery) or "request"
//   corvane_overload_seconds_total            counter  time the server read no requests for
//                                                      output waiting on connections
//   corvane_output_queued_bytes               gauge    output held in memory for clients
//   corvane_resident_memory_bytes             gauge    the process's resident set
//   corvane_start_time_seconds                gauge    when the server started (Unix time)
//
// The bytes on a port are those the server's connections on it moved as
// the server sees them: before encryption going out, after it coming in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CMyApplication;

// The values of one scrape.
struct SMyMetricValues {
    uint64_t clientsConnected = 0;
    uint64_t clientsPeak = 0;
    uint64_t connectionsAccepted = 0;
    uint64_t loginsSucceeded = 0;
    uint64_t loginsFailed = 0;
    uint64_t downloads = 0;
    uint64_t folderDownloads = 0;
    uint64_t uploads = 0;
    uint64_t downloadsInProgress = 0;
    uint64_t downloadsWaiting = 0;
    uint64_t folderDownloadsInProgress = 0;
    uint64_t folderDownloadsWaiting = 0;
    uint64_t uploadsInProgress = 0;
    struct SPort {
        std::string listener;  // "main" or "transfer"
        uint32_t port = 0;
        uint64_t sentBytes = 0;
        uint64_t receivedBytes = 0;
    };
    std::vector<SPort> ports;
    uint64_t chatLines = 0;
    uint64_t privateMessages = 0;
    uint64_t autobans = 0;
    uint64_t serverErrors = 0;
    uint64_t requestErrors = 0;
    uint64_t overloadMs = 0;
    uint64_t outputQueuedBytes = 0;
    uint64_t residentBytes = 0;
    uint64_t startTimeSeconds = 0;  // Unix time
};

namespace CMyMetrics {

// The values of the running server now. Reads the resident set from
// /proc/self/statm (0 when it cannot); everything else is in memory.
SMyMetricValues Collect(const CMyApplication& app);
// The values as Prometheus text, one family after another in the order
// above, ending with a newline.
std::string Format(const SMyMetricValues& values);
// The metrics text of the running server: Format(Collect(app)).
std::string Text(const CMyApplication& app);

// The resident set of this process in bytes, 0 when /proc cannot say.
uint64_t ResidentBytes();

}  // namespace CMyMetrics
