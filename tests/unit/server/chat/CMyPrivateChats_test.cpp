// The room store: ids from a scripted random source, members, destruction of
// empty rooms and the reset.
#include "server/chat/CMyPrivateChats.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

// A random source that hands out the given values, then 0.
CMyPrivateChats::TRandom Script(std::deque<uint32_t> values) {
    // The values are copied into the closure, so the caller's queue stays untouched, and mutable
    // lets each call take one off the front.
    return [values]() mutable {
        // The cast gives both return statements the same type, which the deduced return type of
        // the lambda requires.
        if (values.empty()) return uint32_t(0);
        uint32_t v = values.front();
        values.pop_front();
        return v;
    };
}

// The low byte of the random value is thrown away and replaced by the counter: 0xAABBCCDD with
// counter 1 gives 0xAABBCC01, and 0x000000FF with counter 3 gives 3. Each creation moves the
// counter on by one, so it stands at 5 after four rooms.
TEST(CMyPrivateChats, IdsKeepTheRandomHighBytesAndTheCounterAsLowByte) {
    CMyPrivateChats chats(Script({0xAABBCCDD, 0x12345678, 0x000000FF, 0xFFFFFFFF}));
    struct {
        uint32_t id;
    } expected[] = {
        {0xAABBCC01},  // the counter starts at 1
        {0x12345602},
        {0x00000003},
        {0xFFFFFF04},
    };
    for (const auto& e : expected) EXPECT_EQ(chats.Create(7).id, e.id);
    EXPECT_EQ(chats.Counter(), 5);
}

TEST(CMyPrivateChats, ZeroBecomesOneAndTakenIdsMoveUp) {
    // The counter is walked to 0 so that a random 0 gives the id 0.
    CMyPrivateChats chats(Script({}));
    std::vector<uint32_t> ids;
    // With every draw 0 the id is the counter alone: rooms 1 to 255 get the ids 1 to 255, and the
    // 256th meets the counter at 0.
    for (int i = 0; i < 256; ++i) ids.push_back(chats.Create(1).id);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[254], 255u);
    EXPECT_EQ(ids[255], 256u) << "0 becomes 1, taken ids 1 to 255 move it up to 256";
    EXPECT_EQ(chats.Counter(), 1) << "the counter wraps from 255 to 0 and goes on";
    EXPECT_EQ(chats.Create(1).id, 257u) << "1 is taken up to 256";
}

TEST(CMyPrivateChats, TakenIdsMovingPastTheTopWrapToOne) {
    // First round of the counter: 0x101 to 0x1FD, then 0xFFFFFFFE and
    // 0xFFFFFFFF. Second round: 0x200 to 0x2FD, then the draw that makes
    // 0xFFFFFFFE again, which moves up past both taken top ids.
    std::deque<uint32_t> draws(253, 0x100);
    draws.insert(draws.end(), {0xFFFFFFFF, 0xFFFFFFFF});
    // These 254 draws meet the counter at 0 to 253, which brings it back to 254 for the last draw.
    draws.insert(draws.end(), 254, 0x200);
    draws.push_back(0xFFFFFFFF);
    CMyPrivateChats chats(Script(draws));
    std::vector<uint32_t> ids;
    // The script works on its own copy, so the queue here still has all 510 entries to count by.
    for (size_t i = 0; i < draws.size(); ++i) ids.push_back(chats.Create(1).id);
    EXPECT_EQ(ids[253], 0xFFFFFFFEu);
    EXPECT_EQ(ids[254], 0xFFFFFFFFu);
    EXPECT_EQ(ids[255], 0x200u);
    // The lowest id handed out before is 0x101, so 1 is free and the search ends there.
    EXPECT_EQ(ids.back(), 1u) << "0xFFFFFFFE and 0xFFFFFFFF are taken, 0 becomes 1";
}

