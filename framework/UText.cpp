// The text formatter and the Mac Roman <-> UTF-8 conversion.
//
// Conversion directive (everything between '%' and the conversion):
//   directive := '%' flag* width? ('.' precision)? size? conversion
//   flag      := '-' (left-align) | '+' (sign always) | ' ' (blank for plus)
//              | '#' (alternate form; length-prefixed text with "s")
//              | '0' (pad numbers with zeros)
//   width     := digits | '*' (an int argument; negative means '-')
//   precision := digits | '*' (an int argument; negative means none)
//   size      := 'h' (16-bit) | 'l' (long) | 'L' (long long)
//   conversion:= '%' | 'c' | 'd' | 'i' | 'u' | 'o' | 'x' | 'X' | 'p' | 's' | 'n'
// An unknown conversion is copied as text, so a mistake in a format shows.
#include "framework/UText.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Widths and precisions larger than this are taken as this: the output is
// bounded anyway, and the arithmetic below stays far from overflow.
constexpr int kMaxField = 1 << 20;

// The bounded output: what does not fit is cut, never written.
class COutput {
public:
    COutput(char* out, uint32_t capacity) : out_(out), capacity_(capacity) {}

    void Put(char c) {
        if (count_ < capacity_) out_[count_++] = c;
    }
    void Put(std::string_view text) {
        size_t n = std::min<size_t>(text.size(), capacity_ - count_);
        if (n == 0) return;
        std::memcpy(out_ + count_, text.data(), n);
        count_ += uint32_t(n);
    }
    void Pad(char c, int n) {
        if (n <= 0 || count_ == capacity_) return;
        size_t room = std::min<size_t>(size_t(n), capacity_ - count_);
        std::memset(out_ + count_, c, room);
        count_ += uint32_t(room);
    }
    uint32_t Count() const { return count_; }

private:
    char* const out_;
    const uint32_t capacity_;
    uint32_t count_ = 0;
};

// va_list wrapped so helpers can take the arguments by reference.
struct SArgs {
    va_list ap;
};

struct SDirective {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // -1: none given
    char size = 0;       // 'h', 'l', 'L' or 0
    char conversion = 0;
};

bool ParseFlag(char c, SDirective& directive) {
    switch (c) {
        case '-':
            directive.left = true;
            return true;
        case '+':
            directive.plus = true;
            return true;
        case ' ':
            directive.space = true;
            return true;
        case '#':
            directive.alt = true;
            return true;
        case '0':
            directive.zero = true;
            return true;
        default:
            return false;
    }
}

int ParseNumber(const char*& p) {
    int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = std::min(value * 10 + (*p - '0'), kMaxField);
    return value;
}

// Width: a negative "*" argument means left-aligned in its magnitude.
void ParseWidth(const char*& p, SArgs& args, SDirective& directive) {
    if (*p != '*') {
        directive.width = ParseNumber(p);
        return;
    }
    ++p;
    long long w = va_arg(args.ap, int);
    if (w < 0) {
        directive.left = true;
        w = -w;
    }
    directive.width = int(std::min<long long>(w, kMaxField));
}

void ParsePrecision(const char*& p, SArgs& args, SDirective& directive) {
    if (*p != '.') return;
    ++p;
    if (*p != '*') {
        directive.precision = ParseNumber(p);
        return;
    }
    ++p;
    int precision = va_arg(args.ap, int);
    directive.precision = precision < 0 ? -1 : std::min(precision, kMaxField);
}

// Reads the directive after '%'; returns the position of the conversion
// character (which may be the terminator of a cut-off format).
const char* ParseDirective(const char* p, SArgs& args, SDirective& directive) {
    while (ParseFlag(*p, directive)) ++p;
    ParseWidth(p, args, directive);
    ParsePrecision(p, args, directive);
    if (*p == 'h' || *p == 'l' || *p == 'L') directive.size = *p++;
    directive.conversion = *p;
    return p;
}

void PutPadded(COutput& out, const SDirective& directive, std::string_view text) {
    int padding = directive.width - int(text.size());
    if (!directive.left) out.Pad(' ', padding);
    out.Put(text);
    if (directive.left) out.Pad(' ', padding);
}

struct SNumber {
    uint64_t magnitude = 0;
    bool negative = false;
};

