/*
 * Builds two JSON answers from the running server without changing it: Status describes the server
 * as a whole, Who its clients. Both assemble their result from small helpers, one for each kind of
 * nested value. Who first gathers the waiting downloads of all clients in one pass over the queue,
 * then walks the clients and hands each its share.
 */
#include "server/core/CMyControlStatus.h"

#include <unordered_map>

#include "framework/UDateTime.h"
#include "framework/UText.h"
#include "framework/UTransport.h"
#include "server/admin/CMyOperatorView.h"
#include "server/core/CMyApplication.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyListeners.h"
#include "server/core/SClient.h"
#include "server/files/CMyDownloadQueue.h"
#include "server/files/CMyTransfers.h"
#include "store/CMyBanAddress.h"

namespace CMyControlStatus {

using nlohmann::json;

namespace {

// The JSON library raises when it writes out a string that is not valid UTF-8, so a Mac Roman text
// must pass through here first: the single byte 0x8E (e with acute accent) becomes 0xC3 0xA9.
std::string Utf8(std::string_view macRoman) {
    return UText::MacRomanToUtf8(macRoman);
}

const char* KindName(EMyListenerKind kind) {
    // There is no default case, so a compiler that warns about incomplete switches can name a kind
    // added to the enum but not here.
    switch (kind) {
        case EMyListenerKind::main:
            return "main";
        case EMyListenerKind::transfer:
            return "transfer";
        case EMyListenerKind::control:
            return "control";
    }
    return "";
}

// The TLS mode a row's connections are served in: a row that offers TLS
// takes plain connections too unless encryption is required.
const char* TlsName(EMyStreamKind stream, bool required) {
    // The required flag changes nothing for a plain row, which reads "off" either way.
    switch (stream) {
        case EMyStreamKind::plain:
            return "off";
        case EMyStreamKind::plainOrTls:
            return required ? "required" : "on";
    }
    return "";
}

json Port(const SMyListenerRow& row, bool encryptionRequired) {
    json port{{"kind", KindName(row.kind)}};
    // The members depend on the kind: a control row has a path and carries neither "port" nor
    // "tls".
    if (row.kind == EMyListenerKind::control) {
        port["path"] = row.path;
    } else {
        port["port"] = row.port;
        port["tls"] = TlsName(row.stream, encryptionRequired);
    }
    return port;
}

json Statistics(const CMyApplication& app) {
    const SMyStatistics values = app.GetStatistics();
    return {{"connected", values.currentConnections},
            {"downloadsInProgress", values.downloadsInProgress},
            {"uploadsInProgress", values.uploadsInProgress},
            {"waitingDownloads", values.waitingDownloads},
            {"peak", values.connectionPeak},
            {"connections", values.connectionCounter},
            {"downloads", values.downloadCounter},
            {"uploads", values.uploadCounter},
            {"since", Utf8(app.StartedText())}};
}

json Lines(const std::vector<SMyTransferLine>& lines) {
    // Made an array explicitly: a default json value is null, while a client without transfers is
    // to show an empty list.
    json list = json::array();
    for (const SMyTransferLine& line : lines)
        list.push_back(
            {{"name", Utf8(line.name.View())}, {"size", line.size}, {"percent", line.percent}});
    return list;
}

// Each client's waiting downloads with their places, from one walk of the
// queue.
std::unordered_map<uint16_t, json> WaitingByClient(const CMyApplication& app) {
    std::unordered_map<uint16_t, json> waiting;
    // Counts records over the whole queue, not per client: for waiting records of clients 5, 7 and
    // 5 in that order, client 5 gets places 1 and 3 and client 7 gets place 2.
    uint32_t place = 0;
    app.Transfers().Queue().ForEachRecord([&](const STransfer& record) {
        // The empty array is inserted only at a client's first record; later records find the same
        // list and append to it.
        json& list = waiting.try_emplace(record.clientID, json::array()).first->second;
        list.push_back({{"name", Utf8(record.name.View())}, {"place", ++place}});
    });
    return waiting;
}

json Client(const CMyApplication& app, const SClient& client, uint32_t now, json waiting) {
    return {{"id", client.userID},
            {"nickname", Utf8(client.nickname.View())},
            {"login", Utf8(client.login.View())},
            {"address", CMyBanAddress::Text(client.address)},
            {"idleSeconds", now - client.lastActivity},
            {"away", client.away},
            {"loggedIn", client.loggedIn},
            {"downloads", Lines(app.DownloadLines(client.userID))},
            {"uploads", Lines(app.UploadLines(client.userID))},
            {"waiting", waiting}};
}

}  // namespace

json Status(const CMyApplication& app) {
    json ports = json::array();
    for (const SMyListenerRow& row : app.Listeners().Rows())
        ports.push_back(Port(row, app.IsEncryptionRequired()));
    return {{"version", CMyApplication::kVersion},
            {"uptimeSeconds", UDateTime::GetSeconds() - app.StartedAt()},
            {"ports", ports},
            {"statistics", Statistics(app)},
            {"overloaded", UTransport::IsOverloaded()},
            {"outputWaitingBytes", UTransport::GetDrainingBytes()},
            {"confinement", app.Confinement()}};
}

json Who(const CMyApplication& app) {
    // Taken once, so that the idle times of all clients are measured to the same moment.
    const uint32_t now = UDateTime::GetSeconds();
    std::unordered_map<uint16_t, json> waiting = WaitingByClient(app);
    json clients = json::array();
    app.Clients().ForEach([&](const SClient& client) {
        // A client with nothing queued has no entry and gets an empty array. A list that is found
        // is moved out, leaving null in the map, so this relies on each userID occurring once
        // among the clients.
        auto found = waiting.find(client.userID);
        clients.push_back(Client(
            app, client, now, found == waiting.end() ? json::array() : std::move(found->second)));
    });
    return clients;
}

}  // namespace CMyControlStatus
