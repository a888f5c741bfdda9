// The privileges by name, as the operator writes them: the access_ names
// without their prefix ("DownloadFile", "SendChat", ...), in any letter case,
// and three presets that stand for the usual kinds of account:
//
//   guest   ReadChat, SendChat, DownloadFile, ReadArticles, AnyName
//   user    guest and UploadFile, PostArticles, CreateFolder, RenameFile,
//           MoveFile, MakeAlias
//   admin   every named privilege except NoAgreement
//
// A list is comma-separated; each item adds a preset or a privilege, and an
// item "-NAME" takes a privilege (or every privilege of a preset) away again.
// Items apply from left to right.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/SAccessBits.h"

namespace CMyAccessNames {

// The name of a privilege bit without the prefix, or empty for the bits that
// no operation tests.
std::string_view NameOf(unsigned bit);

// The bit of a privilege name (any case), or none.
std::optional<unsigned> BitOf(std::string_view name);

// The set of a preset name (any case), or none.
std::optional<SAccessBits> Preset(std::string_view name);

// Applies a list to `access`. Gives the first item that names neither a
// preset nor a privilege (empty items included), or none when every item
// applied; on failure `access` is unchanged.
std::optional<std::string> Apply(std::string_view list, SAccessBits& access);

// The names of the bits set, in bit order; bits without a name appear as
// "bitN".
std::vector<std::string> Names(const SAccessBits& access);

}  // namespace CMyAccessNames
