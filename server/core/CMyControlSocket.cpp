/*
 * Turns the byte streams of local peers into request lines and passes each line to the answer
 * procedure. Serve is the entry for each pass: it accepts the waiting peers that MayConnect
 * admits, lets ServeConnection cut lines from each connection's input, and drops closed
 * connections last. AnswerLine counts the requests and Send writes the answers back. The
 * connections_ vector owns the transports, so an element leaves it only after its transport was
 * disposed of.
 */
#include "server/core/CMyControlSocket.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "framework/SError.h"
#include "framework/UError.h"
#include "server/core/CMyServerContext.h"

namespace {

// ReadMore runs only while the input holds no newline and at most kMaxLineBytes, so one
// connection's input never grows past 65536 + 16384 = 81920 bytes.
constexpr uint32_t kReadChunk = 16 * 1024;
constexpr const char* kLogName = "Control socket";

std::string ErrorAnswer(std::string_view text) {
    return nlohmann::json{{"ok", false}, {"error", text}}.dump();
}

std::string TooLong() {
    return ErrorAnswer("request line longer than " +
                       std::to_string(CMyControlSocket::kMaxLineBytes) + " bytes");
}

}  // namespace

CMyControlSocket::CMyControlSocket(CMyServerContext& app, uid_t ownerUid, TAnswer answer)
    : app_(app), ownerUid_(ownerUid), answer_(std::move(answer)) {}

void CMyControlSocket::Clear() {
    for (SConnection& connection : connections_) UTransport::Dispose(connection.transport);
    connections_.clear();
}

void CMyControlSocket::Serve(TTransport listener, uint32_t now) {
    if (listener) AcceptWaiting(listener, now);
    if (refusals_.SummaryDue(now))
        app_.AppendLogLine(kLogName, std::to_string(refusals_.TakeSummary()) +
                                         " more control connections refused");
    for (SConnection& connection : connections_) ServeConnection(connection, now);
    // Runs after the serving loop, which holds references into the vector. SConnection does not
    // free its transport itself, so the predicate disposes of it before the element goes.
    std::erase_if(connections_, [](const SConnection& connection) {
        if (UTransport::IsConnected(connection.transport)) return false;
        UTransport::Dispose(connection.transport);
        return true;
    });
}

void CMyControlSocket::AcceptWaiting(TTransport listener, uint32_t now) {
    while (TTransport transport = UTransport::Accept(listener, nullptr, nullptr)) {
        if (!MayConnect(transport, now)) continue;
        app_.WatchTransport(transport);
        connections_.push_back(SConnection{transport, {}, false, now, 0});
    }
}

// Closes the connection at once unless its peer may talk to the server.
bool CMyControlSocket::MayConnect(TTransport transport, uint32_t now) {
    uint32_t uid = 0;
    try {
        uid = UTransport::GetPeerUserID(transport);
    } catch (const SError& error) {
        Refuse(transport, now, "whose user cannot be told (" + UError::GetText(error) + ")");
        return false;
    }
    if (uid != ownerUid_ && uid != 0) {
        Refuse(transport, now, "from user id " + std::to_string(uid));
        return false;
    }
    // Connections that closed since the last pass still count here, because Serve erases them only
    // at its end.
    if (connections_.size() >= kMaxConnections) {
        Refuse(transport, now, "beyond " + std::to_string(kMaxConnections) + " at once");
        return false;
    }
    return true;
}

void CMyControlSocket::Refuse(TTransport transport, uint32_t now, const std::string& why) {
    uint32_t key = 0;
    try {
        key = UTransport::GetPeerUserID(transport);
    } catch (const SError&) {
        key = uint32_t(-1);  // one allowance for every peer that cannot be told
    }
    UTransport::Dispose(transport);
    if (refusals_.Admit(key, now))
        app_.AppendLogLine(kLogName, "Refused a control connection " + why);
}

// Answers the complete lines the connection holds, as long as its answers
// drain and its window allows; reads the kernel's bytes only as it goes.
void CMyControlSocket::ServeConnection(SConnection& connection, uint32_t now) {
    // Tested before each line: once answers back up, the lines left in the input wait for a later
    // pass.
    while (!UTransport::IsAnswerBacklogged(connection.transport)) {
        size_t end = connection.input.find('\n');
        // The end of an oversized line can arrive with its last chunk: 60000 bytes held, then a
        // newline at index 70000. That line is dropped here, and whatever follows it stays in the
        // input.
        if (end != std::string::npos && end > kMaxLineBytes) {
            connection.input.erase(0, end + 1);
            Send(connection, TooLong());
            continue;
        }
        if (end != std::string::npos) {
            std::string line = connection.input.substr(0, end);
            connection.input.erase(0, end + 1);
            // Lines ended by CRLF are taken too; a line left empty gets no answer and is not
            // counted as a request.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) AnswerLine(connection, line, now);
            continue;
        }
        // No end has arrived yet: the input is emptied and skipping set, so the error goes out
        // once and ReadMore discards the rest. Exactly 65536 bytes still read on, since the next
        // byte may be the newline.
        if (connection.input.size() > kMaxLineBytes) {
            Send(connection, TooLong());
            connection.input.clear();
            connection.skipping = true;
            continue;
        }
        if (!ReadMore(connection)) break;
    }
}

// Appends what the transport holds (a chunk at most), dropping the rest of an
// oversized line; false when nothing was waiting.
bool CMyControlSocket::ReadMore(SConnection& connection) {
    char chunk[kReadChunk];
    uint32_t n = UTransport::Receive(connection.transport, chunk, sizeof chunk);
    if (n == 0) return false;
    std::string_view bytes(chunk, n);
    if (connection.skipping) {
        size_t end = bytes.find('\n');
        // True although nothing was kept, so that the caller reads on towards the end of the line.
        if (end == std::string_view::npos) return true;
        connection.skipping = false;
        bytes.remove_prefix(end + 1);
    }
    connection.input.append(bytes);
    return true;
}

void CMyControlSocket::AnswerLine(SConnection& connection, std::string_view line, uint32_t now) {
    // A fixed window: the count restarts whenever now differs. Within one value of now the 50th
    // request is answered and the 51st gets the error.
    if (now != connection.windowStart) {
        connection.windowStart = now;
        connection.requestsInWindow = 0;
    }
    if (++connection.requestsInWindow > kRequestsPerSecond) {
        Send(connection, ErrorAnswer("too many requests (at most " +
                                     std::to_string(kRequestsPerSecond) + " a second)"));
        return;
    }
    Send(connection, answer_(line));
}

void CMyControlSocket::Send(SConnection& connection, std::string answer) {
    answer.push_back('\n');
    UTransport::Send(connection.transport, answer.data(), uint32_t(answer.size()), EOutput::Answer);
}
