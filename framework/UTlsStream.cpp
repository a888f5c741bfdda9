// The TLS stream: one SSL object per connection over a BIO of our own, which
// reads from the socket itself and writes to it at once, keeping what the
// kernel does not take (see the header for why the write side holds bytes
// instead of asking the library to retry).
#include "framework/UTlsStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/SError.h"
#include "framework/UTlsIdentity.h"

namespace {

// The most plaintext sealed by one call, one full record.
constexpr size_t kRecordBytes = 16384;
// Sealed records are one system call each; small parts are gathered here
// first. One area serves every connection: nothing stays in it between calls.
uint8_t gStaging[kRecordBytes];

bool IsNoRoom(int error) {
    return error == ENOBUFS || error == ENOMEM;
}

class CTlsStream;

// ---------------------------------------------------------------- the BIO

int BioWrite(BIO* bio, const char* data, int length);
int BioRead(BIO* bio, char* data, int length);

long BioControl(BIO*, int command, long, void*) {
    // The library flushes after each flight; our writes are never buffered
    // below the held bytes, which the transport flushes.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "transport");
        if (!m) RaiseError(errClass_Memory, errMem_OutOfMemory);
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioControl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

// ---------------------------------------------------------------- the stream

class CTlsStream final : public CTransportStream {
public:
    explicit CTlsStream(SSL* ssl) : ssl_(ssl) {}
    ~CTlsStream() override {
        SSL_free(ssl_);  // frees the BIO too
        free(held_);
    }
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;

    SStreamResult Read(int fd, void* data, size_t capacity) override;
    SStreamResult Write(int fd, const iovec* parts, int count) override;
    bool CanSendFile() const override { return false; }
    SStreamResult SendFile(int, int, uint64_t, size_t) override { return {EStream::Failed}; }
    size_t HeldBytes() const override { return heldEnd_ - heldStart_; }
    SStreamResult FlushHeld(int fd) override;
    void EndOutput(int fd) override;
    bool IsEncrypted() const override { return true; }
    bool IsEstablished() const override { return established_; }

    // The BIO's side.
    int TakeCiphertext(const uint8_t* data, size_t length);
    int GiveCiphertext(BIO* bio, uint8_t* data, size_t capacity);

private:
    bool Hold(const uint8_t* data, size_t length);
    SStreamResult Handshake();
    SStreamResult Outcome(int result, EStream wantRead);
    // Seals `length` bytes into one record; false when the stream failed.
    bool Seal(const uint8_t* data, size_t length);

    SSL* const ssl_;
    int fd_ = -1;  // the socket of the call in progress
    // Ciphertext the kernel has not taken: bytes [heldStart_, heldEnd_) of
    // held_, which is freed once they are written.
    uint8_t* held_ = nullptr;
    uint32_t heldStart_ = 0;
    uint32_t heldEnd_ = 0;
    uint32_t handshakeInput_ = 0;            // bytes read before the handshake was over
    EStream refusal_ = EStream::WantsWrite;  // why the kernel took no more
    bool established_ = false;
    bool failed_ = false;
    bool ended_ = false;  // the peer's output ended
};

CTlsStream* StreamOf(BIO* bio) {
    return static_cast<CTlsStream*>(BIO_get_data(bio));
}

int BioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    return StreamOf(bio)->TakeCiphertext(reinterpret_cast<const uint8_t*>(data), size_t(length));
}

int BioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    return StreamOf(bio)->GiveCiphertext(bio, reinterpret_cast<uint8_t*>(data), size_t(length));
}

