/*
 * Checks the transaction layer byte by byte, mostly without a socket. Small builders compose
 * handshakes and framed parts. A fake link holds them as what the peer sent, and the session reads
 * them when it is polled or asked for a request or reply. What the session writes is collected on
 * the same link and compared with exact bytes. Most tests start from a fixture whose handshake is
 * already accepted, because transactions are not read before that. The last test repeats the path
 * over a loopback socket, where the test must also turn the application loop for anything to move.
 */
#include "framework/UTransact.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/CFieldList.h"
#include "framework/SError.h"
#include "framework/UApplication.h"
#include "framework/UBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An in-memory connection: the test feeds what the peer sends and reads what
// the session sent. It can also overstate what waits, as a faulty transport.
class CFakeLink : public UTransact::CLink {
public:
    void Feed(const Bytes& bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }
    uint32_t Unread() const { return uint32_t(in_.size() - at_); }

    // The overstatement is added only here, while Receive still hands out only what was fed. With
    // 5 bytes fed and an overstatement of 20 the session is told 25, enough for a 20-byte header,
    // and then gets 5.
    uint32_t GetReceiveSize() override { return connected ? Unread() + overstate : 0; }
    uint32_t Receive(void* data, uint32_t capacity) override {
        if (!connected) return 0;
        uint32_t n = std::min(capacity, Unread());
        // Bytes are never erased from the buffer, only passed by the read position, so Unread
        // falls by exactly n. The minimum above keeps the copy inside what was fed.
        std::memcpy(data, in_.data() + at_, n);
        at_ += n;
        return n;
    }
    void Send(const uint8_t* data, uint32_t length) override {
        // One entry per call lets a comparison of the whole list check the number of writes as
        // well as their bytes.
        sent.emplace_back(data, data + length);
        // Nothing drains this count. It grows with each send until a test sets it, which is how a
        // peer that does not read is imitated.
        unsent += length;
    }
    uint32_t GetUnsentSize() override { return unsent; }
    // Only the flag drops and the fed bytes stay. A test can raise the flag again and see whether
    // the session itself refuses to read on.
    void Disconnect() override { connected = false; }
    bool IsConnected() override { return connected; }

    std::vector<Bytes> sent;  // one entry per Send call
    uint32_t unsent = 0;
    uint32_t overstate = 0;
    bool connected = true;

private:
    Bytes in_;
    size_t at_ = 0;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes U32(uint32_t v) {
    Bytes b(4);
    UBytes::PutU32(b.data(), v);
    return b;
}

// Twelve bytes: the magic, the four-byte code CRVN, then version and subversion, high byte first.
// The magic must have at least four characters, since exactly four are copied from it.
Bytes Handshake(const char* magic, uint16_t version, uint16_t subVersion = 2) {
    return Cat(
        {Text(std::string(magic, 4)),
         Text("CRVN"),
         {uint8_t(version >> 8), uint8_t(version), uint8_t(subVersion >> 8), uint8_t(subVersion)}});
}

// Serves in both directions: as the input a server session accepts, and as the exact output
// expected of a client session's SendHandshake.
const Bytes kHello = Handshake("TRTP", 1);

// Twenty bytes: a zero, the reply flag, the type in two bytes, then id, error, total and data size
// in four bytes each. Total is the size of the whole request, data size that of this part. Both
// are free arguments so that a test can announce bytes it never feeds.
Bytes Header(uint8_t isReply, uint16_t type, uint32_t id, uint32_t total, uint32_t dataSize,
             uint32_t error = 0) {
    return Cat({{0, isReply, uint8_t(type >> 8), uint8_t(type)},
                U32(id),
                U32(error),
                U32(total),
                U32(dataSize)});
}

// One part: its header announces exactly the data that follows.
Bytes Part(uint16_t type, uint32_t id, uint32_t total, const Bytes& data, uint8_t isReply = 0) {
    return Cat({Header(isReply, type, id, total, uint32_t(data.size())), data});
}

// A whole request in one part.
Bytes Request(uint16_t type, uint32_t id, const Bytes& data) {
    return Part(type, id, uint32_t(data.size()), data);
}

void Append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Counts upward from the first value and wraps after 255, so a lost, doubled or swapped piece of a
// short buffer shows in a comparison.
Bytes Filled(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(first + i);
    return b;
}

// A copy of what a request held, usable after the request itself is disposed.
struct STaken {
    uint16_t type;
    uint32_t id;
    Bytes data;
};

// A session over a fake link; open unless asked otherwise (handshake accepted,
// its answer cleared from the sent list).
struct SSession {
    // The session keeps using the link, so the link is declared before it: members are built in
    // that order and destroyed in reverse, and the destructor body disposes the session while the
    // link still exists.
    explicit SSession(bool open = true) : s(UTransact::NewOnLink(&link)) {
        if (!open) return;
        link.Feed(kHello);
        EXPECT_EQ(UTransact::ReceiveHandshake(s, nullptr, nullptr), UTransact::handshake_Read);
        UTransact::AcceptHandshake(s);
        // The accept wrote its 8-byte answer. Clearing both the list and the count lets tests
        // compare sent messages and unsent sizes from zero.
        link.sent.clear();
        link.unsent = 0;
    }
    ~SSession() { UTransact::Dispose(s); }

    // Takes, reads and disposes the next request.
    std::optional<STaken> Take(uint16_t filter = 0, bool completeOnly = true) {
        // Asking for a request also reads what waits on the link, so tests can feed and take
        // without a Poll between. A filter of 0 matches every type. With completeOnly false a
        // request still missing bytes is handed out too, with what it has so far.
        TTransactRequest r = UTransact::GetNextRequest(s, filter, completeOnly);
        if (r == nullptr) return std::nullopt;
        CFieldList list;
        UTransact::GetRequestFields(r, list);
        STaken t{UTransact::GetRequestType(r), UTransact::GetRequestID(r),
                 UFieldData::TakeData(list)};
        // Type, id and data are copied out before this, since the handle is finished afterwards.
        // Disposing also frees the id: until then a later part with the same id would join this
        // request.
        UTransact::DisposeRequest(r);
        return t;
    }

