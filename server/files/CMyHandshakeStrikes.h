// The flood guard of the transfer port: connections that never present a
// good handshake are counted per address, and an address whose count passes
// kStrikesAllowed within one window is a flood (the caller autobans it).
//
// A strike is a connection that ended pending: its 16 bytes named no record
// it may take (garbage, a wrong magic, an unknown or foreign number), it
// closed before sending them, or it stayed silent until the handshake
// time-out. A good handshake is never counted, so a client that downloads
// many files one after another, one transfer connection each, is never
// banned, however fast it goes.
//
// Windows are fixed: an address's window begins at its first strike and
// restarts at the first strike more than kWindowSeconds after that. The
// window spans two handshake time-outs, so that an address that only holds
// its few pending connections open in silence is banned in its second round.
//
// Bounds: at most kMaxAddresses addresses are counted. When the table is
// full, the addresses whose window is over are dropped first; if none is, the
// address with the fewest strikes makes room, so that a flood spread over
// many addresses still brings each busy one to its ban.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class CMyHandshakeStrikes {
public:
    static constexpr uint32_t kStrikesAllowed = 10;  // more than this in a window: a flood
    static constexpr uint32_t kWindowSeconds = 60;
    static constexpr size_t kMaxAddresses = 1024;

    // Counts one failed connection from the address (network order); true
    // when this strike makes the address a flood. The address's count is
    // then dropped: a ban follows, and after it the address starts afresh.
    bool Strike(uint32_t address, uint32_t now);

    size_t Count() const { return strikes_.size(); }
    void Clear() { strikes_.clear(); }

private:
    struct SStrikes {
        uint32_t windowStart = 0;
        uint32_t count = 0;
    };

    void MakeRoom(uint32_t now);

    std::unordered_map<uint32_t, SStrikes> strikes_;  // by address
};