// "h" takes the promoted int and keeps 16 bits of it.
SNumber TakeSigned(char size, SArgs& args) {
    int64_t v;
    switch (size) {
        case 'h':
            v = int16_t(va_arg(args.ap, int));
            break;
        case 'l':
            v = va_arg(args.ap, long);
            break;
        case 'L':
            v = va_arg(args.ap, long long);
            break;
        default:
            v = va_arg(args.ap, int);
            break;
    }
    if (v < 0) return {0 - uint64_t(v), true};
    return {uint64_t(v), false};
}

uint64_t TakeUnsigned(char size, SArgs& args) {
    switch (size) {
        case 'h':
            return uint16_t(va_arg(args.ap, unsigned));
        case 'l':
            return va_arg(args.ap, unsigned long);
        case 'L':
            return va_arg(args.ap, unsigned long long);
        default:
            return va_arg(args.ap, unsigned);
    }
}

// The digits of the magnitude; none for 0 with precision 0, as printf does.
std::string_view ToDigits(uint64_t magnitude, int base, bool upper, int precision,
                          char (&buf)[24]) {
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* end = buf + sizeof buf;
    char* p = end;
    if (magnitude == 0 && precision == 0) return {};
    do {
        *--p = symbols[magnitude % unsigned(base)];
        magnitude /= unsigned(base);
    } while (magnitude != 0);
    return std::string_view(p, size_t(end - p));
}

// Sign or base prefix, precision zeros, zero padding to the width, blanks.
void PutNumber(COutput& out, const SDirective& directive, SNumber num, int base,
               std::string_view prefix) {
    char buf[24];
    std::string_view digits =
        ToDigits(num.magnitude, base, directive.conversion == 'X', directive.precision, buf);
    int zeros = std::max(directive.precision - int(digits.size()), 0);
    if (directive.alt && base == 8 && zeros == 0 && (num.magnitude != 0 || digits.empty()))
        zeros = 1;
    if (directive.zero && !directive.left && directive.precision < 0)
        zeros = std::max(zeros, directive.width - int(prefix.size() + digits.size()));
    int padding = directive.width - int(prefix.size() + digits.size()) - zeros;
    if (!directive.left) out.Pad(' ', padding);
    out.Put(prefix);
    out.Pad('0', zeros);
    out.Put(digits);
    if (directive.left) out.Pad(' ', padding);
}

void PutSigned(COutput& out, const SDirective& directive, SArgs& args) {
    SNumber num = TakeSigned(directive.size, args);
    std::string_view sign = num.negative ? "-" : directive.plus ? "+" : directive.space ? " " : "";
    PutNumber(out, directive, num, 10, sign);
}

void PutUnsigned(COutput& out, const SDirective& directive, SArgs& args) {
    SNumber num{TakeUnsigned(directive.size, args), false};
    int base = directive.conversion == 'u' ? 10 : directive.conversion == 'o' ? 8 : 16;
    std::string_view prefix;
    if (directive.alt && base == 16 && num.magnitude != 0)
        prefix = directive.conversion == 'X' ? "0X" : "0x";
    PutNumber(out, directive, num, base, prefix);
}

void PutPointer(COutput& out, const SDirective& directive, SArgs& args) {
    SNumber num{uintptr_t(va_arg(args.ap, const void*)), false};
    PutNumber(out, directive, num, 16, "0x");
}

// "%s" takes a C string, "%#s" a length-prefixed one; the precision limits the
// bytes taken (a C string needs no terminator within the precision). A null
// argument is an empty text.
std::string_view TakeText(const SDirective& directive, SArgs& args) {
    size_t limit = directive.precision < 0 ? SIZE_MAX : size_t(directive.precision);
    if (directive.alt) {
        const uint8_t* p = va_arg(args.ap, const uint8_t*);
        if (p == nullptr) return {};
        return std::string_view(reinterpret_cast<const char*>(p + 1),
                                std::min<size_t>(p[0], limit));
    }
    const char* s = va_arg(args.ap, const char*);
    if (s == nullptr) return {};
    return std::string_view(s, directive.precision < 0 ? std::strlen(s) : strnlen(s, limit));
}

// "%n" stores the number of characters written so far (what the buffer holds).
void StoreCount(const SDirective& directive, SArgs& args, uint32_t count) {
    switch (directive.size) {
        case 'h': {
            short* p = va_arg(args.ap, short*);
            if (p != nullptr) *p = short(count);
            break;
        }
        case 'l': {
            long* p = va_arg(args.ap, long*);
            if (p != nullptr) *p = long(count);
            break;
        }
        case 'L': {
            long long* p = va_arg(args.ap, long long*);
            if (p != nullptr) *p = (long long)count;
            break;
        }
        default: {
            int* p = va_arg(args.ap, int*);
            if (p != nullptr) *p = int(count);
            break;
        }
    }
}

