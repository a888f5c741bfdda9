#include "tests/support/CInProcessServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "framework/UApplication.h"
#include "framework/UTransport.h"

namespace {

bool CanBind(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

uint16_t EphemeralPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

uint16_t FindFreePortPair() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t port = EphemeralPort();
        if (port != 0 && port < 65534 && CanBind(port) && CanBind(uint16_t(port + 1))) return port;
    }
    throw std::runtime_error("no free pair of ports");
}

CInProcessServer::CInProcessServer(SMySettings settings) {
    char pattern[] = "/tmp/cv-inprocess-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    port_ = FindFreePortPair();
    settings.serverPort = port_;
    CMyPrefs::Save(folder_, settings);
    UTransport::Init();
    UApplication::ResetQuitFlag();
    app_ = std::make_unique<CMyApplication>(folder_, true, getenv("CV_SHOW_LOG") != nullptr);
    app_->Start();
}

CInProcessServer::~CInProcessServer() {
    app_.reset();
    UApplication::ResetQuitFlag();
    std::error_code ignored;
    if (!getenv("CV_KEEP_TEST_FOLDERS")) std::filesystem::remove_all(folder_, ignored);
}

void CInProcessServer::Pump(std::chrono::milliseconds time) {
    auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) UApplication::RunOnce(5);
}

bool CInProcessServer::PumpUntil(const std::function<bool()>& condition,
                                 std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        UApplication::RunOnce(5);
    }
    return true;
}

bool CInProcessServer::LogHas(const std::string& text) const {
    return app_->GetLog().Text().find(text) != std::string::npos;
}
