/*
 * Opens and closes the server's listening sockets and keeps a row describing each open one.
 * RowsFor derives the port rows from the settings, Open turns them into sockets through OpenRow,
 * and OpenControl adds the local control socket. Since Open begins with Close, which takes the
 * control socket down too, OpenControl has to come after Open. Close reads rows_ to find the
 * socket file, so the rows must live as long as the listeners.
 */
#include "server/core/CMyListeners.h"

#include <unistd.h>

#include <cstring>

#include "framework/SError.h"
#include "store/CMyPrefs.h"

namespace {

constexpr const char* kBindTitle = "Server Error";
// With windows the port is changed in the options window.
constexpr const char* kBindLogText =
    "Please change the \"Server port number\" from \"Options/General\" and restart the server";
constexpr const char* kBindAlertText =
    "Cannot bind to the specified address because it is already in use. Please change the "
    "\"Server port number\" from \"Options/General\" and restart the server.";
// Headless the operator's tool changes it in the server folder.
constexpr const char* kBindToolLogText =
    "Please change serverPort with \"corvane-admin prefs set serverPort N\" and restart the "
    "server";
constexpr const char* kBindToolAlertText =
    "Cannot bind to the specified address because it is already in use. Please change "
    "serverPort with \"corvane-admin prefs set serverPort N\" and restart the server.";

// The failure texts travel in the row, so whoever gets the failed rows back from Open has the
// advice that fits the way the server runs.
SMyListenerRow PortSettingRow(uint32_t port, EMyListenerKind kind, EMyStreamKind stream,
                              EMyPortAdvice advice) {
    SMyListenerRow row;
    row.port = port;
    row.kind = kind;
    row.stream = stream;
    row.failureTitle = kBindTitle;
    const bool window = advice == EMyPortAdvice::optionsWindow;
    row.failureLogText = window ? kBindLogText : kBindToolLogText;
    row.failureAlertText = window ? kBindAlertText : kBindToolAlertText;
    return row;
}

SInetAddress AddressOf(const SMyListenerRow& row) {
    // Beyond the last port there is nothing to bind: as a port in use.
    if (row.port > 0xFFFF) RaiseError(errClass_Net, errNet_AddressInUse);
    SInetAddress address;
    address.port = uint16_t(row.port);
    // The bytes are copied as they lie, with no change of byte order, so row.address must already
    // hold them in the order address.ip expects.
    std::memcpy(address.ip, &row.address, sizeof address.ip);
    return address;
}

}  // namespace

std::string SMyListenerRow::Name() const {
    if (kind == EMyListenerKind::control) return "control socket " + path;
    std::string name = kind == EMyListenerKind::transfer ? "transfer port " : "port ";
    return name + std::to_string(port);
}

std::vector<SMyListenerRow> CMyListeners::RowsFor(const SMySettings& settings, EMyStreamKind stream,
                                                  EMyPortAdvice advice) {
    // The sum is made in 32 bits: with serverPort 65535 the transfer row gets 65536, which
    // AddressOf refuses, where 16 bits would wrap to port 0.
    return {PortSettingRow(settings.serverPort, EMyListenerKind::main, stream, advice),
            PortSettingRow(uint32_t(settings.serverPort) + 1, EMyListenerKind::transfer, stream,
                           advice)};
}

std::vector<SMyListenerRow> CMyListeners::Open(std::span<const SMyListenerRow> rows,
                                               TMessageProc proc, void* context, CStreamChoice* tls,
                                               CStreamChoice* web) {
    // Empties rows_ before the loop reads its input, so the span must not view this object's own
    // rows.
    Close();
    std::vector<SMyListenerRow> failed;
    // Goes on after a failure, so that the result names every row that could not be opened and not
    // just the first.
    for (const SMyListenerRow& row : rows) {
        try {
            OpenRow(row, proc, context, tls, web);
        } catch (const SError&) {
            failed.push_back(row);
        }
    }
    // All or nothing: one failed row closes the others too, including a socket that OpenRow had
    // stored before its Listen raised.
    if (!failed.empty()) Close();
    return failed;
}

