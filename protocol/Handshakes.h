// The first bytes of each connection (docs/protocol.md, "Handshakes"). The
// transaction layer (framework/UTransact.h) frames the main connection's
// handshake and its answer; these are the bytes that make it this server's.
#pragma once

#include <cstdint>

// The main connection: the sub-protocol code and version a client must send
// for the server to accept it.
constexpr uint8_t kMainSubProtocol[4] = {'C', 'R', 'V', 'N'};
constexpr uint16_t kMainSubVersion = 2;

// The transfer connection: 16 bytes, sent by the client first.
//   handshake := "CVXF" refNum:4 dataSize:u32 kind:u16 spare:u16
constexpr uint8_t kTransferMagic[4] = {'C', 'V', 'X', 'F'};
constexpr uint32_t kTransferHandshakeBytes = 16;

// The kind word of the transfer handshake (a download's; an upload sends 0).
enum : uint16_t {
    transferKind_File = 0,
    transferKind_Folder = 1,
    transferKind_Banner = 2,
};

// A folder download's instructions, client to server, one u16 each.
enum : uint16_t {
    dlAction_SendFile = 1,    // send the file just announced
    dlAction_ResumeFile = 2,  // the same from a resume record that follows
    dlAction_NextItem = 3,    // go on to the next item
};
