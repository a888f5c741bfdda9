// Accounts as tests and benchmarks make them, without GoogleTest (the
// benchmarks link this part too): the display name is the login and the
// password is digested as the server keeps it (none when empty).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "protocol/SAccessBits.h"
#include "store/SMyAccount.h"

namespace STestAccount {

SAccessBits Access(std::initializer_list<unsigned> bits);
SMyAccount Record(std::string_view login, std::string_view password, SAccessBits access);
// Writes Record(...) into the "Users" folder of a server that runs as its
// own process (CServerFolder::PathOf("Users")); the folder is made when
// missing. Raises what the account store raises.
void Write(const std::string& usersFolder, std::string_view login, std::string_view password,
           SAccessBits access);

}  // namespace STestAccount
