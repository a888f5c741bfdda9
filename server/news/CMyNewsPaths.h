// What every news request shares: the client's news root, the items a news
// path field names below it, and the replies that end a request. The path
// field has the file path field's form (framework/UFilePath.h); only its
// first 2,048 bytes are used.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "framework/UFieldData.h"
#include "framework/UFileSys.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyNewsPaths {

constexpr size_t kMaxPathField = 2048;
constexpr std::string_view kCategoryExtension = ".cnz";

// The "News" folder of the client's account when it has one, else the
// server's: chosen afresh for every request.
TFileRefPtr NewsRoot(CMyServerContext& app, const SClient& client);

// The request's news path field, cut to 2,048 bytes.
std::span<const uint8_t> PathField(TFieldData fields);
// True when the path names no item (the news root itself).
bool IsEmptyPath(std::span<const uint8_t> path);

// The existing folder or file the path names, shortcuts followed; null when
// there is none (a path that does not resolve, or a name the rules refuse).
TFileRefPtr ResolveFolder(const CFileRef& root, std::span<const uint8_t> path);
TFileRefPtr ResolveFile(const CFileRef& root, std::span<const uint8_t> path);

// The category file the request's news path names; when there is none the
// request is refused with `missingText` and null is returned.
TFileRefPtr CategoryOrRefuse(CMyServerContext& app, const SClient& client, TTransactRequest request,
                             TFieldData fields, const char* missingText);

// The success reply without fields.
void ReplyDone(TTransactRequest request);

// True for a name that ends in ".cnz", in any case.
bool HasCategoryExtension(std::string_view name);

}  // namespace CMyNewsPaths
