// The stream of one connection a web site (UWebSite.h) took: HTTP until the
// peer asks for the WebSocket, then WebSocket framing over the same bytes,
// all over an inner stream (the plain socket, or TLS).
//
// Modes:
//   Detect     encrypted only: the first bytes after the TLS handshake
//              decide: a request makes it Http, anything else Passthrough.
//   Http       request heads are read and answered by the stream itself
//              (files, refusals, the upgrade); the owner is handed nothing.
//   WebSocket  the payload of the peer's binary frames is what the owner
//              reads; what the owner writes goes out as binary frames.
//              Message boundaries carry no meaning either way.
//   Passthrough the owner's own protocol, inside TLS: every call goes to the
//              inner stream. Also a request the owner answers itself (GET
//              or PUT of a path under kTransferPath): its head and what
//              follows are handed over as the owner's bytes, and whatever
//              the owner writes goes out as it is (HandsOverRequest).
//   Closing    the last response is out and the sending side shut; input is
//              read and dropped until the peer closes or the time-out.
//
// Bounds: one request at a time (the next is not read before the response to
// the last has gone to the socket); a head of at most kMaxHeadBytes; at most
// kMaxRequestsPerConnection per connection; frames of the peer of at most
// kMaxFramePayload; frames of the peer must be masked; a text frame is
// refused with close code 1003; a ping is answered, a close is answered and
// ends the connection. A response's bytes are held by the stream (HeldBytes)
// one file chunk at a time, or go from the file to the socket with sendfile
// where the inner stream allows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "framework/UHttpRequest.h"
#include "framework/UTransportStream.h"

class CWebSite;
using wslay_event_context_ptr = struct wslay_event_context*;

class CWebStream final : public CTransportStream {
public:
    // `inner` null: the plain socket. `detect`: the connection is encrypted
    // and its first plaintext bytes are still to decide.
    CWebStream(CWebSite& site, std::unique_ptr<CTransportStream> inner, bool detect);
    ~CWebStream() override;
    CWebStream(const CWebStream&) = delete;
    CWebStream& operator=(const CWebStream&) = delete;

    SStreamResult Read(int fd, void* data, size_t capacity) override;
    SStreamResult Write(int fd, const iovec* parts, int count) override;
    bool CanSendFile() const override;
    SStreamResult SendFile(int fd, int file, uint64_t offset, size_t length) override;
    size_t HeldBytes() const override;
    SStreamResult FlushHeld(int fd) override;
    void EndOutput(int fd) override;
    bool IsEncrypted() const override { return inner_->IsEncrypted(); }
    bool IsEstablished() const override { return inner_->IsEstablished(); }
    bool AnswersItself() const override;
    bool HandsOverRequest() const override { return handedOver_; }
    // Plain, a browser's connection fetches files: the kernel sizes its
    // buffer (a TLS one sends them through the queue, in records, anyway).
    bool LeavesSendBufferToKernel() const override { return !inner_->IsEncrypted(); }

private:
    friend class CWebSite;
    enum class EMode : uint8_t { Detect, Http, WebSocket, Passthrough, Closing };

    SStreamResult ReadDetect(int fd, void* data, size_t capacity);
    SStreamResult ReadHttp(int fd, void* data, size_t capacity);
    SStreamResult ReadClosing(int fd);
    bool IsHandedOver(const SHttpRequest& request) const;
    SStreamResult TakeInput(int fd, void* data, size_t capacity);
    SStreamResult ReadFrames(int fd, void* data, size_t capacity);
    // Writes the response (or control frames) the stream holds: Moved once
    // nothing is held.
    SStreamResult FlushOwn(int fd);
    void Answer(const SHttpRequest& request);
    void AnswerFile(const SHttpRequest& request, bool headOnly);
    void AnswerUpgrade(const SHttpRequest& request);
    void Refuse(int status, bool close);
    std::string Head(int status, std::string_view extra) const;
    void AfterResponse(int fd);
    void SendControlFrames();
    bool StartWebSocket();

    static ssize_t OnWsRecv(wslay_event_context_ptr, uint8_t* buf, size_t len, int, void* self);
    static ssize_t OnWsSend(wslay_event_context_ptr, const uint8_t* data, size_t len, int,
                            void* self);
    static void OnWsFrameStart(wslay_event_context_ptr,
                               const struct wslay_event_on_frame_recv_start_arg*, void* self);
    static void OnWsChunk(wslay_event_context_ptr,
                          const struct wslay_event_on_frame_recv_chunk_arg*, void* self);

    CWebSite& site_;
    std::unique_ptr<CTransportStream> ownInner_;
    CTransportStream* const inner_;
    EMode mode_;
    int fd_ = -1;

    // Http: the bytes of the next request head, and how far they are known
    // to hold no end of head.
    std::string input_;
    size_t scanned_ = 0;
    uint32_t requests_ = 0;
    std::string host_;         // the last request's Host (for its CSP)
    bool closeAfter_ = false;  // the response ends the connection
    bool responding_ = false;  // a response is still going out
    bool handedOver_ = false;  // the request is the owner's

    // What the stream itself sends (a response head and body chunk, control
    // frames), from `sent_`; and a file body still to send.
    std::string own_;
    size_t sent_ = 0;
    int file_ = -1;
    uint64_t fileOffset_ = 0;
    uint64_t fileLeft_ = 0;

    // WebSocket.
    wslay_event_context_ptr ws_ = nullptr;
    uint8_t* out_ = nullptr;  // where the frames' payload goes in this Read
    size_t outRoom_ = 0;
    size_t produced_ = 0;
    std::string spill_;                   // payload beyond the room of the last Read
    EStream innerStop_ = EStream::Moved;  // why the inner read stopped
    bool dataFrame_ = false;              // the frame being read is a binary data frame
    bool refused_ = false;                // a frame was refused: the close goes out, then the end
    uint8_t frameHead_[10] = {};          // the head of the frame being written
    uint8_t frameHeadLength_ = 0;
    uint8_t frameHeadSent_ = 0;
    uint64_t frameLeft_ = 0;  // payload of that frame not yet written

    // The site's time-out list.
    CWebStream* older_ = nullptr;
    CWebStream* newer_ = nullptr;
    bool waiting_ = false;
    uint64_t deadline_ = 0;  // ms of UDateTime::GetMilliseconds
};
