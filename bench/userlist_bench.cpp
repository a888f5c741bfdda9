// The user list with 10,000 users logged in. The application object runs in
// this process; a forked load process opens 10,000 connections (each from its
// own 127.0.x.y source) and logs every one in for real (an account with an
// empty password and any-name access, so each keeps its own nickname
// "u<index>"), reading every notice the server sends meanwhile. Then:
//
//   - the reply building of tran_GetUserList: CMyLogin::HandleGetUserList is
//     called directly over the server's real client list, with a request
//     taken from a session on an in-memory byte link, so that each call walks
//     the 10,000 records, builds the reply's field list and frames it once
//     (the link takes the framed reply where a connection would queue it);
//   - a round trip of tran_GetUserList from one real client over loopback
//     (the pass over 10,000 clients, the reply built, written and read);
//   - the processing pass with the 10,000 logged-in clients idle, and the heap
//     per client before and after the log-ins.
//
// The log-ins themselves are timed too: each one sends tran_UserChanged to
// every user already logged in, so logging in n users sends n(n-1)/2
// notices.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/inprocessload.h"
#include "bench/measure.h"
#include "framework/CFieldList.h"
#include "framework/UBytes.h"
#include "protocol/TransactionIDs.h"
#include "server/users/CMyLogin.h"

namespace {

using std::chrono::milliseconds;

constexpr uint32_t kUsers = 10000;
constexpr int kCalls = 200;

// A client connection in memory: it hands the session the bytes given to it
// and keeps only the size of what the session sends.
class CMemoryLink : public UTransact::CLink {
public:
    void Give(const std::vector<uint8_t>& bytes) {
        in_.insert(in_.end(), bytes.begin(), bytes.end());
    }
    uint32_t LastSent() const { return lastSent_; }

    uint32_t GetReceiveSize() override { return uint32_t(in_.size() - at_); }
    uint32_t Receive(void* data, uint32_t capacity) override {
        uint32_t n = std::min(capacity, GetReceiveSize());
        std::memcpy(data, in_.data() + at_, n);
        at_ += n;
        return n;
    }
    void Send(const uint8_t*, uint32_t length) override { lastSent_ = length; }
    uint32_t GetUnsentSize() override { return 0; }
    void Disconnect() override { connected_ = false; }
    bool IsConnected() override { return connected_; }

private:
    std::vector<uint8_t> in_;
    size_t at_ = 0;
    uint32_t lastSent_ = 0;
    bool connected_ = true;
};

std::vector<uint8_t> GetUserListRequest() {
    std::vector<uint8_t> part(22, 0);  // header and the empty field list
    UBytes::PutU16(part.data() + 2, tran_GetUserList);
    UBytes::PutU32(part.data() + 4, 1);
    UBytes::PutU32(part.data() + 12, 2);
    UBytes::PutU32(part.data() + 16, 2);
    return part;
}

// Times HandleGetUserList over the application's client list.
void TimeReplyBuilding(CMyApplication& app) {
    CMemoryLink link;
    TTransactSession session = UTransact::NewOnLink(&link);
    link.Give({'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2});
    uint8_t code[4];
    uint16_t subVersion = 0;
    if (UTransact::ReceiveHandshake(session, code, &subVersion) != UTransact::handshake_Read) {
        printf("the link session did not read the handshake\n");
        return;
    }
    UTransact::AcceptHandshake(session);
    link.Give(GetUserListRequest());
    TTransactRequest request = UTransact::GetNextRequest(session, 0, true);
    CFieldList fields;
    UTransact::GetRequestFields(request, fields);
    SClient asker;  // the handler does not look at the asking client
    asker.session = session;
    Measure::SSummary s = Measure::TimeCalls(
        [&] { CMyLogin::HandleGetUserList(app, asker, request, fields); }, 20, kCalls);
    printf("reply building (HandleGetUserList, %zu clients, reply %u bytes): %s\n",
           app.Clients().Count(), link.LastSent(), Measure::SummaryText(s, "us").c_str());
    UTransact::DisposeRequest(request);
    UTransact::Dispose(session);
}

bool AllLoggedIn(CMyApplication& app, size_t count) {
    if (app.Clients().Count() != count) return false;
    bool all = true;
    app.Clients().ForEach([&](const SClient& client) { all = all && client.loggedIn; });
    return all;
}

void AddAccount(CMyApplication& app) {
    SMyAccount account;
    account.login.Assign("user");
    account.name.Assign("User");
    account.access.Set(access_AnyName);  // each keeps the nickname it logs in with
    app.Accounts().NewAccount(account);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    uint64_t limit = Measure::RaiseFileLimit();
    printf("machine: %s\nopen files: %llu per process\n", Measure::MachineText().c_str(),
           static_cast<unsigned long long>(limit));
    CInProcessLoad load;
    CMyApplication& app = load.App();
    AddAccount(app);
    load.Settle();
    const size_t heapBefore = Measure::HeapInUse();

    SLoadReport connected =
        load.Phase("connect " + std::to_string(kUsers) + " 0 8 300000", milliseconds(310000));
    if (!connected.AllAnswered()) {
        printf("only %u of %u connections were answered\n", connected.completed, kUsers);
        return 1;
    }
    load.Settle();
    printf("heap per connected client: %.0f bytes\n",
           double(Measure::HeapInUse() - heapBefore) / kUsers);

    SLoadReport logins = load.Phase("login 0 " + std::to_string(kUsers) + " 64 900000 user - u",
                                    milliseconds(910000));
    std::string drained = load.Command("drain 1000 600000", milliseconds(610000));
    if (!load.PumpUntil([&] { return AllLoggedIn(app, kUsers); }, milliseconds(30000))) {
        printf("the server does not hold %u logged-in clients (%u of %u log-ins answered)\n",
               kUsers, logins.completed, logins.wanted);
        return 1;
    }
    load.Settle();
    Measure::SSummary l = Measure::Summarize(logins.latencies);
    printf(
        "log-ins of %u users, 64 at a time: %.1f s, %.0f log-ins/s, latency p50 %.1f ms, p99 "
        "%.1f ms; load process: %s (transactions, bytes, open)\n",
        logins.completed, logins.seconds, logins.PerSecond(), l.p50 / 1000, l.p99 / 1000,
        drained.c_str());
    printf("heap per logged-in client: %.0f bytes\n",
           double(Measure::HeapInUse() - heapBefore) / kUsers);

    TimeReplyBuilding(app);

    SLoadReport trips = load.Phase(
        "exchange 0 1 " + std::to_string(tran_GetUserList) + " 20 1 60000", milliseconds(70000));
    printf("round trip of tran_GetUserList from one client (loopback, %u of %u answered): %s\n",
           trips.completed, trips.wanted,
           Measure::SummaryText(Measure::Summarize(trips.latencies), "us").c_str());

    Measure::SSummary pass = Measure::TimeCalls([&] { app.ProcessingPass(); }, 200, 2000);
    printf("processing pass with %u logged-in idle clients: %s\n", kUsers,
           Measure::SummaryText(pass, "us").c_str());
    return 0;
}
