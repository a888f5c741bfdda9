// The framework's address records, turned into where a datagram goes.
//
// A record lies in memory in host order, as the framework's callers build
// it (SInetAddress, SNamedAddress in UTransport.h); it is not a wire format:
//
//   numeric = family:u16 (2)  port:u16  address:4 bytes (network order)  reserved:4
//   by-name = family:u16 (42) port:u16 (0: from the text)  length:u8  text[length]
//   text    = host [ ":" decimal-port ]
#pragma once

#include <cstdint>

struct SDestination {
    uint32_t address = 0;  // IPv4, network order; meaningful when `name` is empty
    uint16_t port = 0;     // host order
    char name[256] = {0};  // a host name still to be looked up, or empty
};

namespace UAddressRecord {

// Reads a record of `size` bytes. A by-name record's own port wins over one in
// its text (the text is cut at its first ":" either way); with port 0 the text
// must end in ":" and a port from 1 to 65535. A dotted IPv4 text is taken as
// the address itself. Raises errNet_BadAddress for a record shorter than 6
// bytes, a numeric one shorter than 12, an empty or overlong text, a missing
// port, and any other family.
SDestination Parse(const void* record, uint32_t size);

// Writes "%d.%d.%d.%d" of an IPv4 address (network order), cut to `capacity`;
// returns the length written. No terminator.
uint32_t Format(uint32_t address, char* text, uint32_t capacity);

}  // namespace UAddressRecord
