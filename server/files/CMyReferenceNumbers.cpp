/*
 * Draws transfer reference numbers from a wrapping counter and libsodium's random generator. For a
 * download with random 0x1234 and counter 5, the low byte 0x34 becomes 0x35 and the number is 35
 * 12 05 00.
 */
#include "server/files/CMyReferenceNumbers.h"

#include <sodium.h>

#include "framework/SError.h"

namespace {

// libsodium is made ready once, before its first use.
void RequireSodium() {
    // A failed start is remembered too, so later calls raise again.
    static const bool ready = sodium_init() >= 0;
    if (!ready) RaiseErrorAt(errClass_General, errGen_BadState, "sodium_init", __LINE__);
}

}  // namespace

TRefNum CMyReferenceNumbers::Next(bool download) {
    RequireSodium();
    if (++counter_ == 0) counter_ = 1;
    uint16_t random = uint16_t(randombytes_uniform(65536));
    uint8_t low = uint8_t(random & 0xFF);
    low = download ? uint8_t(low | 1) : uint8_t(low & ~1);
    return {low, uint8_t(random >> 8), uint8_t(counter_ & 0xFF), uint8_t(counter_ >> 8)};
}

TRefNum CMyReferenceNumbers::FromBytes(std::span<const uint8_t> bytes) {
    TRefNum ref{};
    for (size_t i = 0; i < ref.size() && i < bytes.size(); ++i) ref[i] = bytes[i];
    return ref;
}
