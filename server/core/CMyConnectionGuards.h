// The guards that keep one peer from flooding the server with connections or
// with requests. Each looks only at its own record and the clock it is given;
// when a limit is passed it says so, and the client pass refuses the
// connection or autobans the client ("Autobanned for flooding").
//
//   connection run   connections from one address with no other address
//                    connecting in between; the 12th of a run within 30
//                    seconds of its first is a flood. Once 30 seconds have
//                    passed the run goes on without limit until another
//                    address connects.
//   request window   a client's requests; the window restarts lazily when
//                    more than 60 seconds have passed since it began, and a
//                    request arriving with more than 120 counted in the
//                    window bans (so the 122nd within one window).
#pragma once

#include <cstdint>

struct SClient;

namespace CMyConnectionGuards {

// A guard's window: how long it lasts and how many it lets pass in it.
struct SMyGuardWindow {
    uint32_t seconds;
    uint32_t limit;
};

enum class EMyGuard { connectionRun, requestWindow };

// Every window of the guards, in one place.
constexpr SMyGuardWindow kWindows[] = {
    {30, 10},   // connectionRun: connections counted after the first of the run
    {60, 120},  // requestWindow: requests counted before the next one bans
};

constexpr const SMyGuardWindow& Window(EMyGuard guard) {
    return kWindows[static_cast<int>(guard)];
}

// The run of connections from one address (one for the whole server).
struct SMyConnectionRun {
    uint32_t address = 0;
    uint32_t firstTime = 0;
    uint32_t count = 0;  // connections after the first of the run
    bool hasAddress = false;
};

// Counts a connection from the address at now; true when it is a flood.
bool IsConnectionFlood(SMyConnectionRun& run, uint32_t address, uint32_t now);
// Takes a connection from the address back out of its run: one that turned
// out to be a web page's request, answered and closed (a page comes in a few
// connections, and a browser that loads it again must not be banned for it).
void ForgiveConnection(SMyConnectionRun& run, uint32_t address);

// Counts a request of the client at now in its request window (restarted when
// over); false, counting nothing, when the window is already full (the client
// is to be banned for flooding).
bool TakeRequest(SClient& client, uint32_t now);

}  // namespace CMyConnectionGuards
