// The flood windows and the repeat check that keep chat, private messages,
// broadcasts and room requests from being abused. Each guard only looks at
// and updates the client's own counters (SClient); when a limit is passed it
// says so, and the handler autobans the client with the matching text
// (CMyServerContext::Autoban) and does nothing else with the request.
//
// Windows are fixed and restart lazily: a window is looked at, and restarted
// when more than kWindowSeconds have passed since it began, only when a
// request that uses it arrives.
//
//   chat window      chat lines; each line charges its length, at least 90
//                    bytes; a line arriving with more than 10240 bytes
//                    charged bans
//   message window   private messages of kind 1, broadcasts, room creations
//                    and invitations; the 22nd in one window bans
//   repeat check     one checksum and count shared by chat lines, private
//                    messages of kind 1 and broadcasts; the 5th repeat in a
//                    row of the same text (its 6th sending) bans
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct SClient;

namespace CMyChatGuards {

constexpr uint32_t kWindowSeconds = 60;
constexpr uint16_t kMaxChatBytesInWindow = 10240;
constexpr uint16_t kMinChatCharge = 90;
constexpr uint16_t kMaxMessagesInWindow = 21;
constexpr int16_t kMaxRepeats = 5;

// The autoban texts.
constexpr const char* kFlooding = "Autobanned for flooding";
constexpr const char* kChatSpam = "Autobanned for Chat Spam";
constexpr const char* kMessageSpam = "Autobanned for Message Spam";

// CRC-32 in its MPEG-2 form: polynomial 0x04C11DB7, most significant bit
// first, initial value 0xFFFFFFFF, no final inversion ("123456789" gives
// 0x0376E6E7, no bytes give 0xFFFFFFFF).
uint32_t Checksum(std::span<const uint8_t> bytes);
inline uint32_t Checksum(std::string_view text) {
    return Checksum(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Restarts the chat window when it is over; true when the bytes charged in it
// are above kMaxChatBytesInWindow (the client is to be banned for flooding).
bool IsChatFlood(SClient& client, uint32_t now);
// Charges a relayed chat line of that length to the chat window.
void ChargeChatLine(SClient& client, size_t lineLength);

// Restarts the message window when it is over.
void RestartMessageWindow(SClient& client, uint32_t now);
// Counts one request in the message window; false, counting nothing, when the
// window already holds kMaxMessagesInWindow (the client is to be banned for
// flooding).
bool TakeMessage(SClient& client);

// The repeat check: the same checksum as the last text adds one repeat, any
// other text is remembered with the count back at 0. True when the count has
// reached kMaxRepeats (the client is to be banned for spam).
bool IsRepeatSpam(SClient& client, std::span<const uint8_t> text);

// The whole guard of a private message of kind 1 or a broadcast: the message
// window, the repeat check, then the count. Returns the autoban text, or null
// when the message may go.
const char* CheckMessage(SClient& client, uint32_t now, std::span<const uint8_t> text);

}  // namespace CMyChatGuards
