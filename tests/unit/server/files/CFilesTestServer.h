// The in-process server for the file-request tests: the trash in a temporary
// home (CAdminTestServer.h), three accounts, a files area laid out per test
// and the request fields and list entries spelled out here on their own.
//
//   "all"      every file privilege, drop boxes included
//   "none"     no file privilege at all
//   "private"  every file privilege, and its own "Files" folder
//
// The path field and the list entry are those of docs/protocol.md.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/TransactionIDs.h"
#include "tests/unit/server/users/CAdminTestServer.h"

struct SListEntry {
    std::string type;
    std::string creator;
    uint32_t size = 0;
    bool reservedZero = false;  // the reserved word and the script are 0
    std::string name;
};

class CFilesTest : public CAdminTest {
protected:
    static SAccessBits AllFileAccess() {
        return CTestLogin::Access({access_DeleteFile, access_RenameFile, access_MoveFile,
                                   access_CreateFolder, access_DeleteFolder, access_RenameFolder,
                                   access_MoveFolder, access_SetFileComment,
                                   access_SetFolderComment, access_ViewDropBoxes, access_MakeAlias,
                                   access_AnyName, access_NoAgreement});
    }
    static SAccessBits NoFileAccess() {
        return CTestLogin::Access({access_AnyName, access_NoAgreement});
    }

    void SetUp() override {
        login.AddAccount("all", "pw", AllFileAccess());
        login.AddAccount("none", "pw", NoFileAccess());
        login.AddAccount("private", "pw", AllFileAccess());
        std::filesystem::create_directories(Folder() / "Users" / "private" / "Files");
    }

    // A client of the account, logged in with the nickname.
    std::unique_ptr<CTestClient> User(std::string_view account, SAccessBits access = {}) {
        if (access != SAccessBits()) login.AddAccount(account, "pw", access);
        auto client = login.LogIn(account, "pw", account);
        EXPECT_TRUE(client) << account;
        return client;
    }

    // ---- The files area

    std::string Files() const { return (Folder() / "Files").string(); }
    std::string At(std::string_view relative) const {
        return Files() + "/" + std::string(relative);
    }
    void MakeFile(std::string_view relative, std::string_view content = "") const {
        std::filesystem::create_directories(std::filesystem::path(At(relative)).parent_path());
        std::ofstream(At(relative), std::ios::binary) << content;
    }
    void MakeFolder(std::string_view relative) const {
        std::filesystem::create_directories(At(relative));
    }
    // An alias at `relative` pointing at `target` (a full path).
    void MakeLink(std::string_view relative, const std::string& target) const {
        ASSERT_EQ(symlink(target.c_str(), At(relative).c_str()), 0) << relative;
    }
    bool Exists(std::string_view relative) const {
        struct stat st;
        return lstat(At(relative).c_str(), &st) == 0;
    }
    bool IsLink(std::string_view relative) const {
        struct stat st;
        return lstat(At(relative).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    std::string LinkText(std::string_view relative) const {
        std::error_code error;
        return std::filesystem::read_symlink(At(relative), error).string();
    }
    std::string Content(std::string_view relative) const {
        std::ifstream in(At(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // ---- Requests

    static std::vector<uint8_t> PathField(const std::vector<std::string>& items) {
        std::vector<uint8_t> field = {uint8_t(items.size() >> 8), uint8_t(items.size())};
        for (const std::string& item : items) {
            field.insert(field.end(), {0, 0, uint8_t(item.size())});
            field.insert(field.end(), item.begin(), item.end());
        }
        return field;
    }
    // field_FilePath (left out when `path` is none) and field_FileName (left
    // out when `name` is none).
    static CTestFields Names(std::optional<std::vector<std::string>> path,
                             std::optional<std::string> name) {
        CTestFields fields;
        if (path) fields.AddBytes(field_FilePath, PathField(*path));
        if (name) fields.AddText(field_FileName, *name);
        return fields;
    }

    std::optional<STestTransaction> Ask(CTestClient& client, uint16_t type,
                                        const CTestFields& fields) {
        auto reply = login.Request(client, type, fields);
        EXPECT_TRUE(reply) << "no reply to " << type << ": " << client.Problem();
        return reply;
    }
    // The error text of the reply, empty for a success.
    std::string Outcome(CTestClient& client, uint16_t type, const CTestFields& fields) {
        auto reply = Ask(client, type, fields);
        if (!reply) return "(no reply)";
        if (reply->error == 0) return {};
        std::string text = reply->GetText(field_ErrorText);
        return text.empty() ? "(error without text)" : text;
    }

    static std::vector<SListEntry> Entries(const STestTransaction& reply) {
        std::vector<SListEntry> entries;
        for (const STestField* field : reply.FindAll(field_FileListEntry)) {
            const std::vector<uint8_t>& b = field->bytes;
            SListEntry e;
            if (b.size() < 20) {
                e.name = "(short entry)";
                entries.push_back(e);
                continue;
            }
            auto u32 = [&](size_t at) {
                return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 |
                       uint32_t(b[at + 2]) << 8 | b[at + 3];
            };
            e.type.assign(b.begin(), b.begin() + 4);
            e.creator.assign(b.begin() + 4, b.begin() + 8);
            e.size = u32(8);
            e.reservedZero = u32(12) == 0 && b[16] == 0 && b[17] == 0;
            size_t length = size_t(b[18]) << 8 | b[19];
            e.name.assign(b.begin() + 20, b.begin() + 20 + std::min(length, b.size() - 20));
            if (b.size() != 20 + length) e.name += "(bad length)";
            entries.push_back(e);
        }
        return entries;
    }
    static std::vector<std::string> SortedNames(const std::vector<SListEntry>& entries) {
        std::vector<std::string> names;
        for (const SListEntry& e : entries) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }
    // The names a listing of the path shows, sorted; {"(error) text"} for a refusal.
    std::vector<std::string> Listed(CTestClient& client,
                                    std::optional<std::vector<std::string>> path) {
        auto reply = Ask(client, tran_GetFileList, Names(path, std::nullopt));
        if (!reply) return {"(no reply)"};
        if (reply->error != 0) return {"(error) " + reply->GetText(field_ErrorText)};
        return SortedNames(Entries(*reply));
    }

    static std::string Quoted(std::string_view text) { return "\xD2" + std::string(text) + "\xD3"; }
};