    CFakeLink link;
    TTransactSession s;
};

// Gives the class and code of the SError a call raises, or a pair of zeros when it raises nothing.
// Exceptions of other types pass through and fail the test.
template <typename F>
std::pair<int, int> RaisedBy(F call) {
    try {
        call();
    } catch (const SError& e) {
        return {e.errClass, e.code};
    }
    return {0, 0};
}

const std::pair<int, int> kBadParam{errClass_General, errGen_BadParam};

// ---- Handshake.

TEST(UTransactHandshake, ResultsAndAnswersByInput) {
    // A handshake is consumed only when all 12 bytes are there: eleven stay unread, while of 17
    // bytes the last 5 remain. A wrong version is answered with code 1, a wrong magic with nothing
    // at all.
    struct {
        const char* what;
        Bytes bytes;
        int result;
        std::vector<Bytes> answers;
        uint32_t unread;  // bytes left waiting afterwards
    } cases[] = {
        {"accepted form", kHello, UTransact::handshake_Read, {}, 0},
        {"version 2",
         Handshake("TRTP", 2),
         UTransact::handshake_BadVersion,
         {Cat({Text("TRTP"), U32(1)})},
         0},
        {"version 0",
         Handshake("TRTP", 0),
         UTransact::handshake_BadVersion,
         {Cat({Text("TRTP"), U32(1)})},
         0},
        {"other magic", Handshake("HTTP", 1), UTransact::handshake_BadMagic, {}, 0},
        {"eleven bytes",
         Bytes(kHello.begin(), kHello.end() - 1),
         UTransact::handshake_NotYet,
         {},
         11},
        {"with more behind", Cat({kHello, Filled(5)}), UTransact::handshake_Read, {}, 5},
    };
    for (const auto& c : cases) {
        SSession t(false);
        t.link.Feed(c.bytes);
        uint8_t code[4] = {0};
        uint16_t subVersion = 0;
        EXPECT_EQ(UTransact::ReceiveHandshake(t.s, code, &subVersion), c.result) << c.what;
        EXPECT_EQ(t.link.sent, c.answers) << c.what;
        EXPECT_EQ(t.link.Unread(), c.unread) << c.what;
        // Even a well-formed handshake leaves the session closed. Reading and accepting are
        // separate steps, so the owner can still refuse after seeing the code and subversion.
        EXPECT_FALSE(UTransact::IsHandshakeDone(t.s)) << c.what;
        if (c.result == UTransact::handshake_Read) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(code), 4), "CRVN") << c.what;
            EXPECT_EQ(subVersion, 2) << c.what;
        }
    }
}

TEST(UTransactHandshake, OneByteAtATimeIsReadOnlyAtTwelve) {
    SSession t(false);
    Bytes stream = Cat({kHello, Request(107, 1, {0, 0})});
    // The expected unread count climbs from 1 to 11 while the answer is NotYet, then drops to 0
    // with the twelfth byte, when all are taken at once.
    for (size_t i = 0; i < kHello.size(); i++) {
        t.link.Feed({stream[i]});
        int want = i + 1 < kHello.size() ? UTransact::handshake_NotYet : UTransact::handshake_Read;
        EXPECT_EQ(UTransact::ReceiveHandshake(t.s, nullptr, nullptr), want) << i;
        EXPECT_EQ(t.link.Unread(), i + 1 < kHello.size() ? i + 1 : 0) << i;
    }
    // Read once: asking again reads nothing more, and nothing is answered yet.
    t.link.Feed(Bytes(stream.begin() + kHello.size(), stream.end()));
    EXPECT_EQ(UTransact::ReceiveHandshake(t.s, nullptr, nullptr), UTransact::handshake_Read);
    // The request behind the handshake is 20 bytes of header and 2 of data. All 22 must stay on
    // the link, since the repeated call only reports the earlier result.
    EXPECT_EQ(t.link.Unread(), 22u);
    EXPECT_TRUE(t.link.sent.empty());
}

TEST(UTransactHandshake, TransactionsWaitUntilTheHandshakeIsAccepted) {
    SSession t(false);
    t.link.Feed(Cat({kHello, Request(107, 1, {0, 0})}));
    ASSERT_EQ(UTransact::ReceiveHandshake(t.s, nullptr, nullptr), UTransact::handshake_Read);
    // The handshake has been read but not accepted, so the request must neither be delivered nor
    // even taken off the link.
    EXPECT_FALSE(t.Take());
    EXPECT_EQ(t.link.Unread(), 22u);

    UTransact::AcceptHandshake(t.s);
    UTransact::AcceptHandshake(t.s);  // already done: nothing sent again
    EXPECT_EQ(t.link.sent, std::vector<Bytes>{Cat({Text("TRTP"), U32(0)})});
    EXPECT_TRUE(UTransact::IsHandshakeDone(t.s));
    auto taken = t.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->type, 107);
    // The answer has already gone out as an acceptance, so a refusal after it is a parameter error
    // instead of a second answer.
    EXPECT_EQ(RaisedBy([&] { UTransact::RejectHandshake(t.s, 1); }), kBadParam);
}

