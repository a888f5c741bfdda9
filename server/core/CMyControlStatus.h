// What the operator's status and who requests answer (docs/control.md): the
// server as the statistics window and the listeners show it, and every
// connected client with its transfers. Texts are converted from the server's
// Mac Roman to UTF-8 here, at the edge where a person reads them.
#pragma once

#include <nlohmann/json.hpp>

class CMyApplication;

namespace CMyControlStatus {

// version, uptime, since, ports (each with its kind and TLS mode), the nine
// statistics values, the overload state and the confinement line.
nlohmann::json Status(const CMyApplication& app);
// Every connected client in order of connection: id, nickname, login,
// address, idle seconds, away, logged in, its running downloads and uploads
// (name, size, percent) and its waiting downloads (name, place in the queue).
nlohmann::json Who(const CMyApplication& app);

}  // namespace CMyControlStatus
