#include "server/chat/CMyChatGuards.h"

#include <algorithm>
#include <array>

#include "server/core/SClient.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

// The table of the most-significant-bit-first CRC: entry b is the remainder
// of b placed in the top byte.
constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t crc = b << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
        table[b] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

namespace CMyChatGuards {

uint32_t Checksum(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) crc = (crc << 8) ^ kTable[(crc >> 24) ^ b];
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
