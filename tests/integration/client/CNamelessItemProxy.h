// A proxy between corvane-client and a real server that plays a server which
// sends a folder item without a name: it listens on a free pair of loopback
// ports (P for the main connection, P + 1 for transfers), forwards each
// connection to the server's matching port byte for byte, except that in
// the first folder item header the server sends on a transfer connection it
// cuts the last name to nothing (and the header's sizes with it). The folder
// item header is that of docs/protocol.md ("Transfers").
//
// Runs on its own thread until it is destroyed; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/UTestSockets.h"

class CNamelessItemProxy {
public:
    explicit CNamelessItemProxy(uint16_t serverPort) : serverPort_(serverPort) {
        for (uint16_t port = 20000 + uint16_t(getpid() % 20000); port < 60000; port += 2) {
            main_ = Listen(port);
            transfer_ = main_ >= 0 ? Listen(uint16_t(port + 1)) : -1;
            if (transfer_ >= 0) {
                port_ = port;
                break;
            }
            if (main_ >= 0) close(main_);
        }
        if (port_ != 0) thread_ = std::thread([this] { Run(); });
    }
    ~CNamelessItemProxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {main_, transfer_})
            if (fd >= 0) close(fd);
        for (SPair& p : pairs_)
            for (int fd : {p.client, p.server}) close(fd);
    }
    CNamelessItemProxy(const CNamelessItemProxy&) = delete;
    CNamelessItemProxy& operator=(const CNamelessItemProxy&) = delete;

    // The main port the client is to use (0 when no pair of ports was free).
    uint16_t Port() const { return port_; }
    // Whether a header was cut.
    bool Cut() const { return cut_; }

private:
    struct SPair {
        int client = -1;
        int server = -1;
        bool closed = false;
        bool rewrite = false;         // the transfer side, until its first header passed
        std::vector<uint8_t> header;  // what came of it so far
    };

    static int Listen(uint16_t port) { return UTestSockets::Listen(port, 4); }
    static int Connect(uint16_t port) { return UTestSockets::Connect(port); }
    static bool SendAll(int fd, const uint8_t* bytes, size_t size) {
        return UTestSockets::SendAll(fd, bytes, size);
    }

    void Accept(int listener, bool transfer) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int server = Connect(transfer ? uint16_t(serverPort_ + 1) : serverPort_);
        if (server < 0) {
            close(client);
            return;
        }
        pairs_.push_back({client, server, false, transfer, {}});
    }

    // Passes the server's bytes on; on the transfer side the first header is
    // held until whole, then sent with its last name cut.
    bool FromServer(SPair& p, const uint8_t* bytes, size_t size) {
        if (!p.rewrite) return SendAll(p.client, bytes, size);
        p.header.insert(p.header.end(), bytes, bytes + size);
        if (p.header.size() < 2) return true;
        size_t whole = 2 + (size_t(p.header[0]) << 8 | p.header[1]);
        if (p.header.size() < whole) return true;
        std::vector<uint8_t> head(p.header.begin(), p.header.begin() + ptrdiff_t(whole));
        std::vector<uint8_t> rest(p.header.begin() + ptrdiff_t(whole), p.header.end());
        CutLastName(head);
        p.rewrite = false;
        return SendAll(p.client, head.data(), head.size()) &&
               SendAll(p.client, rest.data(), rest.size());
    }
    void CutLastName(std::vector<uint8_t>& head) {
        size_t count = head.size() >= 8 ? size_t(head[4]) << 8 | head[5] : 0;
        size_t at = 6, last = 0;
        for (size_t k = 0; k < count && at + 3 <= head.size(); ++k) {
            last = at;
            at += 3 + head[at + 2];
        }
        if (last == 0 || at != head.size()) return;
        head.resize(last + 3);
        head[last + 2] = 0;
        uint16_t size = uint16_t(head.size() - 2);
        head[0] = uint8_t(size >> 8);
        head[1] = uint8_t(size);
        cut_ = true;
    }

    void Run() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            std::vector<pollfd> fds = {{main_, POLLIN, 0}, {transfer_, POLLIN, 0}};
            for (const SPair& p : pairs_) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) Accept(main_, false);
            if (fds[1].revents & POLLIN) Accept(transfer_, true);
            for (size_t i = 0; i < pairs_.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
                SPair& p = pairs_[i];
                uint8_t buffer[65536];
                bool open = true;
                if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = recv(p.client, buffer, sizeof buffer, 0);
                    open = n > 0 && SendAll(p.server, buffer, size_t(n));
                }
                if (open && fds[2 + 2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = recv(p.server, buffer, sizeof buffer, 0);
                    open = n > 0 && FromServer(p, buffer, size_t(n));
                }
                p.closed = !open;
            }
            DropClosed();
        }
    }
    void DropClosed() {
        for (SPair& p : pairs_)
            if (p.closed)
                for (int fd : {p.client, p.server}) close(fd);
        std::erase_if(pairs_, [](const SPair& p) { return p.closed; });
    }

    const uint16_t serverPort_;
    int main_ = -1;
    int transfer_ = -1;
    uint16_t port_ = 0;
    std::vector<SPair> pairs_;  // the proxy's thread only, until it ends
    std::atomic<bool> stop_ = false;
    std::atomic<bool> cut_ = false;
    std::thread thread_;  // started last, joined first
};
