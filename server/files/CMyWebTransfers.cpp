#include "server/files/CMyWebTransfers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "framework/UBytes.h"
#include "framework/UFlatten.h"
#include "framework/UHttpRequest.h"
#include "framework/UWebSite.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"
#include "server/files/CMyTransferConnections.h"
#include "server/files/CMyTransfers.h"

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The head the stream handed over, which waits whole at the start of the
// connection's input (it came in one read), and the first body bytes after
// it.
std::string TakeHead(TTransport t) {
    std::string head(
        std::min<uint32_t>(UTransport::GetReceiveSize(t), uint32_t(UHttpRequest::kMaxHeadBytes)),
        '\0');
    head.resize(UTransport::Receive(t, head.data(), uint32_t(head.size())));
    return head;
}

// The stream of one DATA fork of `size` bytes that the body's bytes follow.
std::string DataStreamHead(uint32_t size) {
    std::string head(flat_StreamHeaderSize + flat_ForkHeaderSize, '\0');
    auto* b = reinterpret_cast<uint8_t*>(head.data());
    std::memcpy(b, "FILP", 4);
    UBytes::PutU16(b + 4, 1);
    UBytes::PutU16(b + 22, 1);
    std::memcpy(b + flat_StreamHeaderSize, "DATA", 4);
    UBytes::PutU32(b + flat_StreamHeaderSize + 12, size);
    return head;
}

// The record the request's number names, when it is of one of the kinds
// that may come this way, waits for its connection and may take this one.
STransfer* Granted(CMyServerContext& app, CMyTransfers& transfers, const SHttpRequest& request,
                   uint32_t address, TTransport connection,
                   std::initializer_list<ETransferKind> kinds) {
    std::optional<TRefNum> ref = CMyWebTransfers::RefOfTarget(request.target);
    bool download = *kinds.begin() != ETransferKind::upload;
    if (!ref || CMyReferenceNumbers::IsDownload(*ref) != download) return nullptr;
    STransfer* record = transfers.Find(*ref);
    if (!record || std::find(kinds.begin(), kinds.end(), record->kind) == kinds.end() ||
        record->connection || record->clientLeft || record->clientAddress != address ||
        !CMyTransferConnections::MayCarry(app, *record, connection))
        return nullptr;
    return record;
}

// "bytes M-*/*": M.
std::optional<uint64_t> ResumeStart(std::string_view range) {
    if (!range.ends_with("-*/*")) return std::nullopt;
    range.remove_suffix(4);
    std::string open = std::string(range) + "-";
    return CMyWebTransfers::RangeStart(
        std::string_view(open).starts_with("bytes ") ? "bytes=" + open.substr(6) : std::string());
}

// The body goes into the upload's partial file after the head of its
// stream: the bytes that came with the request head at once, the rest as
// they come. False when the request cannot be the upload's.
bool StartUpload(SUpload& u, const SHttpRequest& request, std::string_view body) {
    if (request.chunked || !request.contentLength) return false;
    uint64_t held = u.file->Unflatten() ? u.file->Unflatten()->writeOffset : 0;
    uint64_t from = 0;
    if (!request.contentRange.empty()) {
        std::optional<uint64_t> start = ResumeStart(request.contentRange);
        if (!start) return false;
        from = *start;
    }
    if (from != held) return false;
    const uint32_t streamHead = flat_StreamHeaderSize + flat_ForkHeaderSize;
    // A grant that names no size (a resume leaves it to the transfer) takes
    // what the request says, as the transfer port takes its handshake's.
    uint32_t room = u.size == 0           ? UINT32_MAX - streamHead
                    : u.size > streamHead ? u.size - streamHead
                                          : 0;
    uint32_t data = uint32_t(std::min<uint64_t>(*request.contentLength, room));
    std::string head = DataStreamHead(data);
    UFileSys::ProcessUnflatten(u.file.get(), reinterpret_cast<const uint8_t*>(head.data()),
                               uint32_t(head.size()));
    body = body.substr(0, std::min<size_t>(body.size(), data));
    UFileSys::ProcessUnflatten(u.file.get(), reinterpret_cast<const uint8_t*>(body.data()),
                               uint32_t(body.size()));
    u.size = streamHead + data;
    u.received = streamHead + uint32_t(body.size());
    u.http = true;
    return true;
}

