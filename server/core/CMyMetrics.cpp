// The metrics text: the values gathered from the application and the
// transport, then written family by family.
#include "server/core/CMyMetrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "framework/UFileHost.h"
#include "framework/UTransport.h"
#include "server/admin/SMyCounters.h"
#include "server/core/CMyApplication.h"
#include "server/core/CMyListeners.h"
#include "server/files/CMyTransfers.h"

namespace {

// Collect skips the control row before it asks for a name, so whatever is not the transfer port
// can be called main here.
const char* ListenerName(EMyListenerKind kind) {
    return kind == EMyListenerKind::transfer ? "transfer" : "main";
}

// Appends families to one text.
class CWriter {
public:
    // Must come before the samples of its family, and once per name, because the text format
    // allows one HELP and one TYPE line for each metric. The help text is copied in as it is, so
    // it may hold no line break or backslash.
    void Family(const char* name, const char* type, const char* help) {
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator. Labels come
    // ready-made, without the braces.
    void Sample(const char* name, uint64_t value, const std::string& labels = {}) {
        char number[24];
        snprintf(number, sizeof number, "%" PRIu64, value);
        Line(name, labels, number);
    }
    // Turns milliseconds into decimal seconds with integer arithmetic, so that no digit is lost to
    // rounding however large the total grows. The padding to three digits matters: 61005 ms gives
    // 61 and 5, written as "61.005"; without it the text would read "61.5".
    void SampleSeconds(const char* name, uint64_t ms) {
        char number[32];
        snprintf(number, sizeof number, "%" PRIu64 ".%03" PRIu64, ms / 1000, ms % 1000);
        Line(name, {}, number);
    }
    // A family of one sample without labels.
    void Single(const char* name, const char* type, const char* help, uint64_t value) {
        Family(name, type, help);
        Sample(name, value);
    }
    // Moves the text out, so this is the last call on a writer.
    std::string Take() { return std::move(text_); }

private:
    // Builds "name{labels} number" and ends the line; the format needs that line feed after the
    // last sample too. Without labels the braces are left out.
    void Line(const char* name, const std::string& labels, const char* number) {
        text_.append(name);
        if (!labels.empty()) text_.append("{").append(labels).append("}");
        text_.append(" ").append(number).append("\n");
    }
    std::string text_;
};

// Label values here are the server's own words and numbers: nothing to escape.
std::string PortLabels(const SMyMetricValues::SPort& port) {
    // A main port 5500 gives listener="main",port="5500"; Line adds the braces around it.
    return "listener=\"" + port.listener + "\",port=\"" + std::to_string(port.port) + "\"";
}

void WriteClients(CWriter& w, const SMyMetricValues& v) {
    w.Single("corvane_clients_connected", "gauge", "Clients connected now.", v.clientsConnected);
    w.Single("corvane_clients_peak", "gauge", "Most clients connected at once since start.",
             v.clientsPeak);
    w.Single("corvane_connections_accepted_total", "counter",
             "Connections accepted as clients since start.", v.connectionsAccepted);
    // Both results belong to one family, so the header is written once and two samples follow.
    // Single would repeat the header for the second one.
    w.Family("corvane_logins_total", "counter", "Log-ins since start, by result.");
    w.Sample("corvane_logins_total", v.loginsSucceeded, "result=\"succeeded\"");
    w.Sample("corvane_logins_total", v.loginsFailed, "result=\"failed\"");
}

void WriteTransfers(CWriter& w, const SMyMetricValues& v) {
    w.Single("corvane_downloads_total", "counter",
             "File and folder downloads accepted since start.", v.downloads);
    // Folder downloads are already part of the family above, so adding the two together would
    // count them twice.
    w.Single("corvane_folder_downloads_total", "counter", "Folder downloads accepted since start.",
             v.folderDownloads);
    w.Single("corvane_uploads_total", "counter", "Uploads accepted since start.", v.uploads);
    w.Single("corvane_downloads_in_progress", "gauge", "File and folder downloads running now.",
             v.downloadsInProgress);
    w.Single("corvane_downloads_waiting", "gauge", "Downloads waiting in the queue now.",
             v.downloadsWaiting);
    w.Single("corvane_folder_downloads_in_progress", "gauge", "Folder downloads running now.",
             v.folderDownloadsInProgress);
    w.Single("corvane_folder_downloads_waiting", "gauge",
             "Folder downloads waiting in the queue now.", v.folderDownloadsWaiting);
    w.Single("corvane_uploads_in_progress", "gauge", "Uploads running now.", v.uploadsInProgress);
}

void WriteTraffic(CWriter& w, const SMyMetricValues& v) {
    w.Family("corvane_sent_bytes_total", "counter",
             "Bytes sent to clients since start, by listening port.");
    // The ports are walked once for each family, not once for both, because the format wants all
    // samples of a family in one group under its header. With no port listening, the header stands
    // alone.
    for (const SMyMetricValues::SPort& port : v.ports)
        w.Sample("corvane_sent_bytes_total", port.sentBytes, PortLabels(port));
    w.Family("corvane_received_bytes_total", "counter",
             "Bytes received from clients since start, by listening port.");
    for (const SMyMetricValues::SPort& port : v.ports)
        w.Sample("corvane_received_bytes_total", port.receivedBytes, PortLabels(port));
}

void WriteActivity(CWriter& w, const SMyMetricValues& v) {
    w.Single("corvane_chat_lines_total", "counter",
             "Chat lines relayed to a public or private chat since start.", v.chatLines);
    w.Single("corvane_private_messages_total", "counter", "Private messages relayed since start.",
             v.privateMessages);
    w.Single("corvane_autobans_total", "counter",
             "Addresses the flood guards banned for a while since start.", v.autobans);
    w.Family("corvane_errors_total", "counter",
             "Errors since start: outside any request (server) or while one was handled "
             "(request).");
    w.Sample("corvane_errors_total", v.serverErrors, "kind=\"server\"");
    w.Sample("corvane_errors_total", v.requestErrors, "kind=\"request\"");
}

void WriteResources(CWriter& w, const SMyMetricValues& v) {
    // Written in two steps because Single prints whole numbers only, while this value is kept in
    // milliseconds and shown as seconds.
    w.Family("corvane_overload_seconds_total", "counter",
             "Seconds the server took no new requests because too much output waited.");
    w.SampleSeconds("corvane_overload_seconds_total", v.overloadMs);
    w.Single("corvane_output_queued_bytes", "gauge",
             "Output held in memory for clients, not yet taken by the kernel.",
             v.outputQueuedBytes);
    w.Single("corvane_resident_memory_bytes", "gauge", "Resident memory of the server process.",
             v.residentBytes);
    w.Single("corvane_start_time_seconds", "gauge", "When the server started, in Unix time.",
             v.startTimeSeconds);
}

}  // namespace

namespace CMyMetrics {

// Copies everything into a plain struct, so that Format needs no running application and can be
// given values made by hand.
SMyMetricValues Collect(const CMyApplication& app) {
    const SMyCounters& c = app.GetCounters();
    const CMyTransfers::SCounts& t = app.Transfers().Counts();
    SMyMetricValues v;
    v.clientsConnected = c.currentConnections;
    // Keeps the peak from reading lower than the current number: with a recorded peak of 7 and 8
    // clients connected, 8 is reported.
    v.clientsPeak = std::max(c.connectionPeak, c.currentConnections);
    v.connectionsAccepted = c.connectionCounter;
    v.loginsSucceeded = c.loginsSucceeded;
    v.loginsFailed = c.loginsFailed;
    v.downloads = c.downloadCounter;
    v.folderDownloads = c.folderDownloadCounter;
    v.uploads = c.uploadCounter;
    v.downloadsInProgress = t.runningDownloads;
    v.downloadsWaiting = t.waitingDownloads;
    v.folderDownloadsInProgress = t.runningFolderDownloads;
    v.folderDownloadsWaiting = t.waitingFolderDownloads;
    v.uploadsInProgress = t.uploads;
    for (const SMyListenerRow& row : app.Listeners().Rows()) {
        if (!row.IsPort()) continue;  // the control socket carries no clients' traffic
        // Traffic is looked up by port number. The row's port is wider than 16 bits, but a row
        // that listens has a port of at most 65535, so the cast loses nothing.
        const UTransport::STraffic traffic = UTransport::GetTraffic(uint16_t(row.port));
        // The values fill SPort in the order of its fields. Sent and received have the same type,
        // so swapping them would compile without complaint.
        v.ports.push_back({ListenerName(row.kind), row.port, traffic.sent, traffic.received});
    }
    v.chatLines = c.chatLines;
    v.privateMessages = c.privateMessages;
    v.autobans = c.autobans;
    v.serverErrors = c.serverErrors;
    v.requestErrors = c.requestErrors;
    v.overloadMs = UTransport::GetOverloadedMs();
    v.outputQueuedBytes = UTransport::GetQueuedMemoryBytes();
    v.residentBytes = ResidentBytes();
    v.startTimeSeconds = app.GetStartTime();
    return v;
}

// The order of these calls is the order of the families in the text, which the header documents; a
// new family needs its place in both.
std::string Format(const SMyMetricValues& values) {
    CWriter w;
    WriteClients(w, values);
    WriteTransfers(w, values);
    WriteTraffic(w, values);
    WriteActivity(w, values);
    WriteResources(w, values);
    return w.Take();
}

std::string Text(const CMyApplication& app) {
    return Format(Collect(app));
}

// statm: "size resident shared ..." in pages.
uint64_t ResidentBytes() {
    // Close-on-exec keeps the descriptor from passing to a program started meanwhile.
    UFileHost::CFd fd(open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return 0;
    char text[128];
    // One byte is kept back for the terminator that sscanf needs. A longer line may be cut off,
    // since only its first two numbers are used.
    ssize_t n = read(fd.Get(), text, sizeof text - 1);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long long size = 0, resident = 0;
    // The total size is read only to get past it to the resident count; both must parse, or the
    // result is 0.
    if (sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    // Page size differs between systems, so it is asked for: 2500 resident pages of 4096 bytes
    // make 10240000 bytes. A failing sysconf returns -1, which must be caught before the cast
    // would turn it into a huge factor.
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? uint64_t(resident) * uint64_t(page) : 0;
}

}  // namespace CMyMetrics
