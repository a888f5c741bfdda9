#include "client/CClientCommands.h"
namespace CClientCommands {
void News(CClientContext&, CClientArgs&) {
    UsageError("news is not built yet");
}
}  // namespace CClientCommands
