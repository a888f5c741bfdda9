#include "framework/UWebStream.h"

#include <sys/socket.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "framework/SError.h"
#include "framework/UHttpRequest.h"
#include "framework/UWebSite.h"

namespace {

constexpr size_t kReadPiece = 4096;
constexpr size_t kFileChunk = 65536;          // a file body read for an encrypted stream
constexpr size_t kSendFileSegment = 1 << 20;  // a file body handed to the kernel at once
// What the stream itself may hold for a peer that does not read (pongs of a
// ping flood): beyond, it reads none of the peer's frames until it drains.
constexpr size_t kMaxOwnBytes = 65536;
constexpr int kMaxGather = 64;
// A session's send buffer, the fixed one the transport gives connections of
// many small messages: a WebSocket is one, though the connection began as a
// browser's (whose file downloads keep the kernel's sizing).
constexpr int kSessionSendBuffer = 65536;
constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint16_t kCloseUnsupportedData = 1003;
constexpr uint16_t kCloseNormal = 1000;

// The head of a server frame (never masked): FIN, the opcode, the length.
uint8_t PutFrameHead(uint8_t* head, uint8_t opcode, uint64_t length) {
    head[0] = uint8_t(0x80 | opcode);
    if (length < 126) {
        head[1] = uint8_t(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        head[1] = 126;
        head[2] = uint8_t(length >> 8);
        head[3] = uint8_t(length);
        return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = uint8_t(length >> (56 - 8 * i));
    return 10;
}

}  // namespace

CWebStream::CWebStream(CWebSite& site, std::unique_ptr<CTransportStream> inner, bool detect)
    : site_(site),
      ownInner_(std::move(inner)),
      inner_(ownInner_ ? ownInner_.get() : &UTransportStream::PlainTcp()),
      mode_(detect ? EMode::Detect : EMode::Http) {}

CWebStream::~CWebStream() {
    site_.StopWaiting(*this);
    if (ws_) wslay_event_context_free(ws_);
    if (file_ >= 0) close(file_);
}

// ------------------------------------------------------------ reading

SStreamResult CWebStream::Read(int fd, void* data, size_t capacity) {
    if (fd_ < 0) {
        fd_ = fd;
        site_.Wait(*this);
    }
    switch (mode_) {
        case EMode::Detect:
            return ReadDetect(fd, data, capacity);
        case EMode::Http:
            return ReadHttp(fd, data, capacity);
        case EMode::WebSocket:
            return ReadFrames(fd, data, capacity);
        case EMode::Passthrough:
            if (!input_.empty()) return TakeInput(fd, data, capacity);
            return inner_->Read(fd, data, capacity);
        case EMode::Closing:
            return ReadClosing(fd);
    }
    return {EStream::Failed};
}

SStreamResult CWebStream::ReadDetect(int fd, void* data, size_t capacity) {
    SStreamResult result = inner_->Read(fd, data, capacity);
    if (result.outcome != EStream::Moved) return result;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!UHttpRequest::CanBeginRequest(bytes[0])) {
        mode_ = EMode::Passthrough;
        site_.StopWaiting(*this);
        return result;
    }
    mode_ = EMode::Http;
    input_.assign(reinterpret_cast<const char*>(bytes), result.bytes);
    return ReadHttp(fd, data, capacity);
}

// One request at a time: its response goes to the socket before the next
// head is looked at, and nothing more is read meanwhile (the peer's bytes
// wait in the kernel, which slows a peer that sends without reading).
SStreamResult CWebStream::ReadHttp(int fd, void* data, size_t capacity) {
    for (;;) {
        if (responding_) {
            SStreamResult flushed = FlushOwn(fd);
            if (flushed.outcome != EStream::Moved) return flushed;
            AfterResponse(fd);
            if (mode_ == EMode::Closing) return ReadClosing(fd);
        }
        if (mode_ == EMode::WebSocket) {
            if (!input_.empty()) return {EStream::Failed};  // frames before the server's answer
            return ReadFrames(fd, data, capacity);
        }
        UHttpRequest::SParsed parsed = UHttpRequest::Parse(input_, scanned_);
        if (parsed.outcome == UHttpRequest::EHead::Complete) {
            scanned_ = 0;
            site_.StopWaiting(*this);
            if (IsHandedOver(parsed.request)) {
                // The head and what follows it are the owner's from now on.
                mode_ = EMode::Passthrough;
                handedOver_ = true;
                return Read(fd, data, capacity);
            }
            input_.erase(0, parsed.length);
            Answer(parsed.request);
            continue;
        }
        if (parsed.outcome != UHttpRequest::EHead::Incomplete) {
            input_.clear();
            scanned_ = 0;
            ++requests_;
            Refuse(parsed.outcome == UHttpRequest::EHead::TooLarge ? 431 : 400, true);
            continue;
        }
        scanned_ = input_.size();
        char piece[kReadPiece];
        size_t room = std::min(sizeof piece, UHttpRequest::kMaxHeadBytes - input_.size());
        SStreamResult result = inner_->Read(fd, piece, room);
        if (result.outcome != EStream::Moved) return result;
        input_.append(piece, result.bytes);
    }
}

// The response is out and the sending side shut: what the peer still sends
// is dropped until it closes (or the time-out shuts the socket), so that the
// close does not reset the connection under the response.
SStreamResult CWebStream::ReadClosing(int fd) {
    for (;;) {
        char piece[kReadPiece];
        SStreamResult result = inner_->Read(fd, piece, sizeof piece);
        if (result.outcome != EStream::Moved) return result;
    }
}

// The payload of the peer's binary frames, as far as `capacity`; a read
// that leaves room has emptied the socket (as the transport expects of a
// short read). The inner stream is asked for no more bytes than the room
// left, so the payload they hold always fits.
SStreamResult CWebStream::ReadFrames(int fd, void* data, size_t capacity) {
    out_ = static_cast<uint8_t*>(data);
    outRoom_ = capacity;
    produced_ = std::min(spill_.size(), capacity);
    std::memcpy(out_, spill_.data(), produced_);
    spill_.erase(0, produced_);
    if (produced_ == capacity) return {EStream::Moved, produced_};
    if (own_.size() - sent_ > kMaxOwnBytes) {
        SStreamResult flushed = FlushOwn(fd);
        if (flushed.outcome != EStream::Moved)
            return produced_ ? SStreamResult{EStream::Moved, produced_} : flushed;
    }
    innerStop_ = EStream::Moved;
    int failed = wslay_event_recv(ws_);
    out_ = nullptr;
    SendControlFrames();
    if (sent_ < own_.size()) (void)FlushOwn(fd);  // the upgrade's answer, pongs: at once
    if (failed != 0 && innerStop_ != EStream::Ended) innerStop_ = EStream::Failed;
    bool over = refused_ || !wslay_event_get_read_enabled(ws_) || innerStop_ == EStream::Ended ||
                innerStop_ == EStream::Failed;
    if (over) {
        // The closing frame goes out first; the socket's end then reaches
        // the transport (at once, or at the next read when payload came).
        (void)FlushOwn(fd);
        if (produced_ > 0) {
            shutdown(fd, SHUT_RDWR);
            return {EStream::Moved, produced_};
        }
        return {innerStop_ == EStream::Failed ? EStream::Failed : EStream::Ended};
    }
    if (produced_ > 0) return {EStream::Moved, produced_};
    if (innerStop_ == EStream::WantsWrite) return {EStream::WantsWrite};
    return {EStream::WantsRead};
}

ssize_t CWebStream::OnWsRecv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int,
                             void* self) {
    auto& s = *static_cast<CWebStream*>(self);
    if (s.produced_ >= s.outRoom_) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    SStreamResult result = s.inner_->Read(s.fd_, buf, std::min(len, s.outRoom_ - s.produced_));
    if (result.outcome == EStream::Moved) return ssize_t(result.bytes);
    s.innerStop_ = result.outcome;
    bool wait = result.outcome == EStream::WantsRead || result.outcome == EStream::WantsWrite;
    wslay_event_set_error(ctx, wait ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    if (result.outcome == EStream::NoRoom) s.innerStop_ = EStream::Failed;
    return -1;
}

void CWebStream::OnWsFrameStart(wslay_event_context_ptr ctx,
                                const wslay_event_on_frame_recv_start_arg* arg, void* self) {
    auto& s = *static_cast<CWebStream*>(self);
    s.dataFrame_ = arg->opcode == kOpBinary || arg->opcode == kOpContinuation;
    if (arg->opcode != kOpText || s.refused_) return;
    s.refused_ = true;
    static constexpr char kReason[] = "binary frames only";
    wslay_event_queue_close(ctx, kCloseUnsupportedData, reinterpret_cast<const uint8_t*>(kReason),
                            sizeof kReason - 1);
    wslay_event_shutdown_read(ctx);
}

void CWebStream::OnWsChunk(wslay_event_context_ptr, const wslay_event_on_frame_recv_chunk_arg* arg,
                           void* self) {
    auto& s = *static_cast<CWebStream*>(self);
    if (!s.dataFrame_ || s.refused_ || !s.out_) return;
    size_t fits = std::min(arg->data_length, s.outRoom_ - s.produced_);
    std::memcpy(s.out_ + s.produced_, arg->data, fits);
    s.produced_ += fits;
    s.spill_.append(reinterpret_cast<const char*>(arg->data) + fits, arg->data_length - fits);
}

ssize_t CWebStream::OnWsSend(wslay_event_context_ptr, const uint8_t* data, size_t len, int,
                             void* self) {
    auto& s = *static_cast<CWebStream*>(self);
    s.own_.append(reinterpret_cast<const char*>(data), len);
    return ssize_t(len);
}

bool CWebStream::StartWebSocket() {
    static const wslay_event_callbacks kCallbacks = {
        OnWsRecv, OnWsSend, nullptr, OnWsFrameStart, OnWsChunk, nullptr, nullptr,
    };
    if (wslay_event_context_server_init(&ws_, &kCallbacks, this) != 0) return false;
    wslay_event_config_set_no_buffering(ws_, 1);
    wslay_event_config_set_max_recv_msg_length(ws_, CWebSite::kMaxFramePayload);
    return true;
}

// Control frames wslay made (pongs, closes) go out between data frames,
// never inside one.
void CWebStream::SendControlFrames() {
    if (!ws_ || frameLeft_ > 0 || frameHeadSent_ < frameHeadLength_) return;
    if (wslay_event_want_write(ws_)) (void)wslay_event_send(ws_);
}

// A transfer's request goes to the owner, which knows the transfers.
bool CWebStream::IsHandedOver(const SHttpRequest& request) const {
    bool method = request.method == SHttpRequest::EMethod::Get ||
                  request.method == SHttpRequest::EMethod::Put;
    return method && std::string_view(request.target).starts_with(CWebSite::kTransferPath);
}

// Bytes read before the owner's turn came (a handed-over head and the body
// after it), then what the socket holds, as a read of the socket would give
// them: a read that leaves room has emptied the socket. An end found after
// them shuts the socket, so that the transport finds it at its next read.
SStreamResult CWebStream::TakeInput(int fd, void* data, size_t capacity) {
    size_t n = std::min(capacity, input_.size());
    std::memcpy(data, input_.data(), n);
    input_.erase(0, n);
    if (input_.empty()) std::string().swap(input_);
    if (n == capacity) return {EStream::Moved, n};
    SStreamResult more = inner_->Read(fd, static_cast<uint8_t*>(data) + n, capacity - n);
    if (more.outcome == EStream::Moved) return {EStream::Moved, n + more.bytes};
    if (more.outcome == EStream::Ended || more.outcome == EStream::Failed) shutdown(fd, SHUT_RDWR);
    return {EStream::Moved, n};
}

// ------------------------------------------------------------ answers

void CWebStream::Answer(const SHttpRequest& request) {
    ++requests_;
    host_ = UWebSite::IsHostText(request.host) ? request.host : "";
    closeAfter_ = !request.keepAlive || requests_ >= CWebSite::kMaxRequestsPerConnection;
    bool body = request.chunked || request.contentLength.value_or(0) > 0;
    std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (host_.empty()) return Refuse(400, true);
    if (path == CWebSite::kWebSocketPath) return AnswerUpgrade(request);
    switch (request.method) {
        case SHttpRequest::EMethod::Get:
        case SHttpRequest::EMethod::Head:
            if (body) return Refuse(400, true);
            return AnswerFile(request, request.method == SHttpRequest::EMethod::Head);
        case SHttpRequest::EMethod::Put:
            return Refuse(404, true);  // the body is not read
        case SHttpRequest::EMethod::Other:
            return Refuse(405, true);
    }
}

void CWebStream::AnswerFile(const SHttpRequest& request, bool headOnly) {
    std::string path = UWebSite::FilePathOf(request.target);
    uint64_t size = 0;
    int file = UWebSite::OpenBeneath(site_.FolderFd(), path, &size);
    if (file < 0) return Refuse(404, false);
    own_ = Head(200, "Content-Type: " + std::string(UWebSite::ContentTypeOf(path)) +
                         "\r\nContent-Length: " + std::to_string(size) +
                         "\r\nCache-Control: no-cache\r\n");
    sent_ = 0;
    responding_ = true;
    if (headOnly || size == 0) {
        close(file);
        return;
    }
    file_ = file;
    fileOffset_ = 0;
    fileLeft_ = size;
}

// The page's own origin alone may open the WebSocket (a page elsewhere
// would otherwise act in the name of whoever has it open).
void CWebStream::AnswerUpgrade(const SHttpRequest& request) {
    bool asked = request.method == SHttpRequest::EMethod::Get &&
                 UHttpRequest::ListHolds(request.upgrade, "websocket") &&
                 UHttpRequest::ListHolds(request.connection, "upgrade") &&
                 request.webSocketVersion == "13" && !request.webSocketKey.empty() &&
                 !request.chunked && request.contentLength.value_or(0) == 0;
    if (!asked) return Refuse(400, true);
    std::string origin = (inner_->IsEncrypted() ? "https://" : "http://") + host_;
    if (!UHttpRequest::SameText(request.origin, origin)) return Refuse(403, true);
    if (!StartWebSocket()) return Refuse(400, true);
    own_ = Head(101, "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                         UWebSite::WebSocketAccept(request.webSocketKey) + "\r\n");
    sent_ = 0;
    mode_ = EMode::WebSocket;
    int size = kSessionSendBuffer;
    (void)setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    responding_ = false;  // the 101 goes out as the stream's own bytes, ahead of any frame
}

void CWebStream::Refuse(int status, bool close) {
    closeAfter_ = closeAfter_ || close;
    std::string body = UWebSite::ResponseHead(status, "", "", false, false);
    body = body.substr(9, body.find('\r') - 9) + "\n";  // "404 Not Found"
    std::string extra = "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
    if (status == 405) extra += "Allow: GET, HEAD\r\n";
    own_ = Head(status, extra) + body;
    sent_ = 0;
    responding_ = true;
}

std::string CWebStream::Head(int status, std::string_view extra) const {
    return UWebSite::ResponseHead(status, extra, host_, inner_->IsEncrypted(), closeAfter_);
}

void CWebStream::AfterResponse(int fd) {
    responding_ = false;
    std::string().swap(own_);
    sent_ = 0;
    if (input_.empty()) std::string().swap(input_);  // an idle connection holds no buffer
    if (file_ >= 0) close(file_);
    file_ = -1;
    fileLeft_ = 0;
    site_.Wait(*this);  // the next head, or the peer's close, within the time-out
    if (!closeAfter_) return;
    mode_ = EMode::Closing;
    inner_->EndOutput(fd);
    shutdown(fd, SHUT_WR);
}

// ------------------------------------------------------------ writing

SStreamResult CWebStream::FlushOwn(int fd) {
    for (;;) {
        if (inner_->HeldBytes() > 0) {
            SStreamResult held = inner_->FlushHeld(fd);
            if (held.outcome != EStream::Moved) return held;
            if (inner_->HeldBytes() > 0) return {EStream::WantsWrite};
        }
        if (sent_ < own_.size()) {
            iovec part{own_.data() + sent_, own_.size() - sent_};
            SStreamResult result = inner_->Write(fd, &part, 1);
            if (result.outcome != EStream::Moved) return result;
            sent_ += result.bytes;
            continue;
        }
        if (sent_ > 0) {
            own_.clear();
            sent_ = 0;
        }
        if (fileLeft_ == 0) return {EStream::Moved, 0};
        if (inner_->CanSendFile()) {
            size_t length = size_t(std::min<uint64_t>(fileLeft_, kSendFileSegment));
            SStreamResult result = inner_->SendFile(fd, file_, fileOffset_, length);
            if (result.outcome != EStream::Moved) return result;
            if (result.bytes == 0) return {EStream::Failed};  // the file was cut meanwhile
            fileOffset_ += result.bytes;
            fileLeft_ -= result.bytes;
            continue;
        }
        own_.resize(size_t(std::min<uint64_t>(fileLeft_, kFileChunk)));
        ssize_t n = pread(file_, own_.data(), own_.size(), off_t(fileOffset_));
        if (n <= 0) return {EStream::Failed};
        own_.resize(size_t(n));
        fileOffset_ += uint64_t(n);
        fileLeft_ -= uint64_t(n);
    }
}

SStreamResult CWebStream::Write(int fd, const iovec* parts, int count) {
    if (mode_ == EMode::Passthrough) return inner_->Write(fd, parts, count);
    if (mode_ != EMode::WebSocket) return {EStream::Failed};  // no session to write for
    SStreamResult own = FlushOwn(fd);
    if (own.outcome != EStream::Moved) return own;
    if (frameLeft_ == 0 && frameHeadSent_ == frameHeadLength_) {
        SendControlFrames();
        own = FlushOwn(fd);
        if (own.outcome != EStream::Moved) return own;
        uint64_t total = 0;
        for (int i = 0; i < count && i < kMaxGather; ++i) total += parts[i].iov_len;
        total = std::min<uint64_t>(total, UINT32_MAX);
        if (total == 0) return {EStream::Moved, 0};
        frameHeadLength_ = PutFrameHead(frameHead_, kOpBinary, total);
        frameHeadSent_ = 0;
        frameLeft_ = total;
    }
    iovec gather[kMaxGather + 1];
    int n = 0;
    if (frameHeadSent_ < frameHeadLength_)
        gather[n++] = {frameHead_ + frameHeadSent_, size_t(frameHeadLength_ - frameHeadSent_)};
    uint64_t left = frameLeft_;
    for (int i = 0; i < count && n <= kMaxGather && left > 0; ++i) {
        size_t length = size_t(std::min<uint64_t>(parts[i].iov_len, left));
        gather[n++] = {parts[i].iov_base, length};
        left -= length;
    }
    SStreamResult result = inner_->Write(fd, gather, n);
    if (result.outcome != EStream::Moved) return result;
    size_t head = std::min<size_t>(result.bytes, size_t(frameHeadLength_ - frameHeadSent_));
    frameHeadSent_ = uint8_t(frameHeadSent_ + head);
    size_t payload = result.bytes - head;
    frameLeft_ -= payload;
    if (frameLeft_ == 0 && frameHeadSent_ == frameHeadLength_)
        frameHeadLength_ = frameHeadSent_ = 0;
    if (payload == 0) return {EStream::WantsWrite};  // the rest of the head is held
    return {EStream::Moved, payload};
}

bool CWebStream::CanSendFile() const {
    return mode_ == EMode::Passthrough && inner_->CanSendFile();
}

SStreamResult CWebStream::SendFile(int fd, int file, uint64_t offset, size_t length) {
    if (mode_ != EMode::Passthrough) return {EStream::Failed};
    return inner_->SendFile(fd, file, offset, length);
}

size_t CWebStream::HeldBytes() const {
    if (mode_ == EMode::Passthrough) return inner_->HeldBytes();
    return own_.size() - sent_ + size_t(fileLeft_) + (frameHeadLength_ - frameHeadSent_) +
           inner_->HeldBytes();
}

SStreamResult CWebStream::FlushHeld(int fd) {
    if (mode_ == EMode::Passthrough) return inner_->FlushHeld(fd);
    SStreamResult own = FlushOwn(fd);
    if (own.outcome != EStream::Moved) return own;
    if (frameHeadSent_ < frameHeadLength_) {
        iovec part{frameHead_ + frameHeadSent_, size_t(frameHeadLength_ - frameHeadSent_)};
        SStreamResult result = inner_->Write(fd, &part, 1);
        if (result.outcome != EStream::Moved) return result;
        frameHeadSent_ = uint8_t(frameHeadSent_ + result.bytes);
        if (frameHeadSent_ < frameHeadLength_) return {EStream::WantsWrite};
    }
    return {EStream::Moved, 0};
}

// The owner closes its session: the WebSocket says so with a normal close.
void CWebStream::EndOutput(int fd) {
    if (mode_ == EMode::WebSocket && ws_ && !wslay_event_get_close_sent(ws_)) {
        wslay_event_queue_close(ws_, kCloseNormal, nullptr, 0);
        SendControlFrames();
        (void)FlushOwn(fd);
    }
    inner_->EndOutput(fd);
}

bool CWebStream::AnswersItself() const {
    return mode_ == EMode::Http || mode_ == EMode::Closing;
}
