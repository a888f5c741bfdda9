/*
 * Tests opening a packed resource file and looking up its entries by type and id. Pack builds the
 * file bytes by hand and WriteFile stores them where URez::Open can read them; damaged variants
 * come from altering those bytes. URez holds one open file as global state, so the fixture closes
 * it after each test. The last test reads the file that the build itself packs.
 */
#include "framework/URez.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "framework/SError.h"

namespace {

struct SResource {
    std::string type;  // four characters
    int16_t id;
    std::string data;
};

// Numbers in the file are big-endian, so the high byte goes first.
void PutU16(std::string& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

void PutU32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(v >> shift));
}

// The bytes of a resource file holding the given resources.
std::string Pack(const std::vector<SResource>& resources) {
    // The header takes 8 bytes: magic, version and count. An entry follows as 4 bytes of type, 2
    // of id, 4 of length and then the data; the damage table below relies on these offsets.
    std::string out = "CVRZ";
    PutU16(out, 1);
    PutU16(out, uint16_t(resources.size()));
    for (const SResource& r : resources) {
        out += r.type;
        // The cast keeps the bit pattern of negative ids: -1 is stored as FF FF.
        PutU16(out, uint16_t(r.id));
        PutU32(out, uint32_t(r.data.size()));
        out += r.data;
    }
    return out;
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = testing::TempDir() + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

const std::vector<SResource> kResources = {
    {"ERRT", 128, "1 2 text"}, {"snd ", 128, "RIFF...."}, {"ALRT", 138, "alert"},
    {"ALRT", -1, "negative"},  {"ALRT", 7, ""},
};

class URezTest : public testing::Test {
protected:
    void TearDown() override { URez::Close(); }
};

TEST_F(URezTest, FindsResourcesByTypeAndId) {
    URez::Open(WriteFile("rez_good.dat", Pack(kResources)));
    ASSERT_TRUE(URez::IsOpen());
    struct {
        const char* type;
        int16_t id;
        // An empty string means a resource that exists with no data, whereas nullopt means no such
        // resource. Both occur in the table.
        std::optional<std::string> want;
    } cases[] = {
        {"ERRT", 128, "1 2 text"},
        {"snd ", 128, "RIFF...."},
        {"ALRT", 138, "alert"},
        {"ALRT", -1, "negative"},
        {"ALRT", 7, ""},
        {"ALRT", 128, std::nullopt},
        {"ERRT", 138, std::nullopt},
        {"snd!", 128, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> found = URez::Find(c.type, c.id);
        ASSERT_EQ(found.has_value(), c.want.has_value()) << c.type << " " << c.id;
        if (found) {
            EXPECT_EQ(*found, *c.want);
        }
    }
    URez::Close();
    EXPECT_FALSE(URez::IsOpen());
    EXPECT_FALSE(URez::Find("ERRT", 128).has_value());
}

// Damaged content is expected with an osError of 0, while a file that cannot be opened carries the
// system's error number. Either way nothing may remain open.
void ExpectNotFound(const std::function<void()>& open, int osError, const std::string& what) {
    try {
        open();
        ADD_FAILURE() << what << ": opened";
    } catch (const SError& e) {
        EXPECT_TRUE(e.Is(errClass_Resource, errRez_NotFound)) << what;
        EXPECT_EQ(e.osError, osError) << what;
    }
    EXPECT_FALSE(URez::IsOpen()) << what;
}

TEST_F(URezTest, DamagedOrMissingFileRaisesResourceNotFound) {
    const std::string good = Pack(kResources);
    // b[5] and b[7] are the low bytes of version and count. 8 + 6 skips the file header and the
    // first entry's type and id, landing on its length: cutting there removes the length, and 0x7F
    // there makes it almost 2 GB. The last resource has no data, so dropping one byte cuts into
    // its length field.
    struct {
        const char* what;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"empty file", [](std::string& b) { b.clear(); }},
        {"header cut", [](std::string& b) { b.resize(7); }},
        {"wrong magic", [](std::string& b) { b[0] = 'X'; }},
        {"other version", [](std::string& b) { b[5] = 2; }},
        {"count too large", [](std::string& b) { b[7] = char(kResources.size() + 1); }},
        {"count too small", [](std::string& b) { b[7] = char(kResources.size() - 1); }},
        {"last entry cut", [](std::string& b) { b.pop_back(); }},
        {"entry header cut", [](std::string& b) { b.resize(8 + 6); }},
        {"length past the end", [](std::string& b) { b[8 + 6] = 0x7F; }},
        {"trailing byte", [](std::string& b) { b.push_back(0); }},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        c.damage(bytes);
        std::string path = WriteFile("rez_damaged.dat", bytes);
        ExpectNotFound([&] { URez::Open(path); }, 0, c.what);
    }
    ExpectNotFound([] { URez::Open(testing::TempDir() + "rez_no_such_file.dat"); }, ENOENT,
                   "missing");
}

TEST_F(URezTest, FailedOpenClosesThePreviousFile) {
    URez::Open(WriteFile("rez_good.dat", Pack(kResources)));
    // The four bytes are a correct magic with the rest of the header absent. The earlier file must
    // not stay available after this failure.
    ExpectNotFound([] { URez::Open(WriteFile("rez_bad.dat", "CVRZ")); }, 0, "bad after good");
    EXPECT_FALSE(URez::Find("ALRT", 138).has_value());
}

// The file the build packs from resources/manifest.txt.
TEST_F(URezTest, PackedServerFileHoldsAlertsSoundsAndErrorTable) {
    URez::Open(CV_SERVER_RESOURCES);
    ASSERT_TRUE(URez::Find("ERRT", 128).has_value());
    ASSERT_TRUE(URez::Find("ALRT", 138).has_value());
    EXPECT_EQ(*URez::Find("ALRT", 1000),
              "Cannot bind to the specified address because it is already in use. Please change "
              "the \"Server port number\" from \"Options/General\" and restart the server.");
    for (int16_t id : {128, 129, 130}) {
        std::optional<std::string_view> sound = URez::Find("snd ", id);
        ASSERT_TRUE(sound.has_value()) << id;
        // A WAVE file starts with "RIFF", then a 4-byte size, then "WAVE" at offset 8.
        EXPECT_EQ(sound->substr(0, 4), "RIFF") << id;
        EXPECT_EQ(sound->substr(8, 4), "WAVE") << id;
        EXPECT_LT(sound->size(), 20000u) << id;
    }
}

}  // namespace
