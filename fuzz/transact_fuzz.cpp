// Any bytes a peer sends after a handshake: the session never crashes, never
// holds more than its limits allow, and every request it hands out reads back
// through the field list without running past its data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/SError.h"
#include "framework/UFieldData.h"
#include "framework/UTransact.h"

namespace {

// Feeds the input in pieces whose sizes come from the input itself.
class CFuzzLink : public UTransact::CLink {
public:
    // Borrows the bytes without copying, so the caller's buffer must outlive the link.
    CFuzzLink(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Makes n more bytes receivable, stopping at the end of the input, so a last step may release
    // fewer.
    void Release(size_t n) { available_ = std::min(size_, available_ + n); }
    bool AllReleased() const { return available_ == size_; }
    size_t Taken() const { return taken_; }

    uint32_t GetReceiveSize() override { return uint32_t(available_ - taken_); }
    // Copies what is released and not yet taken, up to capacity, and returns 0 when nothing is
    // waiting.
    uint32_t Receive(void* out, uint32_t capacity) override {
        size_t n = std::min<size_t>(capacity, available_ - taken_);
        std::copy(data_ + taken_, data_ + taken_ + n, static_cast<uint8_t*>(out));
        taken_ += n;
        return uint32_t(n);
    }
    void Send(const uint8_t*, uint32_t length) override { sent_ += length; }
    // Output counts as sent at once, so replies never appear to pile up in the link.
    uint32_t GetUnsentSize() override { return 0; }
    void Disconnect() override { connected_ = false; }
    bool IsConnected() override { return connected_; }

private:
    const uint8_t* data_;
    size_t size_;
    // Kept throughout: taken_ <= available_ <= size_, so the subtractions above cannot wrap.
    size_t available_ = 0;
    size_t taken_ = 0;
    size_t sent_ = 0;
    bool connected_ = true;
};

// Reads each field by position, counted from 1, and again by its ID. With duplicate IDs the
// position reads still visit every one. The 64-byte buffer is smaller than many fields, so the
// capacity passed along is exercised too.
void ReadEveryField(TFieldData fields) {
    uint32_t count = UFieldData::GetFieldCount(fields);
    uint8_t buffer[64];
    for (uint32_t position = 1; position <= count; ++position) {
        uint16_t id = UFieldData::GetFieldID(fields, position);
        UFieldData::GetIntegerAt(fields, position);
        UFieldData::ReadFieldAt(fields, position, 0, buffer, sizeof buffer);
        UFieldData::GetField(fields, id, buffer, sizeof buffer);
        UFieldData::GetPString(fields, id, buffer, sizeof buffer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t kHandshake[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
    std::vector<uint8_t> stream(kHandshake, kHandshake + sizeof kHandshake);
    stream.insert(stream.end(), data, data + size);
    CFuzzLink link(stream.data(), stream.size());
    TTransactSession session = UTransact::NewOnLink(&link);
    TFieldData fields = UFieldData::New();
    // Releases exactly the 12 handshake bytes, so the handshake must be readable before any fuzzed
    // byte arrives; anything else aborts.
    link.Release(sizeof kHandshake);
    uint8_t code[4];
    uint16_t subVersion;
    if (UTransact::ReceiveHandshake(session, code, &subVersion) != UTransact::handshake_Read)
        abort();
    UTransact::AcceptHandshake(session);
    // Between 1 and 97 bytes a turn: a first byte of 200 gives 1 + 200 % 97 = 7. That byte also
    // stays in the stream.
    size_t step = 1 + (size ? data[0] % 97 : 0);
    // Every released byte is offered until a turn takes nothing more.
    for (int turns = 0; turns < 100000; ++turns) {
        // Taken before Release, so the turn that frees the last bytes is never the final one by
        // this test. With 20 input bytes and a step of 7, available goes 12, 19, 26, 32, and only
        // the fourth turn can stop for lack of progress.
        bool allOffered = link.AllReleased();
        size_t before = link.Taken();
        link.Release(step);
        // Drains every complete request, echoing its fields as the reply, before the held bytes
        // are measured.
        while (TTransactRequest request = UTransact::GetNextRequest(session, 0, true)) {
            UTransact::GetRequestFields(request, fields);
            ReadEveryField(fields);
            UTransact::SendReply(request, fields);
            UTransact::DisposeRequest(request);
        }
        if (UTransact::IsBroken(session) || !UTransact::IsConnected(session)) break;
        if (UTransact::GetHeldBytes(session) >
            UTransact::kMaxPendingBytes + UTransact::kMaxRequestSize)
            abort();
        if (allOffered && link.Taken() == before) break;
    }
    UFieldData::Dispose(fields);
    // The session goes before the link it reads from, which lives on this stack frame.
    UTransact::Dispose(session);
    return 0;
}
