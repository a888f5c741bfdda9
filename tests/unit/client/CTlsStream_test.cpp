// The client's TLS handshake against a library server on a socket pair,
// served by a thread of the test.
#include "client/CTlsStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/CClientError.h"
#include "framework/UTlsIdentity.h"

namespace {

// Accepts one handshake on `fd` (blocking, at most a few seconds) with a
// context that takes the key share of any of `groups`, and says which group
// the client's share was for; empty when the handshake failed.
std::string GroupOfClientShare(int fd, const char* groups) {
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    UTlsIdentity::SSelfSigned identity = UTlsIdentity::MakeSelfSigned("localhost", 2);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* certificate = BIO_new_mem_buf(identity.certificatePem.data(), -1);
    BIO* key = BIO_new_mem_buf(identity.keyPem.data(), -1);
    X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(context, x509);
    SSL_CTX_use_PrivateKey(context, pkey);
    SSL_CTX_set1_groups_list(context, groups);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    std::string group;
    if (SSL_accept(ssl) == 1) {
        const char* name = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
        group = name ? name : "?";
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(certificate);
    BIO_free(key);
    return group;
}

// A server that would take a P-384 share as readily as an X25519 one gets
// the one the client chose to offer: X25519, whatever the host's
// configuration puts first.
TEST(CTlsStream, TheKeyShareOfferedIsForX25519) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string group;
    std::thread server([&] { group = GroupOfClientShare(fds[1], "P-384:P-521:P-256:X25519"); });
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    bool shook = false;
    try {
        CTlsSettings settings;
        CTlsStream stream(settings, fds[0], "localhost");
        stream.Handshake("the test server",
                         std::chrono::steady_clock::now() + std::chrono::seconds(5));
        shook = true;
    } catch (const SClientError& error) {
        ADD_FAILURE() << error.text;
    }
    // A server still waiting gives up; one that finished may still be
    // writing its tickets, so the socket stays open for it.
    if (!shook) shutdown(fds[0], SHUT_RDWR);
    server.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(group, "x25519");
}

}  // namespace
