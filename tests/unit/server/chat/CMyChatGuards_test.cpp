// The flood windows and the repeat check on a bare client record, and the
// checksum against known values.
#include "server/chat/CMyChatGuards.h"

#include <gtest/gtest.h>

#include <string>

#include "server/core/SClient.h"

namespace {

using namespace CMyChatGuards;

// Feeds byte strings to the checksum, and texts and made-up times to the flood and repeat checks.
// The checksum is compared with known values and with a slow bit-by-bit version. The other checks
// keep their whole state in the SClient passed in, so each test uses its own record and the order
// of calls matters. Times are plain numbers of seconds, so no test has to wait. Bytes only views
// its string, which must outlive the call.
std::span<const uint8_t> Bytes(const std::string& text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(CMyChatGuards, ChecksumIsCrc32Mpeg2) {
    std::string allBytes;
    for (int b = 0; b < 256; ++b) allBytes.push_back(char(b));
    struct {
        std::string text;
        uint32_t crc;
    } cases[] = {
        {"", 0xFFFFFFFFu},           // initial value, no final inversion
        {"123456789", 0x0376E6E7u},  // the standard check value
        {"a", 0xE66C6494u},
        {std::string(1, '\0'), 0x4E08BFB4u},
        {std::string(4, '\xFF'), 0x00000000u},
        {allBytes, 0x494A116Au},  // every table entry is reached
    };
    for (const auto& c : cases) EXPECT_EQ(Checksum(Bytes(c.text)), c.crc) << c.text.size();
}

// The checksum one bit at a time, as the definition reads.
uint32_t BitwiseCrc(const std::string& text) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : text) {
        // Bytes enter at the top and bits leave there. Four 0xFF bytes give 0: the first turns
        // 0xFFFFFFFF into 0x00FFFFFF, eight plain shifts make it 0xFFFFFF00, and each further byte
        // clears eight more bits.
        crc ^= uint32_t(c) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

TEST(CMyChatGuards, ChecksumOfEveryLengthAndAlignmentMatchesTheDefinition) {
    std::string bytes;
    // The odd factor 151 keeps any 256 neighbouring bytes different from one another.
    for (int i = 0; i < 300; ++i) bytes.push_back(char(i * 151 + 7));
    for (size_t start = 0; start < 8; ++start)
        for (size_t length = 0; length + start <= 40; ++length) {
            std::string text = bytes.substr(start, length);
            ASSERT_EQ(Checksum(Bytes(text)), BitwiseCrc(text)) << start << "+" << length;
        }
    EXPECT_EQ(Checksum(Bytes(bytes)), BitwiseCrc(bytes));
}

TEST(CMyChatGuards, RepeatCountReachesFiveAtTheSixthSendingAndResetsOnAnotherText) {
    SClient client;
    // Each row sends a text and says whether the check calls it spam.
    struct {
        const char* text;
        bool spam;
    } rows[] = {
        {"same", false}, {"same", false},  {"same", false}, {"same", false},
        {"same", false}, {"other", false}, {"same", false}, {"same", false},
        {"same", false}, {"same", false},  {"same", false}, {"same", true},
    };
    int n = 0;
    // The first run stops at five sendings, and "other" clears the count. The second run reaches
    // its sixth "same" in the last row.
    for (const auto& row : rows) EXPECT_EQ(IsRepeatSpam(client, Bytes(row.text)), row.spam) << n++;
}

TEST(CMyChatGuards, ChatWindowChargesAtLeast90AndBansAbove10240UntilItRestarts) {
    SClient client;
    uint32_t now = 1000;
    int accepted = 0;
    while (!IsChatFlood(client, now)) {
        ChargeChatLine(client, 1);
        ++accepted;
    }
    // Each line costs 90 instead of 1: 113 lines make 10,170, still allowed, and the 114th makes
    // 10,260, above 10,240.
    EXPECT_EQ(accepted, 114) << "114 short lines fit, the 115th is a flood";
    EXPECT_TRUE(IsChatFlood(client, now + 60)) << "60 seconds are not more than 60";
    EXPECT_FALSE(IsChatFlood(client, now + 61));
    EXPECT_EQ(client.chatBytesInWindow, 0u);
    ChargeChatLine(client, 8192);
    // 8192 + 2049 = 10,241, just one over the limit.
    ChargeChatLine(client, 2049);
    EXPECT_TRUE(IsChatFlood(client, now + 61)) << "long lines count their length";
}

TEST(CMyChatGuards, MessageWindowTakes21AndRestartsAfter60Seconds) {
    SClient client;
    client.messageWindowStart = 500;
    for (int i = 0; i < 21; ++i) {
        RestartMessageWindow(client, 510);
        EXPECT_TRUE(TakeMessage(client)) << i;
    }
    // 560 - 500 is exactly 60, so the window does not restart yet; 561 does it.
    RestartMessageWindow(client, 560);
    EXPECT_FALSE(TakeMessage(client)) << "the 22nd in the window";
    EXPECT_EQ(client.messagesInWindow, 21u) << "a refused message is not counted";
    RestartMessageWindow(client, 561);
    EXPECT_TRUE(TakeMessage(client));
    EXPECT_EQ(client.messageWindowStart, 561u);
}

TEST(CMyChatGuards, CheckMessageTellsSpamBeforeFlood) {
    SClient client;
    client.messageWindowStart = 100;
    for (int i = 0; i < 21; ++i) {
        // Different texts keep the repeat check quiet while the window fills up.
        EXPECT_EQ(CheckMessage(client, 100, Bytes(std::to_string(i))), nullptr);
    }
    EXPECT_STREQ(CheckMessage(client, 100, Bytes("new")), kFlooding);
    // Refused messages still count as repeats: these are sendings two to five, and the next is the
    // sixth.
    for (int i = 0; i < 4; ++i) CheckMessage(client, 100, Bytes("new"));
    EXPECT_STREQ(CheckMessage(client, 100, Bytes("new")), kMessageSpam)
        << "the repeat check comes first";
}

}  // namespace
