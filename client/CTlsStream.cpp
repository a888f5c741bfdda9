#include "client/CTlsStream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include "client/CClientError.h"
#include "framework/UTlsIdentity.h"
#include "framework/UTlsStream.h"

namespace {

bool IsAddressLiteral(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

[[noreturn]] void LibraryFail(const std::string& what) {
    ClientFail(exit_NoConnection, UTlsIdentity::LibraryReason(what));
}

int MillisUntil(CTlsStream::TDeadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

}  // namespace

void CTlsSettings::SFree::operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
}

void CTlsStream::SFree::operator()(SSL* ssl) const {
    SSL_free(ssl);
}

CTlsSettings::CTlsSettings(const std::string& caFile)
    : context_(SSL_CTX_new(TLS_client_method())), verifyChain_(!caFile.empty()) {
    if (!context_) LibraryFail("cannot set up TLS");
    SSL_CTX* context = context_.get();
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    // The key share offered is for the first group: the host's order is not
    // trusted to put a cheap one there.
    if (SSL_CTX_set1_groups_list(context, kTlsGroups) != 1)
        LibraryFail("cannot set the key-exchange groups");
    // Writes may take part of what is offered, from a buffer that moves as
    // the send queue grows between tries.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (verifyChain_) {
        if (SSL_CTX_load_verify_file(context, caFile.c_str()) != 1)
            ClientFail(exit_Usage,
                       UTlsIdentity::LibraryReason("cannot read the certificates of " + caFile));
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
}

CTlsStream::CTlsStream(const CTlsSettings& settings, int fd, const std::string& host)
    : ssl_(SSL_new(settings.Context())), fd_(fd), verifyChain_(settings.VerifiesChain()) {
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1) LibraryFail("cannot set up TLS");
    SSL* ssl = ssl_.get();
    bool literal = IsAddressLiteral(host);
    if (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        LibraryFail("cannot name the server " + host);
    if (settings.VerifiesChain()) {
        X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0);
        if (named != 1) LibraryFail("cannot check the certificate against " + host);
    }
}

void CTlsStream::Handshake(const std::string& where, TDeadline deadline) {
    for (;;) {
        ERR_clear_error();
        int returned = SSL_connect(ssl_.get());
        if (returned == 1) break;
        int error = SSL_get_error(ssl_.get(), returned);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            // The chain's verdict is kept even when it is not asked for:
            // it is the reason only when it decides.
            long verified = SSL_get_verify_result(ssl_.get());
            if (verifyChain_ && verified != X509_V_OK)
                ClientFail(exit_NoConnection, "the certificate of " + where + " is not trusted: " +
                                                  X509_verify_cert_error_string(verified));
            // Closed without a word: a server that takes no encrypted
            // connections, or one that refuses this address.
            unsigned long code = ERR_peek_error();
            if (code == 0 || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                ClientFail(exit_NoConnection,
                           "the server at " + where +
                               " closed the connection in the TLS handshake: it may take no "
                               "encrypted connections, or " +
                               kClosedAtOnceHint);
            ClientFail(exit_NoConnection,
                       UTlsIdentity::LibraryReason("the TLS handshake with " + where + " failed") +
                           " (does the server take encrypted connections?)");
        }
        if (MillisUntil(deadline) == 0)
            ClientFail(exit_NoConnection, "no TLS handshake from " + where + " in time");
        pollfd p{fd_, short(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, MillisUntil(deadline));
    }
    X509* certificate = SSL_get1_peer_certificate(ssl_.get());
    if (!certificate) ClientFail(exit_NoConnection, "the server at " + where + " showed no key");
    try {
        peerKey_ = UTlsIdentity::Fingerprint(certificate);
    } catch (const STlsFailure& failure) {
        X509_free(certificate);
        ClientFail(exit_NoConnection, "the key of " + where + ": " + failure.text);
    }
    X509_free(certificate);
}

CTlsStream::SResult CTlsStream::Read(uint8_t* data, size_t capacity) {
    ERR_clear_error();
    size_t n = 0;
    if (SSL_read_ex(ssl_.get(), data, capacity, &n) == 1) return {n, EWait::none};
    return Outcome(0);
}

CTlsStream::SResult CTlsStream::Write(const uint8_t* data, size_t length) {
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(ssl_.get(), data, length, &n) == 1) return {n, EWait::none};
    return Outcome(0);
}

CTlsStream::SResult CTlsStream::Outcome(int returned) {
    switch (SSL_get_error(ssl_.get(), returned)) {
        case SSL_ERROR_WANT_READ:
            return {0, EWait::readable};
        case SSL_ERROR_WANT_WRITE:
            return {0, EWait::writable};
        default:
            // The end, told (close_notify) or not: the protocol's own lengths
            // show whether anything was cut short.
            ERR_clear_error();
            return {0, EWait::closed};
    }
}

void CTlsStream::Close() {
    // One try: the connection is ending either way, and a goodbye the
    // socket cannot take now is not worth a wait.
    ERR_clear_error();
    if (SSL_shutdown(ssl_.get()) < 0) ERR_clear_error();
}
