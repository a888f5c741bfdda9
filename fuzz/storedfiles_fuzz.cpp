// Any bytes as the server's own files: "Prefs", "Banned" and an account's
// "UserData" are read without a crash, damage is refused or cut where it
// starts, and what the ban list reads is written back to the same entries.
// "Server.conf" is read or refused by its mistake, and a key set in a text
// that reads is rewritten in place (or refused as an inline table).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "framework/SError.h"
#include "store/CMyBanFile.h"
#include "store/CMyPrefsFile.h"
#include "store/CMyServerConf.h"
#include "store/CMyUserDataFile.h"

namespace {

void CheckBanned(std::span<const uint8_t> bytes) {
    CMyBanFile::SParsed parsed = CMyBanFile::Parse(bytes);
    if (parsed.entries.size() > CMyBanFile::kMaxEntries) abort();
    if (parsed.entries.empty()) return;
    std::vector<uint8_t> rebuilt = CMyBanFile::Build(parsed.entries);
    if (CMyBanFile::Parse(rebuilt).entries != parsed.entries) abort();
}

void CheckUserData(std::span<const uint8_t> bytes) {
    try {
        CMyUserDataFile::Parse(bytes);
    } catch (const SError& error) {
        // Only the damage the reader names: short or damaged, or another version.
        if (!error.Is(errClass_General, errGen_BadFormat) &&
            !error.Is(errClass_General, errGen_BadVersion))
            abort();
    }
}

void CheckServerConf(std::span<const uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
        CMyServerConf::Parse(text);
    } catch (const SMyConfError&) {
        return;
    }
    try {
        CMyServerConf::WithValue(text, "tls.key", "k.pem");
    } catch (const SMyConfError& error) {
        // Only a table the operator wrote inline or by dotted keys is left alone.
        if (!error.text.ends_with("there by hand")) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    CMyPrefsFile::Parse(bytes);
    CheckBanned(bytes);
    CheckUserData(bytes);
    CheckServerConf(bytes);
    return 0;
}
