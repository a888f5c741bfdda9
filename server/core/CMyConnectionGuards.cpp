/*
 * Counts connections and requests in records the callers own, against the limits in kWindows;
 * nothing is kept here between calls.
 */
#include "server/core/CMyConnectionGuards.h"

#include "server/core/SClient.h"

namespace CMyConnectionGuards {

bool IsConnectionFlood(SMyConnectionRun& run, uint32_t address, uint32_t now) {
    const SMyGuardWindow& window = Window(EMyGuard::connectionRun);
    if (run.hasAddress && address == run.address) {
        ++run.count;
        // The unsigned difference stays right when the clock wraps past zero.
        return run.count > window.limit && now - run.firstTime < window.seconds;
    }
    run = SMyConnectionRun{address, now, 0, true};
    return false;
}

void ForgiveConnection(SMyConnectionRun& run, uint32_t address) {
    // The first connection of a run is not counted, so forgiving it must not take count below
    // zero.
    if (run.hasAddress && address == run.address && run.count > 0) --run.count;
}

bool TakeRequest(SClient& client, uint32_t now) {
    const SMyGuardWindow& window = Window(EMyGuard::requestWindow);
    if (now - client.transactionWindowStart > window.seconds) {
        client.transactionWindowStart = now;
        client.transactionsInWindow = 0;
    }
    // Tested before counting: the counter reaches 121, then requests are refused.
    if (client.transactionsInWindow > window.limit) return false;
    ++client.transactionsInWindow;
    return true;
}

}  // namespace CMyConnectionGuards
