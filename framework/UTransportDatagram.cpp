// Datagrams: one send-to for a numeric address; a host name is looked up on
// the loop first (UResolver), and the datagram waits beside its lookup. One
// transport may have up to kMaxLookups lookups pending at once, each sending
// its own datagram when its answer comes, in the order the answers come; a
// datagram beyond them is dropped, like one whose name is not found.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "framework/SError.h"
#include "framework/UAddressRecord.h"
#include "framework/UResolver.h"
#include "framework/UTransportState.h"

namespace {

// Room for the five trackers of the settings, with time to spare for answers
// that are slow to come.
constexpr int kMaxLookups = 16;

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

// Takes the lookup off its owner's list; it then belongs to the resolver alone.
void Unlink(SDatagramLookup* lookup) {
    STransport* t = lookup->owner;
    if (!t) return;
    if (lookup->prev)
        lookup->prev->next = lookup->next;
    else
        t->lookup = lookup->next;
    if (lookup->next) lookup->next->prev = lookup->prev;
    lookup->owner = nullptr;
    lookup->prev = lookup->next = nullptr;
}

void OnLookupDone(void* context, bool found, uint32_t address) {
    auto* lookup = static_cast<SDatagramLookup*>(context);
    if (STransport* t = lookup->owner) {
        Unlink(lookup);
        if (found)
            SendDatagram(t, address, lookup->port, lookup->datagram.data(),
                         uint32_t(lookup->datagram.size()));
    }
    delete lookup;
}

int CountLookups(const STransport* t) {
    int count = 0;
    for (const SDatagramLookup* l = t->lookup; l; l = l->next) ++count;
    return count;
}

void SendToName(STransport* t, const SDestination& to, const void* data, uint32_t length) {
    if (CountLookups(t) >= kMaxLookups) return;
    auto* bytes = static_cast<const uint8_t*>(data);
    auto* lookup = new SDatagramLookup{t, to.port, {bytes, bytes + length}};
    lookup->next = t->lookup;
    if (t->lookup) t->lookup->prev = lookup;
    t->lookup = lookup;
    UResolver::Lookup(to.name, OnLookupDone, lookup);  // may complete at once
}

}  // namespace

namespace UTransportDatagram {

void ReleaseLookup(STransport* t) {
    while (SDatagramLookup* lookup = t->lookup) {
        Unlink(lookup);
        std::vector<uint8_t>().swap(lookup->datagram);
    }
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
