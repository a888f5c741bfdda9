// The flattened stream a client uploads, as tests write it by hand: a header
// of two forks, a minimal INFO and the data (docs/protocol.md, "Transfers").
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "framework/UBytes.h"

inline std::vector<uint8_t> MakeStream(std::string_view name, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> info(74 + name.size(), 0);
    std::memcpy(info.data(), "MWIN", 4);
    UBytes::PutU16(info.data() + 70, uint16_t(name.size()));
    std::memcpy(info.data() + 72, name.data(), name.size());
    std::vector<uint8_t> s(24, 0);
    std::memcpy(s.data(), "FILP", 4);
    UBytes::PutU16(s.data() + 4, 1);
    UBytes::PutU16(s.data() + 22, 2);
    auto fork = [&](const char* type, const std::vector<uint8_t>& part) {
        uint8_t head[16] = {};
        std::memcpy(head, type, 4);
        UBytes::PutU32(head + 12, uint32_t(part.size()));
        s.insert(s.end(), head, head + 16);
        s.insert(s.end(), part.begin(), part.end());
    };
    fork("INFO", info);
    fork("DATA", data);
    return s;
}
