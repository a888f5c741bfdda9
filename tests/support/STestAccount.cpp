/*
 * Builds account records in memory and puts them into an account store on disk. Write goes through
 * Record, so equal arguments give the same account either way.
 */
#include "tests/support/STestAccount.h"

#include <filesystem>
#include <span>

#include "framework/UFileRef.h"
#include "store/CMyAccountStore.h"

namespace STestAccount {

SAccessBits Access(std::initializer_list<unsigned> bits) {
    SAccessBits access;
    for (unsigned bit : bits) access.Set(bit);
    return access;
}

SMyAccount Record(std::string_view login, std::string_view password, SAccessBits access) {
    SMyAccount account;
    account.login.Assign(login);
    account.name.Assign(login);
    account.password = CMyPassword::Digested(
        std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
    account.access = access;
    return account;
}

void Write(const std::string& usersFolder, std::string_view login, std::string_view password,
           SAccessBits access) {
    // A folder that is already there is no error here, so Write can be called repeatedly for the
    // same one.
    std::filesystem::create_directories(usersFolder);
    CMyAccountStore(CFileRef(usersFolder)).NewAccount(Record(login, password, access));
}

}  // namespace STestAccount
