// Paths as a person types them ("/" between items, UTF-8) and as the server
// takes them: path items in Mac Roman, and the path field of
// framework/UFilePath.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CClientPaths {

// The items of a typed path; empty items (a leading, doubled or trailing
// "/") name nothing and are left out.
std::vector<std::string> Items(std::string_view path);
std::vector<uint8_t> PathField(const std::vector<std::string>& items);

}  // namespace CClientPaths
