/*
 * Keeps the client's copy of the server's user list and answers lookups in it. Load replaces the
 * list with a decoded reply, Apply then changes it with each notice from the server and returns
 * the line to show, and ByID and Find search it.
 */
#include "client/CUserList.h"

#include <algorithm>
#include <charconv>

#include "client/CClientConnection.h"
#include "client/CClientText.h"
#include "framework/CFieldList.h"
#include "framework/UBytes.h"
#include "protocol/TransactionIDs.h"

// Each entry is four 16-bit words (id, icon, flags, name length) and the name, so a two-letter
// nickname takes 10 bytes. An entry cut short is dropped and the rest are kept. Fields are counted
// from 1.
std::vector<SClientUser> CUserList::Decode(TFieldData fields) {
    std::vector<SClientUser> users;
    uint32_t count = UFieldData::GetFieldCount(fields);
    for (uint32_t at = 1; at <= count; ++at) {
        if (UFieldData::GetFieldID(fields, at) != field_UserListEntry) continue;
        UBytes::CReader entry(UFieldData::GetFieldViewAt(fields, at));
        SClientUser user;
        uint16_t icon = 0, length = 0;
        std::span<const uint8_t> name;
        if (!entry.GetU16(user.id) || !entry.GetU16(icon) || !entry.GetU16(user.flags) ||
            !entry.GetU16(length) || !entry.GetBytes(length, name))
            continue;
        user.icon = int16_t(icon);
        user.nickname.assign(name.begin(), name.end());
        users.push_back(std::move(user));
    }
    return users;
}

void CUserList::Load(CClientConnection& connection) {
    CFieldList none, reply;
    connection.Call(tran_GetUserList, none, reply);
    // Reached only when Call succeeded, so a failed request leaves the old list standing.
    users_ = Decode(reply);
}

// The pointer leads into the vector: it holds only until Load or Apply changes the list. Null when
// the id is unknown.
const SClientUser* CUserList::ByID(uint16_t id) const {
    auto found = std::find_if(users_.begin(), users_.end(),
                              [id](const SClientUser& u) { return u.id == id; });
    return found != users_.end() ? &*found : nullptr;
}

// An empty result means there is nothing to show, as when only the icon or flags changed.
std::string CUserList::Apply(uint16_t type, TFieldData fields) {
    auto id = uint16_t(UFieldData::GetInteger(fields, field_UserID));
    auto known = std::find_if(users_.begin(), users_.end(),
                              [id](const SClientUser& u) { return u.id == id; });
    if (type == tran_UserLeft) {
        if (known == users_.end()) return {};
        // Built before the erase, which invalidates `known`.
        std::string text = "*** " + CClientText::Shown(known->nickname) + " has left";
        users_.erase(known);
        return text;
    }
    if (type != tran_UserChanged) return {};
    std::string nickname(UFieldData::GetText(fields, field_UserName, 255));
    auto icon = int16_t(UFieldData::GetInteger(fields, field_UserIconID));
    auto flags = uint16_t(UFieldData::GetInteger(fields, field_UserFlags));
    // The same notice serves arrivals and changes; an id not in the list makes it an arrival.
    if (known == users_.end()) {
        users_.push_back({id, icon, flags, nickname});
        return "*** " + CClientText::Shown(nickname) + " has arrived";
    }
    std::string text;
    if (known->nickname != nickname)
        text = "*** " + CClientText::Shown(known->nickname) + " is now known as " +
               CClientText::Shown(nickname);
    known->icon = icon;
    known->flags = flags;
    known->nickname = nickname;
    return text;
}

// "#12" means id 12. "#12x" or "#70000", which does not fit 16 bits, is looked up as a nickname
// instead.
std::optional<SClientUser> CUserList::Find(std::string_view nickOrId) const {
    if (nickOrId.size() > 1 && nickOrId[0] == '#') {
        uint16_t id = 0;
        auto [end, error] =
            std::from_chars(nickOrId.data() + 1, nickOrId.data() + nickOrId.size(), id);
        if (error == std::errc() && end == nickOrId.data() + nickOrId.size()) {
            if (const SClientUser* user = ByID(id)) return *user;
            return SClientUser{id, 0, 0, {}};  // the server may know more than the list
        }
    }
    // Nicknames are stored as the server sent them, so the wanted one is converted before
    // comparing. The match is exact, and the first of several equal names wins.
    std::string wanted = CClientText::NameToServer(nickOrId);
    for (const SClientUser& user : users_)
        if (user.nickname == wanted) return user;
    return std::nullopt;
}
