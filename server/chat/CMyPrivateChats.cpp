#include "server/chat/CMyPrivateChats.h"

#include <sodium.h>

#include <algorithm>

#include "framework/SError.h"

namespace {

uint32_t SodiumRandom() {
    // libsodium is made ready once, before its first use.
    static const bool ready = sodium_init() >= 0;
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
    return chat;
}

SPrivateChat* CMyPrivateChats::Find(uint32_t id) {
    if (id == 0) return nullptr;
    for (SPrivateChat& chat : chats_)
        if (chat.id == id) return &chat;
    return nullptr;
}

bool CMyPrivateChats::Join(SPrivateChat& chat, uint16_t userID) {
    if (chat.HasMember(userID)) return false;
    chat.members.push_back(userID);
    return true;
}

bool CMyPrivateChats::Leave(uint32_t id, uint16_t userID) {
    auto it = std::find_if(chats_.begin(), chats_.end(),
                           [id](const SPrivateChat& chat) { return chat.id == id; });
    if (it == chats_.end()) return false;
    auto member = std::find(it->members.begin(), it->members.end(), userID);
    if (member == it->members.end()) return false;
    it->members.erase(member);
    if (it->members.empty()) chats_.erase(it);
    return true;
}

void CMyPrivateChats::RemoveMember(uint16_t userID,
                                   const std::function<void(const SPrivateChat&)>& left) {
    for (auto it = chats_.begin(); it != chats_.end();) {
        auto next = std::next(it);
        auto member = std::find(it->members.begin(), it->members.end(), userID);
        if (member != it->members.end()) {
            it->members.erase(member);
            if (it->members.empty()) {
                chats_.erase(it);
            } else {
                left(*it);
            }
        }
        it = next;
    }
}

void CMyPrivateChats::Clear() {
    chats_.clear();
    counter_ = kFirstCounter;
}
