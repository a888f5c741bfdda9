// Reference numbers: the 32-bit value a transfer request hands the client and
// the client names again in its transfer connection's handshake.
//
// Layout, as field_RefNum carries it and the handshake repeats it:
//
//   refnum := byte0:u8 byte1:u8 byte2:u8 byte3:u8
//
// The number is opaque to clients. Every bit comes from the system's
// cryptographic generator except the lowest bit of byte0, which is 1 for a
// download (file, folder, banner) and 0 for an upload: that is how a
// handshake tells the two apart. So a peer that guesses the number of
// another client's transfer has one chance in 2^31 per handshake, and the
// transfer port bans it long before (CMyHandshakeStrikes.h). No number is
// all zero bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

using TRefNum = std::array<uint8_t, 4>;

class CMyReferenceNumbers {
public:
    // A fresh number in download or upload form (uniqueness among the live
    // transfers is the caller's: CMyTransfers draws again on a repeat).
    static TRefNum Next(bool download);

    static bool IsDownload(const TRefNum& ref) { return (ref[0] & 1) != 0; }
    // The four bytes as one value in reading order (a key for lookups).
    static uint32_t Key(const TRefNum& ref) {
        return uint32_t(ref[0]) << 24 | uint32_t(ref[1]) << 16 | uint32_t(ref[2]) << 8 | ref[3];
    }
    // The first four bytes (a shorter span gives zeros for the missing ones).
    static TRefNum FromBytes(std::span<const uint8_t> bytes);
};
