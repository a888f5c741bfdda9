// Texts between the server and the person at the client. The server speaks
// Mac Roman with carriage returns ending lines; the client's terminal and
// files speak UTF-8 with new lines. Both directions go through UText's one
// table of the upper 128 characters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace CClientText {

// Server text for a person: UTF-8, every "\r" a new line, and every other
// control byte but the tab shown as '?' (so that nothing a peer sends can
// steer the terminal).
std::string Shown(std::string_view macRoman);
// A person's text for the server: Mac Roman ('?' for what it cannot hold),
// "\r\n" and "\n" each a carriage return.
std::string ToServer(std::string_view utf8);
// The same for a single name or word: line ends are kept as they are.
std::string NameToServer(std::string_view utf8);

// "YYYY-MM-DD HH:MM:SS" of a date record (year:u16 milliseconds:u16
// seconds:u32 since the start of that year); empty when it is not 8 bytes.
std::string DateText(std::span<const uint8_t> date);

}  // namespace CClientText
