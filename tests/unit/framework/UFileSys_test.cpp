/*
 * Exercises the UFileSys operations that take a file reference: reading and changing names,
 * renaming, moving, creating, deleting, status, dates and aliases. The first tests work on path
 * text and error numbers; the FileOpsTest cases lay out real items in a temporary folder, wrap
 * their paths in references, call UFileSys and then check both the disk and the path held by the
 * reference. That pairing matters because Rename, MoveInto and ResolveAlias rewrite the reference
 * when they succeed and must leave it alone when they fail. Expected errors are caught and
 * compared by class and code.
 */
#include "framework/UFileSys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/SError.h"
#include "tests/unit/framework/UFileTestFolder.h"

namespace {

TEST(FileNamesTest, ComponentsOfThePath) {
    CFileRef ref("/srv/files/Folder/report.txt");
    EXPECT_EQ(UFileSys::GetName(&ref).View(), "report.txt");
    EXPECT_EQ(UFileSys::GetFolderName(&ref).View(), "Folder");
    // The buffer is smaller than the 10-byte name. GetNameText returns the number of bytes that
    // fit, 6, and they fill the buffer with no room for a terminator, hence the view with an
    // explicit length.
    char buffer[6];
    EXPECT_EQ(UFileSys::GetNameText(&ref, buffer, sizeof buffer), 6u);
    EXPECT_EQ(std::string_view(buffer, 6), "report");

    // A 300-byte component is cut to 255 when read as a name.
    CFileRef longName("/srv/" + std::string(300, 'n'));
    EXPECT_EQ(UFileSys::GetName(&longName).Length(), 255u);

    // Swaps the last component and keeps the folder part. A rejected name must leave the reference
    // as it was, which the check after the loop confirms.
    UFileSys::SetRefName(&ref, "other.txt");
    EXPECT_EQ(ref.Path(), "/srv/files/Folder/other.txt");
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                   std::string("a/b"), std::string("a\0b", 3)}) {
        EXPECT_TRUE(
            Caught([&] { UFileSys::SetRefName(&ref, bad); }).Is(errClass_FileSys, fsErr_BadName));
    }
    EXPECT_EQ(ref.Path(), "/srv/files/Folder/other.txt");
}

// A leading dot in the last component makes an item hidden. A null reference is answered with
// false here, unlike the calls in the next test, which raise.
TEST(FileNamesTest, HiddenAndEquals) {
    CFileRef hidden("/a/.profile"), plain("/a/profile"), same("/a/profile");
    EXPECT_TRUE(UFileSys::IsHidden(&hidden));
    EXPECT_FALSE(UFileSys::IsHidden(&plain));
    EXPECT_FALSE(UFileSys::IsHidden(nullptr));
    EXPECT_TRUE(UFileSys::Equals(&plain, &same));
    EXPECT_FALSE(UFileSys::Equals(&plain, &hidden));
}

TEST(FileNamesTest, NullReferenceRaisesBadParam) {
    const CFileRef* none = nullptr;
    EXPECT_TRUE(Caught([&] { UFileSys::GetName(none); }).Is(errClass_General, errGen_BadParam));
    EXPECT_TRUE(Caught([&] { UFileSys::GetStatus(none); }).Is(errClass_General, errGen_BadParam));
    EXPECT_TRUE(Caught([&] { UFileSys::Clone(none); }).Is(errClass_General, errGen_BadParam));
}

// Several system errors share one code, such as EACCES and EPERM, so osError must keep the
// original number to tell them apart. EMFILE has no file-system code and falls back to the general
// class.
TEST(HostErrorsTest, FileErrorsMapToClass4) {
    const struct {
        int osError;
        int16_t errClass;
        int16_t code;
    } rows[] = {
        {ENOSPC, errClass_FileSys, fsErr_DiskFull},
        {ENOENT, errClass_FileSys, fsErr_FileNotFound},
        {ENOTDIR, errClass_FileSys, fsErr_PathNotFound},
        {ELOOP, errClass_FileSys, fsErr_PathNotFound},
        {EEXIST, errClass_FileSys, fsErr_AlreadyExists},
        {ENOTEMPTY, errClass_FileSys, fsErr_AlreadyExists},
        {EACCES, errClass_FileSys, fsErr_AccessDenied},
        {EPERM, errClass_FileSys, fsErr_AccessDenied},
        {EROFS, errClass_FileSys, fsErr_WriteProtected},
        {EBUSY, errClass_FileSys, fsErr_InUse},
        {ETXTBSY, errClass_FileSys, fsErr_InUse},
        {ENAMETOOLONG, errClass_FileSys, fsErr_BadName},
        {EINVAL, errClass_FileSys, fsErr_BadName},
        {EXDEV, errClass_FileSys, fsErr_DifferentDisks},
        {ENOTSUP, errClass_FileSys, fsErr_NotSupported},
        {ENOSYS, errClass_FileSys, fsErr_NotSupported},
        {EMFILE, errClass_General, errGen_Unknown},
    };
    for (const auto& row : rows) {
        SError e = ErrorFromSystem(row.osError);
        EXPECT_TRUE(e.Is(row.errClass, row.code))
            << row.osError << " gave " << e.errClass << "/" << e.code;
        EXPECT_EQ(e.osError, row.osError);
    }
}

