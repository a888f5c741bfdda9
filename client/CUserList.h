// The users the client knows of: the server's user list, kept current by the
// user-changed and user-left notices. It tells arrivals, changes of name and
// departures apart (the server sends no notice of arrival of its own: a
// user-changed notice for an id nobody knew is one).
// The user-list entry is the record of docs/protocol.md ("Users").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/UFieldData.h"

class CClientConnection;

struct SClientUser {
    uint16_t id = 0;
    int16_t icon = 0;
    uint16_t flags = 0;    // 1 away, 2 administrator (4, 8 in change notices)
    std::string nickname;  // Mac Roman
};

class CUserList {
public:
    // Asks the server for the list (tran_GetUserList) and replaces this one.
    void Load(CClientConnection& connection);
    const std::vector<SClientUser>& Users() const { return users_; }

    // Applies a notice (tran_UserChanged, tran_UserLeft; others are ignored)
    // and says what a person would want to know of it, in UTF-8: an arrival,
    // a new name or a departure; empty otherwise.
    std::string Apply(uint16_t type, TFieldData fields);

    // The user a NICK argument names: "#ID" by id, else by nickname (as the
    // person typed it, in UTF-8). None when there is no such user.
    std::optional<SClientUser> Find(std::string_view nickOrId) const;
    const SClientUser* ByID(uint16_t id) const;

    // Decodes the entries of a list reply (also of a private chat).
    static std::vector<SClientUser> Decode(TFieldData fields);

private:
    std::vector<SClientUser> users_;  // in the server's order, newcomers at the end
};
