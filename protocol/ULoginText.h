// Logins as the log-in and account transactions carry them: every byte
// inverted (bitwise NOT). The same operation turns a wire login back.
#pragma once

#include <string>
#include <string_view>

namespace ULoginText {

std::string Inverted(std::string_view text);

}  // namespace ULoginText
