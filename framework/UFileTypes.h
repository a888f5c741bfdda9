// Mac type and creator codes of files, from the extension of their names.
//
// A code is four characters kept as a 32-bit value in reading order
// ("TEXT" is 0x54455854), written to the wire with UBytes::PutU32.
#pragma once

#include <cstdint>
#include <string_view>

class CFileRef;

constexpr uint32_t FourCC(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

constexpr uint32_t typeCode_Folder = FourCC("fldr");      // creator 0
constexpr uint32_t typeCode_Alias = FourCC("alis");       // an unresolvable alias, creator 0
constexpr uint32_t typeCode_Incomplete = FourCC("CVft");  // the partial file of an upload
constexpr uint32_t typeCode_Bookmark = FourCC("CVbm");
constexpr uint32_t typeCode_Binary = FourCC("BINA");
constexpr uint32_t creatorCode_Client = FourCC("CVNC");
constexpr uint32_t creatorCode_Any = FourCC("dosa");

struct STypeCreator {
    uint32_t type = typeCode_Binary;
    uint32_t creator = creatorCode_Any;
};

namespace UFileSys {

// The codes of a file name: its extension (the characters after the last
// '.', one to three of them, compared without regard to case) looked up in
// the server's table; any other name gets "BINA" / "dosa".
STypeCreator TypeCreatorForName(std::string_view name);

// The codes of the reference's name (last component of its path). A null
// reference raises class 1 code 2.
STypeCreator GetTypeAndCreator(const CFileRef* ref);

}  // namespace UFileSys
