// Any bytes as the server's own files: "Prefs", "Banned" and an account's
// "UserData" are read without a crash, damage is refused or cut where it
// starts, and what the ban list reads is written back to the same entries.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "framework/SError.h"
#include "store/CMyBanFile.h"
#include "store/CMyPrefsFile.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    CMyPrefsFile::Parse(bytes);
    CheckBanned(bytes);
    CheckUserData(bytes);
    return 0;
}
