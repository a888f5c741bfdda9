// The settings as text: how the options window and the operator's tool read
// a typed value into the settings record, and the settings by their names.
//
// Numbers are read in the C manner: optional blanks and sign, then "0x" for
// hexadecimal, a leading "0" for octal, else decimal; reading stops at the
// first character that does not fit, and at most the first 63 characters
// count. The options window is forgiving (a field that holds no number reads
// as 0, only the low 16 bits are kept); the tool, where nobody sees what was
// made of the text, takes a value only when the whole text is a number that
// the setting can hold, and refuses anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/CMyPrefs.h"

namespace CMyPrefsValues {

// A number as the C library reads it from the first 63 characters. `whole`
// (when given) says whether the number took every character but trailing
// blanks, and there was a number at all.
long long ReadNumber(std::string_view text, bool* whole = nullptr);

// What the options window stores from a number field: the low 16 bits.
uint16_t NumberField(std::string_view text);
// The same for the two download limits: 0, or a value that is negative as a
// signed 16-bit number, becomes 1.
uint16_t DownloadLimitField(std::string_view text);

// Every setting as one (name, value) pair, in the server's own names, text
// converted from Mac Roman to UTF-8. Tracker fields are numbered 1 to 5
// (trackerAddress1, ...); tracker passwords are shown masked; each option bit
// also appears by its own name, 0 or 1.
std::vector<std::pair<std::string, std::string>> Show(const SMySettings& settings);

// Sets one setting from a UTF-8 text with the checks of the options window:
// whole numbers within the setting's range (ports 1 to 65534, so that the
// transfer port fits too; download limits 1 to 32767; option bits 0 or 1),
// texts within their maximum length in Mac Roman, and addresses (bannerURL,
// trackerAddressN) one word. Gives the reason when the name is unknown or the
// value is refused; the settings are then unchanged.
std::optional<std::string> Set(SMySettings& settings, std::string_view name,
                               std::string_view value);

}  // namespace CMyPrefsValues
