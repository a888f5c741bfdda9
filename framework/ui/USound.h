// Sound playback for the windows: short PCM WAV sounds of the resource file
// played on the default audio output.
//
// WAV as the resource file holds it (little-endian):
//   file  := "RIFF" size:u32 "WAVE" chunk*
//   chunk := id:4 size:u32 data:size [pad byte when size is odd]
//   "fmt " := format:u16(=1, PCM) channels:u16 rate:u32 byteRate:u32
//             blockAlign:u16 bits:u16(8 or 16) ...
//   "data" := the samples (8-bit unsigned or 16-bit signed)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

struct SWavSound {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    std::string_view samples;  // points into the bytes parsed
};

namespace USound {

// The sound in a WAV file's bytes, or none when they are not PCM of 8 or 16
// bits with one or two channels, or are cut short.
std::optional<SWavSound> ParseWav(std::string_view bytes);

}  // namespace USound

// One audio output. Open reports whether sound can be played at all: no
// audio device (a server without one, or CI) makes it false and Play does
// nothing. A sound started while another plays replaces it.
class CSoundPlayer {
public:
    CSoundPlayer();
    ~CSoundPlayer();
    CSoundPlayer(const CSoundPlayer&) = delete;
    CSoundPlayer& operator=(const CSoundPlayer&) = delete;

    bool Open();
    bool IsOpen() const;
    // Plays WAV bytes; they must stay valid while the sound plays (sounds of
    // the resource file stay as long as it is open). Malformed bytes are
    // not played.
    void Play(std::string_view wav);

private:
    struct SState;
    std::unique_ptr<SState> state_;
};
