// The privilege set of an account: 64 bits in 8 bytes, numbered from the most
// significant bit of the first byte (bit n lies in byte n / 8 under the mask
// 0x80 >> (n % 8)). The same eight bytes travel unchanged in the account
// transactions and the access notice.
#pragma once

#include <cstdint>
#include <cstring>

struct SAccessBits {
    uint8_t bytes[8] = {0};

    bool Has(unsigned bit) const { return bit < 64 && (bytes[bit / 8] & (0x80u >> (bit % 8))); }
    void Set(unsigned bit, bool on = true) {
        if (bit >= 64) return;
        uint8_t mask = uint8_t(0x80u >> (bit % 8));
        bytes[bit / 8] = on ? uint8_t(bytes[bit / 8] | mask) : uint8_t(bytes[bit / 8] & ~mask);
    }
    bool operator==(const SAccessBits& o) const { return std::memcmp(bytes, o.bytes, 8) == 0; }
};

inline bool HasAccess(const SAccessBits& access, unsigned bit) {
    return access.Has(bit);
}

// The privilege bits by name.
enum : unsigned {
    access_DeleteFile = 0,
    access_UploadFile = 1,
    access_DownloadFile = 2,
    access_RenameFile = 3,
    access_MoveFile = 4,
    access_CreateFolder = 5,
    access_DeleteFolder = 6,
    access_RenameFolder = 7,
    access_MoveFolder = 8,
    access_ReadChat = 9,
    access_SendChat = 10,
    access_CreateUser = 14,
    access_DeleteUser = 15,
    access_ReadUser = 16,
    access_ModifyUser = 17,
    access_ReadArticles = 20,
    access_PostArticles = 21,
    access_DisconnectUser = 22,
    access_CannotBeDisconnected = 23,
    access_GetClientInfo = 24,
    access_UploadAnywhere = 25,
    access_AnyName = 26,
    access_NoAgreement = 27,
    access_SetFileComment = 28,
    access_SetFolderComment = 29,
    access_ViewDropBoxes = 30,
    access_MakeAlias = 31,
    access_Broadcast = 32,
    access_DeleteArticle = 33,
    access_CreateCategory = 34,
    access_DeleteCategory = 35,
    access_CreateBundle = 36,
    access_DeleteBundle = 37,
};
