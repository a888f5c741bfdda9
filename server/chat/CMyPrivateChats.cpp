/*
 * Keeps the rooms in a list and two indexes beside it, list iterators by room id and room ids by
 * user. Create and Join write to all the places a membership is recorded; Leave and RemoveMember
 * undo it through TakeOut, which also destroys an emptied room. Storing iterators works because a
 * list's iterators stay valid while other rooms are added or erased.
 */
#include "server/chat/CMyPrivateChats.h"

#include <sodium.h>

#include <algorithm>

#include "framework/SError.h"

namespace {

uint32_t SodiumRandom() {
    // libsodium is made ready once, before its first use.
    static const bool ready = sodium_init() >= 0;
    // sodium_init gives 1 when the library was ready already, so only a negative result is a
    // failure; it is remembered, and every later call raises again.
    if (!ready) RaiseErrorAt(errClass_General, errGen_BadState, "sodium_init", __LINE__);
    return randombytes_random();
}

}  // namespace

bool SPrivateChat::HasMember(uint16_t userID) const {
    return std::find(members.begin(), members.end(), userID) != members.end();
}

CMyPrivateChats::CMyPrivateChats() : random_(SodiumRandom) {}

CMyPrivateChats::CMyPrivateChats(TRandom random) : random_(std::move(random)) {}

uint32_t CMyPrivateChats::NewID() {
    // With 0xA1B2C3D4 drawn and the counter at 5 the id is 0xA1B2C305.
    uint32_t id = (random_() & 0xFFFFFF00u) | counter_;
    ++counter_;  // wraps from 255 to 0
    if (id == 0) id = 1;
    while (Find(id)) {
        if (++id == 0) id = 1;
    }
    return id;
}

SPrivateChat& CMyPrivateChats::Create(uint16_t creatorID) {
    uint32_t id = NewID();
    SPrivateChat& chat = chats_.emplace_front();
    chat.id = id;
    chat.members.push_back(creatorID);
    // Relies on emplace_front above: begin() is the new room.
    byID_.emplace(id, chats_.begin());
    rooms_[creatorID].push_back(id);
    return chat;
}

SPrivateChat* CMyPrivateChats::Find(uint32_t id) {
    auto found = byID_.find(id);  // 0 is never a key
    return found == byID_.end() ? nullptr : &*found->second;
}

bool CMyPrivateChats::Join(SPrivateChat& chat, uint16_t userID) {
    if (chat.HasMember(userID)) return false;
    chat.members.push_back(userID);
    rooms_[userID].push_back(chat.id);
    return true;
}

bool CMyPrivateChats::Leave(uint32_t id, uint16_t userID) {
    auto found = byID_.find(id);
    if (found == byID_.end() || !found->second->HasMember(userID)) return false;
    TakeOut(found->second, userID);
    Forget(userID, id);
    return true;
}

void CMyPrivateChats::RemoveMember(uint16_t userID,
                                   const std::function<void(const SPrivateChat&)>& left) {
    auto found = rooms_.find(userID);
    if (found == rooms_.end()) return;
    // The ids are moved out and the user's entry erased first, so the loop needs no Forget.
    std::vector<uint32_t> ids = std::move(found->second);
    rooms_.erase(found);
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        auto chat = byID_.find(*id);
        if (chat == byID_.end()) continue;
        // Copied, since TakeOut may erase the index entry that holds it.
        TList::iterator room = chat->second;
        if (TakeOut(room, userID)) left(*room);
    }
}

bool CMyPrivateChats::TakeOut(TList::iterator chat, uint16_t userID) {
    std::vector<uint16_t>& members = chat->members;
    auto member = std::find(members.begin(), members.end(), userID);
    if (member != members.end()) members.erase(member);
    if (!members.empty()) return true;
    // The index goes first because its key is read from the room itself.
    byID_.erase(chat->id);
    chats_.erase(chat);
    return false;
}

void CMyPrivateChats::Forget(uint16_t userID, uint32_t chatID) {
    auto found = rooms_.find(userID);
    if (found == rooms_.end()) return;
    std::vector<uint32_t>& ids = found->second;
    auto id = std::find(ids.begin(), ids.end(), chatID);
    if (id != ids.end()) ids.erase(id);
    if (ids.empty()) rooms_.erase(found);
}

void CMyPrivateChats::Clear() {
    byID_.clear();
    rooms_.clear();
    chats_.clear();
    counter_ = kFirstCounter;
}
