/*
 * Checks how file names are turned into type and creator codes, first from bare names through a
 * table, then from a file reference. Names whose extension is unknown, empty or absent get the
 * fallback pair BINA and dosa.
 */
#include "framework/UFileTypes.h"

#include <gtest/gtest.h>

#include "framework/UFileRef.h"

namespace {

// The text after the last dot decides: "a.txt.exe" is typed by exe and "notes.tar.gz" by gz, which
// falls back.
TEST(TypeCreatorTest, ByExtensionWithoutRegardToCase) {
    const struct {
        const char* name;
        // Four characters plus the terminating NUL. Shorter codes are padded with a space, as in
        // "RAE ".
        const char type[5];
        const char creator[5];
    } cases[] = {
        {"PHOTO.JPG", "JPEG", "GKON"},    {"readme.txt", "TEXT", "ttxt"},
        {"notes.tar.gz", "BINA", "dosa"}, {"README", "BINA", "dosa"},
        {"clip.jpeg", "BINA", "dosa"},    {"song.ra", "RAE ", "REAL"},
        {"song.rae", "RAE ", "REAL"},     {"movie.avi", "AVI ", "TVOD"},
        {"a.zip", "ZIP ", "ZIP "},        {"main.C", "TEXT", "CWIE"},
        {"x.Cp", "TEXT", "CWIE"},         {"x.hpp", "TEXT", "CWIE"},
        {"upload.cpf", "CVft", "CVNC"},   {"mark.cbm", "CVbm", "CVNC"},
        {"dump.dat", "BINA", "hDmp"},     {"name.", "BINA", "dosa"},
        {".txt", "TEXT", "ttxt"},         {"a.txt.exe", "DEXE", "CWIE"},
        {"x.sit", "SITD", "SIT!"},        {"x.mov", "MooV", "TVOD"},
        {"x.doc", "W6BN", "MSWD"},        {"x.mp3", "MP3 ", "MAmp"},
        {"x.gif", "GIFf", "GKON"},        {"x.tif", "TIFF", "GKON"},
        {"x.wav", "WAVE", "TVOD"},        {"x.mpg", "MPG ", "TVOD"},
        {"x.bmp", "BMP ", "GKON"},        {"x.cpp", "TEXT", "CWIE"},
        {"x.h", "TEXT", "CWIE"},          {"x.tx", "BINA", "dosa"},
    };
    for (const auto& c : cases) {
        STypeCreator codes = UFileSys::TypeCreatorForName(c.name);
        EXPECT_EQ(codes.type, FourCC(c.type)) << c.name;
        EXPECT_EQ(codes.creator, FourCC(c.creator)) << c.name;
    }
}

TEST(TypeCreatorTest, OfAReferenceItsLastComponent) {
    // The folder's own .txt extension must not influence the result.
    CFileRef ref("/srv/Files.txt/picture.gif");
    EXPECT_EQ(UFileSys::GetTypeAndCreator(&ref).type, FourCC("GIFf"));
    // Pins the byte order of FourCC: the first character, 'T' or 0x54, lands in the highest byte.
    EXPECT_EQ(FourCC("TEXT"), 0x54455854u);
}

}  // namespace
