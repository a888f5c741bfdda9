// A fixture for the transfer tests: the server in-process with its shared
// "Files" folder, clients logged in with the privileges a test names, and
// transfer connections opened from the client's own address. Every wait pumps
// the server's loop and is bounded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/UBytes.h"
#include "framework/UDateTime.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyApplication.h"
#include "server/core/ProcessPass.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"
#include "tests/support/STestUploadStream.h"

using TBytes = std::vector<uint8_t>;

// A flattened stream as a client reads it: the INFO and DATA forks.
struct SReadStream {
    bool wellFormed = false;
    uint16_t version = 0;
    TBytes info;
    TBytes data;
};

inline TBytes BytesOf(std::string_view text) {
    return TBytes(text.begin(), text.end());
}

// Reads a flattened stream (docs/protocol.md, "Transfers"): its header, then
// its forks and their data.
inline SReadStream ReadStream(const TBytes& bytes) {
    SReadStream s;
    if (bytes.size() < 24 ||
        std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != "FILP")
        return s;
    s.version = UBytes::GetU16(bytes.data() + 4);
    size_t forks = UBytes::GetU16(bytes.data() + 22);
    size_t at = 24;
    for (size_t k = 0; k < forks; ++k) {
        if (at + 16 > bytes.size()) return s;
        std::string type(reinterpret_cast<const char*>(bytes.data() + at), 4);
        size_t size = UBytes::GetU32(bytes.data() + at + 12);
        at += 16;
        if (at + size > bytes.size()) return s;
        TBytes part(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + size));
        if (type == "INFO") s.info = std::move(part);
        if (type == "DATA") s.data = std::move(part);
        at += size;
    }
    s.wellFormed = at == bytes.size();
    return s;
}

// A resume record saying the receiver holds `held` bytes of the DATA fork:
// "RFLT" version:u16 reserved:34 count:u16, entries type:4 held:u32 reserved:8.
inline TBytes MakeResume(uint32_t held) {
    TBytes r(42, 0);
    std::memcpy(r.data(), "RFLT", 4);
    UBytes::PutU16(r.data() + 4, 1);
    UBytes::PutU16(r.data() + 40, 1);
    uint8_t entry[16] = {'D', 'A', 'T', 'A'};
    UBytes::PutU32(entry + 4, held);
    r.insert(r.end(), entry, entry + 16);
    return r;
}

inline TBytes Pattern(size_t n, uint32_t seed = 1) {
    TBytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t((i * 131 + seed * 7 + i / 251) & 0xFF);
    return bytes;
}

class CTransferTest : public ::testing::Test {
protected:
    static constexpr std::chrono::milliseconds kNow{0};

    explicit CTransferTest(SMySettings settings = CMyPrefs::Defaults())
        : server(std::move(settings)) {}

    CInProcessServer server;
    CTestLogin login{server};

    CMyApplication& App() { return server.App(); }
    std::string FilesPath(std::string_view relative = {}) const {
        std::string path = server.Folder() + "/Files";
        if (!relative.empty()) path.append("/").append(relative);
        return path;
    }
    void WriteFile(std::string_view relative, const TBytes& bytes) const {
        std::filesystem::path path = FilesPath(relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::optional<TBytes> ReadFile(std::string_view relative) const {
        std::ifstream in(FilesPath(relative), std::ios::binary);
        if (!in) return std::nullopt;
        return TBytes(std::istreambuf_iterator<char>(in), {});
    }
    bool Exists(std::string_view relative) const {
        std::error_code ignored;
        return std::filesystem::exists(
            std::filesystem::symlink_status(FilesPath(relative), ignored));
    }

    // A logged-in client with these privileges (and an account of that name).
    std::unique_ptr<CTestClient> LogInWith(const std::string& name,
                                           std::initializer_list<unsigned> access) {
        login.AddAccount(name, "pw", CTestLogin::Access(access));
        return login.LogIn(name, "pw", name);
    }

    static CTestFields FileFields(std::string_view name, std::vector<std::string_view> path = {}) {
        CTestFields fields;
        if (!name.empty()) fields.AddText(field_FileName, name);
        if (!path.empty()) fields.AddBytes(field_FilePath, PathField(path));
        return fields;
    }
    static TBytes PathField(const std::vector<std::string_view>& names) {
        TBytes field(2);
        UBytes::PutU16(field.data(), uint16_t(names.size()));
        for (std::string_view n : names) {
            field.push_back(0);
            field.push_back(0);
            field.push_back(uint8_t(n.size()));
            field.insert(field.end(), n.begin(), n.end());
        }
        return field;
    }
    static TBytes RefOf(const STestTransaction& reply) {
        const STestField* f = reply.Find(field_RefNum);
        return f ? f->bytes : TBytes{};
    }

    std::optional<STestTransaction> Request(CTestClient& client, uint16_t type,
                                            const CTestFields& fields) {
        return login.Request(client, type, fields);
    }

    // A transfer connection from the owner's address, its handshake sent.
    std::unique_ptr<CTestClient> OpenTransfer(const CTestClient& owner, const TBytes& ref,
                                              uint32_t size = 0, uint16_t kind = 0) {
        return OpenTransferFrom(owner.SourceAddress(), ref, size, kind);
    }
    std::unique_ptr<CTestClient> OpenTransferFrom(const std::string& source, const TBytes& ref,
                                                  uint32_t size = 0, uint16_t kind = 0) {
        auto t = std::make_unique<CTestClient>();
        if (!t->Connect(uint16_t(server.Port() + 1), source) ||
            !t->SendTransferHandshake(ref, size, kind)) {
            ADD_FAILURE() << "transfer connection: " << t->Problem();
            return nullptr;
        }
        return t;
    }

    // Exactly n bytes from the connection, while the server runs.
    std::optional<TBytes> Read(
        CTestClient& t, size_t n,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        std::optional<TBytes> bytes;
        server.PumpUntil([&] { return (bytes = t.ReadBytes(n, kNow)).has_value(); }, timeout);
        return bytes;
    }
    bool Closed(CTestClient& t) {
        return server.PumpUntil([&] { return t.IsClosedByPeer(kNow); });
    }
    bool Send(CTestClient& t, const TBytes& bytes) {
        bool sent = t.SendRaw(bytes);
        server.Pump(std::chrono::milliseconds(20));
        return sent;
    }
    bool LogSoon(const std::string& text) {
        return server.PumpUntil([&] { return server.LogHas(text); });
    }
    size_t CountInLog(const std::string& text) {
        const std::string& log = server.App().GetLog().Text();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // Moves the clock and runs a pass. The clock's seconds also pass on their
    // own, so tests of a limit stay a second away from it on either side.
    void Later(uint32_t seconds) {
        UDateTime::AdvanceForTesting(seconds);
        RequestPass();
        server.Pump(std::chrono::milliseconds(20));
    }
};