TEST(RootsTest, AppFolderCanBeSet) {
    std::string own = UFileSys::GetAppFolder();
    EXPECT_TRUE(own.starts_with("/"));
    // The trailing slash is dropped, as the path read back through CFileRoot shows.
    UFileSys::SetAppFolder("/srv/corvane/");
    EXPECT_EQ(CFileRoot(fsRoot_AppFolder).Path(), "/srv/corvane");
    // Puts back the folder read at the start, as the next line confirms. The setting is shared by
    // the process, so a leftover value would reach tests that run later.
    UFileSys::SetAppFolder("");
    EXPECT_EQ(UFileSys::GetAppFolder(), own);
    EXPECT_EQ(CFileRoot(fsRoot_SystemDrive).Path(), "/");
    EXPECT_FALSE(CFileRoot(fsRoot_TempFolder).Path().empty());
}

// gtest creates a new fixture per test, so each starts with an empty folder and names such as
// x.txt can be reused.
class FileOpsTest : public ::testing::Test {
protected:
    CTestFolder root;
};

// The system's plain rename call silently replaces an existing file, so a clash has to be turned
// into an error. After it, both the reference and the contents of b.txt must be unchanged.
TEST_F(FileOpsTest, RenameNeverReplaces) {
    root.File("a.txt", "a");
    root.File("b.txt", "b");
    TFileRefPtr ref = root.Ref("a.txt");
    SError clash = Caught([&] { UFileSys::Rename(ref.get(), "b.txt"); });
    EXPECT_TRUE(clash.Is(errClass_FileSys, fsErr_AlreadyExists));
    EXPECT_EQ(ref->Path(), root / "a.txt");
    EXPECT_EQ(ReadAll(root / "b.txt"), "b");

    UFileSys::Rename(ref.get(), "c.txt");
    EXPECT_EQ(ref->Path(), root / "c.txt");
    EXPECT_EQ(ReadAll(root / "c.txt"), "a");
    UFileSys::Rename(ref.get(), "c.txt");  // its own name: nothing to do
    // The argument is a name, not a path: "../x" is rejected, so Rename cannot move an item to
    // another folder.
    EXPECT_TRUE(
        Caught([&] { UFileSys::Rename(ref.get(), "../x"); }).Is(errClass_FileSys, fsErr_BadName));
}

TEST_F(FileOpsTest, MoveIntoDetectsAFolderMovedIntoItself) {
    root.Folder("A/B/C");
    root.Folder("AB");
    root.File("A/file.txt", "x");
    TFileRefPtr a = root.Ref("A");
    // The folder itself counts as inside, as do a child and a grandchild.
    for (const char* inside : {"A", "A/B", "A/B/C"}) {
        SCOPED_TRACE(inside);
        TFileRefPtr folder = root.Ref(inside);
        EXPECT_TRUE(Caught([&] {
                        UFileSys::MoveInto(a.get(), folder.get());
                    }).Is(errClass_FileSys, fsErr_MoveIntoSelf));
        EXPECT_EQ(a->Path(), root / "A");
    }
    // Through an alias to a folder inside it, too.
    root.Link("ToC.lnk", root / "A/B/C");
    // The text root/ToC.lnk does not lie under root/A, so comparing the paths as written would
    // miss this case; the link's target has to be considered.
    TFileRefPtr viaLink = root.Ref("ToC.lnk");
    EXPECT_TRUE(Caught([&] {
                    UFileSys::MoveInto(a.get(), viaLink.get());
                }).Is(errClass_FileSys, fsErr_MoveIntoSelf));

    TFileRefPtr ab = root.Ref("AB");  // shares a prefix only
    // root/AB begins with the text root/A, but the next character is B, not a slash, so the move
    // is allowed. The reference then follows the folder to AB/A, and its contents go along.
    UFileSys::MoveInto(a.get(), ab.get());
    EXPECT_EQ(a->Path(), root / "AB/A");
    EXPECT_TRUE(PathExists(root / "AB/A/file.txt"));
}

