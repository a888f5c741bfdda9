// corvane-admin's side of a running server's control socket ("Server.sock"
// in the server folder): one JSON request line out, one JSON answer line
// back (docs/control.md). Whether the folder's server runs is told by its
// folder lock, as the server itself tells it: held means running.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace CMyAdminControl {

constexpr const char* kSocketName = "Server.sock";
constexpr std::chrono::seconds kTimeout{30};

// True when a server holds the folder's lock, or when the lock file is
// there but cannot be opened to tell (another user's). Makes nothing: a
// tool run by another user leaves no file of its own behind.
bool IsRunning(const std::string& dir);
// Fails with "no server runs in DIR" unless one does.
void RequireRunning(const std::string& dir);

// An open connection to the folder's server.
class CConnection {
public:
    // Connects, or fails (SFailure) saying why in the operator's terms.
    explicit CConnection(const std::string& dir);
    ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Sends the request and waits (kTimeout at most) for its answer; fails
    // with the answer's error text when it is not ok.
    nlohmann::json Request(const nlohmann::json& request);
    // Waits (kTimeout at most) until the server closes the connection: it
    // has quit. False when it had not by then.
    bool WaitForClose();

private:
    std::string ReadLine();

    std::string dir_;
    int fd_ = -1;
    std::string buffered_;
};

// One request on a connection of its own.
nlohmann::json Request(const std::string& dir, const nlohmann::json& request);

}  // namespace CMyAdminControl
