/*
 * Keeps one list of client records and several lookups into it that must change together. Add
 * enters a client in all of them; Discard takes it out again, and Remove does the same before
 * calling the listeners. The lookups hold pointers and iterators into the list, which stay valid
 * because a std::list never moves its elements. A departed client's slot stays in place until
 * CompactSlots, so slot numbers hold while a pass is walking them.
 */
#include "server/core/CMyClientTable.h"

#include <algorithm>

SClient& CMyClientTable::Add(TTransactSession session, uint32_t address) {
    SClient& client = clients_.emplace_back();
    client.session = session;
    client.address = address;
    client.userID = NextUserID();
    // The insert fails when an older client still holds this id after a wrap; that one stays the
    // client Find gives.
    if (!byID_.try_emplace(client.userID, &client).second)
        younger_[client.userID].push_back(&client);
    slotOfSession_[session] = uint32_t(passSlots_.size());
    // Marked for work with no idle deadline: ServeClient sets the first deadline once the
    // handshake is done.
    passSlots_.push_back({std::prev(clients_.end()), kNever, true, true});
    ++perAddress_[address];
    return client;
}

void CMyClientTable::Remove(SClient& client) {
    // Copied first, since Discard frees the record that client refers to.
    uint16_t userID = client.userID;
    Discard(client);
    for (IRemovalListener* listener : listeners_) listener->ClientLeft(userID);
}

void CMyClientTable::Discard(SClient& client) {
    TTransactSession session = client.session;
    // Must precede the erase below, as it reads the record's id and compares its address.
    ForgetUserID(client);
    auto slot = slotOfSession_.find(session);
    SPassSlot& s = passSlots_[slot->second];
    TList::iterator it = s.client;
    // From here the slot's iterator is about to dangle, so present must be checked before it is
    // followed.
    s.present = false;
    ++goneSlots_;
    slotOfSession_.erase(slot);
    auto count = perAddress_.find(client.address);
    if (count != perAddress_.end() && --count->second <= 0) perAddress_.erase(count);
    clients_.erase(it);
    UTransact::Dispose(session);
}

void CMyClientTable::Clear() {
    for (SClient& client : clients_) UTransact::Dispose(client.session);
    clients_.clear();
    byID_.clear();
    younger_.clear();
    perAddress_.clear();
    passSlots_.clear();
    slotOfSession_.clear();
    goneSlots_ = 0;
}

uint16_t CMyClientTable::NextUserID() {
    // The 16-bit counter wraps from 65535 to 0, and the second increment makes that 1.
    if (++lastUserID_ == 0) ++lastUserID_;
    return lastUserID_;
}

// The clients that share an id are few (one more per 65535 acceptances that
// the oldest outlives), so taking one out of its id's list costs no walk over
// the other clients.
void CMyClientTable::ForgetUserID(const SClient& client) {
    auto found = byID_.find(client.userID);
    if (found == byID_.end()) return;
    auto more = younger_.find(client.userID);
    if (more == younger_.end()) {
        byID_.erase(found);  // the only client with the id
        return;
    }
    std::vector<SClient*>& later = more->second;
    if (found->second == &client) {
        // With A, B and C sharing an id, A leaving puts B in byID_ and leaves only C in younger_.
        found->second = later.front();
        later.erase(later.begin());
    } else {
        later.erase(std::find(later.begin(), later.end(), &client));
    }
    if (later.empty()) younger_.erase(more);
}

SClient* CMyClientTable::Find(uint16_t userID) {
    auto found = byID_.find(userID);
    return found == byID_.end() ? nullptr : found->second;
}

SClient* CMyClientTable::FindNamedBy(uint32_t fieldValue) {
    if (fieldValue == 0 || fieldValue > UINT16_MAX) return nullptr;
    return Find(uint16_t(fieldValue));
}

SClient* CMyClientTable::FindBySession(const void* session) {
    auto found = slotOfSession_.find(session);
    return found == slotOfSession_.end() ? nullptr : &*passSlots_[found->second].client;
}

int CMyClientTable::CountAt(uint32_t address) const {
    auto found = perAddress_.find(address);
    return found == perAddress_.end() ? 0 : found->second;
}

void CMyClientTable::MarkWork(const void* session) {
    auto found = slotOfSession_.find(session);
    if (found != slotOfSession_.end()) passSlots_[found->second].work = true;
}

uint32_t CMyClientTable::SlotOf(const void* session) const {
    auto found = slotOfSession_.find(session);
    return found == slotOfSession_.end() ? SlotCount() : found->second;
}

void CMyClientTable::CompactSlots() {
    if (goneSlots_ == 0) return;
    uint32_t kept = 0;
    for (uint32_t slot = 0; slot < passSlots_.size(); ++slot) {
        SPassSlot& s = passSlots_[slot];
        if (!s.present) continue;
        // Slots A, gone, C: C moves from 2 to 1 and its session is mapped to 1. As kept never
        // exceeds slot, no unread slot is overwritten.
        if (kept != slot) {
            slotOfSession_[s.client->session] = kept;
            passSlots_[kept] = s;
        }
        ++kept;
    }
    passSlots_.resize(kept);
    goneSlots_ = 0;
}
