// Ctrl-C (SIGINT) as a request to stop what the client is doing: the
// signal only marks it, and the waits of the connections and transfers turn
// the mark into an SClientError with exit_Interrupted. A transfer stopped so
// keeps its .part file, to be resumed. In a one-shot run the program then
// ends with that status; in the interactive mode the command ends and the
// session goes on.
#pragma once

#include "client/CClientError.h"

// Ended by Ctrl-C, as shells report a program ended by SIGINT.
constexpr int exit_Interrupted = 130;

namespace CInterrupt {

// Catches SIGINT from now on (without restarting the interrupted call, so
// that a wait ends at once).
void Install();
// Forgets a Ctrl-C not yet acted on.
void Clear();
// Throws exit_Interrupted when Ctrl-C came since the last Clear or Check.
void Check();

}  // namespace CInterrupt
