// One HTTP/1.1 request head (request line and header fields), read from the
// bytes a connection has sent so far.
//
//   head    := request-line *( field CRLF ) CRLF
//   request-line := method SP target SP "HTTP/1.1" CRLF
//
// The head is parsed only once its empty line has come, and only when it
// fits in kMaxHeadBytes: a peer cannot make the server hold or scan more
// than that for one request (a longer head is refused whole). Only the
// fields the server acts on are kept; the others are passed over. A field
// the server keeps that comes twice is refused (a request that names two
// hosts or two origins means nothing sure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct SHttpRequest {
    enum class EMethod : uint8_t { Get, Head, Put, Other };

    EMethod method = EMethod::Other;
    std::string target;  // as sent: "/path?query"
    std::string host;
    std::string origin;
    std::string upgrade;     // the Upgrade field
    std::string connection;  // the Connection field
    std::string webSocketKey;
    std::string webSocketVersion;
    std::string range;
    std::string contentRange;
    std::optional<uint64_t> contentLength;
    bool chunked = false;    // Transfer-Encoding names a coding: the body's length is unknown
    bool keepAlive = false;  // the peer may send another request on the connection
    bool upgradeAsked = false;
};

namespace UHttpRequest {

constexpr size_t kMaxHeadBytes = 8192;

enum class EHead : uint8_t {
    Incomplete,  // the empty line has not come yet (and the head still fits)
    Complete,    // `request` holds it; `length` bytes of the input were its head
    TooLarge,    // no empty line within kMaxHeadBytes
    Malformed,   // not an HTTP/1.1 request head
};

struct SParsed {
    EHead outcome = EHead::Incomplete;
    size_t length = 0;
    SHttpRequest request;
};

// Looks for a whole head at the start of `input`. `scanned` bytes of it are
// known to hold no end of head (from an earlier call on the same input), so
// that a head arriving a byte at a time is scanned once, not once per byte.
SParsed Parse(std::string_view input, size_t scanned = 0);

// Whether the first byte a connection sends can begin a request this server
// answers (GET, HEAD, PUT, and the methods it refuses by name: POST, OPTIONS,
// DELETE). Its own protocol begins with another letter.
bool CanBeginRequest(uint8_t firstByte);

// Whether two header names or tokens are the same text in any case (ASCII).
bool SameText(std::string_view a, std::string_view b);

// Whether the comma-separated list of tokens holds `token` (any case).
bool ListHolds(std::string_view list, std::string_view token);

}  // namespace UHttpRequest
