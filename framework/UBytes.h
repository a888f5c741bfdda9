// Big-endian integers on the wire and in files, read and written by small
// helpers over byte views: never by casting structures onto buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace UBytes {

inline uint16_t GetU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline int16_t GetI16(const uint8_t* p) { return int16_t(GetU16(p)); }
inline int32_t GetI32(const uint8_t* p) { return int32_t(GetU32(p)); }

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A non-owning reader that advances through a byte view. Every Get reports
// false (and takes nothing) when the view holds too few bytes.
class CReader {
public:
    explicit CReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

    size_t Remaining() const { return rest_.size(); }
    std::span<const uint8_t> Rest() const { return rest_; }

    bool GetU8(uint8_t& v) {
        if (rest_.size() < 1) return false;
        v = rest_[0];
        rest_ = rest_.subspan(1);
        return true;
    }
    bool GetU16(uint16_t& v) {
        if (rest_.size() < 2) return false;
        v = UBytes::GetU16(rest_.data());
        rest_ = rest_.subspan(2);
        return true;
    }
    bool GetU32(uint32_t& v) {
        if (rest_.size() < 4) return false;
        v = UBytes::GetU32(rest_.data());
        rest_ = rest_.subspan(4);
        return true;
    }
    bool GetBytes(size_t n, std::span<const uint8_t>& out) {
        if (rest_.size() < n) return false;
        out = rest_.first(n);
        rest_ = rest_.subspan(n);
        return true;
    }
    bool Skip(size_t n) {
        if (rest_.size() < n) return false;
        rest_ = rest_.subspan(n);
        return true;
    }

private:
    std::span<const uint8_t> rest_;
};

}  // namespace UBytes
