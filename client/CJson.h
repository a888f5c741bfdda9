// The little JSON the client writes for --json: strings escaped as the
// format asks (UTF-8 kept as it is, control characters as \u00XX).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

inline std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

inline std::string JsonBool(bool value) {
    return value ? "true" : "false";
}
