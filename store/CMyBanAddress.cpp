/*
 * Converts IPv4 addresses between dotted text and the network-order number that ban entries hold.
 * Parse must consume the whole text, while Text leaves the layout to UAddressRecord::Format.
 */
#include "store/CMyBanAddress.h"

#include <arpa/inet.h>

#include "framework/UAddressRecord.h"

namespace CMyBanAddress {

std::optional<uint32_t> Parse(std::string_view text) {
    uint32_t host = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        size_t digits = 0;
        uint32_t value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + uint32_t(text[digits] - '0');
            // Stopping at a fourth digit keeps value at 999 or less, so it cannot overflow before
            // the range check.
            if (++digits > 3) return std::nullopt;
        }
        if (digits == 0 || value > 255) return std::nullopt;
        text.remove_prefix(digits);
        host = (host << 8) | value;
    }
    if (!text.empty()) return std::nullopt;
    return htonl(host);
}

std::string Text(uint32_t address) {
    char text[16];
    return std::string(text, UAddressRecord::Format(address, text, sizeof text));
}

}  // namespace CMyBanAddress
