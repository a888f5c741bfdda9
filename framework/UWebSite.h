// The web side of a listening port: the static files of a folder, the
// WebSocket that carries a connection's own byte stream, and the choice of
// stream for each connection by the first bytes it sends.
//
// A connection whose first byte can begin an HTTP request gets a web stream
// (UWebStream.h) over the plain socket; one that begins a TLS handshake gets
// a web stream over the TLS stream, which looks at the first bytes after the
// handshake instead; any other stays as it is. A connection that turns out to
// speak the owner's own protocol costs nothing more than before when plain,
// and one pointer's indirection when encrypted.
//
// The site answers only GET and HEAD of its files, and the upgrade of
// kWebSocketPath to a WebSocket whose binary messages carry the owner's byte
// stream in both directions; GET and PUT under kTransferPath it hands over to
// the owner as they came. Files: only regular files under the folder,
// reached without leaving it (a symbolic link that points out of it is not
// followed), none whose path holds a hidden name (one that begins with ".").
//
// Time-outs: a connection that has not sent a whole request head within
// the head time-out of its first byte, or of the end of its last response
// (keep-alive), is shut down. One timer serves every connection: they wait
// in one list, oldest first, since they all wait the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/UTimer.h"
#include "framework/UTransportStream.h"

class CWebStream;

class CWebSite final : public CStreamChoice {
public:
    static constexpr const char* kWebSocketPath = "/trtp";
    // Requests under this path are the owner's (UWebStream.h).
    static constexpr std::string_view kTransferPath = "/transfer/";
    static constexpr uint32_t kDefaultHeadSeconds = 10;
    // Requests one connection may send; the last one's response closes it.
    static constexpr uint32_t kMaxRequestsPerConnection = 100;
    // The payload of one WebSocket frame the peer sends, at most.
    static constexpr uint64_t kMaxFramePayload = 1u << 20;

    // Serves the files of `folder` (a folder that cannot be opened serves
    // none: every file is 404, the WebSocket still works). `tls`, when
    // given, makes the streams of connections that begin a TLS handshake;
    // it must outlive the site.
    CWebSite(const std::string& folder, CStreamChoice* tls, uint32_t headSeconds);
    ~CWebSite() override;
    CWebSite(const CWebSite&) = delete;
    CWebSite& operator=(const CWebSite&) = delete;

    std::unique_ptr<CTransportStream> StreamFor(uint8_t firstByte) override;

    // The folder's descriptor (O_PATH), -1 when it could not be opened.
    int FolderFd() const { return folder_; }
    uint32_t HeadMs() const { return headMs_; }

    // The time-out list (UWebStream.cpp only): a stream waits for its next
    // request head until the deadline, then its socket is shut down.
    void Wait(CWebStream& stream);
    void StopWaiting(CWebStream& stream);

private:
    static void OnTimer(void* context, void*, uint32_t, const void*, uint32_t);
    void Expire();
    void Arm();

    int folder_ = -1;
    CStreamChoice* const tls_;
    const uint32_t headMs_;
    TTimer timer_ = nullptr;
    CWebStream* oldest_ = nullptr;
    CWebStream* newest_ = nullptr;
};

namespace UWebSite {

// The Content-Type of a file by its extension (any case); a type the site
// does not know is served as bytes to download.
std::string_view ContentTypeOf(std::string_view path);

// The path under the folder that a request target names, or "" when it
// names nothing the site serves: "/" is "index.html"; the query is
// ignored; %XX escapes are decoded; an empty, hidden ("." first) or ".."
// name, a NUL byte or a backslash names nothing.
std::string FilePathOf(std::string_view target);

// Opens the file at `path` (FilePathOf) under the folder for reading,
// without leaving the folder; -1 when it is not a regular file there.
int OpenBeneath(int folderFd, const std::string& path, uint64_t* size);

// A response's status line and headers, with the headers every response of
// the site carries: the page may load only from its own origin and connect
// only to it (`host`, as the request named it and IsHostText allows; its
// WebSocket over wss: when `encrypted`), no inline script, no sniffing of
// types, no referrer; and whether the connection stays open. `extra` holds
// further header lines, each ending in CRLF.
std::string ResponseHead(int status, std::string_view extra, std::string_view host, bool encrypted,
                         bool close);
// A Host field the site may repeat in its own headers: a name or address
// and a port, nothing that could end a header or a policy.
bool IsHostText(std::string_view host);

// Sec-WebSocket-Accept for the key of an upgrade request.
std::string WebSocketAccept(std::string_view key);

}  // namespace UWebSite
