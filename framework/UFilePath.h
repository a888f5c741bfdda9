// Turning what clients and the server's own code send into references: the
// path field, text paths, the name rules, and the classification of what
// lies at a path.
//
// Path field (all integers big-endian):
//
//   field := count:u16 item{count}
//   item  := spare:u16 length:u8 name:u8[length]
//
// A field shorter than 6 bytes is an empty path; items that do not fit whole
// in the bytes given are not seen. Each item is one folder name, relative to
// the one before, starting at the root: '\' and '/' inside it become '-', and
// an item holding ".." or a NUL byte makes the path unresolvable. Apart from
// aliases and the links the operator placed, nothing a client sends can name
// a place outside the root.
//
// Text path (the server's own): CR-separated folder names, a leading and a
// trailing CR ignored, '\' and '/' inside a name turned into '-'; a name that
// is "." or ".." or holds a NUL byte makes the path unresolvable. Aliases
// inside a text path are not followed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/UFileRef.h"

namespace UFileSys {

// Builds a reference from a client's path field (may be empty) under `root`.
// `name`, when given, is the item inside the folder the path names; without
// one the last path item is the name, and an empty path names the root
// itself. Returns no reference when the options refuse; `status`, when given,
// receives what lies there (also when refused). Raises:
// - fsErr_BadName for a bad name (CheckName), whatever the options;
// - fsErr_FolderNotFound when the folders do not resolve (or the path would
//   pass 4096 bytes), unless fsOpt_RefuseIfNoFolder or fsOpt_RefuseIfMissing
//   make that a refusal with status 0;
// - what the options' raise bits name, and fsErr_AliasUnresolved for an
//   alias that must be followed but is unattached (a refusal instead with
//   fsOpt_RefuseIfMissing);
// - class 1 code 2 for a null root reference.
// With options 0 and no status the reference is returned without a look at
// the disk.
TFileRefPtr New(const CFileRoot& root, std::span<const uint8_t> pathField,
                std::optional<std::string_view> name, uint32_t options,
                EFileStatus* status = nullptr);

// The same from a text path of the server's own (may be empty). The name has
// a leading '.' and every '\' and '/' turned into '-' but is not otherwise
// checked, except that an empty name or one holding a NUL byte raises
// fsErr_BadName.
TFileRefPtr NewFromText(const CFileRoot& root, std::string_view textPath,
                        std::optional<std::string_view> name, uint32_t options,
                        EFileStatus* status = nullptr);

// The name rules: raises fsErr_BadName when the name is empty, holds '\',
// '/', ':' or a NUL byte, is exactly "..", or ends with '.'.
void CheckName(std::string_view name);

// The items of a path field that are seen, in order (views into the field).
std::vector<std::string_view> ParsePathField(std::span<const uint8_t> pathField);

// Builds a path field from names (for tests and tools).
std::vector<uint8_t> MakePathField(std::span<const std::string_view> names);

// Classifies the item at `path` and applies the options (the rules of New).
// May replace `path` by an alias target. Returns false to refuse.
bool ClassifyAndCheck(std::string& path, uint32_t options, EFileStatus& status);

// Makes a name safe for the host in place and returns its new length (at most
// 255): a leading '.' becomes '-', control bytes, '"', '*', '/', ':', '<',
// '>', '?', '\', '|' and the bytes 0x81, 0x8D, 0x8E, 0x8F, 0x90, 0x9D, 0x9E
// become '-', and so do trailing blanks and dots.
uint32_t SanitizeName(uint8_t* text, uint32_t length);
void SanitizeName(std::string& name);

}  // namespace UFileSys
