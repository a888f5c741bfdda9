/*
 * Checks the conversion between comma-separated privilege lists and 64 access bits, in both
 * directions. Apply edits the caller's bits in place and returns nullopt, or returns the item it
 * could not read. Every success case therefore checks the return value and the resulting bits
 * together, and the failure cases check that the bits kept their starting value.
 */
#include "protocol/CMyAccessNames.h"

#include <gtest/gtest.h>

namespace {

SAccessBits Bits(std::initializer_list<unsigned> bits) {
    SAccessBits access;
    for (unsigned bit : bits) access.Set(bit);
    return access;
}

TEST(CMyAccessNames, ListsApplyPresetsAndNamesFromLeftToRight) {
    const SAccessBits guest = Bits({access_ReadChat, access_SendChat, access_DownloadFile,
                                    access_ReadArticles, access_AnyName});
    SAccessBits user = guest;
    for (unsigned bit : {access_UploadFile, access_PostArticles, access_CreateFolder,
                         access_RenameFile, access_MoveFile, access_MakeAlias})
        user.Set(bit);
    // Items work on the bits already there. In "user,-MakeAlias,-user" the preset sets 11 bits,
    // the next item clears one, and the last clears the other 10, unhindered by the one already
    // clear.
    struct {
        const char* list;
        SAccessBits start;
        SAccessBits result;
    } cases[] = {
        {"guest", {}, guest},
        {"GUEST", {}, guest},
        {"user", {}, user},
        {"downloadfile,SendChat", {}, Bits({access_DownloadFile, access_SendChat})},
        {"user,-MakeAlias,-user", {}, {}},
        {"-SendChat", guest,
         Bits({access_ReadChat, access_DownloadFile, access_ReadArticles, access_AnyName})},
        {"NoAgreement", Bits({11, 40}), Bits({11, 40, access_NoAgreement})},
    };
    for (const auto& c : cases) {
        SAccessBits access = c.start;
        EXPECT_EQ(CMyAccessNames::Apply(c.list, access), std::nullopt) << c.list;
        EXPECT_TRUE(access == c.result) << c.list;
    }
}

TEST(CMyAccessNames, AdminHoldsEveryNamedPrivilegeButNoAgreement) {
    SAccessBits admin = *CMyAccessNames::Preset("Admin");
    for (unsigned bit = 0; bit < 64; ++bit) {
        // An empty name marks a bit without a privilege, which Admin must not hold.
        bool named = !CMyAccessNames::NameOf(bit).empty();
        EXPECT_EQ(admin.Has(bit), named && bit != access_NoAgreement) << bit;
    }
}

TEST(CMyAccessNames, AnUnknownItemNamesItselfAndChangesNothing) {
    // "guest,Fly" starts with a valid item, yet none of guest's bits may remain. An empty item on
    // either side of a comma is an error too, as are a lone minus and the constant's own spelling.
    for (const char* list : {"Fly", "guest,Fly", "guest,", ",guest", "-", "access_SendChat"}) {
        SAccessBits access = Bits({access_DeleteFile});
        EXPECT_NE(CMyAccessNames::Apply(list, access), std::nullopt) << list;
        EXPECT_TRUE(access == Bits({access_DeleteFile})) << list;
    }
    SAccessBits access;
    EXPECT_EQ(CMyAccessNames::Apply("user,Fly", access), "Fly");
}

TEST(CMyAccessNames, NamesShowUnnamedBitsByNumber) {
    std::vector<std::string> names = CMyAccessNames::Names(Bits({access_SendChat, 12, 63}));
    EXPECT_EQ(names, (std::vector<std::string>{"SendChat", "bit12", "bit63"}));
}

}  // namespace
