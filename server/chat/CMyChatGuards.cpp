#include "server/chat/CMyChatGuards.h"

#include <algorithm>
#include <array>

#include "framework/UBytes.h"
#include "server/core/SClient.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

using TTables = std::array<std::array<uint32_t, 256>, 8>;

// Slicing by eight. Table 0 holds, for every byte b, the remainder of b placed
// in the top byte (the classic one-byte step); table k the remainder of b
// followed by k zero bytes, so that eight bytes are folded in with eight
// independent lookups instead of a chain of eight dependent ones.
constexpr TTables MakeTables() {
    TTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t crc = b << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
        t[0][b] = crc;
    }
    for (size_t k = 1; k < t.size(); ++k)
        for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    return t;
}

constexpr TTables kTables = MakeTables();

}  // namespace

namespace CMyChatGuards {

uint32_t Checksum(std::span<const uint8_t> bytes) {
    const auto& t = kTables;
    uint32_t crc = 0xFFFFFFFFu;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t high = crc ^ UBytes::GetU32(p);
        uint32_t low = UBytes::GetU32(p + 4);
        crc = t[7][high >> 24] ^ t[6][(high >> 16) & 0xFF] ^ t[5][(high >> 8) & 0xFF] ^
              t[4][high & 0xFF] ^ t[3][low >> 24] ^ t[2][(low >> 16) & 0xFF] ^
              t[1][(low >> 8) & 0xFF] ^ t[0][low & 0xFF];
    }
    for (; n > 0; ++p, --n) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
    return crc;
}

bool IsChatFlood(SClient& client, uint32_t now) {
    if (now - client.chatWindowStart > kWindowSeconds) {
        client.chatWindowStart = now;
        client.chatBytesInWindow = 0;
    }
    return client.chatBytesInWindow > kMaxChatBytesInWindow;
}

void ChargeChatLine(SClient& client, size_t lineLength) {
    // A line is charged only while the window is within its limit, and lines
    // are at most 8192 bytes, so the sum stays far below the counter's top.
    size_t charged = client.chatBytesInWindow + std::max<size_t>(lineLength, kMinChatCharge);
    client.chatBytesInWindow = uint16_t(std::min<size_t>(charged, UINT16_MAX));
}

void RestartMessageWindow(SClient& client, uint32_t now) {
    if (now - client.messageWindowStart > kWindowSeconds) {
        client.messageWindowStart = now;
        client.messagesInWindow = 0;
    }
}

bool TakeMessage(SClient& client) {
    if (client.messagesInWindow >= kMaxMessagesInWindow) return false;
    ++client.messagesInWindow;
    return true;
}

bool IsRepeatSpam(SClient& client, std::span<const uint8_t> text) {
    uint32_t checksum = Checksum(text);
    if (checksum != client.lastMessageChecksum) {
        client.lastMessageChecksum = checksum;
        client.repeatCount = 0;
        return false;
    }
    return ++client.repeatCount >= kMaxRepeats;
}

const char* CheckMessage(SClient& client, uint32_t now, std::span<const uint8_t> text) {
    RestartMessageWindow(client, now);
    if (IsRepeatSpam(client, text)) return kMessageSpam;
    if (!TakeMessage(client)) return kFlooding;
    return nullptr;
}

}  // namespace CMyChatGuards
