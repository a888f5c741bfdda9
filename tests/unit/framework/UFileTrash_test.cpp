/*
 * Exercises UFileSys::MoveToTrash on real files. The tests create items in one temporary folder,
 * trash them through a file reference, then look at both what left that folder and what arrived
 * under Trash(). The fixture redirects the two environment variables that choose the trash
 * location before a test body runs and puts the former values back afterwards.
 */
#include "framework/UFileTrash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "framework/SError.h"
#include "tests/unit/framework/UFileTestFolder.h"

namespace {

// Points the trash at a temporary home for the test's duration, so that the
// real account's trash is never touched.
class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old values must be read before the setenv calls below overwrite them. They are
        // copied into strings because a pointer from getenv can go stale once the environment
        // changes.
        for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
            const char* value = getenv(name);
            // nullopt records a variable that was unset, so TearDown can remove it again instead
            // of leaving it set to an empty string.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", home.Path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    // Has to agree with the XDG_DATA_HOME value set in SetUp, or the tests would look in the wrong
    // place.
    std::string Trash() const { return home / "data/Trash"; }

    CTestFolder home;
    CTestFolder files;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TrashTest, FilesAndFoldersGoToTheTrashWithTheirRecord) {
    files.File("old report.txt", "r");
    files.Folder("Folder/Inner");
    files.File("Folder/Inner/deep.txt", "d");
    UFileSys::MoveToTrash(files.Ref("old report.txt").get());
    UFileSys::MoveToTrash(files.Ref("Folder").get());

    EXPECT_FALSE(PathExists(files / "old report.txt"));
    EXPECT_FALSE(PathExists(files / "Folder"));
    EXPECT_EQ(ReadAll(Trash() + "/files/old report.txt"), "r");
    EXPECT_EQ(ReadAll(Trash() + "/files/Folder/Inner/deep.txt"), "d");
    std::string info = ReadAll(Trash() + "/info/old report.txt.trashinfo");
    // Just the start is compared, since the date differs from run to run. The space in the name is
    // written as %20 in the record, while the trashed file itself keeps its plain name.
    EXPECT_TRUE(
        info.starts_with("[Trash Info]\nPath=" + files.Path() + "/old%20report.txt\nDeletionDate="))
        << info;
}

TEST_F(TrashTest, NameCollisionsTakeANewName) {
    for (int i = 0; i < 3; ++i) {
        files.File("same.txt", std::to_string(i));
        UFileSys::MoveToTrash(files.Ref("same.txt").get());
    }
    EXPECT_EQ(ReadAll(Trash() + "/files/same.txt"), "0");
    // The number goes after the whole name, extension included, and starts at 2: the second file,
    // holding "1", becomes same.txt.2.
    EXPECT_EQ(ReadAll(Trash() + "/files/same.txt.2"), "1");
    EXPECT_EQ(ReadAll(Trash() + "/files/same.txt.3"), "2");
    EXPECT_TRUE(PathExists(Trash() + "/info/same.txt.3.trashinfo"));
}

TEST_F(TrashTest, AnAliasGoesItselfAndAMissingItemIsNothing) {
    files.File("target.txt", "t");
    files.Link("alias.lnk", files / "target.txt");
    UFileSys::MoveToTrash(files.Ref("alias.lnk").get());
    EXPECT_FALSE(PathExists(files / "alias.lnk"));
    EXPECT_EQ(ReadAll(files / "target.txt"), "t");
    UFileSys::MoveToTrash(files.Ref("nothing here").get());
    // Trashing a missing item raises no error and must leave no orphaned record behind.
    EXPECT_FALSE(PathExists(Trash() + "/info/nothing here.trashinfo"));
}

TEST_F(TrashTest, WhereNoTrashCanTakeTheItemTheDeletionFails) {
    // An item on a disk whose top folder takes no trash, with no home trash.
    setenv("XDG_DATA_HOME", "/proc/no-trash-here", 1);
    CFileRef item("/proc/self/status");
    SError error = Caught([&] { UFileSys::MoveToTrash(&item); });
    EXPECT_TRUE(error.Is(errClass_FileSys, fsErr_NotSupported));
}

}  // namespace
