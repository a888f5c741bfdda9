/*
 * Two steps turn a typed path into a request's path field: Items splits and converts, then
 * PathField packs the result.
 */
#include "client/CClientPaths.h"

#include <algorithm>

#include "client/CClientText.h"
#include "framework/UFilePath.h"

namespace CClientPaths {

std::vector<std::string> Items(std::string_view path) {
    std::vector<std::string> items;
    size_t at = 0;
    // For "a//b" the second slash gives end == at, so only a and b are pushed.
    while (at <= path.size()) {
        size_t end = std::min(path.find('/', at), path.size());
        if (end > at) items.push_back(CClientText::NameToServer(path.substr(at, end - at)));
        at = end + 1;
    }
    return items;
}

std::vector<uint8_t> PathField(const std::vector<std::string>& items) {
    std::vector<std::string_view> views(items.begin(), items.end());
    return UFileSys::MakePathField(views);
}

}  // namespace CClientPaths