// Code 0 is what an acceptance sends, and a client opens on it. A rejection asked for with 0
// therefore goes out as 1, while other codes pass unchanged.
TEST(UTransactHandshake, RejectionCarriesTheCodeAndNeverZero) {
    struct {
        uint32_t code, sent;
    } cases[] = {{0, 1}, {1, 1}, {7, 7}};
    for (const auto& c : cases) {
        SSession t(false);
        t.link.Feed(kHello);
        UTransact::ReceiveHandshake(t.s, nullptr, nullptr);
        UTransact::RejectHandshake(t.s, c.code);
        EXPECT_EQ(t.link.sent, std::vector<Bytes>{Cat({Text("TRTP"), U32(c.sent)})});
        EXPECT_FALSE(UTransact::IsHandshakeDone(t.s));
    }
}

// ---- Reading parts.

TEST(UTransactParts, HowTheStreamIsCutDoesNotMatter) {
    // One field in wire form: a count of 1, the id 100, a length of 2, then the two characters.
    const Bytes list = {0, 1, 0, 100, 0, 2, 'h', 'i'};
    const Bytes b = Filled(16);
    const Bytes stream = Cat({
        Request(107, 1, list),
        Header(0, 200, 2, 0, 0),                             // no data: nothing
        Part(0, 3, 4, {9, 9, 9, 9}, 1),                      // a reply: dropped
        Part(300, 4, 16, Bytes(b.begin(), b.begin() + 10)),  // first of two parts
        Part(300, 4, 16, Bytes(b.begin() + 10, b.end())),    // second
        Request(355, 5, {0, 0}),
    });
    // The sizes sit around the 20-byte header: 19 leaves it one byte short, 20 ends exactly on it
    // and 21 brings the first data byte along. Sizes 1 and 2 cut through every number, and 1000
    // delivers the whole 150-byte stream in one feed. Each must give the same three requests.
    for (size_t chunk : {1, 2, 19, 20, 21, 33, 1000}) {
        SSession t;
        std::vector<STaken> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            size_t end = std::min(stream.size(), at + chunk);
            t.link.Feed(Bytes(stream.begin() + at, stream.begin() + end));
            while (auto taken = t.Take()) got.push_back(*taken);
        }
        ASSERT_EQ(got.size(), 3u) << chunk;
        EXPECT_EQ(got[0].id, 1u);
        EXPECT_EQ(got[0].type, 107);
        EXPECT_EQ(got[0].data, list);
        EXPECT_EQ(got[1].id, 4u);
        EXPECT_EQ(got[1].data, b) << chunk;
        EXPECT_EQ(got[2].id, 5u);
        // The dropped reply, the empty part and the taken requests must leave no bytes charged to
        // the session.
        EXPECT_EQ(UTransact::GetHeldBytes(t.s), 0u) << chunk;
        EXPECT_FALSE(UTransact::IsBroken(t.s));
    }
}

TEST(UTransactParts, TwoPartsOfTotalSixteenAreDeliveredOnceWhole) {
    SSession t;
    const Bytes data = Filled(16);
    t.link.Feed(Part(200, 7, 16, Bytes(data.begin(), data.begin() + 10)));
    EXPECT_FALSE(t.Take());
    t.link.Feed(Part(200, 7, 16, Bytes(data.begin() + 10, data.end())));
    auto taken = t.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->data, data);
    EXPECT_FALSE(t.Take());
}

// A request counts as complete once its bytes reach the total announced last. Here 10 bytes meet a
// total of 10 although 6 more follow under the same id, so the outcome depends on whether the
// request is taken before or after those are read.
TEST(UTransactParts, APartAnnouncingItsOwnSizeAsTotalIsDeliverableAlone) {
    const Bytes data = Filled(16);
    const Bytes first = Part(200, 7, 10, Bytes(data.begin(), data.begin() + 10));
    const Bytes second = Part(200, 7, 10, Bytes(data.begin() + 10, data.end()));

    {  // Taken before the second part is read: 10 bytes, and the rest is lost.
        SSession t;
        t.link.Feed(first);
        TTransactRequest r = UTransact::GetNextRequest(t.s, 0, true);
        ASSERT_NE(r, nullptr);
        CFieldList list;
        UTransact::GetRequestFields(r, list);
        EXPECT_EQ(UFieldData::GetData(list).size(), 10u);
        t.link.Feed(second);
        // The id still belongs to the request in hand, so the 6 late bytes join it and no new
        // request appears. They are gone when it is disposed.
        EXPECT_EQ(UTransact::GetNextRequest(t.s, 0, true), nullptr);
        UTransact::DisposeRequest(r);
        EXPECT_FALSE(t.Take());
    }
    {  // Both read before it is taken: all 16.
        SSession t;
        t.link.Feed(Cat({first, second}));
        auto taken = t.Take();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->data, data);
        EXPECT_FALSE(t.Take());
    }
}

// Parts are matched by id alone. The later part replaces the type, and its total of 2 is already
// met by the 5 joined bytes, so one request of type 108 comes out.
TEST(UTransactParts, TheSameIdTwiceBeforeTakingJoinsWithTheSecondType) {
    SSession t;
    t.link.Feed(Cat({Request(105, 9, {1, 2, 3}), Request(108, 9, {4, 5})}));
    auto taken = t.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->type, 108);
    EXPECT_EQ(taken->data, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_FALSE(t.Take());
}

TEST(UTransactParts, RepliesAndEmptyPartsProduceNothing) {
    SSession t;
    // The reply carries id 1 as the real request does, and its three sevens must not end up in
    // that request's data. The header for id 3 announces 5 bytes but brings none, so not even an
    // unfinished request may appear, which is why Take is called with completeOnly false.
    t.link.Feed(Cat({Part(0, 1, 3, {7, 7, 7}, 1), Header(0, 107, 2, 0, 0), Header(0, 107, 3, 5, 0),
                     Request(200, 1, {0, 0})}));
    auto taken = t.Take(0, false);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, 1u);
    EXPECT_EQ(taken->data, (Bytes{0, 0}));
    EXPECT_FALSE(t.Take(0, false));
    EXPECT_EQ(t.link.Unread(), 0u);
}

