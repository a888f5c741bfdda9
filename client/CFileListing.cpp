/*
 * Asks the server for the contents of one folder and decodes the reply into entries, and looks up
 * a name among them. Type, creator and name stay the server's bytes, so Find compares them exactly
 * and callers convert only for display.
 */
#include "client/CFileListing.h"

#include "client/CClientPaths.h"
#include "framework/CFieldList.h"
#include "framework/UBytes.h"
#include "protocol/TransactionIDs.h"

namespace CFileListing {

std::vector<SClientFileEntry> List(CClientConnection& connection,
                                   const std::vector<std::string>& folder) {
    CFieldList request, reply;
    std::vector<uint8_t> path = CClientPaths::PathField(folder);
    if (!folder.empty())
        UFieldData::AddField(request, field_FilePath, path.data(), uint32_t(path.size()));
    connection.Call(tran_GetFileList, request, reply);
    std::vector<SClientFileEntry> entries;
    uint32_t count = UFieldData::GetFieldCount(reply);
    // Field positions count from 1, so the last one is `count` itself.
    for (uint32_t at = 1; at <= count; ++at) {
        if (UFieldData::GetFieldID(reply, at) != field_FileListEntry) continue;
        UBytes::CReader entry(UFieldData::GetFieldViewAt(reply, at));
        std::span<const uint8_t> type, creator, name;
        uint16_t length = 0;
        SClientFileEntry e;
        // The name starts at byte 20: 4 + 4 + 4 + 6 skipped + 2 for its length. An entry cut short
        // fails one of these reads and is dropped, and the listing goes on.
        if (!entry.GetBytes(4, type) || !entry.GetBytes(4, creator) || !entry.GetU32(e.size) ||
            !entry.Skip(6) || !entry.GetU16(length) || !entry.GetBytes(length, name))
            continue;
        e.type.assign(type.begin(), type.end());
        // Four zero bytes mean no creator, kept as an empty string.
        if (UBytes::GetU32(creator.data()) != 0) e.creator.assign(creator.begin(), creator.end());
        e.name.assign(name.begin(), name.end());
        entries.push_back(std::move(e));
    }
    return entries;
}

std::optional<SClientFileEntry> Find(const std::vector<SClientFileEntry>& entries,
                                     const std::string& name) {
    for (const SClientFileEntry& e : entries)
        if (e.name == name) return e;
    return std::nullopt;
}

}  // namespace CFileListing
