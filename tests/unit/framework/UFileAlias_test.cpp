/*
 * Makes and resolves aliases as real symbolic links in a temporary folder. Resolving follows a
 * chain of links to its final item and reports that item's path and kind, or false when it gets
 * nowhere. Making an alias also updates the path of the reference passed in, so the tests read the
 * final place back from that reference and resolve it again to see where it leads.
 */
#include "framework/UFileAlias.h"

#include <gtest/gtest.h>

#include "framework/SError.h"
#include "tests/unit/framework/UFileTestFolder.h"

namespace {

TEST(AliasTest, ChainsEndAfterEightLinks) {
    CTestFolder root;
    root.File("target.txt", "t");
    // link1.lnk -> link2.lnk -> ... -> linkN.lnk -> target.txt
    auto chain = [&](int links) {
        // The chain's length goes into the names, so that the chains of 8 and 9 can lie in the
        // same folder without clashing.
        std::string prefix = "c" + std::to_string(links) + "-";
        for (int i = 1; i <= links; ++i) {
            std::string next =
                i == links ? root / "target.txt" : root / (prefix + std::to_string(i + 1) + ".lnk");
            root.Link(prefix + std::to_string(i) + ".lnk", next);
        }
        return root / (prefix + "1.lnk");
    };
    UFileSys::SAliasTarget target;
    EXPECT_TRUE(UFileSys::ResolveAliasPath(chain(8), target));
    EXPECT_EQ(target.path, root / "target.txt");
    EXPECT_EQ(target.item.kind, UFileHost::EKind::File);
    // One link more than the limit: the target exists, yet the call gives up and returns false.
    EXPECT_FALSE(UFileSys::ResolveAliasPath(chain(9), target));

    // Two links that point at each other never reach an item; the call must come back with false
    // instead of going round for ever.
    root.Link("a.lnk", root / "b.lnk");
    root.Link("b.lnk", root / "a.lnk");
    EXPECT_FALSE(UFileSys::ResolveAliasPath(root / "a.lnk", target));
}

TEST(AliasTest, RelativeLinksAndOperatorLinks) {
    CTestFolder root;
    root.Folder("Real/Deep");
    // A relative target counts from the folder the link lies in: Real/ plus ../Real/Deep gives
    // Real/Deep under the root.
    root.Link("Real/up.lnk", "../Real/Deep");
    root.Link("shortcut", root / "Real");  // the operator's own link, not an alias
    // Here a link sits in the middle of the target path. The resolved path must name the real
    // folder, Real/Deep, and not shortcut/Deep.
    root.Link("through.lnk", root / "shortcut/Deep");
    UFileSys::SAliasTarget target;
    ASSERT_TRUE(UFileSys::ResolveAliasPath(root / "Real/up.lnk", target));
    EXPECT_EQ(target.path, root / "Real/Deep");
    ASSERT_TRUE(UFileSys::ResolveAliasPath(root / "through.lnk", target));
    EXPECT_EQ(target.path, root / "Real/Deep");
    EXPECT_EQ(target.item.kind, UFileHost::EKind::Folder);
}

TEST(AliasTest, MakeAliasAppendsLnkAndReplaces) {
    CTestFolder root;
    root.File("one.txt", "1");
    root.File("two.txt", "2");
    TFileRefPtr one = root.Ref("one.txt"), two = root.Ref("two.txt");

    TFileRefPtr alias = root.Ref("Shortcut");
    UFileSys::MakeAlias(alias.get(), one.get());
    EXPECT_EQ(alias->Path(), root / "Shortcut.lnk");
    UFileSys::SAliasTarget target;
    ASSERT_TRUE(UFileSys::ResolveAliasPath(alias->Path(), target));
    EXPECT_EQ(target.path, root / "one.txt");

    TFileRefPtr again = root.Ref("Shortcut.LNK");  // any case: no second suffix
    // The reference already ends in .lnk after the first call, so nothing is appended and the
    // place is taken; only the replace argument lets this succeed.
    UFileSys::MakeAlias(alias.get(), two.get(), true);
    ASSERT_TRUE(UFileSys::ResolveAliasPath(alias->Path(), target));
    EXPECT_EQ(target.path, root / "two.txt");
    // No replace is asked for here: on a file system that tells case apart, Shortcut.LNK is a
    // different name from Shortcut.lnk and still free. The count of four below relies on this too.
    UFileSys::MakeAlias(again.get(), one.get());
    EXPECT_EQ(again->Path(), root / "Shortcut.LNK");

    TFileRefPtr nowhere = root.Ref("Missing/alias");
    SError error = Caught([&] { UFileSys::MakeAlias(nowhere.get(), one.get()); });
    EXPECT_TRUE(error.Is(errClass_FileSys, fsErr_FileNotFound));
    EXPECT_EQ(nowhere->Path(), root / "Missing/alias");      // the longer path is not kept
    EXPECT_EQ(UFileSys::CountFolderItems(root.Path()), 4u);  // two files, two aliases
}

// Only a link is ever replaced, and only when asked: a regular file or a
// folder that carries an alias's name keeps its place and its bytes.
TEST(AliasTest, MakeAliasReplacesOnlyALinkAndOnlyWhenAsked) {
    struct SCase {
        const char* there;  // "link", "file", "folder" or "" for nothing
        bool replace;
        bool made;
    };
    const SCase cases[] = {
        {"", false, true},        {"", true, true},        {"link", false, false},
        {"link", true, true},     {"file", false, false},  {"file", true, false},
        {"folder", false, false}, {"folder", true, false},
    };
    for (const SCase& c : cases) {
        CTestFolder root;
        root.File("target.txt", "t");
        root.File("old.txt", "o");
        const std::string place = root / "Setup.lnk";
        const std::string there = c.there;
        // The old link leads to another file than the new one would, so a link left alone can be
        // told from a replaced one.
        if (there == "link") root.Link("Setup.lnk", root / "old.txt");
        if (there == "file") root.File("Setup.lnk", "bytes of a file");
        if (there == "folder") root.Folder("Setup.lnk");
        TFileRefPtr alias = root.Ref("Setup"), target = root.Ref("target.txt");
        std::string what = there + (c.replace ? " replace" : " keep");

        SError error = Caught([&] { UFileSys::MakeAlias(alias.get(), target.get(), c.replace); });
        UFileSys::SAliasTarget found;
        // Resolving alone proves too little, since a kept link still resolves, to old.txt; the
        // path must match as well.
        bool points = UFileSys::ResolveAliasPath(place, found) && found.path == root / "target.txt";
        EXPECT_EQ(points, c.made) << what;
        // Checks both directions: a refusal raises this error, and a success does not.
        EXPECT_EQ(error.Is(errClass_FileSys, fsErr_AlreadyExists), !c.made) << what;
        if (there == "file") {
            EXPECT_EQ(ReadAll(place), "bytes of a file") << what;
        }
        if (there == "folder") {
            EXPECT_TRUE(UFileHost::IsFolder(place)) << what;
        }
    }
}

}  // namespace
