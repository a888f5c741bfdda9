#include "client/CClientCommands.h"
namespace CClientCommands {
void Files(CClientContext&, const std::string& command, CClientArgs&) {
    UsageError(command + " is not built yet");
}
}  // namespace CClientCommands