// Formats one conversion; reports false for an unknown one.
bool PutConversion(COutput& out, const SDirective& directive, SArgs& args) {
    switch (directive.conversion) {
        case '%':
            out.Put('%');
            return true;
        case 'c': {
            char c = char(va_arg(args.ap, int));
            PutPadded(out, directive, std::string_view(&c, 1));
            return true;
        }
        case 'd':
        case 'i':
            PutSigned(out, directive, args);
            return true;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            PutUnsigned(out, directive, args);
            return true;
        case 'p':
            PutPointer(out, directive, args);
            return true;
        case 's':
            PutPadded(out, directive, TakeText(directive, args));
            return true;
        case 'n':
            StoreCount(directive, args, out.Count());
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace UText {

uint32_t Format(char* out, uint32_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    uint32_t n = FormatV(out, capacity, format, args);
    va_end(args);
    return n;
}

uint32_t FormatV(char* out, uint32_t capacity, const char* format, va_list args) {
    COutput output(out, capacity);
    SArgs a;
    va_copy(a.ap, args);
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            output.Put(*p++);
            continue;
        }
        const char* start = p;
        SDirective directive;
        p = ParseDirective(p + 1, a, directive);
        if (*p == '\0') {
            output.Put(std::string_view(start, size_t(p - start)));
            break;
        }
        if (!PutConversion(output, directive, a))
            output.Put(std::string_view(start, size_t(p - start + 1)));
        ++p;
    }
    va_end(a.ap);
    return output.Count();
}

std::string FormatString(uint32_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatStringV(capacity, format, args);
    va_end(args);
    return text;
}

std::string FormatStringV(uint32_t capacity, const char* format, va_list args) {
    std::string text(capacity, '\0');
    text.resize(FormatV(text.data(), capacity, format, args));
    return text;
}

}  // namespace UText

// ---------------------------------------------------------------------------
// Mac Roman: bytes below 0x80 are ASCII; the upper 128 follow Apple's current
// mapping (0xDB the euro sign, 0xF0 the Apple logo in the private use area).

namespace {

constexpr char16_t kMacRomanUpper[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80-87
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88-8F
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90-97
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98-9F
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0-A7
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8-AF
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0-B7
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8-BF
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0-C7
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8-CF
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0-D7
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8-DF
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0-E7
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8-EF
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0-F7
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8-FF
};

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// The number of continuation bytes a lead byte announces; -1 for a byte that
// cannot start a sequence (a continuation byte, an overlong or too large lead).
int Utf8Extra(uint8_t lead) {
    if (lead < 0x80) return 0;
    if (lead >= 0xC2 && lead < 0xE0) return 1;
    if (lead >= 0xE0 && lead < 0xF0) return 2;
    if (lead >= 0xF0 && lead < 0xF5) return 3;
    return -1;
}

// Decodes one UTF-8 sequence at text[i] and advances i past it; a malformed
// sequence yields U+FFFD and advances by one byte.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
    uint8_t lead = uint8_t(text[i]);
    int extra = Utf8Extra(lead);
    if (extra <= 0 || i + size_t(extra) >= text.size()) {
        ++i;
        return extra == 0 ? lead : 0xFFFD;
    }
    char32_t c = lead & (0x7F >> (extra + 1));
    for (int k = 1; k <= extra; ++k) {
        uint8_t b = uint8_t(text[i + size_t(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[extra]) {
        ++i;
        return 0xFFFD;
    }
    i += size_t(extra) + 1;
    return c;
}

char ToMacRoman(char32_t c) {
    if (c < 0x80) return char(c);
    for (size_t k = 0; k < 128; ++k) {
        if (kMacRomanUpper[k] == c) return char(0x80 + k);
    }
    return '?';
}

}  // namespace

namespace UText {

std::string MacRomanToUtf8(std::string_view macRoman) {
    std::string out;
    out.reserve(macRoman.size());
    for (char ch : macRoman) {
        uint8_t b = uint8_t(ch);
        AppendUtf8(out, b < 0x80 ? char32_t(b) : char32_t(kMacRomanUpper[b - 0x80]));
    }
    return out;
}

std::string Utf8ToMacRoman(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) out.push_back(ToMacRoman(DecodeUtf8(utf8, i)));
    return out;
}

bool IsControl(char c) {
    uint8_t b = uint8_t(c);
    return b < 0x20 || b == 0x7F;
}

std::string ShowControls(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (IsControl(c)) c = '?';
    return out;
}

}  // namespace UText
