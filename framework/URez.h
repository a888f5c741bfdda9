// The resource file cvserver.dat beside the program: alert texts, sounds and
// the error-message table, looked up by type and number.
//
// File grammar (big-endian):
//   file  := "CVRZ" version:u16(=1) count:u16 entry*count
//   entry := type:4 id:i16 length:u32 data:length
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace URez {

// Opens (reads whole) the resource file, closing any file opened before;
// raises class 6 code 101 when it is missing or damaged (with the system's
// error number when it could not be read), and is then closed.
void Open(const std::string& path);
bool IsOpen();
void Close();

// The bytes of resource (type, id), or none (always none while closed). The
// view points into the loaded file and stays valid until Close or Open.
std::optional<std::string_view> Find(const char type[4], int16_t id);

}  // namespace URez
