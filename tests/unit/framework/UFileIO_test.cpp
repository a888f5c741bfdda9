/*
 * These tests run file operations on real files: opening and creating, reading and writing at
 * offsets, sizes, whole-file reads and atomic replacement. A CFileRef starts as just a path, and
 * reads, writes and size changes through it need an open call first. Failures arrive as SError
 * exceptions, which the Caught helper turns into a value; a class of 0 in it means that nothing
 * was raised.
 */
#include "framework/UFileIO.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/SError.h"
#include "tests/unit/framework/UFileTestFolder.h"

namespace {

// The test framework builds a new fixture object for each test, so each one starts with its own
// folder.
class FileIOTest : public ::testing::Test {
protected:
    CTestFolder root;
};

TEST_F(FileIOTest, OpenCreateDispositions) {
    struct SCase {
        int disposition;
        bool existing;
        bool opens;
        std::string contentAfter;  // of a file that held "old"
    } cases[] = {
        {fsCreate_Truncate, true, true, ""},
        {fsCreate_Truncate, false, true, ""},
        {fsCreate_OpenExisting, true, true, "old"},
        {fsCreate_OpenExisting, false, false, ""},
        {fsCreate_OpenOrCreate, true, true, "old"},
        {fsCreate_OpenOrCreate, false, true, ""},
        {fsCreate_New, true, false, "old"},
        {fsCreate_New, false, true, ""},
        {7, true, false, "old"},  // any other value: a new file only
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.disposition) + (c.existing ? " existing" : " new"));
        std::string path = root / "f.bin";
        // All cases use the same path, so the file left by the case before is removed first. When
        // there is none the call fails, and that does not matter.
        unlink(path.c_str());
        if (c.existing) root.File("f.bin", "old");
        CFileRef ref(path);
        SError error =
            Caught([&] { UFileSys::OpenCreate(&ref, c.disposition, fsMode_ReadWriteShared); });
        EXPECT_EQ(ref.IsOpen(), c.opens);
        EXPECT_EQ(error.errClass == 0, c.opens);
        // A file that neither existed nor was created cannot be read. For a refused open the check
        // shows that the old content was not truncated on the way.
        if (c.opens || c.existing) {
            EXPECT_EQ(ReadAll(path), c.contentAfter);
        }
    }
}

TEST_F(FileIOTest, ReadAndWriteAtOffsets) {
    CFileRef ref(root / "data.bin");
    UFileSys::OpenCreate(&ref, fsCreate_New, fsMode_ReadWriteShared);
    // The reference is already open from the line above, and opening it a second time is a state
    // error.
    EXPECT_TRUE(Caught([&] {
                    UFileSys::Open(&ref, fsMode_ReadShared);
                }).Is(errClass_General, errGen_BadState));
    // The second half is written first, which extends the new file past its end. The next write
    // fills bytes 0 to 3, so the file reads "headtail" with 8 bytes.
    EXPECT_EQ(UFileSys::Write(&ref, 4, "tail", 4), 4u);
    EXPECT_EQ(UFileSys::Write(&ref, 0, "head", 4), 4u);
    EXPECT_EQ(UFileSys::GetSize(&ref), 8u);
    char buffer[16] = {};
    EXPECT_EQ(UFileSys::Read(&ref, 2, buffer, 16), 6u);  // fewer at the end
    EXPECT_EQ(std::string_view(buffer, 6), "adtail");
    // An offset beyond the end is no error; the read returns 0 bytes.
    EXPECT_EQ(UFileSys::Read(&ref, 100, buffer, 4), 0u);
    UFileSys::SetSize(&ref, 3);
    EXPECT_EQ(UFileSys::GetSize(&ref), 3u);
    UFileSys::Close(&ref);
    EXPECT_EQ(UFileSys::GetSize(&ref), 3u);  // closed: from the path
    EXPECT_TRUE(
        Caught([&] { UFileSys::Read(&ref, 0, buffer, 1); }).Is(errClass_General, errGen_BadState));
    EXPECT_TRUE(
        Caught([&] { UFileSys::Write(&ref, 0, "x", 1); }).Is(errClass_General, errGen_BadState));
    EXPECT_TRUE(Caught([&] { UFileSys::SetSize(&ref, 0); }).Is(errClass_General, errGen_BadState));
}

