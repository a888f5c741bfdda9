// The requests of the control socket (docs/control.md) and what each does to
// the running server. A request is one JSON object with "command" naming it
// and the command's own members; the answer is one JSON object, {"ok": true,
// ...} with the command's results, or {"ok": false, "error": TEXT}.
//
// Every change goes through the code the operator's windows use: bans and
// settings through CMyApplication::ApplyOptions as the options window's
// Save (applied, saved, enforced; the answer is ok only when every save
// succeeded), the broadcast as the broadcast window sends it, reload as
// SIGHUP, quit as the quit window's choices.
#pragma once

#include <string>
#include <string_view>

class CMyApplication;

namespace CMyControlCommands {

// The answer line (without a newline) to one request line. Never raises: a
// malformed request, an unknown command, a refused argument and a failure of
// the server all become an error answer.
std::string Answer(CMyApplication& app, std::string_view line);

}  // namespace CMyControlCommands
