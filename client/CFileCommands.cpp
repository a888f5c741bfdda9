// ls, info, get, put, getdir, mkdir, rm, mv, rename, alias: the shared files.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/CClientCommands.h"
#include "client/CClientError.h"
#include "client/CClientPaths.h"
#include "client/CClientText.h"
#include "client/CFileListing.h"
#include "client/CTransfer.h"
#include "framework/CFieldList.h"
#include "framework/UBytes.h"
#include "protocol/TransactionIDs.h"

namespace CClientCommands {

namespace {

using CClientPaths::Items;

// Callers read items.back(), which needs at least one item, so an empty list becomes a usage error
// here. `what` is the argument's name as the message shows it.
std::vector<std::string> ItemPath(const std::string& path, std::string_view what) {
    std::vector<std::string> items = Items(path);
    if (items.empty()) UsageError(std::string(what) + " names no item");
    return items;
}

// No items means the files root. The field is then left out of the request instead of being sent
// with an empty path.
void AddPath(TFieldData list, uint16_t id, const std::vector<std::string>& items) {
    std::vector<uint8_t> field = CClientPaths::PathField(items);
    if (!items.empty()) UFieldData::AddField(list, id, field.data(), uint32_t(field.size()));
}

// The request's item: its folder and its name.
void AddItem(TFieldData list, const std::vector<std::string>& items) {
    // Items {"A", "B", "c"} give the name "c" and the path A, B. A single item {"c"} leaves an
    // empty range before the end, so AddPath sends no path at all. The list must not be empty.
    UFieldData::AddText(list, field_FileName, items.back());
    AddPath(list, field_FilePath, std::vector<std::string>(items.begin(), items.end() - 1));
}

}  // namespace

void List(CClientContext& context, const std::string& path) {
    std::vector<SClientFileEntry> entries = CFileListing::List(context.connection, Items(path));
    auto shown = [](const std::string& macRoman) { return CClientText::Shown(macRoman); };
    if (context.out.json) {
        nlohmann::ordered_json listing = nlohmann::ordered_json::array();
        for (const SClientFileEntry& e : entries) {
            listing.push_back({{"name", shown(e.name)},
                               {"folder", e.IsFolder()},
                               {"type", shown(e.type)},
                               {"creator", shown(e.creator)}});
            // The number is a count of items for a folder and of bytes for a file, so the key
            // tells a script which one it got.
            listing.back()[e.IsFolder() ? "items" : "size"] = e.size;
        }
        context.out.Json(listing);
        return;
    }
    for (const SClientFileEntry& e : entries) {
        char size[32];
        // The largest 32-bit value has 10 digits, so the columns stay aligned and the longest text
        // is 16 characters, well within the buffer.
        snprintf(size, sizeof size, e.IsFolder() ? "%10u items" : "%10u bytes", e.size);
        // Type and creator are padded and cut to four while still Mac Roman, where one byte is one
        // character. Cutting after Shown could split a UTF-8 sequence. An empty creator becomes
        // four blanks and keeps its column.
        context.out.Line(std::string(size) + "  " + shown((e.type + "    ").substr(0, 4)) + " " +
                         shown((e.creator + "    ").substr(0, 4)) + "  " + shown(e.name) +
                         (e.IsFolder() ? "/" : ""));
    }
}

void Info(CClientContext& context, const std::string& path) {
    std::vector<std::string> items = ItemPath(path, "PATH");
    CFieldList request, reply;
    AddItem(request, items);
    context.connection.Call(tran_GetFileInfo, request, reply);
    // Captures the reply by reference and must run after Call has filled it. Each text is
    // converted for display on the way out.
    auto text = [&](uint16_t id) {
        return CClientText::Shown(UFieldData::GetText(reply, id, 65535));
    };
    std::string name = text(field_FileName), kind = text(field_FileKindText),
                creator = text(field_FileCreatorText), type = text(field_FileType);
    // The presence of data in the field decides whether a size is shown, not its value, so a file
    // of 0 bytes still gets its size line.
    bool sized = UFieldData::GetFieldSize(reply, field_FileSize) > 0;
    uint32_t size = UFieldData::GetInteger(reply, field_FileSize);
    // DateText gives an empty string when the record is not 8 bytes. Both output forms below then
    // leave that date out.
    std::string created = CClientText::DateText(UFieldData::GetFieldView(reply, field_FileCreated));
    std::string modified =
        CClientText::DateText(UFieldData::GetFieldView(reply, field_FileModified));
    if (context.out.json) {
        nlohmann::ordered_json described = {
            {"name", name}, {"kind", kind}, {"creator", creator}, {"type", type}};
        if (sized) described["size"] = size;
        if (!created.empty()) described["created"] = created;
        if (!modified.empty()) described["modified"] = modified;
        context.out.Json(described);
        return;
    }
    std::string lines = "name      " + name + "\nkind      " + kind + "\ncreator   " + creator +
                        "\ntype      " + type;
    if (sized) lines += "\nsize      " + std::to_string(size);
    if (!created.empty()) lines += "\ncreated   " + created;
    if (!modified.empty()) lines += "\nmodified  " + modified;
    context.out.Line(lines);
}

namespace {

// Makes a local file name from the last item. A '/' may stand in a server name but would split a
// local path, so "a/b" becomes "a-b". Shown has to run first, because it turns "\r" into the new
// line replaced here. "." and ".." name folders and become "-".
std::string LocalName(const std::vector<std::string>& items) {
    std::string name = CClientText::Shown(items.back());
    for (char& c : name)
        if (c == '/' || c == '\n') c = '-';
    return name == "." || name == ".." ? "-" : name;
}

// Sends one transaction about one item, with a destination folder or a new name where the type
// needs it. Nothing is read from the reply, so this suits only requests whose success is the whole
// answer.
void Simple(CClientContext& context, uint16_t type, const std::vector<std::string>& items,
            const std::optional<std::vector<std::string>>& destination = std::nullopt,
            const std::optional<std::string>& newName = std::nullopt) {
    CFieldList request, reply;
    AddItem(request, items);
    // Unlike AddPath, this sends the field even for an empty list: a destination without items is
    // the files root, while nullopt means the request has no destination.
    if (destination) {
        std::vector<uint8_t> field = CClientPaths::PathField(*destination);
        UFieldData::AddField(request, field_FileNewPath, field.data(), uint32_t(field.size()));
    }
    if (newName) UFieldData::AddText(request, field_FileNewName, *newName);
    context.connection.Call(type, request, reply);
}

}  // namespace

void Get(CClientContext& context, const std::string& path, const std::optional<std::string>& local,
         bool force, bool folder) {
    std::vector<std::string> items = ItemPath(path, "PATH");
    // LocalName is worked out even when a local name was given, which is fine because ItemPath has
    // already refused an empty list.
    std::string into = local.value_or(LocalName(items));
    if (folder) return CTransfer::GetFolder(context, items, into, force);
    CTransfer::Get(context, items, into, force);
}

void Put(CClientContext& context, const std::string& local, const std::string& folder) {
    // Items is used here and not ItemPath, because an empty folder is valid and means the files
    // root.
    CTransfer::Put(context, local, Items(folder));
}

void MakeFolder(CClientContext& context, const std::string& path) {
    Simple(context, tran_NewFolder, ItemPath(path, "PATH"));
}

void Remove(CClientContext& context, const std::string& path) {
    Simple(context, tran_DeleteFile, ItemPath(path, "PATH"));
}

void Rename(CClientContext& context, const std::string& path, const std::string& newName) {
    std::vector<std::string> items = ItemPath(path, "PATH");
    // Simple sends the new name as it gets it, so the conversion to Mac Roman has to happen here.
    Simple(context, tran_SetFileInfo, items, std::nullopt, CClientText::NameToServer(newName));
}

// Moving and making an alias send the same fields and differ only in the transaction type. The
// destination is a folder, possibly the files root, and the request carries no new name.
void Move(CClientContext& context, const std::string& path, const std::string& folder, bool alias) {
    std::vector<std::string> items = ItemPath(path, "PATH");
    Simple(context, alias ? tran_MakeFileAlias : tran_MoveFile, items, Items(folder));
}

}  // namespace CClientCommands