// A GET names a file download or the banner; it carries no body.
STransfer* Match(CMyServerContext& app, CMyTransfers& transfers, const SHttpRequest& request,
                 uint32_t address, TTransport connection) {
    if (request.method != SHttpRequest::EMethod::Get || request.chunked ||
        request.contentLength.value_or(0) > 0)
        return nullptr;
    return Granted(app, transfers, request, address, connection,
                   {ETransferKind::fileDownload, ETransferKind::bannerDownload});
}

// The head lines of a body of `length` bytes of the type.
std::string BodyHeaders(std::string_view type, uint64_t length) {
    return "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n";
}

// 404, the refusal line as the log throttle admits it, and a strike against
// the address (the strike that makes a flood bans it).
void Refuse(CMyServerContext& app, CMyTransfers& transfers, TTransport t, std::string_view host,
            uint32_t address, uint32_t now) {
    static constexpr std::string_view kBody = "404 Not Found\n";
    std::string response =
        UWebSite::ResponseHead(404,
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(kBody.size()) + "\r\n",
                               host, UTransport::IsEncrypted(t), true);
    response += kBody;
    UTransport::Send(t, response.data(), uint32_t(response.size()));
    UTransport::StartDisconnect(t);
    CMyTransferConnections::StrikeRefused(app, transfers, t, address, true, now);
}

