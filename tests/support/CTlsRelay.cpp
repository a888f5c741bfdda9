#include "tests/support/CTlsRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/UTestSockets.h"

namespace {

constexpr int kSocketTimeoutSeconds = 5;
constexpr auto kLifetime = std::chrono::minutes(2);

void Bound(int fd) {
    timeval limit{kSocketTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int Listen(uint16_t port) {
    return UTestSockets::Listen(port, 16);
}

int Connect(uint16_t port) {
    int fd = UTestSockets::Connect(port);
    if (fd >= 0) Bound(fd);
    return fd;
}

using UTestSockets::SendAll;

// A server context showing the certificate and key; null when they do not load.
SSL_CTX* ServerContext(const UTlsIdentity::SSelfSigned& identity) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    BIO* certificateText =
        BIO_new_mem_buf(identity.certificatePem.data(), int(identity.certificatePem.size()));
    BIO* keyText = BIO_new_mem_buf(identity.keyPem.data(), int(identity.keyPem.size()));
    X509* certificate = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    bool loaded = certificate && key && SSL_CTX_use_certificate(context, certificate) == 1 &&
                  SSL_CTX_use_PrivateKey(context, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificateText);
    BIO_free(keyText);
    if (!loaded) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

CTlsRelay::CTlsRelay(uint16_t serverPort, const UTlsIdentity::SSelfSigned& main,
                     const UTlsIdentity::SSelfSigned& transfer)
    : serverPort_(serverPort) {
    // The library writes to its sockets without MSG_NOSIGNAL: a client that
    // has gone (one that refused the key) must not end the test.
    signal(SIGPIPE, SIG_IGN);
    contexts_[0] = ServerContext(main);
    contexts_[1] = ServerContext(transfer);
    if (!contexts_[0] || !contexts_[1]) {
        Fail(UTlsIdentity::LibraryReason("the relay's certificate does not load"));
        return;
    }
    for (uint16_t port = 20000 + uint16_t(getpid() % 20000); port < 60000; port += 2) {
        listeners_[0] = Listen(port);
        listeners_[1] = listeners_[0] >= 0 ? Listen(uint16_t(port + 1)) : -1;
        if (listeners_[1] >= 0) {
            port_ = port;
            break;
        }
        if (listeners_[0] >= 0) close(listeners_[0]);
        listeners_[0] = -1;
    }
    if (port_ == 0) {
        Fail("no free pair of loopback ports");
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

CTlsRelay::~CTlsRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (SPair& pair : pairs_) {
        SSL_free(pair.ssl);
        for (int fd : {pair.client, pair.server}) close(fd);
    }
    for (int side = 0; side < 2; ++side) {
        if (listeners_[side] >= 0) close(listeners_[side]);
        SSL_CTX_free(contexts_[side]);
    }
}

std::string CTlsRelay::Problem() const {
    std::lock_guard<std::mutex> hold(problemLock_);
    return problem_;
}

std::string CTlsRelay::LastServerName() const {
    std::lock_guard<std::mutex> hold(problemLock_);
    return serverName_;
}

void CTlsRelay::Fail(const std::string& problem) {
    std::lock_guard<std::mutex> hold(problemLock_);
    if (problem_.empty()) problem_ = problem;
}

void CTlsRelay::Run() {
    auto until = std::chrono::steady_clock::now() + kLifetime;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> fds = {{listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}};
        for (const SPair& p : pairs_) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        size_t known = pairs_.size();
        for (size_t i = 0; i < known; ++i)
            Pump(pairs_[i], fds[2 + 2 * i].revents, fds[3 + 2 * i].revents);
        for (int side = 0; side < 2; ++side)
            if (fds[size_t(side)].revents & POLLIN) Accept(side);
        for (SPair& p : pairs_) {
            if (!p.closed) continue;
            SSL_free(p.ssl);
            for (int fd : {p.client, p.server}) close(fd);
        }
        std::erase_if(pairs_, [](const SPair& p) { return p.closed; });
    }
}

void CTlsRelay::Accept(int side) {
    int client = accept4(listeners_[side], nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    Bound(client);
    SPair pair;
    pair.client = client;
    pair.ssl = SSL_new(contexts_[side]);
    if (!pair.ssl || SSL_set_fd(pair.ssl, client) != 1 || SSL_accept(pair.ssl) != 1) {
        ERR_clear_error();  // a client that refused the key, or spoke plain
        SSL_free(pair.ssl);
        close(client);
        return;
    }
    if (side == 0) {
        const char* name = SSL_get_servername(pair.ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> hold(problemLock_);
        serverName_ = name ? name : "";
    }
    ++handshakes_[side];
    pair.server = Connect(side == 0 ? serverPort_ : uint16_t(serverPort_ + 1));
    if (pair.server < 0) {
        Fail("the relay cannot reach the server");
        SSL_free(pair.ssl);
        close(client);
        return;
    }
    pairs_.push_back(pair);
}

// Moves what each side has sent to the other; a side that ends ends both.
void CTlsRelay::Pump(SPair& pair, short clientEvents, short serverEvents) {
    uint8_t buffer[65536];
    if (clientEvents & (POLLIN | POLLHUP | POLLERR)) {
        do {
            size_t n = 0;
            if (SSL_read_ex(pair.ssl, buffer, sizeof buffer, &n) != 1 ||
                !SendAll(pair.server, buffer, n)) {
                ERR_clear_error();
                pair.closed = true;
                return;
            }
        } while (SSL_pending(pair.ssl) > 0);
    }
    if (serverEvents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(pair.server, buffer, sizeof buffer, 0);
        size_t written = 0;
        if (n <= 0 || SSL_write_ex(pair.ssl, buffer, size_t(n), &written) != 1) {
            if (n == 0) SSL_shutdown(pair.ssl);  // the server's end, told as TLS tells it
            ERR_clear_error();
            pair.closed = true;
        }
    }
}