TEST_F(FileIOTest, OpenRefusesFoldersAndMissingFiles) {
    root.Folder("Sub");
    CFileRef folder(root / "Sub"), missing(root / "missing");
    EXPECT_TRUE(Caught([&] {
                    UFileSys::Open(&folder, fsMode_ReadShared);
                }).Is(errClass_FileSys, fsErr_NotAFile));
    EXPECT_FALSE(folder.IsOpen());
    SError error = Caught([&] { UFileSys::Open(&missing, fsMode_ReadShared); });
    EXPECT_TRUE(error.Is(errClass_FileSys, fsErr_FileNotFound));
    EXPECT_EQ(error.osError, ENOENT);
    // The error carries the system's own code and the name of the function that raised it, so both
    // can be shown to the operator.
    EXPECT_STREQ(error.source, "UFileSys::Open");
    // The file is missing here too, yet the error is about the parameter: an unknown mode is
    // reported ahead of the state of the path.
    EXPECT_TRUE(
        Caught([&] { UFileSys::Open(&missing, 0x20); }).Is(errClass_General, errGen_BadParam));
}

TEST_F(FileIOTest, SizesOfHugeFilesSaturate) {
    std::string path = root.File("huge.bin");
    ASSERT_EQ(truncate(path.c_str(), (off_t(1) << 32) + 10), 0);  // sparse: no disk used
    CFileRef ref(path);
    // The size 2^32 + 10 cut to 32 bits would read as 10. The 32-bit call gives its largest value
    // instead, and the 64-bit call gives the true size.
    EXPECT_EQ(UFileSys::GetSize(&ref), 4294967295u);
    EXPECT_EQ(UFileSys::GetSize64(&ref), (uint64_t(1) << 32) + 10);
}

TEST_F(FileIOTest, WriteFileAtomicallyReplacesWholeFiles) {
    std::string path = root.File("Prefs", "old settings");
    const std::string text = "new settings";
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    UFileSys::WriteFileAtomically(path, bytes, 0600);
    EXPECT_EQ(ReadAll(path), text);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file had been there before the call, so this shows that the mode passed in applies to a
    // replaced file as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(UFileSys::CountFolderItems(root.Path()), 1u);  // no temporary file left

    SError error = Caught([&] { UFileSys::WriteFileAtomically(root / "Nope/Prefs", bytes); });
    EXPECT_TRUE(error.Is(errClass_FileSys, fsErr_FileNotFound));
    root.Folder("Taken");  // a folder where the file should go: the rename fails
    error = Caught([&] { UFileSys::WriteFileAtomically(root / "Taken", bytes); });
    // Which error the system reports for the rename is left open; the test needs just that one is
    // raised.
    EXPECT_NE(error.errClass, 0);
    // The two items are Prefs and the folder Taken. A third would be the temporary file left
    // behind by the failed rename.
    EXPECT_EQ(UFileSys::CountFolderItems(root.Path()), 2u);
}

TEST_F(FileIOTest, ReadWholeFileWithALimit) {
    std::string path = root.File("Banned", "0123456789");
    std::vector<uint8_t> bytes = UFileSys::ReadWholeFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
    // Ten bytes against a limit of nine raise an error; the content is not cut to fit.
    EXPECT_TRUE(
        Caught([&] { UFileSys::ReadWholeFile(path, 9); }).Is(errClass_General, errGen_TooLarge));
    CFileRef empty(root.File("empty"));
    // An empty file gives an empty vector and no error.
    EXPECT_TRUE(UFileSys::ReadWholeFile(&empty).empty());
    EXPECT_TRUE(Caught([&] {
                    UFileSys::ReadWholeFile(root / "missing");
                }).Is(errClass_FileSys, fsErr_FileNotFound));
}

}  // namespace
