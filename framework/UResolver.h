// IPv4 host-name lookups for the transport.
//
// No lookup ever blocks the loop: every one runs on c-ares, whose sockets and
// time-outs sit in the loop's epoll set, and consults the hosts file before
// asking the name servers. Any number of lookups may run at once, each ending
// in its own procedure. LookupInHostsFile answers at once from the hosts file
// alone, for the few places that need an answer before they go on.
#pragma once

#include <cstdint>

namespace UResolver {

// Receives the outcome of one lookup: whether the name was found, and then its
// first IPv4 address (network order, as it lies in memory).
using TLookupProc = void (*)(void* context, bool found, uint32_t address);

// Starts looking the name up; `proc` runs exactly once. A name from the hosts
// file may complete before Lookup returns; others complete from the loop (a
// watch procedure), never from inside another operation. When the resolver
// cannot be brought up, `proc` runs at once with found false.
void Lookup(const char* name, TLookupProc proc, void* context);

// Looks the name up in the hosts file only, never asking a name server, so
// the answer comes at once. Returns false when the file does not name it (or
// the resolver cannot be brought up).
bool LookupInHostsFile(const char* name, uint32_t* address);

// For tests: the name servers to ask, as "address:port[,...]". Raises class 1
// code 2 when the list is refused.
void SetServers(const char* servers);

// Ends every lookup still running (each proc runs with found false) and
// releases the resolver. Lookup brings it up again when called afterwards.
void Shutdown();

}  // namespace UResolver
