// One account as the server holds it in memory: what its "UserData" record
// stores (CMyUserDataFile.h has the layout, CMyAccountStore.h the folders).
#pragma once

#include "framework/PString.h"
#include "protocol/SAccessBits.h"
#include "store/CMyPasswords.h"

struct SMyAccount {
    static constexpr size_t kMaxName = 64;   // display name, field 102
    static constexpr size_t kMaxText = 64;   // account text, field 111
    static constexpr size_t kMaxLogin = 32;  // login, field 105 (inverted back)

    TPString<kMaxName> name;    // shown as the nickname of users without access_AnyName
    TPString<kMaxText> text;    // stored, never read back to a client
    TPString<kMaxLogin> login;  // as sent at creation or last modification: letters keep their case
    CMyPassword password;       // none, a digest, or the clear bytes of an old record
    SAccessBits access;         // all 64 bits kept, also those no operation tests
};
