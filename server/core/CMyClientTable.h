// The client table: the record of every accepted main-port connection, in
// order of acceptance, with the indexes the server reaches clients by (user
// id, peer address, session) and the pass slots the client pass walks. The
// table owns the records and, through them, their sessions.
//
// User ids. The table gives them: the next id is the last one plus 1, with 0
// skipped, so ids run 1 to 65535 and then start again at 1; they are not
// checked against clients still connected. When ids have wrapped, several
// clients may share one id; Find gives the oldest of them, and when it leaves
// the next oldest takes its place (each id keeps its clients in order).
//
// Only the client pass adds and removes records; handlers may change the
// records they are given or find, but no pointer to a record may be kept
// across passes (keep the user id and Find it again). A visitor of ForEach
// must not add or remove clients.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "framework/UTransact.h"
#include "server/core/SClient.h"

class CMyClientTable {
public:
    using TList = std::list<SClient>;

    // Told of every client that leaves the server (Remove): its record is
    // gone and its session disposed, and the other clients have not been told
    // yet (the application sends tran_UserLeft afterwards). Listeners are told
    // in the order they were added.
    class IRemovalListener {
    public:
        virtual ~IRemovalListener() = default;
        virtual void ClientLeft(uint16_t userID) = 0;
    };

    // What the client pass needs of a client that has nothing to do lies
    // here, densely and in acceptance order, so that such a client costs a
    // few memory reads and no pointer chase (no system call either).
    struct SPassSlot {
        TList::iterator client;
        uint32_t awayAt;  // the idle rule marks the client away once now passes this
        bool present;     // false once the client has gone (compacted by CompactSlots)
        bool work;        // an event came for the client since it was last served
    };
    static constexpr uint32_t kNever = UINT32_MAX;

    CMyClientTable() = default;
    ~CMyClientTable() { Clear(); }
    CMyClientTable(const CMyClientTable&) = delete;
    CMyClientTable& operator=(const CMyClientTable&) = delete;

    // Appends a record for the accepted session (owned by the table from now
    // on) with the peer address and the next user id; every other field is
    // zero or empty. Its slot is present and marked for work.
    SClient& Add(TTransactSession session, uint32_t address);
    // Takes the client out of the list and every index, frees the record,
    // disposes its session, then tells the removal listeners.
    void Remove(SClient& client);
    // The same without telling anybody: for a connection that never spoke
    // the protocol.
    void Discard(SClient& client);
    // Frees every record and disposes every session, telling nobody. User ids
    // go on from the last one given.
    void Clear();

    void AddRemovalListener(IRemovalListener& listener) { listeners_.push_back(&listener); }

    // The oldest client with the id, or null.
    SClient* Find(uint16_t userID);
    // The client a user-id field names: ids are 16-bit, so a larger value (or
    // 0) names nobody rather than the id it would wrap to.
    SClient* FindNamedBy(uint32_t fieldValue);
    // The client of the session, or null.
    SClient* FindBySession(const void* session);
    // How many clients have this peer address.
    int CountAt(uint32_t address) const;
    size_t Count() const { return clients_.size(); }
    bool Empty() const { return clients_.empty(); }

    // Calls visit(client) for every client in order of acceptance.
    template <typename Visit>
    void ForEach(Visit&& visit) {
        for (SClient& client : clients_) visit(client);
    }
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (const SClient& client : clients_) visit(client);
    }

    // The pass slots, in order of acceptance; removed clients keep a slot
    // that is no longer present until CompactSlots.
    uint32_t SlotCount() const { return uint32_t(passSlots_.size()); }
    SPassSlot& Slot(uint32_t index) { return passSlots_[index]; }
    // Marks the slot of the session (if it is a client's) for work.
    void MarkWork(const void* session);
    // The slot of the session's client; SlotCount() when it is no client's.
    uint32_t SlotOf(const void* session) const;
    // Drops the slots of removed clients, keeping the order of the others.
    void CompactSlots();

private:
    uint16_t NextUserID();
    void ForgetUserID(const SClient& client);

    TList clients_;  // oldest first
    // By user id: the client Find gives. Ids that more clients hold (only
    // after ids wrap) list the younger ones too, oldest first.
    std::unordered_map<uint16_t, SClient*> byID_;
    std::unordered_map<uint16_t, std::vector<SClient*>> younger_;
    std::unordered_map<uint32_t, int> perAddress_;
    std::vector<SPassSlot> passSlots_;
    uint32_t goneSlots_ = 0;
    std::unordered_map<const void*, uint32_t> slotOfSession_;  // a client's session -> its slot
    uint16_t lastUserID_ = 0;
    std::vector<IRemovalListener*> listeners_;  // not owned; they outlive the table's use
};