TEST(UTransactParts, OldestFirstAndAnIncompleteRequestBlocksNothing) {
    SSession t;
    t.link.Feed(Cat({Part(200, 1, 20, Filled(10)), Request(300, 2, {0, 0}), Request(200, 3, {0, 0}),
                     Request(300, 4, {0, 0})}));
    EXPECT_EQ(t.Take(200)->id, 3u);  // the filter skips 2; the incomplete 1 waits
    EXPECT_EQ(t.Take()->id, 2u);
    EXPECT_EQ(t.Take()->id, 4u);
    EXPECT_FALSE(t.Take());
    auto partial = t.Take(0, false);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->id, 1u);
    EXPECT_EQ(partial->data.size(), 10u);
}

TEST(UTransactParts, OrderIsByTheFirstPartNotByCompletion) {
    SSession t;
    // 1 and 3 wait for a second part while 2 is complete at once.
    t.link.Feed(Cat({Part(200, 1, 4, {1, 1}), Request(300, 2, {0, 0}), Part(200, 3, 4, {3, 3})}));
    // Reads the parts without taking anything, which fixes the order 1, 2, 3. The next feed then
    // completes 3 before 1, and delivery must still follow the first parts.
    UTransact::Poll(t.s);
    t.link.Feed(Cat({Part(200, 3, 4, {3, 3}), Part(200, 1, 4, {1, 1})}));
    EXPECT_EQ(t.Take()->id, 1u);
    EXPECT_EQ(t.Take()->id, 2u);
    auto last = t.Take();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id, 3u);
    EXPECT_EQ(last->data, (Bytes{3, 3, 3, 3}));
    EXPECT_FALSE(t.Take());
}

TEST(UTransactParts, APartAnnouncingMoreMakesAWaitingRequestUnfinishedAgain) {
    SSession t;
    // Request 1 is complete at 2 of 2 bytes, then its second part raises the total to 6 with only
    // 4 there. It stops being deliverable and lets request 2 pass until the last 2 bytes arrive.
    t.link.Feed(Cat({Request(200, 1, {0, 0}), Part(200, 1, 6, {1, 1}), Request(300, 2, {0, 0})}));
    EXPECT_EQ(t.Take()->id, 2u);
    EXPECT_FALSE(t.Take());
    t.link.Feed(Part(200, 1, 6, {2, 2}));
    auto taken = t.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, 1u);
    EXPECT_EQ(taken->data, (Bytes{0, 0, 1, 1, 2, 2}));
}

TEST(UTransactParts, ATakenRequestKeepsItsIdUntilItIsDisposed) {
    SSession t;
    t.link.Feed(Request(200, 7, {1}));
    TTransactRequest r = UTransact::GetNextRequest(t.s, 0, true);
    ASSERT_NE(r, nullptr);
    t.link.Feed(Request(201, 7, {2}));  // joins the taken request: never delivered
    EXPECT_EQ(UTransact::GetNextRequest(t.s, 0, true), nullptr);
    // The join reached the request already in the caller's hands: its type has changed from 200 to
    // 201. Type and data are settled only once no further part with that id can be read.
    EXPECT_EQ(UTransact::GetRequestType(r), 201);
    UTransact::DisposeRequest(r);
    EXPECT_EQ(UTransact::GetHeldBytes(t.s), 0u);
    t.link.Feed(Request(202, 7, {3}));
    auto taken = t.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->type, 202);
    EXPECT_EQ(taken->data, (Bytes{3}));
}

