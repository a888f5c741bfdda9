// The server's listening sockets, as a list of rows: where each listens
// (address and port), what it is for (the main port, where clients log in,
// or the transfer port, where downloads and uploads connect), and the kind of
// stream its connections carry: plain TCP, or plain beside TLS, told apart
// by the first byte each connection sends (UTransport::ChooseStreamByFirstByte).
//
// The settings give the rows (RowsFor); Open makes every row's socket, and
// the confinement plan grants binding exactly the ports of the rows that are
// open (CMyConfinement.h). A further listener is one more row.
//
// The operator's control socket ("Server.sock" in the server folder, owner
// only) is the one row the settings do not give: OpenControl adds it once
// the ports listen, and Close removes its file again.
//
// When a row cannot be made (its port is in use, or lies beyond the last
// port) the server listens nowhere: every socket made already is closed
// again, and each failed row's report goes to the operator, once for rows
// that share the same report (the main and the transfer port are one setting,
// so they share theirs).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "framework/UTransact.h"
#include "framework/UTransport.h"

struct SMySettings;

enum class EMyListenerKind : uint8_t {
    main,      // clients connect, shake hands and log in here
    transfer,  // downloads and uploads connect here with their reference number
    control,   // the operator's tool, on a Unix socket in the server folder
};

enum class EMyStreamKind : uint8_t {
    plain,       // TCP as it comes
    plainOrTls,  // TLS when the first byte begins a handshake record, else plain
};

// Where a failed row's report tells the operator to change the port.
enum class EMyPortAdvice : uint8_t {
    optionsWindow,  // the server shows its windows
    adminTool,      // headless: corvane-admin prefs set serverPort
};

struct SMyListenerRow {
    uint32_t address = 0;  // IPv4 in network order; 0: every interface
    // Host order. Kept wider than a port: the transfer port of a server on
    // the last port (65535) lies beyond it, and so the row cannot be made.
    uint32_t port = 0;
    EMyListenerKind kind = EMyListenerKind::main;
    EMyStreamKind stream = EMyStreamKind::plain;
    std::string path;  // the socket file of a control row; empty for the others
    // The operator's report when the row cannot be made: a log line and an
    // alert, with their title.
    const char* failureTitle = "";
    const char* failureLogText = "";
    const char* failureAlertText = "";

    // Whether the row is a TCP port (the control row is a socket file).
    bool IsPort() const { return kind != EMyListenerKind::control; }

    // "port 5500", "transfer port 5501": how the row is named when the
    // server ends without listeners.
    std::string Name() const;
};

class CMyListeners {
public:
    // The rows the settings ask for: the main port, and the transfer port one
    // above it, on every interface, with the stream kind `stream`; their
    // failure texts say to change the port as `advice` says.
    static std::vector<SMyListenerRow> RowsFor(const SMySettings& settings,
                                               EMyStreamKind stream = EMyStreamKind::plain,
                                               EMyPortAdvice advice = EMyPortAdvice::optionsWindow);

    CMyListeners() = default;
    ~CMyListeners() { Close(); }
    CMyListeners(const CMyListeners&) = delete;
    CMyListeners& operator=(const CMyListeners&) = delete;

    // Makes a listening socket for every row; their events go to proc with
    // context. Rows of kind plainOrTls offer `tls` to the connections they
    // accept (it must outlive them; null: they stay plain); main rows offer
    // `web` instead when it is given (the web side of the main port, which
    // itself offers TLS). Returns the rows
    // that could not be made (empty: all listen). When any failed, nothing
    // listens: the others are closed again. Reports nothing; the caller
    // tells the operator (each row's failure texts).
    std::vector<SMyListenerRow> Open(std::span<const SMyListenerRow> rows, TMessageProc proc,
                                     void* context, CStreamChoice* tls = nullptr,
                                     CStreamChoice* web = nullptr);
    void Close();
    // Makes the control row's socket at path (a socket left there by a server
    // that was killed is replaced), its events going to proc with context.
    // Raises when it cannot be made; the rows that listen stay as they are.
    void OpenControl(const std::string& path, TMessageProc proc, void* context);

    bool IsOpen() const { return !rows_.empty(); }
    // The rows that listen now, in the order given.
    const std::vector<SMyListenerRow>& Rows() const { return rows_; }
    // The main-port listeners, in row order.
    std::span<const TTransactSession> MainListeners() const { return mainListeners_; }
    // The first transfer-port listener, or null.
    TTransport TransferListener() const {
        return transferListeners_.empty() ? nullptr : transferListeners_.front();
    }
    // The control socket's listener, or null.
    TTransport ControlListener() const { return controlListener_; }
    // The TCP ports of the rows that listen now, in row order.
    std::vector<uint16_t> Ports() const;
    // The transport of the first main-port listener (the address the server
    // is reached at), or null.
    TTransport MainTransport() const;

private:
    void OpenRow(const SMyListenerRow& row, TMessageProc proc, void* context, CStreamChoice* tls,
                 CStreamChoice* web);

    std::vector<SMyListenerRow> rows_;
    std::vector<TTransactSession> mainListeners_;
    std::vector<TTransport> transferListeners_;
    TTransport controlListener_ = nullptr;
};