std::string NameOf(const SFileDownload& download) {
    const std::string& path = download.file->Path();
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

namespace CMyWebTransfers {

void Take(CMyServerContext& app, CMyTransfers& transfers, TTransportPtr connection,
          uint32_t address, uint32_t now) {
    TTransport t = connection.get();
    std::string input = TakeHead(t);
    UHttpRequest::SParsed parsed = UHttpRequest::Parse(input);
    bool complete = parsed.outcome == UHttpRequest::EHead::Complete;
    std::string host = UWebSite::IsHostText(parsed.request.host) ? parsed.request.host : "";
    if (complete && parsed.request.method == SHttpRequest::EMethod::Put) {
        auto* upload = static_cast<SUpload*>(
            Granted(app, transfers, parsed.request, address, t, {ETransferKind::upload}));
        if (!upload ||
            !StartUpload(*upload, parsed.request, std::string_view(input).substr(parsed.length))) {
            Refuse(app, transfers, t, host, address, now);
            return;
        }
        upload->httpHost = host;
        upload->lastActivity = now;
        upload->connection = std::move(connection);
        app.LogAddress(t, "Upload connection established");
        return;
    }
    STransfer* record = complete ? Match(app, transfers, parsed.request, address, t) : nullptr;
    if (!record) {
        Refuse(app, transfers, t, host, address, now);
        return;  // what the kernel takes of the answer goes as the connection is dropped
    }
    if (record->kind == ETransferKind::bannerDownload) {
        auto& banner = static_cast<SBannerDownload&>(*record);
        banner.http = true;
        banner.httpHost = host;  // a Range is not asked of an image this small: the whole goes
    } else {
        auto& download = static_cast<SFileDownload&>(*record);
        download.http = true;
        download.view = true;
        download.httpFrom = RangeStart(parsed.request.range).value_or(0);
        download.httpHost = host;
        if (UTransport::IsEncrypted(t)) UTransport::WidenSendBuffer(t);  // bulk data now
    }
    record->connection = std::move(connection);
    app.LogAddress(t, "Download connection established");
}

bool StartResponse(SFileDownload& d, uint64_t dataSize) {
    TTransport t = d.connection.get();
    bool encrypted = UTransport::IsEncrypted(t);
    d.httpHeadSent = true;
    if (d.httpFrom > 0 && d.httpFrom >= dataSize) {
        std::string head = UWebSite::ResponseHead(
            416, "Content-Range: bytes */" + std::to_string(dataSize) + "\r\nContent-Length: 0\r\n",
            d.httpHost, encrypted, true);
        UTransport::Send(t, head.data(), uint32_t(head.size()));
        UTransport::StartDisconnect(t);
        return false;
    }
    std::string name = NameOf(d);
    uint64_t length = dataSize - d.httpFrom;
    std::string extra = BodyHeaders(UWebSite::ContentTypeOf(name), length);
    if (d.httpFrom > 0)
        extra += "Content-Range: bytes " + std::to_string(d.httpFrom) + "-" +
                 std::to_string(dataSize - 1) + "/" + std::to_string(dataSize) + "\r\n";
    extra += "Content-Disposition: " + Disposition(name) +
             "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n";
    std::string head =
        UWebSite::ResponseHead(d.httpFrom > 0 ? 206 : 200, extra, d.httpHost, encrypted, true);
    UTransport::Send(t, head.data(), uint32_t(head.size()));
    d.readOffset = uint32_t(d.httpFrom);
    d.size = uint32_t(length);
    d.sent = 0;
    return true;
}

void SendBanner(SBannerDownload& b, std::string_view type, std::string_view image) {
    TTransport t = b.connection.get();
    std::string head =
        UWebSite::ResponseHead(200, BodyHeaders(type, image.size()) + "Cache-Control: no-store\r\n",
                               b.httpHost, UTransport::IsEncrypted(t), true);
    // Head and image in one buffer handed to the connection: one copy, as
    // the transfer port's plain bytes are.
    uint8_t* buffer = UTransport::NewBuffer(uint32_t(head.size() + image.size()));
    std::memcpy(buffer, head.data(), head.size());
    std::memcpy(buffer + head.size(), image.data(), image.size());
    UTransport::SendBuffer(t, buffer);
    UTransport::StartDisconnect(t);  // the response says it ends here
}

void AnswerUpload(SUpload& u) {
    TTransport t = u.connection.get();
    std::string head = UWebSite::ResponseHead(201, "Content-Length: 0\r\n", u.httpHost,
                                              UTransport::IsEncrypted(t), true);
    UTransport::Send(t, head.data(), uint32_t(head.size()));
}

std::optional<TRefNum> RefOfTarget(std::string_view target) {
    std::string_view prefix = CWebSite::kTransferPath;
    if (!target.starts_with(prefix) || target.size() != prefix.size() + 8) return std::nullopt;
    TRefNum ref{};
    for (size_t i = 0; i < 4; ++i) {
        int high = HexValue(target[prefix.size() + 2 * i]);
        int low = HexValue(target[prefix.size() + 2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        ref[i] = uint8_t(high * 16 + low);
    }
    return ref;
}

std::optional<uint64_t> RangeStart(std::string_view range) {
    if (!range.starts_with("bytes=")) return std::nullopt;
    range.remove_prefix(6);
    uint64_t from = 0;
    size_t digits = 0;
    while (digits < range.size() && std::isdigit(uint8_t(range[digits]))) {
        if (from > (UINT64_MAX - 9) / 10) return std::nullopt;
        from = from * 10 + uint64_t(range[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits >= range.size() || range[digits] != '-') return std::nullopt;
    std::string_view last = range.substr(digits + 1);
    bool open = last.empty() || std::all_of(last.begin(), last.end(),
                                            [](char c) { return std::isdigit(uint8_t(c)); });
    return open ? std::optional<uint64_t>(from) : std::nullopt;
}

// filename: the name with every byte outside printable ASCII (and the
// quote and backslash) as "_", for user agents of old; filename*: the name
// itself, percent-encoded UTF-8.
std::string Disposition(std::string_view name) {
    static constexpr std::string_view kAttrChars = "!#$&+-.^_`|~";
    std::string plain;
    std::string encoded;
    for (char c : name) {
        auto b = uint8_t(c);
        plain += b >= 0x20 && b < 0x7F && c != '"' && c != '\\' ? c : '_';
        if (std::isalnum(b) || kAttrChars.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += kHex[b >> 4];
            encoded += kHex[b & 15];
        }
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace CMyWebTransfers