TEST(UTransactParts, FieldsMoveOutOfTheRequestOnce) {
    SSession t;
    t.link.Feed(Request(200, 1, {0, 1, 0, 5, 0, 1, 42}));
    TTransactRequest r = UTransact::GetNextRequest(t.s, 0, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(UTransact::GetRequestSession(r), t.s);
    CFieldList list;
    UTransact::GetRequestFields(r, list);
    EXPECT_EQ(UFieldData::GetInteger(list, 5), 42u);
    UTransact::GetRequestFields(r, list);  // the request kept nothing
    EXPECT_EQ(UFieldData::GetFieldCount(list), 0u);
    UTransact::DisposeRequest(r);
}

// ---- Limits on what a peer can make the session hold.

TEST(UTransactLimits, OversizedAnnouncementsAndHoardingBreakTheSession) {
    const uint32_t max = UTransact::kMaxRequestSize;
    // Each part announces the full request limit but brings only 900 KiB, so it stays unfinished
    // and is held. Four make 3600 KiB, under the 4 MiB that four whole requests would take; five
    // make 4500 KiB and must break the session.
    const Bytes big = Filled(900 * 1024);
    auto unfinished = [&](int n) {
        Bytes out;
        for (int i = 1; i <= n; i++) Append(out, Part(200, uint32_t(i), max, big));
        return out;
    };
    // A size exactly at the limit is allowed, as the 1 MiB announcement shows, and one byte more
    // is not. An oversized header is judged on its announcement alone, without waiting for data.
    // The limit also holds for joined parts: 600 and 600 KiB pass 1 MiB although each part alone
    // is fine.
    struct {
        const char* what;
        Bytes bytes;
        uint32_t overstate;
        bool broken;
    } cases[] = {
        {"data size 1 MiB + 1", Header(0, 200, 1, max, max + 1), 0, true},
        {"data size 0x7FFFFFFF", Header(0, 200, 1, 0x7FFFFFFF, 0x7FFFFFFF), 0, true},
        {"total 0x7FFFFFFF", Part(200, 1, 0x7FFFFFFF, Filled(10)), 0, true},
        {"1 MiB announced, 100 bytes sent", Cat({Header(0, 200, 1, max, max), Filled(100)}), 0,
         false},
        {"two parts above 1 MiB joined",
         Cat({Part(200, 1, max, Filled(600 * 1024)), Part(200, 1, max, Filled(600 * 1024))}), 0,
         true},
        {"four unfinished of 900 KiB", unfinished(4), 0, false},
        {"five unfinished of 900 KiB", unfinished(5), 0, true},
        {"a transport that overstates", Filled(5), 20, true},
    };
    for (const auto& c : cases) {
        SSession t;
        t.link.overstate = c.overstate;
        t.link.Feed(c.bytes);
        UTransact::Poll(t.s);
        EXPECT_EQ(UTransact::IsBroken(t.s), c.broken) << c.what;
        EXPECT_EQ(t.link.connected, !c.broken) << c.what;
        // The ceiling must hold in the broken cases too: a session may not first store the bytes
        // that exceed it and then give up.
        EXPECT_LE(UTransact::GetHeldBytes(t.s), 4u * max) << c.what;
        if (!c.broken) continue;
        // Nothing more is read.
        t.link.connected = true;
        t.link.overstate = 0;
        // With the link usable again, only the session's own broken state can stop it. The 22
        // bytes of the request fed next must therefore be added to the unread count, not consumed.
        uint32_t unread = t.link.Unread() + 22;
        t.link.Feed(Request(107, 99, {0, 0}));
        EXPECT_FALSE(t.Take()) << c.what;
        EXPECT_EQ(t.link.Unread(), unread) << c.what;
    }
}

TEST(UTransactLimits, UnfinishedRequestsAreCountedAndChargedTheirRecords) {
    const uint32_t record = UTransact::kRequestRecordBytes;
    // The share of one request when the allowance for pending bytes is split over the highest
    // permitted number of them. Each request is charged its data plus a fixed record, so data of
    // share - record - 1 costs share - 1 and 256 of them fit, while two bytes more each costs
    // share + 1 and they do not.
    const uint32_t share = UTransact::kMaxPendingBytes / UTransact::kMaxUnfinished;
    struct {
        const char* what;
        uint32_t count;
        uint32_t dataSize;  // of each; each announces one byte more
        bool broken;
    } cases[] = {
        {"256 of one byte", 256, 1, false},
        {"257 of one byte", 257, 1, true},
        {"256 a byte each within it with their records", 256, share - record - 1, false},
        {"256 a byte each beyond it with their records", 256, share - record + 1, true},
        {"255 whose data alone would fit", 255, share, true},
    };
    for (const auto& c : cases) {
        SSession t;
        Bytes stream;
        // Each part announces one byte more than it carries, so none ever completes. In the last
        // case 255 shares of data alone stay below the allowance, and only the records added to
        // them pass it.
        for (uint32_t id = 1; id <= c.count; id++)
            Append(stream, Part(200, id, c.dataSize + 1, Filled(c.dataSize)));
        t.link.Feed(stream);
        UTransact::Poll(t.s);
        EXPECT_EQ(UTransact::IsBroken(t.s), c.broken) << c.what;
        EXPECT_EQ(t.link.connected, !c.broken) << c.what;
        if (c.broken) continue;
        // Below the limits the session goes on serving complete requests.
        t.link.Feed(Request(107, 9999, {0, 0}));
        auto taken = t.Take();
        ASSERT_TRUE(taken) << c.what;
        EXPECT_EQ(taken->id, 9999u) << c.what;
    }
}

TEST(UTransactLimits, OnlyUnfinishedRequestsCountTowardTheLimit) {
    SSession t;
    Bytes stream;
    // Half requests, 1 byte of 2, fill the count exactly to its limit. The thousand complete ones
    // after them must not push it over.
    for (uint32_t id = 1; id <= UTransact::kMaxUnfinished; id++)
        Append(stream, Part(200, id, 2, {1}));
    for (uint32_t id = 1001; id <= 2000; id++) Append(stream, Request(300, id, {0, 0}));
    t.link.Feed(stream);
    UTransact::Poll(t.s);
    EXPECT_FALSE(UTransact::IsBroken(t.s)) << "complete requests waiting do not count";

    // One unfinished request taken and one completed make room for two more.
    EXPECT_EQ(t.Take(200, false)->id, 1u);
    // Taking request 1 and completing 2 frees two places, and 3000 and 3001 fill them again. The
    // completing part comes first in the stream, so the count never passes the limit on the way.
    t.link.Feed(Cat({Part(200, 2, 2, {2}), Part(200, 3000, 2, {1}), Part(200, 3001, 2, {1})}));
    UTransact::Poll(t.s);
    EXPECT_FALSE(UTransact::IsBroken(t.s));
    EXPECT_EQ(t.Take()->id, 2u);
    EXPECT_EQ(t.Take()->id, 1001u);
    // One unfinished request beyond the limit. Taking 2 and 1001 made no room for it, because both
    // were complete and no longer counted.
    t.link.Feed(Part(200, 3002, 2, {1}));
    UTransact::Poll(t.s);
    EXPECT_TRUE(UTransact::IsBroken(t.s));
    EXPECT_FALSE(t.link.connected);
}

TEST(UTransactLimits, PartBuffersGrowWithTheBytesNotTheAnnouncement) {
    SSession t;
    t.link.Feed(Header(0, 200, 1, UTransact::kMaxRequestSize, UTransact::kMaxRequestSize));
    for (uint32_t sent = 0; sent < 4096; sent += 256) {
        t.link.Feed(Filled(256));
        UTransact::Poll(t.s);
        // Held memory may be at most twice the bytes received, which leaves room for a buffer that
        // grows by doubling: 512 after the first 256 bytes, 8192 after all 4096. Reserving the
        // announced size at the header would fail in the first round.
        EXPECT_LE(UTransact::GetHeldBytes(t.s), 2 * (sent + 256));
    }
    EXPECT_FALSE(UTransact::IsBroken(t.s));
}

TEST(UTransactLimits, OutputAbove16MiBUnsentShutsTheConnection) {
    SSession t;
    CFieldList list;
    // An empty list is sent as 22 bytes, 20 of header and 2 of field count, so the first send
    // lands exactly on the limit and is allowed. The second goes past it and costs the connection.
    t.link.unsent = UTransact::kMaxUnsentBytes - 22;
    UTransact::SendTransaction(t.s, 104, list);  // exactly at the limit
    EXPECT_TRUE(t.link.connected);
    UTransact::SendTransaction(t.s, 104, list);
    EXPECT_FALSE(t.link.connected);
}

// ---- Sending.

TEST(UTransactSend, TransactionsTakeFreshIdsAndAnEmptyListIsTwoBytes) {
    SSession t;
    CFieldList list;
    UTransact::SendTransaction(t.s, 0x0168, list);
    UFieldData::AddInteger(list, 103, 7);
    UTransact::SendTransaction(t.s, 301, list);
    ASSERT_EQ(t.link.sent.size(), 2u);
    // Both total and data size are 2: an empty list still carries its field count of zero. A part
    // without data would be ignored by the receiving side.
    EXPECT_EQ(t.link.sent[0], Cat({{0, 0, 0x01, 0x68}, U32(1), U32(0), U32(2), U32(2), {0, 0}}));
    EXPECT_EQ(
        t.link.sent[1],
        Cat({{0, 0, 0x01, 0x2D}, U32(2), U32(0), U32(8), U32(8), {0, 1, 0, 103, 0, 2, 0, 7}}));
    EXPECT_EQ(UTransact::NextID(0), 1u);
    EXPECT_EQ(UTransact::NextID(0xFFFFFFFE), 0xFFFFFFFFu);
    // The id wraps from the highest value to 1, so that 0 is never handed out.
    EXPECT_EQ(UTransact::NextID(0xFFFFFFFF), 1u);
}

// A transaction framed once for many sessions: each gets the bytes the
// copying form would give it, under its own next id, in order with the
// rest; the output limit holds for it as for any other.
TEST(UTransactSend, ASharedTransactionTakesEachSessionsOwnNextId) {
    SSession first, second;
    CFieldList list;
    UFieldData::AddInteger(list, 103, 7);
    // Moves the second session one id ahead, so the same shared transaction must go out as id 1 on
    // one link and id 2 on the other. The plain send afterwards gets 3, which shows that the
    // shared form advances the session's counter.
    UTransact::SendTransaction(second.s, 301, list);
    const UTransact::CSharedTransaction shared(0x016A, list);
    UTransact::SendTransaction(first.s, shared);
    UTransact::SendTransaction(second.s, shared);
    UTransact::SendTransaction(second.s, 301, list);
    const Bytes data = {0, 1, 0, 103, 0, 2, 0, 7};
    auto part = [&](uint16_t type, uint32_t id) {
        return Cat(
            {{0, 0, uint8_t(type >> 8), uint8_t(type)}, U32(id), U32(0), U32(8), U32(8), data});
    };
    EXPECT_EQ(first.link.sent, std::vector<Bytes>({part(0x016A, 1)}));
    EXPECT_EQ(second.link.sent, std::vector<Bytes>({part(301, 1), part(0x016A, 2), part(301, 3)}));

    // The backlog already stands at the limit, so any further output passes it. The shared form
    // must be checked like the copying one.
    second.link.unsent = UTransact::kMaxUnsentBytes;
    UTransact::SendTransaction(second.s, shared);
    EXPECT_FALSE(second.link.connected);
}

TEST(UTransactSend, AReplyAnswersItsRequestIdAndTheListKeepsItsData) {
    SSession t;
    t.link.Feed(Request(107, 0x01020304, {0, 0}));
    TTransactRequest r = UTransact::GetNextRequest(t.s, 0, true);
    ASSERT_NE(r, nullptr);
    CFieldList list;
    UFieldData::AddText(list, 100, "no");
    UTransact::SetReplyError(r, 1);
    UTransact::SendReply(r, list);
    const Bytes data = {0, 1, 0, 100, 0, 2, 'n', 'o'};
    // A reply has type 0 and the reply flag set. The peer can match it only by the id, which is
    // copied from the request, not drawn from the session's own counter.
    EXPECT_EQ(t.link.sent, std::vector<Bytes>{
                               Cat({{0, 1, 0, 0}, U32(0x01020304), U32(1), U32(8), U32(8), data})});
    EXPECT_EQ(UFieldData::GetData(list), data);
    UTransact::DisposeRequest(r);
}

// ---- The client's side.

TEST(UTransactClient, HandshakeAnswersOpenOnlyWithCodeZero) {
    // The answer is 8 bytes, magic and code. A refusal is still a successful read: the result is
    // handshake_Read and the code says no, so a caller must look at the code or at
    // IsHandshakeDone, not at the result alone.
    struct {
        const char* what;
        Bytes answer;
        int result;
        uint32_t code;
        bool open;
    } cases[] = {
        {"accepted", Cat({Text("TRTP"), U32(0)}), UTransact::handshake_Read, 0, true},
        {"refused", Cat({Text("TRTP"), U32(1)}), UTransact::handshake_Read, 1, false},
        {"another magic", Cat({Text("HTTP"), U32(0)}), UTransact::handshake_BadMagic, 0, false},
        {"seven bytes", Cat({Text("TRTP"), {0, 0, 0}}), UTransact::handshake_NotYet, 0, false},
    };
    for (const auto& c : cases) {
        SSession t(false);
        const uint8_t code[4] = {'C', 'R', 'V', 'N'};
        UTransact::SendHandshake(t.s, code, 2);
        EXPECT_EQ(t.link.sent, std::vector<Bytes>{kHello}) << c.what;
        t.link.Feed(c.answer);
        uint32_t got = 0;
        EXPECT_EQ(UTransact::ReceiveHandshakeAnswer(t.s, &got), c.result) << c.what;
        EXPECT_EQ(got, c.code) << c.what;
        EXPECT_EQ(UTransact::IsHandshakeDone(t.s), c.open) << c.what;
    }
}

TEST(UTransactClient, AReplyJoinsItsRequestAndNoticesWaitApart) {
    SSession t;
    CFieldList list;
    UFieldData::AddInteger(list, 103, 7);
    uint32_t id = UTransact::SendRequest(t.s, 300, list);
    EXPECT_EQ(id, 1u);
    // A nonzero start, so that the check for 0 further down proves TakeReply stored the error from
    // the reply.
    uint32_t error = 9;
    EXPECT_FALSE(UTransact::TakeReply(t.s, id, list, &error));
    // A notice of the server's own that happens to carry the same id, then
    // the reply in two parts, then a reply nobody awaits.
    const Bytes data = {0, 1, 0, 100, 0, 2, 'n', 'o'};
    // The peer numbers its own transactions independently, so the same id can be in use in both
    // directions. The reply flag keeps them apart: this one goes to the waiting requests, the
    // flagged parts to the awaited reply.
    t.link.Feed(Request(301, id, {0, 0}));
    t.link.Feed(Part(0, id, 8, Bytes(data.begin(), data.begin() + 3), 1));
    EXPECT_FALSE(UTransact::TakeReply(t.s, id, list, &error));
    EXPECT_GE(UTransact::GetHeldBytes(t.s), 3u);  // the reply's first part is held
    t.link.Feed(Part(0, id, 8, Bytes(data.begin() + 3, data.end()), 1));
    // Id 77 was never sent as a request, so this reply must be dropped. If it were kept, the held
    // bytes would not return to zero at the end.
    t.link.Feed(Cat({Header(1, 0, 77, 2, 2, 1), {0, 0}}));
    UTransact::Poll(t.s);
    // The notice is a waiting request; the reply is not.
    std::optional<STaken> notice = t.Take();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->type, 301);
    EXPECT_FALSE(t.Take());
    ASSERT_TRUE(UTransact::TakeReply(t.s, id, list, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(UFieldData::GetData(list), data);
    // Taken once: the id is no longer awaited, and nothing is held.
    EXPECT_EQ(RaisedBy([&] { UTransact::TakeReply(t.s, id, list, &error); }), kBadParam);
    EXPECT_EQ(UTransact::GetHeldBytes(t.s), 0u);
}

TEST(UTransactClient, AForgottenReplyIsDroppedAndAnErrorCodeIsKept) {
    SSession t;
    CFieldList list;
    uint32_t first = UTransact::SendRequest(t.s, 300, list);
    uint32_t second = UTransact::SendRequest(t.s, 107, list);
    // Gives up waiting for the first reply. When it arrives later it is discarded without being
    // held, and asking for it is an error, while the second request still gets its answer.
    UTransact::ForgetReply(t.s, first);
    t.link.Feed(Cat({Header(1, 0, first, 2, 2), {0, 0}}));
    t.link.Feed(Cat({Header(1, 0, second, 2, 2, 1), {0, 0}}));
    uint32_t error = 0;
    ASSERT_TRUE(UTransact::TakeReply(t.s, second, list, &error));
    EXPECT_EQ(error, 1u);
    EXPECT_EQ(RaisedBy([&] { UTransact::TakeReply(t.s, first, list, &error); }), kBadParam);
    EXPECT_EQ(UTransact::GetHeldBytes(t.s), 0u);
}

// ---- The session's state.

TEST(UTransactSession, DisconnectStopsReading) {
    SSession t;
    t.link.Feed(Request(107, 1, {0, 0}));
    UTransact::Disconnect(t.s);
    EXPECT_FALSE(UTransact::IsHandshakeDone(t.s));
    EXPECT_FALSE(UTransact::IsConnected(t.s));
    t.link.connected = true;
    // The flag was raised again by hand, so only the state the session keeps about its own
    // disconnect can hold the 22 bytes back.
    EXPECT_FALSE(t.Take());
    EXPECT_EQ(t.link.Unread(), 22u);
}

TEST(UTransactSession, MissingArgumentsAreBadParameters) {
    CFieldList list;
    SSession t;
    // Reaches functions that take a session, a request, a list or a link. Each must raise the same
    // parameter error, and the index in the message tells which entry failed.
    const std::function<void()> calls[] = {
        [] { UTransact::Poll(nullptr); },
        [] { UTransact::IsConnected(nullptr); },
        [] { UTransact::ReceiveHandshake(nullptr, nullptr, nullptr); },
        [] { UTransact::GetNextRequest(nullptr, 0, true); },
        [] { UTransact::GetRequestType(nullptr); },
        [&] { UTransact::GetRequestFields(nullptr, list); },
        [&] { UTransact::SendReply(nullptr, list); },
        [&] { UTransact::SendTransaction(nullptr, 104, list); },
        [&] { UTransact::SendTransaction(t.s, 104, nullptr); },
        [] { UTransact::NewOnLink(nullptr); },
    };
    for (size_t i = 0; i < std::size(calls); i++) EXPECT_EQ(RaisedBy(calls[i]), kBadParam) << i;
    // Cleanup calls are the exception and accept null without raising; a throw from one of these
    // would fail the test.
    UTransact::Dispose(nullptr);
    UTransact::Disconnect(nullptr);
    UTransact::DisposeRequest(nullptr);
}

// ---- A real session over loopback.

struct SEvent {
    uint32_t code;
    void* object;
};

// The notification callback. Its context is the vector given to SetNotify, so that vector must
// outlive the sessions that report to it.
void Record(void* context, void* object, uint32_t code, const void*, uint32_t) {
    static_cast<std::vector<SEvent>*>(context)->push_back({code, object});
}

bool Seen(const std::vector<SEvent>& events, uint32_t code, void* object) {
    return std::any_of(events.begin(), events.end(),
                       [&](const SEvent& e) { return e.code == code && e.object == object; });
}

// Runs the loop until the condition holds (at most about two seconds).
template <typename F>
bool PumpUntil(F done) {
    for (int i = 0; i < 400 && !done(); i++) UApplication::RunOnce(5);
    // The condition is evaluated again for the result, so it must stay true once met and must bear
    // being called once more.
    return done();
}

// What the peer has received once `n` bytes are there (or the wait ends).
Bytes PeerRead(int fd, size_t n) {
    Bytes got;
    PumpUntil([&] {
        uint8_t buffer[512];
        // The session under test runs on this same thread. A blocking read would stop the loop
        // that has to send the bytes, so an empty socket just leads to another turn.
        ssize_t r = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (r > 0) got.insert(got.end(), buffer, buffer + r);
        return got.size() >= n;
    });
    return got;
}

int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds before the session side calls Accept, because the kernel completes the connection
    // for a listening socket. The returned descriptor belongs to the caller, who closes it.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

TEST(UTransactLoopback, HandshakeRequestAndReplyOverARealConnection) {
    UTransport::Init();
    std::vector<SEvent> events;
    TTransactSession listener = UTransact::NewListener();
    UTransact::SetNotify(listener, Record, &events);
    SInetAddress any;
    UTransact::Listen(listener, &any, sizeof any);
    int fd = ConnectLoopback(UTransport::GetLocalPort(UTransact::GetTransport(listener)));

    ASSERT_TRUE(PumpUntil([&] { return Seen(events, msg_ConnectionRequest, listener); }));
    SInetAddress peer;
    uint32_t size = sizeof peer;
    TTransactSession s = UTransact::Accept(listener, &peer, &size);
    ASSERT_NE(s, nullptr);
    // The size goes in as the room available and comes back as the length of the address written.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(peer.ip[0], 127);
    UTransact::SetNotify(s, Record, &events);

    // The handshake and a request in one write: the request waits for the accept.
    const Bytes request = Request(107, 41, {0, 1, 0, 105, 0, 3, 'b', 'o', 'b'});
    const Bytes hello = Cat({kHello, request});
    ASSERT_EQ(send(fd, hello.data(), hello.size(), 0), ssize_t(hello.size()));
    ASSERT_TRUE(PumpUntil([&] { return Seen(events, msg_DataArrived, s); }));
    uint8_t code[4];
    uint16_t subVersion = 0;
    ASSERT_EQ(UTransact::ReceiveHandshake(s, code, &subVersion), UTransact::handshake_Read);
    EXPECT_EQ(subVersion, 2);
    UTransact::AcceptHandshake(s);
    EXPECT_EQ(PeerRead(fd, 8), Cat({Text("TRTP"), U32(0)}));

    TTransactRequest r = UTransact::GetNextRequest(s, 0, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(UTransact::GetRequestID(r), 41u);
    CFieldList list;
    UTransact::GetRequestFields(r, list);
    char login[8];
    UFieldData::GetCString(list, 105, login, sizeof login);
    EXPECT_STREQ(login, "bob");
    CFieldList reply;
    UFieldData::AddInteger(reply, 160, 151);
    UTransact::SendReply(r, reply);
    UTransact::DisposeRequest(r);
    TTransport t = UTransact::GetTransport(s);
    // The reply is 20 bytes of header and 8 of data. This is checked before the loop runs again,
    // because the count returns to 0 once the bytes have gone out.
    EXPECT_EQ(UTransport::GetAnswerBytes(t), 28u) << "a reply is charged to the peer that asked";
    EXPECT_EQ(PeerRead(fd, 28),
              Cat({{0, 1, 0, 0}, U32(41), U32(0), U32(8), U32(8), {0, 1, 0, 160, 0, 2, 0, 151}}));
    EXPECT_EQ(UTransact::GetHeldBytes(s), 0u);
    EXPECT_EQ(UTransport::GetAnswerBytes(t), 0u);
    UTransact::SendTransaction(s, 354, reply);
    EXPECT_EQ(UTransport::GetAnswerBytes(t), 0u) << "a transaction the server sends is not";
    EXPECT_EQ(PeerRead(fd, 28).size(), 28u);
    // One held for many sessions goes out the same way, under the next id.
    CFieldList line;
    const std::string text(200, 'x');
    UFieldData::AddText(line, 101, text);
    const UTransact::CSharedTransaction shared(106, line);
    UTransact::SendTransaction(s, shared);
    // The field takes 6 bytes of count, id and length plus 200 of text, 206 in all, and 226 with
    // the header. The id is 2 because the transaction before it took 1; the reply used the
    // request's id and drew none.
    EXPECT_EQ(PeerRead(fd, 226), Cat({{0, 0, 0, 106},
                                      U32(2),
                                      U32(0),
                                      U32(206),
                                      U32(206),
                                      {0, 1, 0, 101, 0, 200},
                                      Text(text)}));

    // The peer goes away: the owner is told, with the session as object.
    close(fd);
    ASSERT_TRUE(PumpUntil([&] { return Seen(events, msg_ConnectionClosed, s); }));
    EXPECT_FALSE(UTransact::IsConnected(s));

    // Dispose withdraws what still waits for the owner.
    UApplication::PostMessage(msg_DataArrived, nullptr, 0, 0, Record, &events, s);
    UTransact::Dispose(s);
    EXPECT_EQ(UApplication::CountMessages(s), 0u);
    UTransact::Dispose(listener);
}

}  // namespace
