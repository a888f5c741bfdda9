// Ban addresses as the operator types and reads them: four decimal numbers
// of one to three digits separated by dots, each 0 to 255 (leading zeros are
// allowed and skipped), as in the ban list of the options window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CMyBanAddress {

// The address in network order (as SBanEntry::address), or none when the
// text is not such an address.
std::optional<uint32_t> Parse(std::string_view text);

// The dotted text of an address in network order.
std::string Text(uint32_t address);

}  // namespace CMyBanAddress
