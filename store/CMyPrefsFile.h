// The byte layout of the preferences file "Prefs": the settings record to and
// from the file image. No file access here (CMyPrefs reads and writes it).
// The grammar is at the top of CMyPrefsFile.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "store/CMyPrefs.h"

namespace CMyPrefsFile {

constexpr uint16_t kVersion = 5;     // what Build writes
constexpr uint16_t kOldVersion = 4;  // still read: no tracker logins
constexpr size_t kFixedSize = 76;    // the fixed part before the strings
constexpr size_t kMinSize = 96;      // a version-4 file with every string empty
constexpr size_t kMaxRead = 8192;    // bytes read from the start of the file

// Reads an image of version 4 or 5 into a settings record, tracker address
// records built. Gives nullopt when the image is damaged: shorter than 96
// bytes, of another version, or with a string whose length byte or text runs
// past its end. Over-long strings are cut to their setting's maximum (the next
// string still starts after the whole stored text); bytes after the last
// tracker are ignored; a non-zero aliasResolveUI reads as 1.
std::optional<SMySettings> Parse(std::span<const uint8_t> image);

// The whole version-5 image of the settings, reserved fields zero or empty.
std::vector<uint8_t> Build(const SMySettings& settings);

}  // namespace CMyPrefsFile
