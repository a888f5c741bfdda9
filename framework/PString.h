// Length-prefixed 8-bit (Mac Roman) text with a fixed ceiling of at most 255
// bytes: one length byte, then the characters. The layout is exactly that
// byte form, so P() can be handed to UText::Format's "%#s".
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

template <size_t Max>
class TPString {
    static_assert(Max >= 1 && Max <= 255, "a length-prefixed string holds at most 255 bytes");

public:
    TPString() = default;
    explicit TPString(std::string_view text) { Assign(text); }

    // Takes at most Max bytes of the text.
    void Assign(std::string_view text) {
        bytes_[0] = uint8_t(std::min(text.size(), Max));
        if (bytes_[0]) std::memcpy(bytes_ + 1, text.data(), bytes_[0]);
    }
    void Assign(const uint8_t* bytes, size_t n) {
        Assign(std::string_view(reinterpret_cast<const char*>(bytes), n));
    }
    // From another length-prefixed byte form (length byte first).
    void AssignP(const uint8_t* p) { Assign(p + 1, p[0]); }
    void Clear() { bytes_[0] = 0; }

    size_t Length() const { return bytes_[0]; }
    bool Empty() const { return bytes_[0] == 0; }
    static constexpr size_t Capacity() { return Max; }
    const char* Chars() const { return reinterpret_cast<const char*>(bytes_ + 1); }
    std::string_view View() const { return std::string_view(Chars(), bytes_[0]); }
    std::string Str() const { return std::string(View()); }

    // The length-prefixed form for "%#s".
    const uint8_t* P() const { return bytes_; }

    bool operator==(const TPString& o) const { return View() == o.View(); }

private:
    uint8_t bytes_[Max + 1] = {0};  // length byte, then the characters
};

using PStr31 = TPString<31>;
using PStr63 = TPString<63>;
using PStr127 = TPString<127>;
using PStr255 = TPString<255>;