// The two ids are 0x101 and 0x202. Zero is never given to a room, so looking it up can serve as
// "no room".
TEST(CMyPrivateChats, NewestRoomComesFirstAndFindNeverAnswersZero) {
    CMyPrivateChats chats(Script({0x100, 0x200}));
    uint32_t first = chats.Create(1).id;
    uint32_t second = chats.Create(2).id;
    ASSERT_EQ(chats.Chats().size(), 2u);
    EXPECT_EQ(chats.Chats().front().id, second);
    EXPECT_EQ(chats.Chats().back().id, first);
    EXPECT_EQ(chats.Find(0), nullptr);
    ASSERT_NE(chats.Find(first), nullptr);
    EXPECT_EQ(chats.Find(first)->members, std::vector<uint16_t>{1});
    EXPECT_TRUE(chats.Find(first)->subject.Empty());
}

// The creator is the first member, and the others follow in the order they join. A second join by
// the same user changes nothing and returns false.
TEST(CMyPrivateChats, MembersJoinOnceAndTheLastToLeaveDestroysTheRoom) {
    CMyPrivateChats chats(Script({0x100}));
    SPrivateChat& chat = chats.Create(1);
    // The id is copied because the last step destroys the room, after which the reference must not
    // be used; the steps look the room up by id instead.
    uint32_t id = chat.id;
    EXPECT_TRUE(chats.Join(chat, 2));
    EXPECT_FALSE(chats.Join(chat, 2));
    EXPECT_TRUE(chats.Join(chat, 3));
    EXPECT_EQ(chat.members, (std::vector<uint16_t>{1, 2, 3}));
    struct {
        uint32_t id;
        uint16_t user;
        bool left;
        bool roomRemains;
    } steps[] = {
        {id, 9, false, true},      // no member
        {id + 1, 1, false, true},  // no such room
        {id, 2, true, true},      {id, 2, false, true}, {id, 1, true, true}, {id, 3, true, false},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(chats.Leave(s.id, s.user), s.left) << s.user;
        EXPECT_EQ(chats.Find(id) != nullptr, s.roomRemains) << s.user;
    }
}

// User 5 is alone in the first room, shares the second with user 6 and is not in the third. Only
// the second is reported: the first is destroyed as it empties, and the third is not touched.
TEST(CMyPrivateChats, RemoveMemberLeavesEveryRoomAndReportsTheOnesThatRemain) {
    CMyPrivateChats chats(Script({0x100, 0x200, 0x300}));
    SPrivateChat& alone = chats.Create(5);
    SPrivateChat& shared = chats.Create(5);
    chats.Join(shared, 6);
    SPrivateChat& other = chats.Create(6);
    // Taken before the removal, since the first room is gone afterwards. Reading all three
    // references this late also relies on rooms staying in place while others are created.
    uint32_t aloneID = alone.id, sharedID = shared.id, otherID = other.id;
    std::vector<uint32_t> reported;
    chats.RemoveMember(5, [&](const SPrivateChat& chat) {
        // The callback runs after the user has been taken out, so it sees the members who remain.
        EXPECT_FALSE(chat.HasMember(5));
        reported.push_back(chat.id);
    });
    EXPECT_EQ(reported, std::vector<uint32_t>{sharedID});
    EXPECT_EQ(chats.Find(aloneID), nullptr);
    ASSERT_NE(chats.Find(sharedID), nullptr);
    EXPECT_EQ(chats.Find(sharedID)->members, std::vector<uint16_t>{6});
    EXPECT_NE(chats.Find(otherID), nullptr);
}

