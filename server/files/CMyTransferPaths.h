// What a transfer request names: the client's files root, the path field and
// name it sends, and the drop-box rule on names.
//
// Files root: the "Files" folder of the client's account when it has one, else
// the shared "Files" folder, looked up afresh for every request. The path
// field is read up to 2048 bytes, the name up to 255.
//
// (Kept apart for the transfer requests; the browsing requests have the same
// rules and the two are meant to share one helper.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "framework/PString.h"
#include "framework/UFieldData.h"
#include "framework/UFileSys.h"

class CMyApplication;
struct SClient;

namespace CMyTransferPaths {

constexpr size_t kMaxPathField = 2048;
constexpr size_t kMaxName = 255;

// The client's files root.
TFileRefPtr FilesRoot(CMyApplication& app, const SClient& client);
// field_FilePath, at most 2048 bytes of it.
std::span<const uint8_t> PathField(TFieldData fields);
// field_FileName, at most 255 bytes (empty when absent).
std::string_view Name(TFieldData fields);
// A name for UFileSys::New: none for an empty one (the path's last item).
std::optional<std::string_view> GivenName(std::string_view name);

// True when the bytes, in lower case, hold "drop box".
bool IsDropBoxName(std::string_view name);
bool IsDropBoxName(std::span<const uint8_t> bytes);

}  // namespace CMyTransferPaths