// Sends at once what the kernel takes and holds the rest, behind anything
// held already (the order of records is the order of the bytes). Always
// takes everything, unless the connection broke or a peer that does not read
// made the stream hold too much: then -1.
int CTlsStream::TakeCiphertext(const uint8_t* data, size_t length) {
    if (failed_) return -1;
    size_t sent = 0;
    while (HeldBytes() == 0 && sent < length) {
        ssize_t n = send(fd_, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += size_t(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK && !IsNoRoom(errno)) {
            failed_ = true;
            return -1;
        }
        refusal_ = IsNoRoom(errno) ? EStream::NoRoom : EStream::WantsWrite;
        break;
    }
    if (!Hold(data + sent, length - sent)) return -1;
    return int(length);
}

bool CTlsStream::Hold(const uint8_t* data, size_t length) {
    if (length == 0) return true;
    size_t held = HeldBytes();
    if (held + length > CTlsContext::kMaxHeldBytes) {
        failed_ = true;
        return false;
    }
    if (heldStart_ > 0) {
        std::memmove(held_, held_ + heldStart_, held);
        heldStart_ = 0;
        heldEnd_ = uint32_t(held);
    }
    auto* grown = static_cast<uint8_t*>(realloc(held_, held + length));
    if (!grown) {
        failed_ = true;
        return false;
    }
    held_ = grown;
    std::memcpy(held_ + held, data, length);
    heldEnd_ = uint32_t(held + length);
    return true;
}

// Reads from the socket for the library. Before the handshake is over the
// peer may send at most kMaxHandshakeInput bytes in all.
int CTlsStream::GiveCiphertext(BIO* bio, uint8_t* data, size_t capacity) {
    if (!established_) {
        if (handshakeInput_ >= CTlsContext::kMaxHandshakeInput) {
            failed_ = true;
            return -1;
        }
        capacity = std::min(capacity, CTlsContext::kMaxHandshakeInput - handshakeInput_);
    }
    for (;;) {
        ssize_t n = recv(fd_, data, capacity, 0);
        if (n > 0) {
            if (!established_) handshakeInput_ += uint32_t(n);
            return int(n);
        }
        if (n == 0) {
            ended_ = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
            return -1;
        }
        failed_ = true;
        return -1;
    }
}

SStreamResult CTlsStream::FlushHeld(int fd) {
    fd_ = fd;
    if (failed_) return {EStream::Failed};
    while (HeldBytes() > 0) {
        ssize_t n = send(fd_, held_ + heldStart_, HeldBytes(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            heldStart_ += uint32_t(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {EStream::WantsWrite};
        if (IsNoRoom(errno)) return {EStream::NoRoom};
        failed_ = true;
        return {EStream::Failed};
    }
    free(held_);
    held_ = nullptr;
    heldStart_ = heldEnd_ = 0;
    return {EStream::Moved};
}

// What a call of the library that moved nothing means. `wantRead` is what a
// read that found no ciphertext waits for.
SStreamResult CTlsStream::Outcome(int result, EStream wantRead) {
    int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ && !failed_) return {wantRead};
    if (error == SSL_ERROR_WANT_WRITE && !failed_) return {EStream::WantsWrite};
    if (error == SSL_ERROR_ZERO_RETURN) return {EStream::Ended};
    failed_ = true;
    // A peer that merely went away mid-record ended; anything else broke.
    return {ended_ && established_ ? EStream::Ended : EStream::Failed};
}

SStreamResult CTlsStream::Handshake() {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        established_ = true;
        return {EStream::Moved};
    }
    return Outcome(result, EStream::WantsRead);
}

SStreamResult CTlsStream::Read(int fd, void* data, size_t capacity) {
    fd_ = fd;
    if (failed_) return {EStream::Failed};
    if (!established_) {
        SStreamResult shake = Handshake();
        if (shake.outcome != EStream::Moved) return shake;
    }
    // Records come one at a time: read on until the socket is empty or the
    // room is full, so that a short read means the kernel holds no more.
    auto* bytes = static_cast<uint8_t*>(data);
    size_t moved = 0;
    while (moved < capacity) {
        ERR_clear_error();
        int n = SSL_read(ssl_, bytes + moved, int(std::min<size_t>(capacity - moved, INT_MAX)));
        if (n <= 0) {
            SStreamResult refusal = Outcome(n, EStream::WantsRead);
            if (moved == 0) return refusal;
            break;  // what ended the read is found again by the next one
        }
        moved += size_t(n);
    }
    return {EStream::Moved, moved};
}

bool CTlsStream::Seal(const uint8_t* data, size_t length) {
    ERR_clear_error();
    int n = SSL_write(ssl_, data, int(length));
    if (n == int(length)) return true;
    (void)Outcome(n, EStream::WantsRead);
    failed_ = true;  // our BIO takes everything: anything short is a failure
    return false;
}

// Seals the parts into records of up to kRecordBytes, large parts straight
// from the queue and small ones gathered in the staging area, and stops once
// the socket leaves bytes held.
SStreamResult CTlsStream::Write(int fd, const iovec* parts, int count) {
    fd_ = fd;
    if (failed_) return {EStream::Failed};
    if (HeldBytes() > 0) {
        SStreamResult flushed = FlushHeld(fd);
        if (flushed.outcome != EStream::Moved) return flushed;
    }
    if (!established_) {
        // The flight the handshake made goes out before the peer is awaited.
        SStreamResult shake = Handshake();
        if (HeldBytes() > 0 && shake.outcome != EStream::Failed) return {refusal_};
        if (shake.outcome != EStream::Moved) return shake;
    }
    size_t moved = 0;
    size_t staged = 0;
    for (int i = 0; i < count && HeldBytes() == 0; ++i) {
        const auto* part = static_cast<const uint8_t*>(parts[i].iov_base);
        size_t left = parts[i].iov_len;
        while (left > 0 && HeldBytes() == 0) {
            if (staged == 0 && left >= kRecordBytes) {
                if (!Seal(part, kRecordBytes))
                    return {moved ? EStream::Moved : EStream::Failed, moved};
                part += kRecordBytes;
                left -= kRecordBytes;
                moved += kRecordBytes;
                continue;
            }
            size_t take = std::min(left, kRecordBytes - staged);
            std::memcpy(gStaging + staged, part, take);
            staged += take;
            part += take;
            left -= take;
            if (staged < kRecordBytes) continue;
            if (!Seal(gStaging, staged)) return {moved ? EStream::Moved : EStream::Failed, moved};
            moved += staged;
            staged = 0;
        }
    }
    if (staged > 0) {
        if (!Seal(gStaging, staged)) return {moved ? EStream::Moved : EStream::Failed, moved};
        moved += staged;
    }
    return {EStream::Moved, moved};
}

// The closing alert, as far as the socket takes it; the peer's own is not
// awaited.
void CTlsStream::EndOutput(int fd) {
    fd_ = fd;
    if (!established_ || failed_) return;
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
}

[[noreturn]] void FailLoading(const std::string& what) {
    throw STlsFailure{UTlsIdentity::LibraryReason(what)};
}

}  // namespace

CTlsContext::~CTlsContext() {
    SSL_CTX_free(context_);
}

void CTlsContext::Load(const std::string& certificatePath, const std::string& keyPath) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) FailLoading("cannot make an encryption context");
    auto fail = [context](const std::string& what) {
        std::string reason = UTlsIdentity::LibraryReason(what);
        SSL_CTX_free(context);
        throw STlsFailure{reason};
    };
    if (!SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) ||
        !SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION))
        fail("cannot limit the context to TLS 1.3");
    if (SSL_CTX_set1_groups_list(context, kTlsGroups) != 1)
        fail("cannot set the key-exchange groups");
    SSL_CTX_set_max_early_data(context, 0);
    SSL_CTX_set_recv_max_early_data(context, 0);
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 1);
    if (SSL_CTX_use_certificate_chain_file(context, certificatePath.c_str()) != 1)
        fail("cannot read the certificate " + certificatePath);
    if (SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM) != 1)
        fail("cannot read the key " + keyPath);
    if (SSL_CTX_check_private_key(context) != 1)
        fail("the key " + keyPath + " does not belong to the certificate " + certificatePath);
    SSL_CTX_free(context_);  // the streams made from it hold their own reference
    context_ = context;
}

std::unique_ptr<CTransportStream> CTlsContext::NewStream() {
    if (!context_) RaiseError(errClass_General, errGen_BadParam);
    SSL* ssl = SSL_new(context_);
    BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        ERR_clear_error();
        RaiseError(errClass_Memory, errMem_OutOfMemory);
    }
    std::unique_ptr<CTlsStream> stream(new (std::nothrow) CTlsStream(ssl));
    if (!stream) {
        BIO_free(bio);
        SSL_free(ssl);
        RaiseError(errClass_Memory, errMem_OutOfMemory);
    }
    BIO_set_data(bio, stream.get());
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    return stream;
}

std::unique_ptr<CTransportStream> CTlsContext::StreamFor(uint8_t firstByte) {
    if (firstByte != kTlsHandshakeRecord || !context_) return nullptr;
    return NewStream();
}