TEST(CMyPrivateChats, ADepartureReachesOnlyTheRoomsTheUserStillBelongsTo) {
    CMyPrivateChats chats(Script({0x100, 0x200, 0x300, 0x400}));
    SPrivateChat& first = chats.Create(1);
    SPrivateChat& left = chats.Create(1);
    SPrivateChat& joined = chats.Create(2);
    SPrivateChat& last = chats.Create(3);
    for (SPrivateChat* chat : {&first, &left}) chats.Join(*chat, 2);
    // User 1 joins this room before the one created earlier. Join order and creation order
    // therefore differ, and the expected report, joined then last, can only follow the joins.
    chats.Join(last, 1);
    chats.Join(joined, 1);
    uint32_t firstID = first.id, leftID = left.id, joinedID = joined.id, lastID = last.id;
    ASSERT_TRUE(chats.Leave(leftID, 1));
    ASSERT_FALSE(chats.Leave(leftID, 1));
    std::vector<uint32_t> reported;
    chats.RemoveMember(1, [&](const SPrivateChat& chat) { reported.push_back(chat.id); });
    EXPECT_EQ(reported, (std::vector<uint32_t>{joinedID, lastID, firstID}))
        << "the room joined last first; the room left before is not reached";
    for (uint32_t id : {firstID, leftID, joinedID}) {
        ASSERT_NE(chats.Find(id), nullptr);
        EXPECT_EQ(chats.Find(id)->members, std::vector<uint16_t>{2});
    }
    EXPECT_EQ(chats.Find(lastID)->members, std::vector<uint16_t>{3});
    reported.clear();
    chats.RemoveMember(1, [&](const SPrivateChat& chat) { reported.push_back(chat.id); });
    EXPECT_TRUE(reported.empty()) << "a second departure finds no room";
    // Only user 2 is left in the rooms first, left and joined, so all three are destroyed without
    // a report and the room of user 3 remains.
    chats.RemoveMember(2, [&](const SPrivateChat& chat) { reported.push_back(chat.id); });
    EXPECT_TRUE(reported.empty()) << "user 2 was the last member of its three rooms";
    EXPECT_EQ(chats.Chats().size(), 1u);
    EXPECT_EQ(chats.Find(firstID), nullptr);
}

TEST(CMyPrivateChats, ManyRoomsAreEachFoundByTheirId) {
    CMyPrivateChats chats;
    std::vector<uint32_t> ids;
    // The counter goes round more than eleven times for 3000 rooms, so many ids share a low byte
    // and differ only in their high bytes.
    for (uint16_t user = 1; user <= 3000; ++user) ids.push_back(chats.Create(user).id);
    for (size_t i = 0; i < ids.size(); ++i) {
        const SPrivateChat* chat = chats.Find(ids[i]);
        ASSERT_NE(chat, nullptr) << i;
        EXPECT_EQ(chat->id, ids[i]);
        EXPECT_EQ(chat->members, std::vector<uint16_t>{uint16_t(i + 1)});
    }
    // Room i has the single member i + 1, so each departure at an even index destroys that room,
    // and the odd ones must still be found.
    for (size_t i = 0; i < ids.size(); i += 2) EXPECT_TRUE(chats.Leave(ids[i], uint16_t(i + 1)));
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(chats.Find(ids[i]) != nullptr, i % 2 == 1);
    chats.Clear();
    EXPECT_EQ(chats.Find(ids[1]), nullptr);
}

TEST(CMyPrivateChats, ClearDestroysEveryRoomAndRestartsTheCounter) {
    CMyPrivateChats chats(Script({0x100, 0x200, 0x300}));
    chats.Create(1);
    chats.Create(2);
    chats.Clear();
    EXPECT_TRUE(chats.Chats().empty());
    EXPECT_EQ(chats.Counter(), CMyPrivateChats::kFirstCounter);
    // The counter restarts but the random source goes on: the third draw, 0x300, meets counter 1
    // and gives 0x301. Without the restart it would be 0x303.
    EXPECT_EQ(chats.Create(1).id, 0x301u);
}

TEST(CMyPrivateChats, TheSystemGeneratorVariesTheHighBytes) {
    CMyPrivateChats chats;
    uint32_t a = chats.Create(1).id, b = chats.Create(1).id, c = chats.Create(1).id;
    EXPECT_EQ(a & 0xFF, 1u);
    EXPECT_EQ(b & 0xFF, 2u);
    // All three draws must agree for this to fail. Two equal neighbours are allowed, which keeps a
    // chance failure down to about one in 2 to the power of 48.
    EXPECT_FALSE((a >> 8) == (b >> 8) && (b >> 8) == (c >> 8))
        << "three draws of 24 random bits are not all equal";
}

}  // namespace
