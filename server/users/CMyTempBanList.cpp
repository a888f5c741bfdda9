/*
 * Keeps bans in the order they were added, so the front one gives way when the list is full.
 */
#include "server/users/CMyTempBanList.h"

#include <algorithm>

void CMyTempBanList::Add(uint32_t address, uint32_t now) {
    if (entries_.size() >= kMaxEntries) entries_.pop_front();
    entries_.push_back({address, now});
}

void CMyTempBanList::Purge(uint32_t now) {
    // Unsigned subtraction gives the right age even if the clock has wrapped; an age of exactly
    // 1800 stays.
    std::erase_if(entries_, [now](const SEntry& e) { return now - e.time > kBanSeconds; });
}

bool CMyTempBanList::Contains(uint32_t address) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [address](const SEntry& e) { return e.address == address; });
}

bool CMyTempBanList::Lift(uint32_t address) {
    return std::erase_if(entries_, [address](const SEntry& e) { return e.address == address; }) > 0;
}
