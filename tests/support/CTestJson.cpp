/*
 * Turns JSON text into a tree of STestJson values by recursive descent in a single pass. Parse
 * gives the text to a CReader, whose Value looks at the next character to choose a branch; Array
 * and Object call Value again for what they hold. The readers share one position and fill the
 * caller's node in place, so nesting depth is call depth. The first failure ends the whole parse,
 * and the partly filled tree is dropped.
 */
#include "tests/support/CTestJson.h"

#include <cstdlib>

namespace {

// at_ is the offset of the next unread character and never passes the end of text_. A method that
// fails may leave at_ and its output half advanced, so a reader is of no use after a failure.
class CReader {
public:
    explicit CReader(std::string_view text) : text_(text) {}

    bool Value(STestJson& out) {
        Blanks();
        if (at_ >= text_.size()) return false;
        char c = text_[at_];
        if (c == '{') return Object(out);
        if (c == '[') return Array(out);
        if (c == '"') {
            out.kind = STestJson::EKind::string;
            return String(out.string);
        }
        if (Word("true")) return Set(out, STestJson::EKind::boolean, true);
        if (Word("false")) return Set(out, STestJson::EKind::boolean, false);
        if (Word("null")) return Set(out, STestJson::EKind::null, false);
        return Number(out);
    }
    bool AtEnd() {
        Blanks();
        return at_ == text_.size();
    }

private:
    static bool Set(STestJson& out, STestJson::EKind kind, bool value) {
        out.kind = kind;
        out.boolean = value;
        return true;
    }
    void Blanks() {
        while (at_ < text_.size() &&
               std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos)
            ++at_;
    }
    bool Take(char c) {
        Blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Needs at_ within the text, since substr throws past the end; Value has checked that. A word
    // cut short by the end simply compares unequal.
    bool Word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    bool Number(STestJson& out) {
        const char* start = text_.data() + at_;
        char* end = nullptr;
        // strtod needs a terminating zero, which a string_view does not promise, hence the copy of
        // the rest.
        std::string copy(start, text_.size() - at_);
        out.number = strtod(copy.c_str(), &end);
        size_t used = size_t(end - copy.c_str());
        if (used == 0) return false;
        at_ += used;
        out.kind = STestJson::EKind::number;
        return true;
    }
    bool String(std::string& out) {
        if (!Take('"')) return false;
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            char e = text_[at_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (at_ + 4 > text_.size()) return false;
                    unsigned code =
                        unsigned(strtoul(std::string(text_.substr(at_, 4)).c_str(), nullptr, 16));
                    at_ += 4;
                    if (code < 0x80) {
                        out += char(code);
                    } else if (code < 0x800) {
                        out += char(0xC0 | (code >> 6));
                        out += char(0x80 | (code & 0x3F));
                    } else {
                        out += char(0xE0 | (code >> 12));
                        out += char(0x80 | ((code >> 6) & 0x3F));
                        out += char(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default:
                    out += e;
            }
        }
        return false;
    }
    bool Array(STestJson& out) {
        out.kind = STestJson::EKind::array;
        Take('[');
        if (Take(']')) return true;
        do {
            out.array.emplace_back();
            // Parsing in place is sound because the nested call grows only the element's own
            // members, never this vector. After a comma a value must follow, so "[1,]" fails here:
            // strtod uses nothing of "]".
            if (!Value(out.array.back())) return false;
        } while (Take(','));
        return Take(']');
    }
    bool Object(STestJson& out) {
        out.kind = STestJson::EKind::object;
        Take('{');
        if (Take('}')) return true;
        do {
            std::string key;
            Blanks();
            if (!String(key) || !Take(':') || !Value(out.object[key])) return false;
        } while (Take(','));
        return Take('}');
    }

    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace

const STestJson& STestJson::operator[](const std::string& key) const {
    // One shared null value that outlives the call, so lookups can be chained through missing
    // members.
    static const STestJson none;
    auto found = object.find(key);
    return found != object.end() ? found->second : none;
}

std::optional<STestJson> STestJson::Parse(std::string_view text) {
    CReader reader(text);
    STestJson value;
    // Only blanks may follow the value: "1 2" reads 1, stops before the 2 and gives none.
    if (!reader.Value(value) || !reader.AtEnd()) return std::nullopt;
    return value;
}
