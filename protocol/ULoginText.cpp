/*
 * Complements a copy byte by byte, so 0x61 becomes 0x9E.
 */
#include "protocol/ULoginText.h"

namespace ULoginText {

std::string Inverted(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(~static_cast<unsigned char>(c));
    return out;
}

}  // namespace ULoginText
