// A small JSON reader for tests that check machine-readable output: objects,
// arrays, strings (with the escapes JSON has, \u to UTF-8), numbers, true,
// false and null. A document that is not whole JSON reads as none.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct STestJson {
    enum class EKind { null, boolean, number, string, array, object } kind = EKind::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<STestJson> array;
    std::map<std::string, STestJson> object;

    // The member's value, or a null value when there is none.
    const STestJson& operator[](const std::string& key) const;

    static std::optional<STestJson> Parse(std::string_view text);
};
