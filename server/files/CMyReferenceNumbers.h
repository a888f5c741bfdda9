// Reference numbers: the 32-bit value a transfer request hands the client and
// the client names again in its transfer connection's handshake.
//
// Layout, as field_RefNum carries it and the handshake repeats it:
//
//   refnum := random.lo:u8 random.hi:u8 counter.lo:u8 counter.hi:u8
//
// The counter goes up by one for every number and skips 0 (after 65535 comes
// 1). The random half comes from the system's cryptographic generator, so
// that nobody can guess the number of another client's transfer; the lowest
// bit of its first byte is then forced to 1 for a download (file, folder,
// banner) and to 0 for an upload, which is how a handshake tells the two
// apart.
#pragma once

#include <array>
#include <cstdint>
#include <span>

using TRefNum = std::array<uint8_t, 4>;

class CMyReferenceNumbers {
public:
    // The next number in download or upload form.
    TRefNum Next(bool download);
    // The server reset starts the counter again.
    void Reset() { counter_ = 1; }

    static bool IsDownload(const TRefNum& ref) { return (ref[0] & 1) != 0; }
    // The four bytes as one value in reading order (a key for lookups).
    static uint32_t Key(const TRefNum& ref) {
        return uint32_t(ref[0]) << 24 | uint32_t(ref[1]) << 16 | uint32_t(ref[2]) << 8 | ref[3];
    }
    // The first four bytes (a shorter span gives zeros for the missing ones).
    static TRefNum FromBytes(std::span<const uint8_t> bytes);

private:
    uint16_t counter_ = 0;
};
