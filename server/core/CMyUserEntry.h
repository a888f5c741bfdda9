// How a client appears to the others: its user flags and its entry in user
// lists (the server's list, a private chat's members).
#pragma once

#include <cstdint>

#include "framework/UFieldData.h"

struct SClient;

namespace CMyUserEntry {

// The user flags of a client: away and administrator, and with allFour also
// the refusals of private messages and private chat.
uint16_t UserFlags(const SClient& client, bool allFour);
// Appends the client's user-list entry (field 300): user id, icon, flags
// (away and administrator only), nickname length (16-bit) and nickname.
void AddUserListEntry(TFieldData fields, const SClient& user);

}  // namespace CMyUserEntry
