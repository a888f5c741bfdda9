// The temporary ban list: at most 32 addresses, each banned for 1800 seconds.
// Flood guards and administrators add to it; every acceptance check purges
// it first, so an expired entry may linger until the next connection. It is
// not saved: it is empty at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

class CMyTempBanList {
public:
    static constexpr size_t kMaxEntries = 32;
    static constexpr uint32_t kBanSeconds = 1800;

    // Appends (address, now); when the list is full the oldest entry goes first,
    // even if it has not expired.
    void Add(uint32_t address, uint32_t now);
    // Drops every entry made more than 1800 seconds before now.
    void Purge(uint32_t now);
    // True when the address is in the list (callers purge first).
    bool Contains(uint32_t address) const;
    size_t Count() const { return entries_.size(); }
    // The operator lifts a ban: every entry of the address goes; false when
    // there was none.
    bool Lift(uint32_t address);
    // Visits (address, seconds left) of every entry, oldest first (callers
    // purge first).
    template <typename Visit>
    void ForEach(uint32_t now, Visit&& visit) const {
        for (const SEntry& e : entries_) visit(e.address, kBanSeconds - (now - e.time));
    }
    void Clear() { entries_.clear(); }

private:
    struct SEntry {
        uint32_t address;  // network order
        uint32_t time;     // when the ban was made
    };
    std::deque<SEntry> entries_;  // oldest first
};
