/*
 * Packs what others see of a client into a flag word and a binary entry of an 8-byte head and the
 * nickname, so that a nickname of 5 bytes makes an entry of 13. AddUserListEntry passes false to
 * UserFlags, which keeps bits 4 and 8 out of the lists.
 */
#include "server/core/CMyUserEntry.h"

#include <cstring>

#include "framework/UBytes.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"
#include "server/core/SClient.h"

namespace CMyUserEntry {

uint16_t UserFlags(const SClient& client, bool allFour) {
    uint16_t flags = client.away ? userFlag_Away : 0;
    if (HasAccess(client.access, access_DisconnectUser)) flags |= userFlag_Admin;
    if (allFour && client.refusesMessages) flags |= 4;
    if (allFour && client.refusesChat) flags |= 8;
    return flags;
}

void AddUserListEntry(TFieldData fields, const SClient& user) {
    uint32_t n = uint32_t(user.nickname.Length());
    // Given no source bytes, the field is filled in place through the returned pointer.
    uint8_t* entry = UFieldData::AddField(fields, field_UserListEntry, nullptr, 8 + n);
    UBytes::PutU16(entry, user.userID);
    UBytes::PutU16(entry + 2, uint16_t(user.icon));
    UBytes::PutU16(entry + 4, UserFlags(user, false));
    UBytes::PutU16(entry + 6, uint16_t(n));
    std::memcpy(entry + 8, user.nickname.Chars(), n);
}

}  // namespace CMyUserEntry
