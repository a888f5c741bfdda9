// Accepting transfer connections and matching their handshakes to records.
//
// Handshake (16 bytes, sent by the client first; big-endian):
//
//   handshake := "CVXF" refnum:4 dataSize:u32 kind:u16 spare:u16
//
// `refnum` is field_RefNum as the client received it; its download bit
// (CMyReferenceNumbers.h) says whether a download or an upload is named.
// `dataSize` is, for an upload, the number of bytes the client will send.
// `kind` names the download: 1 folder, 2 banner, anything else a file.
//
// A connection from a banned address (the permanent list, or the temporary
// one after its expired bans are dropped) is closed at once, as while the
// server quits. Others wait, pending, for their 16 bytes:
//   - a known number of the named kind whose record has no connection yet,
//     from the address of the client that asked: the connection becomes the
//     record's ("Download connection established" / "Upload connection
//     established"); for an upload the expected size becomes `dataSize`;
//   - anything else (wrong magic, an unknown number, another address, a
//     record that is already connected, a plain connection for a record
//     granted to a session over TLS or while encryption is required):
//     "Transfer connection establish failed!" and the connection is closed;
//   - an encrypted connection whose TLS handshake fails (garbage after its
//     first byte, a truncated record, an oversized hello) counts the same;
//   - a connection that has not sent its 16 bytes within 30 seconds, or that
//     closes first, is closed without a word.
// A pending connection never holds up any other transfer.
//
// Every pending connection that ends without a good handshake (the last two
// cases) is a strike against its address (CMyHandshakeStrikes.h); the strike
// that makes a flood puts the address on the temporary ban list with the
// line "Autobanned for flooding", after which its connections are closed at
// once. The refusal lines pass a log throttle keyed by address
// (CMyLogThrottle.h): those held back are summed up in one line, "Transfer
// connection establish failed! (n more not shown)", once their window is
// over. A good handshake is never counted.
#pragma once

#include <cstdint>

#include "framework/UTransport.h"

class CMyServerContext;
class CMyTransfers;
struct STransfer;

namespace CMyTransferConnections {

void AcceptTransferConnections(CMyServerContext& app, CMyTransfers& transfers, TTransport listener,
                               uint32_t now);

// Whether the connection may carry the record's transfer: one granted to a
// session over TLS is taken only over TLS, and while encryption is required
// no plain one is. A plain session's transfer may come over TLS (nothing is
// lost by it). The web side's transfers follow the same rule.
bool MayCarry(CMyServerContext& app, const STransfer& record, TTransport connection);

// A connection from the address that ended without a good handshake (or
// named no transfer it may take): when LOGGED, its refusal line as the log
// throttle admits it (after the summary of those held back, once due), and
// a strike against the address; the strike that makes a flood bans it.
void StrikeRefused(CMyServerContext& app, CMyTransfers& transfers, TTransport t, uint32_t address,
                   bool logged, uint32_t now);

}  // namespace CMyTransferConnections
