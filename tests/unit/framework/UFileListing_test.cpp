/*
 * Reads folders in two forms: a packed listing, walked entry by entry with an offset, and a plain
 * list of entries with a link bit. The tests lay out files, folders and links in temporary folders
 * and compare names, kinds and sizes. Entries are also packed by hand to check padding, cut names
 * and a truncated buffer. Missing folders must raise an error and not look empty.
 */
#include "framework/UFileListing.h"

#include <gtest/gtest.h>

#include <map>

#include "framework/SError.h"
#include "framework/UFileTypes.h"
#include "tests/unit/framework/UFileTestFolder.h"

namespace {

// Walks the listing until no further entry can be read; the call itself moves the offset on.
// Entries are keyed by name, so a name listed twice would collapse into one and show up as a wrong
// item count.
std::map<std::string, SListingItem> ReadListing(const TFileListing& listing) {
    std::map<std::string, SListingItem> items;
    uint32_t offset = 0;
    SListingItem item;
    while (UFileSys::GetListingItem(listing, offset, &item)) items[item.name.Str()] = item;
    return items;
}

TEST(FolderListingTest, EmptyFolderGivesNoListing) {
    CTestFolder root;
    TFileListing listing = UFileSys::GetFolderListing(root.Ref().get());
    // No bytes at all, not even the four-byte count that starts a listing with entries.
    EXPECT_TRUE(listing.empty());
    uint32_t offset = 0;
    EXPECT_FALSE(UFileSys::GetListingItem(listing, offset, nullptr));
}

TEST(FolderListingTest, EntriesByKind) {
    CTestFolder root, elsewhere;
    root.File("report.txt", "0123456789");
    root.File(".hidden", "h");
    root.Folder("Sub");
    root.File("Sub/a");
    root.File("Sub/b");
    elsewhere.File("photo.jpg", "jpeg!");
    elsewhere.File("one");
    root.Link("Pictures.lnk", elsewhere.Path());
    root.Link("Photo.lnk", elsewhere / "photo.jpg");
    root.Link("Lost.lnk", root / "gone");
    // A link to itself has no final item, so it must be listed as an unresolved alias, like the
    // lost one.
    root.Link("Loop.lnk", root / "Loop.lnk");

    std::map<std::string, SListingItem> items =
        ReadListing(UFileSys::GetFolderListing(root.Ref().get()));
    ASSERT_EQ(items.size(), 7u);
    // For a folder the size is its number of items, also through an alias: both Sub and
    // Pictures.lnk give 2. An alias to a file shows the target's type and size, so Photo.lnk has
    // the 5 bytes of "jpeg!". An alias that leads nowhere stays an "alis" of size 0.
    const struct {
        const char* name;
        const char type[5];
        uint32_t creator;
        uint32_t size;
    } expected[] = {
        {"report.txt", "TEXT", FourCC("ttxt"), 10},
        {".hidden", "BINA", FourCC("dosa"), 1},
        {"Sub", "fldr", 0, 2},
        {"Pictures.lnk", "fldr", 0, 2},
        {"Photo.lnk", "JPEG", FourCC("GKON"), 5},
        {"Lost.lnk", "alis", 0, 0},
        {"Loop.lnk", "alis", 0, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(items.count(e.name));
        const SListingItem& item = items[e.name];
        EXPECT_EQ(item.type, FourCC(e.type));
        EXPECT_EQ(item.creator, e.creator);
        EXPECT_EQ(item.size, e.size);
        EXPECT_EQ(item.flags, 0u);
        EXPECT_GE(item.modified.year, 2020);
    }
}

TEST(FolderListingTest, EntriesArePaddedAndNamesCut) {
    TFileListing listing;
    SListingItem item;
    item.type = FourCC("TEXT");
    item.size = 7;
    item.created = {2000, 1, 2};
    item.name.Assign(std::string(300, 'n'));
    UFileSys::AppendListingEntry(listing, item);
    // Only the name changes, so the second entry carries the same type, size and date as the
    // first.
    item.name.Assign("abc");
    UFileSys::AppendListingEntry(listing, item);
    // 4 (count) + (37 + 255 -> 292) + (37 + 3 -> 40).
    EXPECT_EQ(listing.size(), 4u + 292u + 40u);

    uint32_t offset = 0;
    SListingItem read;
    ASSERT_TRUE(UFileSys::GetListingItem(listing, offset, &read));
    EXPECT_EQ(read.name.Length(), 255u);
    // The second entry starts at 4 + 292 = 296, a multiple of four, because the first was padded.
    EXPECT_EQ(offset % 4, 0u);
    ASSERT_TRUE(UFileSys::GetListingItem(listing, offset, &read));
    EXPECT_EQ(read.name.View(), "abc");
    EXPECT_EQ(read.created.seconds, 2u);
    EXPECT_EQ(read.size, 7u);
    EXPECT_FALSE(UFileSys::GetListingItem(listing, offset, &read));

    // The listing shrinks from 336 to 335 bytes, while the second entry, from 296, needs all 40 of
    // its own.
    listing.resize(listing.size() - 1);  // a cut entry is not read
    offset = 4 + 292;
    EXPECT_FALSE(UFileSys::GetListingItem(listing, offset, &read));
}

TEST(FolderListingTest, HugeFilesSaturate) {
    CTestFolder root;
    std::string path = root.File("huge.bin");
    // Sets the length to 4294967297 without writing data. Keeping only the low 32 bits would list
    // the file as 1 byte; the size must stop at the largest 32-bit value.
    ASSERT_EQ(truncate(path.c_str(), (off_t(1) << 32) + 1), 0);
    std::map<std::string, SListingItem> items =
        ReadListing(UFileSys::GetFolderListing(root.Ref().get()));
    EXPECT_EQ(items["huge.bin"].size, 4294967295u);
}

TEST(FolderListingTest, FailuresAreRaised) {
    CTestFolder root;
    TFileRefPtr missing = root.Ref("missing");
    EXPECT_TRUE(Caught([&] {
                    UFileSys::GetFolderListing(missing.get());
                }).Is(errClass_FileSys, fsErr_FileNotFound));
    EXPECT_TRUE(Caught([&] {
                    UFileSys::CountFolderItems(root.Path(), "missing");
                }).Is(errClass_FileSys, fsErr_FileNotFound));
    root.Folder("Sub");
    root.File("Sub/x");
    EXPECT_EQ(UFileSys::CountFolderItems(root.Path(), "Sub"), 1u);
    // Only Sub itself counts here; the file inside it does not, so the count does not go down into
    // subfolders.
    EXPECT_EQ(UFileSys::CountFolderItems(root.Ref().get()), 1u);
}

// The one look of a folder walk tells a plain item from a link: the link bit
// is what a drop box's rule and the alias rule decide by, so it must be set
// for every symbolic link, alias or not, and for nothing else.
TEST(FolderEntriesTest, EachEntryLookedAtOnceWithItsLinkBit) {
    using UFileHost::EKind;
    CTestFolder root, elsewhere;
    root.File("plain.txt", "12345");
    root.File("fake.lnk", "not a link");  // an alias by its name only
    root.Folder("Sub");
    root.File("Sub/inner");
    elsewhere.File("target.txt", "123");
    root.Link("alias.lnk", elsewhere / "target.txt");
    root.Link("lost alias.lnk", root / "gone");
    root.Link("to file", elsewhere / "target.txt");
    root.Link("to folder", elsewhere.Path());
    root.Link("to nothing", root / "gone");  // left out, as in a listing
    struct SSeen {
        EKind kind;
        bool link;
        uint64_t size;
    };
    std::map<std::string, SSeen> seen;
    UFileSys::SFolderEntries read = UFileSys::ReadFolderEntries(root.Path());
    for (const UFileSys::SFolderEntry& entry : read.entries) {
        SSeen look{entry.kind, entry.link, entry.size};
        // Sizes of folders and aliases are left out of the comparison by setting them to 0. The
        // size of "to file" stays and must be 3, its target's size.
        if (look.kind == EKind::Folder || look.kind == EKind::Alias) look.size = 0;
        // The insertion fails when a name comes twice, which the map alone would hide.
        EXPECT_TRUE(seen.emplace(read.NameOf(entry), look).second) << read.NameOf(entry);
    }
    // The kind and the link bit are independent: fake.lnk is an alias by name without being a
    // link, and "to file" is a link without being an alias. A lost link is kept when its name ends
    // in .lnk and left out otherwise.
    const std::map<std::string, SSeen> expected = {
        {"plain.txt", {EKind::File, false, 5}},      {"fake.lnk", {EKind::Alias, false, 0}},
        {"Sub", {EKind::Folder, false, 0}},          {"alias.lnk", {EKind::Alias, true, 0}},
        {"lost alias.lnk", {EKind::Alias, true, 0}}, {"to file", {EKind::File, true, 3}},
        {"to folder", {EKind::Folder, true, 0}},
    };
    // The loop below only looks up expected names; this comparison is what catches an extra entry
    // such as "to nothing".
    EXPECT_EQ(seen.size(), expected.size());
    for (const auto& [name, look] : expected) {
        auto it = seen.find(name);
        ASSERT_NE(it, seen.end()) << name;
        EXPECT_EQ(it->second.kind, look.kind) << name;
        EXPECT_EQ(it->second.link, look.link) << name;
        EXPECT_EQ(it->second.size, look.size) << name;
    }
    EXPECT_TRUE(Caught([&] {
                    UFileSys::ReadFolderEntries(root / "missing");
                }).Is(errClass_FileSys, fsErr_FileNotFound));
}

}  // namespace
