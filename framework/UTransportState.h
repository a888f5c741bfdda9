// The state of one transport, shared by the transport's own files only
// (UTransport.cpp: sockets, input and output; UTransportDatagram.cpp:
// datagrams and their host-name lookups). Nothing else includes this.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/USendQueue.h"
#include "framework/UTransport.h"
#include "framework/UTransportFlow.h"
#include "framework/UTransportStream.h"

// A datagram waiting for the lookup of its host name. A transport's pending
// lookups form a list headed by STransport::lookup, newest first.
struct SDatagramLookup {
    TTransport owner;  // null once the transport was disposed or disconnected
    uint16_t port;
    std::vector<uint8_t> datagram;
    SDatagramLookup* prev = nullptr;  // newer, on the owner's list
    SDatagramLookup* next = nullptr;  // older
};

struct STransport {
    // Constant after creation.
    int fd = -1;
    uint32_t peerAddress = 0;  // network order; set by Accept

    TMessageProc proc = nullptr;
    void* context = nullptr;

    // The stream the connection's bytes go through (UTransportStream.h);
    // never null, the plain TCP stream unless the owner chose another or
    // the first byte did (then the stream is the transport's own).
    CTransportStream* stream = &UTransportStream::PlainTcp();
    // A listener's choice of stream by the first byte; for a connection it
    // accepted, the choice still to make (null once made, or when none).
    CStreamChoice* choice = nullptr;

    bool isStream = false;  // constant after creation
    // State. The flags are bits (an idle transport's size is budgeted), but
    // those the transport's lists reach by member pointer stay whole bools.
    // They share one word with the one above.
    bool onPending = false;
    bool readDeferred = false;      // input waits in the kernel until the overload ends
    bool handshakeWaiting = false;  // its next handshake step waits for a turn of the loop
    uint8_t trafficSlot = 0;        // the port whose traffic its bytes count in; 0: none
    bool isAccepted : 1 = false;    // constant after creation: counts toward the connection bound
    bool isListener : 1 = false;
    bool isLocal : 1 = false;     // constant after creation: a Unix stream socket (transport_Local)
    bool acceptReady : 1 = true;  // a listener's edge came and accept has not yet said EAGAIN
    bool connected : 1 = false;
    bool shut : 1 = false;         // Disconnect or a drained graceful close shut the socket
    bool peerClosed : 1 = false;   // the kernel reported end of input or a reset
    bool readStopped : 1 = false;  // reading stopped at the cap; the kernel may hold more
    bool readyWanted : 1 = false;
    bool closeWhenDrained : 1 = false;
    bool writeArmed : 1 = false;    // watched for writability
    bool inBackground : 1 = false;  // onPending names the background list (SetBackgroundOutput)
    bool renewWanted : 1 = false;   // a receive call left bytes: renew the notice at the turn's end
    bool kernelSendBuffer : 1 =
        false;  // its (a listener's: its connections') send buffer is the kernel's
    bool answersBacklogged : 1 = false;  // answers passed the high mark, not yet below the low one
    bool readWantsWrite : 1 = false;     // the stream reads on once the socket is writable
    bool writeWantsRead : 1 = false;     // the stream writes on once the socket is readable
    bool ownsStream : 1 = false;         // `stream` is freed with the transport
    bool bulkInput : 1 = false;          // ReceiveInBulk: large reads straight into `received`

    // Bytes read from the kernel and not yet taken: the block's `sent` is the
    // read position, its `length` the end, its allocation the room. Null
    // while nothing is held.
    SBufferBlock* received = nullptr;

    CSendQueue queue;
    STransport* pendingPrev = nullptr;  // the list of transports FlushAll serves
    STransport* pendingNext = nullptr;
    // The list of transports whose input waits: for the overload to end, or
    // for a turn with room for a handshake step. Never both at once (a
    // waiting handshake is not read, so it is not deferred), so the two lists
    // share the links.
    STransport* deferredPrev = nullptr;
    STransport* deferredNext = nullptr;
    SFlowEntry flow;  // the queue's share of the output of all connections

    SDatagramLookup* lookup = nullptr;
};
// An idle connection's share of the memory goal (well under 1.5 KiB each);
// the stream and choice pointers fit because the flags are bits. Up to 184
// bytes take the same 192-byte allocation as 176 did.
static_assert(sizeof(STransport) <= 184);

namespace UTransportDatagram {

// Every pending lookup goes on alone and its datagram is dropped.
void ReleaseLookup(STransport* t);

}  // namespace UTransportDatagram
