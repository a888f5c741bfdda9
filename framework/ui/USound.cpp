/*
 * Finds the samples in a WAV file held in memory and plays them on the default output device. Open
 * picks the device and has to come before Play, which otherwise returns silently, as it does for
 * bytes ParseWav refuses. One sink and one buffer serve all sounds, so a new sound cuts off the
 * one still playing.
 */
#include "framework/ui/USound.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#include <cstring>

namespace {

// Little-endian: the bytes 44 AC 00 00 (hex) give 44100. The caller has checked that four bytes
// are there.
uint32_t Get32(std::string_view b, size_t at) {
    auto u = [&](size_t i) { return uint32_t(uint8_t(b[at + i])); };
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
uint16_t Get16(std::string_view b, size_t at) {
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

}  // namespace

std::optional<SWavSound> USound::ParseWav(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return std::nullopt;
    SWavSound sound;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        std::string_view id = bytes.substr(at, 4);
        uint32_t size = Get32(bytes, at + 4);
        at += 8;
        // Compared with what is left rather than added to the position, so a huge size cannot wrap
        // round.
        if (size > bytes.size() - at) return std::nullopt;
        if (id == "fmt ") {
            // Format 1 is plain PCM.
            if (size < 16 || Get16(bytes, at) != 1) return std::nullopt;
            sound.channels = Get16(bytes, at + 2);
            sound.rate = Get32(bytes, at + 4);
            sound.bits = Get16(bytes, at + 14);
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat) return std::nullopt;
            // A view into the caller's bytes, valid only as long as they are.
            sound.samples = bytes.substr(at, size);
            bool usable = (sound.bits == 8 || sound.bits == 16) &&
                          (sound.channels == 1 || sound.channels == 2) && sound.rate > 0;
            return usable ? std::optional<SWavSound>(sound) : std::nullopt;
        }
        // Chunks are padded to an even length: one of 5 bytes takes up 6.
        at += size + (size & 1);
    }
    return std::nullopt;
}

struct CSoundPlayer::SState {
    QAudioDevice device;
    std::unique_ptr<QAudioSink> sink;
    QBuffer buffer;
};

CSoundPlayer::CSoundPlayer() : state_(std::make_unique<SState>()) {}

CSoundPlayer::~CSoundPlayer() {
    // Members are destroyed in reverse order, the buffer before the sink that reads it, so the
    // sink has to stop first.
    if (state_->sink) state_->sink->stop();
}

bool CSoundPlayer::Open() {
    state_->device = QMediaDevices::defaultAudioOutput();
    return IsOpen();
}

bool CSoundPlayer::IsOpen() const {
    return !state_->device.isNull();
}

void CSoundPlayer::Play(std::string_view wav) {
    if (!IsOpen()) return;
    std::optional<SWavSound> sound = USound::ParseWav(wav);
    if (!sound) return;
    QAudioFormat format;
    format.setSampleRate(int(sound->rate));
    format.setChannelCount(sound->channels);
    format.setSampleFormat(sound->bits == 8 ? QAudioFormat::UInt8 : QAudioFormat::Int16);
    // The old sink must let go of the buffer before it changes, and QBuffer takes new data only
    // while closed. setData copies the samples, so the caller's bytes may go once Play returns.
    if (state_->sink) state_->sink->stop();
    state_->buffer.close();
    state_->buffer.setData(sound->samples.data(), qsizetype(sound->samples.size()));
    state_->buffer.open(QIODevice::ReadOnly);
    state_->sink = std::make_unique<QAudioSink>(state_->device, format);
    state_->sink->start(&state_->buffer);
}