// MoveInto keeps the item's own name, so x.txt would land on Dest/x.txt. The refusal leaves both
// files and the reference untouched.
TEST_F(FileOpsTest, MoveIntoRefusesAnExistingName) {
    root.Folder("Dest");
    root.File("Dest/x.txt", "old");
    root.File("x.txt", "new");
    TFileRefPtr item = root.Ref("x.txt"), dest = root.Ref("Dest");
    EXPECT_TRUE(Caught([&] {
                    UFileSys::MoveInto(item.get(), dest.get());
                }).Is(errClass_FileSys, fsErr_AlreadyExists));
    EXPECT_EQ(item->Path(), root / "x.txt");
    EXPECT_EQ(ReadAll(root / "Dest/x.txt"), "old");
}

TEST_F(FileOpsTest, MoveAcrossDisksIsDifferentDisks) {
    struct stat tmp, shm;
    // The two stat calls come first because the device numbers are compared next. The test is
    // skipped when /dev/shm is absent, not writable or on the same device as the test folder.
    if (stat("/dev/shm", &shm) != 0 || stat(root.Path().c_str(), &tmp) != 0 ||
        tmp.st_dev == shm.st_dev || access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second disk";
    }
    char pattern[] = "/dev/shm/cv-fs-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    CFileRef other(pattern);
    root.File("x.txt");
    TFileRefPtr item = root.Ref("x.txt");
    // The error is stored so that the folder is removed before the checks. rmdir deletes just
    // empty folders, which fits a move that failed and left nothing behind.
    SError error = Caught([&] { UFileSys::MoveInto(item.get(), &other); });
    rmdir(pattern);
    EXPECT_TRUE(error.Is(errClass_FileSys, fsErr_DifferentDisks));
    EXPECT_EQ(error.osError, EXDEV);
}

TEST_F(FileOpsTest, DeleteAndCreate) {
    TFileRefPtr file = root.Ref("new.txt");
    UFileSys::CreateFile(file.get(), FourCC("TEXT"), FourCC("ttxt"));
    EXPECT_TRUE(Caught([&] {
                    UFileSys::CreateFile(file.get(), 0, 0);
                }).Is(errClass_FileSys, fsErr_AlreadyExists));
    // On Linux an open file can be unlinked, so fsErr_InUse has to come from a check made before
    // the system call. Once the reference is closed, the same delete goes through.
    UFileSys::Open(file.get(), fsMode_ReadShared);
    EXPECT_TRUE(
        Caught([&] { UFileSys::DeleteFile(file.get()); }).Is(errClass_FileSys, fsErr_InUse));
    UFileSys::Close(file.get());
    UFileSys::DeleteFile(file.get());
    EXPECT_FALSE(PathExists(root / "new.txt"));
    UFileSys::DeleteFile(file.get());  // already gone: quiet

    TFileRefPtr folder = root.Ref("Folder");
    UFileSys::CreateFolder(folder.get());
    root.File("Folder/inside.txt");
    // A folder with contents is not deleted; the code matches the mapping of ENOTEMPTY tested
    // above.
    EXPECT_TRUE(Caught([&] {
                    UFileSys::DeleteFolder(folder.get());
                }).Is(errClass_FileSys, fsErr_AlreadyExists));
    unlink((root / "Folder/inside.txt").c_str());
    UFileSys::DeleteFolder(folder.get());
    EXPECT_FALSE(PathExists(root / "Folder"));
    UFileSys::DeleteFolder(folder.get());  // already gone: quiet
    // The parent Nope does not exist, so creating the folder fails with fsErr_FileNotFound, the
    // code for ENOENT, even though a folder is what was asked for.
    TFileRefPtr missing = root.Ref("Nope/deeper");
    UFileSys::CreateFile(root.Ref("plain").get(), 0, 0);
    TFileRefPtr underFile = root.Ref("plain/x");  // ENOTDIR: quiet as well
    UFileSys::DeleteFile(underFile.get());
    EXPECT_TRUE(Caught([&] {
                    UFileSys::CreateFolder(missing.get());
                }).Is(errClass_FileSys, fsErr_FileNotFound));
}

