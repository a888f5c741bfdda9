/*
 * Builds small WAV files in memory and checks which of them the parser accepts, then parses the
 * sounds in the server's resource file. Each refused file differs from an acceptable one in a
 * single respect, such as its format, sample size, channel count or length.
 */
#include "framework/ui/USound.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/URez.h"

namespace {

// Least significant byte first, as RIFF wants: 8000 is 0x1F40 and becomes 40 1F 00 00.
std::string Le32(uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string Le16(uint16_t v) {
    return {char(v), char(v >> 8)};
}
std::string Wav(uint16_t format, uint16_t channels, uint16_t bits, std::string samples) {
    // The byte rate and the frame size follow from the arguments: two channels of 16 bits give 4
    // bytes a frame and 32000 bytes a second.
    std::string fmt = Le16(format) + Le16(channels) + Le32(8000) +
                      Le32(8000 * channels * bits / 8) + Le16(uint16_t(channels * bits / 8)) +
                      Le16(bits);
    std::string body = "WAVE" + std::string("fmt ") + Le32(uint32_t(fmt.size())) + fmt + "data" +
                       Le32(uint32_t(samples.size())) + samples;
    return "RIFF" + Le32(uint32_t(body.size())) + body;
}

TEST(USound, ParsesPcmWavAndRefusesTheRest) {
    const std::string bytes = Wav(1, 1, 8, "abcd");  // the sound points into it
    std::optional<SWavSound> mono = USound::ParseWav(bytes);
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->channels, 1);
    EXPECT_EQ(mono->rate, 8000u);
    EXPECT_EQ(mono->bits, 8);
    EXPECT_EQ(mono->samples, "abcd");
    EXPECT_TRUE(USound::ParseWav(Wav(1, 2, 16, "abcdabcd")));

    // The whole file is 48 bytes. Dropping the last leaves three of the four sample bytes its
    // header declares, and keeping 16 stops after the "fmt " tag, before that chunk's size.
    std::string good = Wav(1, 1, 8, "abcd");
    const struct {
        const char* what;
        std::string bytes;
    } refused[] = {
        {"empty", ""},
        {"not RIFF", "RIFX" + good.substr(4)},
        {"compressed", Wav(2, 1, 8, "abcd")},
        {"24-bit", Wav(1, 1, 24, "abcdef")},
        {"six channels", Wav(1, 6, 8, "abcdef")},
        {"cut in the samples", good.substr(0, good.size() - 1)},
        {"cut in a chunk header", good.substr(0, 16)},
    };
    for (const auto& c : refused) EXPECT_FALSE(USound::ParseWav(c.bytes)) << c.what;
}

TEST(USound, TheServersSoundsAreWavItCanPlay) {
    URez::Open(CV_SERVER_RESOURCES);
    for (int16_t id : {128, 129, 130}) {
        std::optional<std::string_view> bytes = URez::Find("snd ", id);
        ASSERT_TRUE(bytes) << id;
        EXPECT_TRUE(USound::ParseWav(*bytes)) << id;
    }
    // Without an audio device the player says so and plays nothing.
    CSoundPlayer player;
    // Play is tried only when Open fails, so a machine with an audio device stays silent during
    // the test.
    if (!player.Open()) player.Play(*URez::Find("snd ", 128));
}

}  // namespace
