/*
 * Finds a file's codes from its name alone by searching a constant table from top to bottom.
 * GetTypeAndCreator takes the last component of the reference's path and hands it to
 * TypeCreatorForName, so the file itself is not opened and its content plays no part.
 */
#include "framework/UFileTypes.h"

#include <strings.h>

#include "framework/SError.h"
#include "framework/UFileHost.h"
#include "framework/UFileRef.h"

namespace UFileSys {

namespace {

struct SExtensionRow {
    const char* extension;  // without the '.', lower case
    uint32_t type;
    uint32_t creator;
};

// An extension longer than three characters would never be found here, because TypeCreatorForName
// turns such names away before the search.
constexpr SExtensionRow kExtensions[] = {
    {"txt", FourCC("TEXT"), FourCC("ttxt")},
    {"sit", FourCC("SITD"), FourCC("SIT!")},
    {"mov", FourCC("MooV"), FourCC("TVOD")},
    {"avi", FourCC("AVI "), FourCC("TVOD")},
    {"gif", FourCC("GIFf"), FourCC("GKON")},
    {"wav", FourCC("WAVE"), FourCC("TVOD")},
    {"jpg", FourCC("JPEG"), FourCC("GKON")},
    {"tif", FourCC("TIFF"), FourCC("GKON")},
    {"mpg", FourCC("MPG "), FourCC("TVOD")},
    {"dat", FourCC("BINA"), FourCC("hDmp")},
    {"exe", FourCC("DEXE"), FourCC("CWIE")},
    {"mp3", FourCC("MP3 "), FourCC("MAmp")},
    {"ra", FourCC("RAE "), FourCC("REAL")},
    {"rae", FourCC("RAE "), FourCC("REAL")},
    {"zip", FourCC("ZIP "), FourCC("ZIP ")},
    {"doc", FourCC("W6BN"), FourCC("MSWD")},
    {"bmp", FourCC("BMP "), FourCC("GKON")},
    {"cpp", FourCC("TEXT"), FourCC("CWIE")},
    {"c", FourCC("TEXT"), FourCC("CWIE")},
    {"cp", FourCC("TEXT"), FourCC("CWIE")},
    {"h", FourCC("TEXT"), FourCC("CWIE")},
    {"hpp", FourCC("TEXT"), FourCC("CWIE")},
    {"cpf", typeCode_Incomplete, creatorCode_Client},
    {"cbm", typeCode_Bookmark, creatorCode_Client},
};

}  // namespace

STypeCreator TypeCreatorForName(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    // "a.tar.gz" gives "gz", which has no row, and "name." gives an empty extension; both end with
    // the default codes. ".txt" counts as an extension too.
    std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > 3) return {};
    for (const SExtensionRow& row : kExtensions) {
        // The sizes must match first: comparing only the name's characters would let "mo" match
        // the row "mov".
        if (std::string_view(row.extension).size() == extension.size() &&
            strncasecmp(row.extension, extension.data(), extension.size()) == 0) {
            return {row.type, row.creator};
        }
    }
    return {};
}

STypeCreator GetTypeAndCreator(const CFileRef* ref) {
    if (ref == nullptr) RaiseError(errClass_General, errGen_BadParam);
    return TypeCreatorForName(UFileHost::LeafOf(ref->Path()));
}

}  // namespace UFileSys
