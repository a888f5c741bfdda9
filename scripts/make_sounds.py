#!/usr/bin/env python3
"""Writes the server's three sounds as short WAV files (8 kHz, 8-bit, mono).

  resources/sound128.wav  connection accepted: a rising two-note chime
  resources/sound129.wav  client removed:      a falling two-note chime
  resources/sound130.wav  error:               two low beeps

The output depends on nothing but this script, so running it again gives the
same bytes. Usage: scripts/make_sounds.py [OUTPUT_FOLDER] (default resources/).
"""
import math
import os
import sys
import wave

RATE = 8000
FADE = 0.01  # seconds of fade in and out, so notes start and stop without a click


def note(frequency, seconds, volume=0.6):
    """Samples in -1..1 of a sine tone with faded ends."""
    count = int(RATE * seconds)
    fade = int(RATE * FADE)
    samples = []
    for n in range(count):
        envelope = min(1.0, n / fade, (count - 1 - n) / fade)
        samples.append(volume * envelope * math.sin(2 * math.pi * frequency * n / RATE))
    return samples


def silence(seconds):
    return [0.0] * int(RATE * seconds)


def write(path, samples):
    data = bytes(max(0, min(255, round(128 + 127 * s))) for s in samples)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(1)
        out.setframerate(RATE)
        out.writeframes(data)


SOUNDS = {
    128: note(660, 0.10) + note(880, 0.16),
    129: note(880, 0.10) + note(587, 0.16),
    130: note(220, 0.12) + silence(0.06) + note(220, 0.12),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources")
    for number, samples in SOUNDS.items():
        write(os.path.join(folder, "sound%d.wav" % number), samples)


if __name__ == "__main__":
    main()