// The socket is kept before it listens, so that Close disposes of it when
// Listen raises.
void CMyListeners::OpenRow(const SMyListenerRow& row, TMessageProc proc, void* context,
                           CStreamChoice* tls, CStreamChoice* web) {
    // Comes before any socket is made, so a port out of range raises with nothing to clean up.
    SInetAddress address = AddressOf(row);
    TTransport transport = nullptr;
    switch (row.kind) {
        case EMyListenerKind::main: {
            TTransactSession listener = UTransact::NewListener(transport_TCP);
            mainListeners_.push_back(listener);
            UTransact::Listen(listener, &address, sizeof address);
            UTransact::SetNotify(listener, proc, context);
            transport = UTransact::GetTransport(listener);
            break;
        }
        case EMyListenerKind::transfer: {
            TTransport listener = UTransport::New(transport_TCP);
            transferListeners_.push_back(listener);
            UTransport::SetNotifyProc(listener, proc, context);
            // Bulk data: the kernel sizes the send buffers to the link.
            UTransport::LeaveSendBufferToKernel(listener);
            UTransport::Listen(listener, &address, sizeof address);
            transport = listener;
            break;
        }
        case EMyListenerKind::control:
            // A control row given to Open raises here and so comes back among the failed rows.
            RaiseError(errClass_Net, errNet_BadAddress);  // made by OpenControl only
    }
    // Only the main listener uses web, and only when it is given; a transfer listener gets tls in
    // either case.
    if (row.stream == EMyStreamKind::plainOrTls)
        UTransport::ChooseStreamByFirstByte(transport,
                                            row.kind == EMyListenerKind::main && web ? web : tls);
    // Added as the last step, so a row stands in rows_ only when its listener is fully set up.
    rows_.push_back(row);
}

void CMyListeners::OpenControl(const std::string& path, TMessageProc proc, void* context) {
    // While a control socket is open a further call does nothing, even with another path.
    if (controlListener_) return;
    TTransport listener = UTransport::New(transport_Local);
    try {
        UTransport::ListenLocal(listener, path.c_str());
    } catch (const SError&) {
        // The listener is still known only to this function, so Close could not dispose of it.
        // Unlike Open, the error goes on to the caller.
        UTransport::Dispose(listener);
        throw;
    }
    UTransport::SetNotifyProc(listener, proc, context);
    // Stored only after ListenLocal succeeded, so that Close never unlinks a path this object did
    // not listen on.
    controlListener_ = listener;
    SMyListenerRow row;
    row.kind = EMyListenerKind::control;
    row.path = path;
    rows_.push_back(row);
}

void CMyListeners::Close() {
    for (TTransactSession listener : mainListeners_) UTransact::Dispose(listener);
    for (TTransport listener : transferListeners_) UTransport::Dispose(listener);
    if (controlListener_) {
        UTransport::Dispose(controlListener_);
        controlListener_ = nullptr;
        // Closing a local socket leaves its file in the folder, so it is removed by the path kept
        // in the row; this has to happen before rows_ is cleared.
        for (const SMyListenerRow& row : rows_)
            if (row.kind == EMyListenerKind::control) unlink(row.path.c_str());
    }
    mainListeners_.clear();
    transferListeners_.clear();
    rows_.clear();
}

std::vector<uint16_t> CMyListeners::Ports() const {
    std::vector<uint16_t> ports;
    // The cast loses nothing, since AddressOf let no port above 65535 into rows_.
    for (const SMyListenerRow& row : rows_)
        if (row.IsPort()) ports.push_back(uint16_t(row.port));
    return ports;
}

TTransport CMyListeners::MainTransport() const {
    // Null before Open and after Close or a failed Open, so callers must be ready for it.
    return mainListeners_.empty() ? nullptr : UTransact::GetTransport(mainListeners_.front());
}