TEST_F(FileOpsTest, StatusAndAliasResolution) {
    root.File("file.txt");
    root.Folder("Sub");
    root.Link("F.lnk", root / "file.txt");
    root.Link("D.lnk", root / "Sub");
    root.Link("X.lnk", root / "gone");
    root.Link("operator-link", root / "Sub");  // not an alias: followed like its target
    struct SCase {
        const char* name;
        EFileStatus status;
        bool resolves;
        std::string resolvedTo;
    } cases[] = {
        {"file.txt", fsStatus_File, true, "file.txt"},
        {"Sub", fsStatus_Folder, true, "Sub"},
        {"F.lnk", fsStatus_FileAlias, true, "file.txt"},
        {"D.lnk", fsStatus_FolderAlias, true, "Sub"},
        {"X.lnk", fsStatus_UnattachedAlias, false, "X.lnk"},
        {"operator-link", fsStatus_Folder, true, "operator-link"},
        {"missing", fsStatus_MissingInFolder, false, "missing"},
        {"Nope/missing", fsStatus_Missing, false, "Nope/missing"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        TFileRefPtr ref = root.Ref(c.name);
        // GetStatus looks through the alias to tell its kind but leaves the reference on the link,
        // as the next check shows.
        EXPECT_EQ(UFileSys::GetStatus(ref.get()), c.status);
        EXPECT_EQ(ref->Path(), root / c.name);
        EFileStatus status;
        // Resolving also succeeds for an item that is no alias and leaves its path alone. The
        // status describes the item before resolving: F.lnk reports fsStatus_FileAlias although
        // the reference now points to file.txt.
        EXPECT_EQ(UFileSys::ResolveAlias(ref.get(), &status), c.resolves);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(ref->Path(), root / c.resolvedTo);
        bool isFolder = false;
        // A fresh reference is needed, since ResolveAlias may have moved the first one to the
        // target. The expectation relies on the order of EFileStatus: values from fsStatus_File
        // upwards count as existing.
        EXPECT_EQ(UFileSys::Exists(root.Ref(c.name).get(), &isFolder), c.status >= fsStatus_File);
        // An alias to a folder is not reported as a folder: D.lnk gives false, while operator-link
        // gives true.
        EXPECT_EQ(isFolder, c.status == fsStatus_Folder);
    }
}

TEST_F(FileOpsTest, DatesAreInUniversalTime) {
    std::string path = root.File("dated.txt", "x");
    // 1 March 2000 00:00:00.250 UTC.
    struct timespec times[2] = {{951868800, 250000000}, {951868800, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    TFileRefPtr ref = root.Ref("dated.txt");
    SDateStamp modified, created;
    UFileSys::GetDates(ref.get(), &modified, &created);
    EXPECT_EQ(modified.year, 2000);
    EXPECT_EQ(modified.msecs, 250);
    // Seconds are counted from the start of the year: January's 31 and February's 29 days make 60,
    // and 60 * 86400 = 5184000. A shift to local time would change the number.
    EXPECT_EQ(modified.seconds, 5184000u);
    // The dates must come out the same while the file is open; the null argument shows that the
    // creation date may be left out.
    UFileSys::Open(ref.get(), fsMode_ReadShared);
    SDateStamp openModified;
    UFileSys::GetDates(ref.get(), &openModified, nullptr);
    EXPECT_EQ(openModified.seconds, 5184000u);
    TFileRefPtr missing = root.Ref("nothing");
    EXPECT_TRUE(Caught([&] {
                    UFileSys::GetDates(missing.get(), &modified, nullptr);
                }).Is(errClass_FileSys, fsErr_PathNotFound));
}

// A comment is accepted without error but not stored, so reading it back yields zero bytes.
TEST_F(FileOpsTest, CommentsAreEmptyAndFreeSpaceIsKnown) {
    TFileRefPtr ref = root.Ref("x");
    UFileSys::SetComment(ref.get(), "kept nowhere");
    uint8_t buffer[16];
    EXPECT_EQ(UFileSys::GetComment(ref.get(), buffer, sizeof buffer), 0u);
    EXPECT_GT(UFileSys::GetFreeSpace(ref.get()), 0u);  // of the folder that would hold it
    CFileRef empty("");
    EXPECT_TRUE(
        Caught([&] { UFileSys::GetFreeSpace(&empty); }).Is(errClass_General, errGen_BadParam));
}

TEST_F(FileOpsTest, CloneCopiesThePathOnly) {
    root.File("x.txt", "abc");
    TFileRefPtr ref = root.Ref("x.txt");
    // Gives the original some flatten state first, so the null Flatten() on the clone shows that
    // this state is not carried over.
    UFileSys::StartFlatten(ref.get());
    TFileRefPtr clone = UFileSys::Clone(ref.get());
    EXPECT_EQ(clone->Path(), ref->Path());
    EXPECT_FALSE(clone->IsOpen());
    EXPECT_EQ(clone->Flatten(), nullptr);
    // Dispose takes the owning pointer itself and leaves it null.
    UFileSys::Dispose(ref);
    EXPECT_EQ(ref, nullptr);
}

}  // namespace
