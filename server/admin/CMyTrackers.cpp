// Tracker registration: building the datagram (layout in CMyTrackers.h) and
// sending it to each tracker on the repeating timer.
#include "server/admin/CMyTrackers.h"

#include <optional>

#include "framework/SError.h"
#include "framework/UBytes.h"

CMyTrackers::CMyTrackers(const SMySettings& settings, const SMyCounters& counters)
    : settings_(settings), counters_(counters) {}

// The timer goes first, so its procedure, which sends through transport_, is gone before the
// transport is.
CMyTrackers::~CMyTrackers() {
    UTimer::Dispose(timer_);
    UTransport::Dispose(transport_);
}

void CMyTrackers::Start(uint16_t portInUse) {
    // transport_ doubles as the mark of a finished first start. It is assigned last, so a start
    // that failed leaves it null and the next call tries again from the beginning.
    if (transport_ == nullptr) {
        TTransport transport = UTransport::New(transport_UDP);
        try {
            timer_ = UTimer::NewStopped(TimerProc, this);
        } catch (const SError&) {
            // transport_ does not hold the new transport yet, so the destructor would not find it;
            // it has to be released here.
            UTransport::Dispose(transport);
            throw;
        }
        UTransport::SetNotifyProc(transport, TransportProc, this);
        transport_ = transport;
    }
    // The port is stored before the timer is fired, because the registration reads port_.
    port_ = portInUse;
    if (settings_.optionFlags & optRegisterWithTrackers) {
        UTimer::Start(timer_, kPeriodMs, true);
        UTimer::FireNow(timer_);
    } else {
        UTimer::Stop(timer_);
    }
}

void CMyTrackers::Stop() {
    if (timer_ != nullptr) UTimer::Stop(timer_);
}

bool CMyTrackers::IsRunning() const {
    return timer_ != nullptr && UTimer::IsRunning(timer_);
}

void CMyTrackers::RegisterWithTrackers() {
    if (transport_ == nullptr || settings_.serverName.Empty() ||
        !(settings_.optionFlags & optRegisterWithTrackers))
        return;
    std::vector<uint8_t> datagram =
        BuildDatagram(settings_, port_, counters_.currentConnections, PStr31());
    // The empty password adds just its length byte, which the minus one drops. With a name of 4
    // and a description of 10 bytes the datagram is 12 + 5 + 11 + 1 = 29 bytes and head is 28; a
    // password of 6 then makes it 35.
    const size_t head = datagram.size() - 1;  // everything before the password
    std::optional<SError> firstError;
    for (const SMyTracker& tracker : settings_.trackers) {
        if (tracker.trackerAddress.Empty()) continue;
        // Cuts off the previous tracker's password, so that no tracker is sent another one's.
        datagram.resize(head);
        AppendString(datagram, tracker.trackerPassword.P());
        try {
            UTransport::SendUnit(transport_, &tracker.address, 5u + tracker.address.length,
                                 datagram.data(), uint32_t(datagram.size()));
        } catch (const SError& error) {
            if (!firstError) firstError = error;
        }
    }
    if (firstError) throw *firstError;
}

std::vector<uint8_t> CMyTrackers::BuildDatagram(const SMySettings& settings, uint16_t port,
                                                uint32_t users, const PStr31& password) {
    std::vector<uint8_t> out(kFixedSize, 0);
    UBytes::PutU16(&out[0], kFormat);
    UBytes::PutU16(&out[2], port);
    // The cast keeps the low 16 bits: 70000 connections are announced as 4464.
    UBytes::PutU16(&out[4], uint16_t(users));
    // out[6..7]: reserved, zero.
    for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(settings.trackerPassID >> (8 * i));
    AppendString(out, settings.serverName.P());
    AppendString(out, settings.serverDescription.P());
    AppendString(out, password.P());
    return out;
}

void CMyTrackers::AppendString(std::vector<uint8_t>& out, const uint8_t* pstring) {
    // Copies the length byte and the text behind it: a string of 3 adds 4 bytes, an empty one a
    // single zero. The string must not lie inside out, since insert may move the vector's storage.
    out.insert(out.end(), pstring, pstring + 1 + pstring[0]);
}

void CMyTrackers::TimerProc(void* context, void*, uint32_t code, const void*, uint32_t) {
    if (code == msg_TimerFired) static_cast<CMyTrackers*>(context)->RegisterWithTrackers();
}

void CMyTrackers::TransportProc(void* context, void*, uint32_t code, const void*, uint32_t) {
    if (code != msg_DataArrived) return;
    TTransport transport = static_cast<CMyTrackers*>(context)->transport_;
    uint8_t scratch[512];
    while (UTransport::Receive(transport, scratch, sizeof scratch) > 0) {
    }
}
