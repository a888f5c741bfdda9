// The private chat rooms the application object keeps: each with its id,
// its members in order of joining (the creator first) and its subject. A
// room exists while it has members; the store destroys it when the last one
// leaves. The store knows nothing of the network: the room transactions
// (CMyChatRooms.h) send the notices.
//
// Members are kept by user id and looked up again with
// CMyServerContext::FindClient whenever they are reached, since no pointer to a
// client record may outlive a processing pass.
//
// Two indexes keep every lookup from walking the rooms: rooms by id, and the
// rooms each user belongs to, so that a departing user leaves its own rooms
// without the others being looked at. Work within one room (a member's check
// or removal) is linear in that room's members, as its notices are anyway.
//
// Room ids. A new id is a 32-bit random number from the system's
// cryptographic generator (others must not guess the id of a room they were
// not invited to: joining needs nothing but the id) whose lowest byte is
// replaced by the room counter; the counter goes up by one for every new room
// and wraps from 255 to 0. An id of 0 becomes 1, and while a room with the id
// exists the id goes up by one (0 again becoming 1).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

#include "framework/PString.h"

struct SPrivateChat {
    uint32_t id = 0;                // never 0
    std::vector<uint16_t> members;  // user ids in order of joining, creator first
    PStr255 subject;                // empty: none set

    bool HasMember(uint16_t userID) const;
};

class CMyPrivateChats {
public:
    using TRandom = std::function<uint32_t()>;
    using TList = std::list<SPrivateChat>;

    static constexpr uint8_t kFirstCounter = 1;

    // Ids take their random part from libsodium's generator, or from the
    // given source (tests).
    CMyPrivateChats();
    explicit CMyPrivateChats(TRandom random);

    // Makes a room with a new id, the creator as its only member and no
    // subject, at the front of the list. The reference stays valid until the
    // room is destroyed.
    SPrivateChat& Create(uint16_t creatorID);
    // The room with that id, or null (0 never names a room).
    SPrivateChat* Find(uint32_t id);

    // Appends the member unless it is one already; true when it was added.
    // The room must be one of this store's.
    bool Join(SPrivateChat& chat, uint16_t userID);
    // Takes the member out of the room and destroys the room when it is then
    // empty. False when there is no such room or the user was no member.
    bool Leave(uint32_t id, uint16_t userID);

    // Takes the user out of every room it belongs to, the room it joined last
    // first, destroying rooms that become empty. Calls `left(room)` for every
    // room that still has members, after the user is gone from it.
    void RemoveMember(uint16_t userID, const std::function<void(const SPrivateChat&)>& left);

    // Destroys every room and sets the counter back to its first value.
    void Clear();

    const TList& Chats() const { return chats_; }  // newest first
    uint8_t Counter() const { return counter_; }

private:
    uint32_t NewID();
    // Takes the member out of the room, destroying the room when it is then
    // empty; true when the room remains. The member's own index is not changed.
    bool TakeOut(TList::iterator chat, uint16_t userID);
    // Takes the room out of the user's index.
    void Forget(uint16_t userID, uint32_t chatID);

    TRandom random_;
    TList chats_;                                         // newest first
    std::unordered_map<uint32_t, TList::iterator> byID_;  // every room by its id
    // The room ids of each member, in the order it joined them.
    std::unordered_map<uint16_t, std::vector<uint32_t>> rooms_;
    uint8_t counter_ = kFirstCounter;
};
