// Cost of one request through a session: 200 bytes on the wire (20-byte
// header, 180 bytes of fields) parsed into a waiting request, taken, its
// fields moved into a list and read, and a one-field reply framed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "framework/CFieldList.h"
#include "framework/UBytes.h"
#include "framework/UTransact.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hands out the handshake once, then one copy of the request per Arm().
class CReplayLink : public UTransact::CLink {
public:
    explicit CReplayLink(Bytes request) : request_(std::move(request)) {
        // A braced list adds no terminating zero, so sizeof gives exactly the 12 handshake bytes.
        // They wait from construction on, ready for ReceiveHandshake before the first Arm().
        const char hello[] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
        waiting_.assign(hello, hello + sizeof hello);
    }
    // Replaces whatever is waiting, so the handshake must have been read before the first call.
    // From the second call on the buffer already has the capacity: each iteration pays for a
    // 200-byte copy but for no allocation here.
    void Arm() {
        waiting_ = request_;
        at_ = 0;
    }

    uint32_t GetReceiveSize() override { return uint32_t(waiting_.size() - at_); }
    // Gives out no more than is left; once the request is drained it returns 0 until the next
    // Arm().
    uint32_t Receive(void* data, uint32_t capacity) override {
        uint32_t n = std::min(capacity, GetReceiveSize());
        std::memcpy(data, waiting_.data() + at_, n);
        at_ += n;
        return n;
    }
    void Send(const uint8_t*, uint32_t length) override { sent += length; }
    uint32_t GetUnsentSize() override { return 0; }
    void Disconnect() override {}
    bool IsConnected() override { return true; }

    uint64_t sent = 0;

private:
    Bytes request_;
    Bytes waiting_;
    size_t at_ = 0;
};

// Fields 103, 104 and 112 (2-byte integers) and 102 (a 156-byte text).
Bytes MakeRequest() {
    // The data comes to 2 bytes of field count, 3 x (4 + 2) for the integers and 4 + 156 for the
    // text: 180, or 200 with the header.
    CFieldList list;
    UFieldData::AddInteger(list, 103, 17);
    UFieldData::AddInteger(list, 104, 128);
    UFieldData::AddInteger(list, 112, 1);
    std::string nick(156, 'n');
    UFieldData::AddText(list, 102, nick);
    const TBuffer& data = UFieldData::GetData(list);
    Bytes out(20 + data.size());
    out[3] = 108;
    UBytes::PutU32(&out[4], 1);
    // Total size and data size are equal, so the request is complete in this one part.
    UBytes::PutU32(&out[12], uint32_t(data.size()));
    UBytes::PutU32(&out[16], uint32_t(data.size()));
    std::memcpy(&out[20], data.data(), data.size());
    return out;
}

void BM_RequestTakenAndAnswered(benchmark::State& state) {
    Bytes request = MakeRequest();
    CReplayLink link(request);
    TTransactSession s = UTransact::NewOnLink(&link);
    // Done once outside the loop, so that only requests are timed.
    UTransact::ReceiveHandshake(s, nullptr, nullptr);
    UTransact::AcceptHandshake(s);
    CFieldList fields;
    CFieldList reply;
    for (auto _ : state) {
        link.Arm();
        TTransactRequest r = UTransact::GetNextRequest(s, 0, true);
        UTransact::GetRequestFields(r, fields);
        benchmark::DoNotOptimize(UFieldData::GetInteger(fields, 103));
        benchmark::DoNotOptimize(UFieldData::GetInteger(fields, 104));
        benchmark::DoNotOptimize(UFieldData::GetInteger(fields, 112));
        benchmark::DoNotOptimize(UFieldData::GetFieldView(fields, 102).size());
        // The list is reused, so without this the reply would gain a field on every iteration.
        UFieldData::Clear(reply);
        UFieldData::AddInteger(reply, 103, 17);
        UTransact::SendReply(r, reply);
        UTransact::DisposeRequest(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size()));
    // Has to be read before Dispose ends the session.
    state.counters["held_after"] = double(UTransact::GetHeldBytes(s));
    if (link.sent == 0) state.SkipWithError("no reply was framed");
    UTransact::Dispose(s);
}
BENCHMARK(BM_RequestTakenAndAnswered);

}  // namespace

BENCHMARK_MAIN();
