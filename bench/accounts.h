// Accounts written straight into a server folder's "Users" before the
// server starts, as the log-in benchmarks need them: the display name is the
// login, the password is digested as the server keeps it (none when empty).
// (The tests' CTestLogin does the same, but lives with GoogleTest.)
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <span>
#include <string>

#include "framework/UFileRef.h"
#include "server/users/CMyAccountStore.h"
#include "tests/support/CServerFolder.h"

namespace BenchAccounts {

inline SAccessBits Access(std::initializer_list<unsigned> bits) {
    SAccessBits access;
    for (unsigned bit : bits) access.Set(bit);
    return access;
}

inline void Add(const CServerFolder& folder, const std::string& login, const std::string& password,
                SAccessBits access) {
    mkdir(folder.PathOf("Users").c_str(), 0755);
    SMyAccount account;
    account.login.Assign(login);
    account.name.Assign(login);
    account.password = CMyPassword::Digested(
        std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
    account.access = access;
    CMyAccountStore(CFileRef(folder.PathOf("Users"))).NewAccount(account);
}

}  // namespace BenchAccounts
