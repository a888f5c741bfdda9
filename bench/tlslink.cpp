#include "bench/tlslink.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "framework/UTlsIdentity.h"
#include "framework/UTlsStream.h"

SSL_CTX* TlsClientContext() {
    static SSL_CTX* const context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c) throw std::runtime_error(UTlsIdentity::LibraryReason("SSL_CTX_new failed"));
        SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        // A close without close_notify ends the stream like one with it: the
        // benchmarks count what arrived, not how the peer hung up.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // The server's and the client's own order, whatever the host's
        // configuration puts first, unless the run asks for another.
        const char* groups = getenv("CV_BENCH_TLS_GROUPS");
        if (SSL_CTX_set1_groups_list(c, groups ? groups : kTlsGroups) != 1)
            throw std::runtime_error(UTlsIdentity::LibraryReason("unknown TLS groups"));
        return c;
    }();
    return context;
}

CTlsLink::CTlsLink(int fd) {
    ssl_ = SSL_new(TlsClientContext());
    if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) {
        SSL_free(ssl_);
        throw std::runtime_error(UTlsIdentity::LibraryReason("SSL_new failed"));
    }
    SSL_set_connect_state(ssl_);
}

CTlsLink::~CTlsLink() {
    SSL_free(ssl_);
}

STlsStep CTlsLink::Handshake() {
    ERR_clear_error();
    return Outcome(SSL_do_handshake(ssl_), 0);
}

STlsStep CTlsLink::Read(void* data, size_t capacity) {
    ERR_clear_error();
    size_t got = 0;
    int result = SSL_read_ex(ssl_, data, capacity, &got);
    return Outcome(result, got);
}

STlsStep CTlsLink::Write(const void* data, size_t length) {
    ERR_clear_error();
    size_t taken = 0;
    int result = SSL_write_ex(ssl_, data, length, &taken);
    return Outcome(result, taken);
}

bool CTlsLink::CloseOutput() {
    ERR_clear_error();
    return SSL_shutdown(ssl_) >= 0;
}

std::string CTlsLink::Description() const {
    // The key exchange by the server's share: "X25519", or the curve's name.
    std::string group = "?";
    EVP_PKEY* share = nullptr;
    if (SSL_get_peer_tmp_key(ssl_, &share) == 1) {
        char name[64];
        size_t length = 0;
        if (EVP_PKEY_get_group_name(share, name, sizeof name, &length) == 1)
            group.assign(name, length);
        else if (const char* type = EVP_PKEY_get0_type_name(share))
            group = type;
        EVP_PKEY_free(share);
    }
    return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_) + " " + group;
}

STlsStep CTlsLink::Outcome(int result, size_t bytes) {
    if (result == 1) return {ETls::Done, bytes};
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return {ETls::WantsRead};
        case SSL_ERROR_WANT_WRITE:
            return {ETls::WantsWrite};
        case SSL_ERROR_ZERO_RETURN:
            reason_ = "the peer closed the connection";
            return {ETls::Ended};
        case SSL_ERROR_SYSCALL:
            reason_ = UTlsIdentity::LibraryReason(errno ? std::strerror(errno) : "end of stream");
            return {ETls::Failed};
        default:
            reason_ = UTlsIdentity::LibraryReason("the connection broke");
            return {ETls::Failed};
    }
}
