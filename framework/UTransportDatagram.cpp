// Datagrams: one send-to for a numeric address; a host name is looked up in
// the loop first (one lookup at a time per transport, a second name meanwhile
// resolved at once), and the datagram waits beside the lookup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "framework/SError.h"
#include "framework/UAddressRecord.h"
#include "framework/UResolver.h"
#include "framework/UTransportState.h"

namespace {

void Require(const void* p) {
    if (!p) RaiseError(errClass_General, errGen_BadParam);
}

// One send-to; its outcome is not reported.
void SendDatagram(const STransport* t, uint32_t address, uint16_t port, const void* data,
                  uint32_t length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    (void)sendto(t->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void OnLookupDone(void* context, bool found, uint32_t address) {
    auto* lookup = static_cast<SDatagramLookup*>(context);
    if (STransport* t = lookup->owner) {
        t->lookup = nullptr;
        if (found)
            SendDatagram(t, address, lookup->port, lookup->datagram.data(),
                         uint32_t(lookup->datagram.size()));
    }
    delete lookup;
}

void SendToName(STransport* t, const SDestination& to, const void* data, uint32_t length) {
    if (t->lookup) {
        // One lookup at a time per transport; this datagram waits for the answer here.
        uint32_t address;
        if (UResolver::LookupNow(to.name, &address))
            SendDatagram(t, address, to.port, data, length);
        return;
    }
    auto* bytes = static_cast<const uint8_t*>(data);
    t->lookup = new SDatagramLookup{t, to.port, {bytes, bytes + length}};
    UResolver::Lookup(to.name, OnLookupDone, t->lookup);  // may complete at once
}

}  // namespace

namespace UTransportDatagram {

void ReleaseLookup(STransport* t) {
    if (!t->lookup) return;
    t->lookup->owner = nullptr;
    t->lookup->datagram = {};
    t->lookup = nullptr;
}

}  // namespace UTransportDatagram

namespace UTransport {

void SendUnit(TTransport t, const void* address, uint32_t size, const void* data, uint32_t length) {
    Require(t);
    Require(address);
    if (length) Require(data);
    SDestination to = UAddressRecord::Parse(address, size);
    if (to.name[0])
        SendToName(t, to, data, length);
    else
        SendDatagram(t, to.address, to.port, data, length);
}

}  // namespace UTransport
