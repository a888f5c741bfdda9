// Request heads: what is kept, what is refused, and a head that arrives in
// pieces found whole once its empty line has come.
#include "framework/UHttpRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using UHttpRequest::EHead;

// The empty line decides between complete and incomplete, but the size limit does not wait for it:
// the 8200-byte field is refused both with and without its end. A repeated Host or Origin is
// malformed, even when the rest of the head is in order.
TEST(UHttpRequest, HeadsAreTakenOrRefusedWhole) {
    struct {
        std::string input;
        EHead outcome;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", EHead::Complete},
        {"GET / HTTP/1.1\r\nHost: a\r\n", EHead::Incomplete},
        {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", EHead::Malformed},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", EHead::Malformed},
        {"GET / HTTP/1.1\r\nOrigin: a\r\nOrigin: b\r\n\r\n", EHead::Malformed},
        {"GARBAGE\r\n\r\n", EHead::Malformed},
        {"GET / HTTP/1.1\r\nX: " + std::string(8200, 'a'), EHead::TooLarge},
        {"GET / HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", EHead::TooLarge},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UHttpRequest::Parse(c.input).outcome, c.outcome) << c.input.substr(0, 40);
}

TEST(UHttpRequest, KeepsTheFieldsTheServerActsOn) {
    // Field names come in mixed case, the origin has spaces on both sides, and four bytes follow
    // the empty line.
    std::string head =
        "GET /trtp?x HTTP/1.1\r\nHOST: example:5500\r\norigin:  http://example:5500 \r\n"
        "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: k\r\n"
        "Sec-WebSocket-Version: 13\r\nRange: bytes=5-\r\nX-Other: y\r\n\r\nrest";
    UHttpRequest::SParsed parsed = UHttpRequest::Parse(head);
    ASSERT_EQ(parsed.outcome, EHead::Complete);
    // The length ends just after the empty line, so the caller can tell where "rest" begins.
    EXPECT_EQ(parsed.length, head.size() - 4);
    const SHttpRequest& r = parsed.request;
    EXPECT_EQ(r.method, SHttpRequest::EMethod::Get);
    EXPECT_EQ(r.target, "/trtp?x");
    EXPECT_EQ(r.host, "example:5500");
    EXPECT_EQ(r.origin, "http://example:5500");
    // The name is found as one item of "keep-alive, Upgrade", whatever its case.
    EXPECT_TRUE(UHttpRequest::ListHolds(r.connection, "upgrade"));
    EXPECT_FALSE(UHttpRequest::ListHolds(r.connection, "close"));
    EXPECT_EQ(r.webSocketKey, "k");
    EXPECT_EQ(r.webSocketVersion, "13");
    EXPECT_EQ(r.range, "bytes=5-");
    EXPECT_TRUE(r.keepAlive);
}

TEST(UHttpRequest, AHeadInPiecesIsScannedOnce) {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    size_t scanned = 0;
    for (size_t n = 1; n < head.size(); ++n) {
        EXPECT_EQ(UHttpRequest::Parse(head.substr(0, n), scanned).outcome, EHead::Incomplete);
        // The next call is told how much was already searched. After the loop only the final "\n"
        // is new, so the parser must look back before this point to find an empty line split
        // between pieces.
        scanned = n;
    }
    EXPECT_EQ(UHttpRequest::Parse(head, scanned).outcome, EHead::Complete);
}

}  // namespace
