// The byte layout of an account record, the file "UserData" in each account
// folder: the account to and from its 734-byte image. No file access here
// (CMyAccountStore reads and writes the file). The grammar is at the top of
// CMyUserDataFile.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "store/SMyAccount.h"

namespace CMyUserDataFile {

constexpr size_t kRecordSize = 734;
constexpr uint16_t kVersionClear = 1;   // old records: the password bytes themselves
constexpr uint16_t kVersionDigest = 2;  // what Build writes: salt, parameters and digest

using TImage = std::array<uint8_t, kRecordSize>;

// Reads the first 734 bytes of a file's content (bytes after them are
// ignored). Raises class 1 code 8 when fewer than 734 bytes are given, or
// when a version-2 record is damaged (a password length other than 0 or 32,
// or digest parameters that are not acceptable, CMyPasswords::AcceptableParams);
// class 1 code 7 when the version is neither 1 nor 2. Text lengths above
// their field's size are cut to it.
SMyAccount Parse(std::span<const uint8_t> image);

// The version-2 image of the account, every byte it does not name 0. The
// password area holds the digest, never password bytes: a clear password
// read from an old record is digested first (CMyPassword::Sealed).
TImage Build(const SMyAccount& account);

}  // namespace CMyUserDataFile
