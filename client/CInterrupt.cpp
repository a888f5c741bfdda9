/*
 * Records SIGINT in a flag, which Check turns into an error from ordinary code, so the handler
 * does a single store.
 */
#include "client/CInterrupt.h"

#include <signal.h>

namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
    interrupted = 1;
}

}  // namespace

namespace CInterrupt {

void Install() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

void Clear() {
    interrupted = 0;
}

void Check() {
    if (!interrupted) return;
    // Cleared before the throw, so one Ctrl-C stops one command.
    interrupted = 0;
    ClientFail(exit_Interrupted, "interrupted");
}

}  // namespace CInterrupt
