/*
 * Draws random transfer numbers with the direction in one bit, and rebuilds them from received
 * bytes.
 */
#include "server/files/CMyReferenceNumbers.h"

#include <sodium.h>

#include "framework/SError.h"

namespace {

// libsodium is made ready once, before its first use.
void RequireSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) RaiseErrorAt(errClass_General, errGen_BadState, "sodium_init", __LINE__);
}

}  // namespace

TRefNum CMyReferenceNumbers::Next(bool download) {
    RequireSodium();
    TRefNum ref{};
    // Only an upload can need a second draw, since a download's first byte is at least 1.
    do {
        randombytes_buf(ref.data(), ref.size());
        // 0x46 becomes 0x47 for a download.
        ref[0] = download ? uint8_t(ref[0] | 1) : uint8_t(ref[0] & ~1);
    } while (Key(ref) == 0);
    return ref;
}

TRefNum CMyReferenceNumbers::FromBytes(std::span<const uint8_t> bytes) {
    TRefNum ref{};
    for (size_t i = 0; i < ref.size() && i < bytes.size(); ++i) ref[i] = bytes[i];
    return ref;
}
