/*
 * Checks how UFileSys turns a root folder and a packed list of names, or text split by carriage
 * returns, into a file reference. A real folder tree is laid out on disk, the names are packed
 * with MakePathField or written out as raw bytes, and the result is compared by path and status. A
 * failing call either returns null and leaves the reason in the status or raises an SError, which
 * Caught turns into a value whose class is 0 when nothing was raised. Later tests cover length
 * limits, bad input and the helpers that check, clean and parse names.
 */
#include "framework/UFilePath.h"

#include <gtest/gtest.h>

#include <optional>

#include "framework/SError.h"
#include "tests/unit/framework/UFileTestFolder.h"

namespace {

// root/
//   Sub/inner.txt        a-b/        x..y/        file.txt
//   FolderAlias.lnk -> root/Sub      FileAlias.lnk -> root/file.txt
//   Dangling.lnk -> root/nowhere     Outside.lnk -> (a folder outside the root)
//   Plain.lnk (a file that is no link)
class NewTest : public ::testing::Test {
protected:
    // Because the folder a-b exists, an item a\b that turns into a-b gives
    // fsStatus_MissingInFolder for z, not fsStatus_Missing. Because x..y exists, its refusal in
    // the table cannot be put down to a missing folder.
    void SetUp() override {
        root.Folder("Sub");
        root.File("Sub/inner.txt", "inner");
        root.Folder("a-b");
        root.Folder("x..y");
        root.File("file.txt", "0123456789");
        // Link stores the target as given, and these are full paths, so following FolderAlias.lnk
        // leads to exactly root/Sub and the tables can compare paths as plain text.
        root.Link("FolderAlias.lnk", root / "Sub");
        root.Link("FileAlias.lnk", root / "file.txt");
        root.Link("Dangling.lnk", root / "nowhere");
        root.Link("Outside.lnk", outside.Path());
        root.File("Plain.lnk", "not a link");
    }

    CTestFolder root;
    // A sibling of root under /tmp, so nothing in it shares the prefix root.Path() + "/".
    CTestFolder outside;
};

// Refused and Raised are kept apart because the options decide between them: the missing folder
// Nope is Refused with 0x005 but Raised with fsOpt_RaiseIfMissing.
enum class EOutcome { Ref, Refused, Raised };

// One input and its expected result. The strings are owned, so a row can hold a NUL byte and the
// views taken from it in the test stay valid.
struct SNewCase {
    const char* label;
    std::vector<std::string> items;
    // Without a value the last item is the name and those before it are folders; with a value
    // every item is a folder. So {"file.txt"} alone names root/file.txt, while {"Sub"} with
    // "inner.txt" names root/Sub/inner.txt.
    std::optional<std::string> name;
    uint32_t options;
    EOutcome outcome;
    EFileStatus status;  // for Ref and Refused
    std::string path;    // for Ref: relative to the root ("" the root itself)
    int16_t code = 0;    // for Raised: a class 4 code
};

// Several rows repeat a path under other options: FileAlias.lnk stays itself with 0x002, becomes
// file.txt with 0x20A and is refused with 0x212 because its target is a file. In the zero-length
// row the walk stops before Sub, so inner.txt is looked for in the root and is missing there; had
// Sub been entered, the status would be fsStatus_File. The NUL row passes the length 4 explicitly,
// since a plain literal would end after the S.
const SNewCase kNewCases[] = {
    {"empty path names the root", {}, {}, 0x212, EOutcome::Ref, fsStatus_Folder, ""},
    {"one item is the name", {"file.txt"}, {}, 0x002, EOutcome::Ref, fsStatus_File, "file.txt"},
    {"backslash in a folder item",
     {"a\\b", "z"},
     {},
     0x001,
     EOutcome::Ref,
     fsStatus_MissingInFolder,
     "a-b/z"},
    {"slash in a folder item",
     {"a/b", "z"},
     {},
     0x001,
     EOutcome::Ref,
     fsStatus_MissingInFolder,
     "a-b/z"},
    {"name given: every item a folder",
     {"Sub"},
     "inner.txt",
     0x20A,
     EOutcome::Ref,
     fsStatus_File,
     "Sub/inner.txt"},
    {"dot-dot item", {"..", "z"}, {}, 0x002, EOutcome::Refused, fsStatus_Missing, ""},
    {"dot-dot inside an item", {"x..y", "z"}, {}, 0x002, EOutcome::Refused, fsStatus_Missing, ""},
    {"NUL inside an item",
     {std::string("S\0ub", 4), "inner.txt"},
     {},
     0x002,
     EOutcome::Refused,
     fsStatus_Missing,
     ""},
    {"missing folder refused", {"Nope", "z"}, {}, 0x005, EOutcome::Refused, fsStatus_Missing, ""},
    {"missing folder raises",
     {"Nope", "z"},
     {},
     0x000 | fsOpt_RaiseIfMissing,
     EOutcome::Raised,
     fsStatus_Missing,
     "",
     fsErr_FolderNotFound},
    {"zero-length item ends the walk",
     {"", "Sub"},
     "inner.txt",
     0x001,
     EOutcome::Ref,
     fsStatus_MissingInFolder,
     "inner.txt"},
    {"new folder in an existing one",
     {"Sub"},
     "new",
     0x005,
     EOutcome::Ref,
     fsStatus_MissingInFolder,
     "Sub/new"},
    {"leading dot of a name",
     {},
     ".profile",
     0x000 | fsOpt_RaiseIfExists,
     EOutcome::Ref,
     fsStatus_MissingInFolder,
     "-profile"},
    {"exists refused", {"file.txt"}, {}, 0x004, EOutcome::Refused, fsStatus_File, ""},
    {"exists raises",
     {"file.txt"},
     {},
     0x040,
     EOutcome::Raised,
     fsStatus_File,
     "",
     fsErr_AlreadyExists},
    {"missing file raises",
     {"nope"},
     {},
     0x0A0,
     EOutcome::Raised,
     fsStatus_MissingInFolder,
     "",
     fsErr_FileNotFound},
    {"missing folder item raises",
     {"nope"},
     {},
     0x120,
     EOutcome::Raised,
     fsStatus_MissingInFolder,
     "",
     fsErr_FolderNotFound},
    {"missing item raises",
     {"nope"},
     {},
     0x020,
     EOutcome::Raised,
     fsStatus_MissingInFolder,
     "",
     fsErr_PathNotFound},
    {"folder where a file is needed",
     {"Sub"},
     {},
     0x080,
     EOutcome::Raised,
     fsStatus_Folder,
     "",
     fsErr_NotAFile},
    {"file where a folder is needed",
     {"file.txt"},
     {},
     0x100,
     EOutcome::Raised,
     fsStatus_File,
     "",
     fsErr_NotAFolder},
    {"file refused unless folder", {"file.txt"}, {}, 0x212, EOutcome::Refused, fsStatus_File, ""},
    {"folder alias followed as a folder item",
     {"FolderAlias.lnk"},
     "inner.txt",
     0x20A,
     EOutcome::Ref,
     fsStatus_File,
     "Sub/inner.txt"},
    {"file alias as a folder item",
     {"FileAlias.lnk", "x"},
     {},
     0x002,
     EOutcome::Refused,
     fsStatus_Missing,
     ""},
    {"dangling alias as a folder item",
     {"Dangling.lnk", "x"},
     {},
     0x002,
     EOutcome::Refused,
     fsStatus_Missing,
     ""},
    {"folder alias listed", {"FolderAlias.lnk"}, {}, 0x212, EOutcome::Ref, fsStatus_Folder, "Sub"},
    {"file alias not followed",
     {"FileAlias.lnk"},
     {},
     0x002,
     EOutcome::Ref,
     fsStatus_FileAlias,
     "FileAlias.lnk"},
    {"folder alias not followed",
     {"FolderAlias.lnk"},
     {},
     0x002,
     EOutcome::Ref,
     fsStatus_FolderAlias,
     "FolderAlias.lnk"},
    {"file alias followed", {"FileAlias.lnk"}, {}, 0x20A, EOutcome::Ref, fsStatus_File, "file.txt"},
    {"file alias where a folder is needed",
     {"FileAlias.lnk"},
     {},
     0x212,
     EOutcome::Refused,
     fsStatus_File,
     ""},
    {"unattached alias seen",
     {"Dangling.lnk"},
     {},
     0x002,
     EOutcome::Ref,
     fsStatus_UnattachedAlias,
     "Dangling.lnk"},
    {"a .lnk file that is no link",
     {"Plain.lnk"},
     {},
     0x002,
     EOutcome::Ref,
     fsStatus_UnattachedAlias,
     "Plain.lnk"},
    {"unattached alias followed, refused",
     {"Dangling.lnk"},
     {},
     0x212,
     EOutcome::Refused,
     fsStatus_UnattachedAlias,
     ""},
    {"unattached alias followed, raised",
     {"Dangling.lnk"},
     {},
     0x200,
     EOutcome::Raised,
     fsStatus_UnattachedAlias,
     "",
     fsErr_AliasUnresolved},
    {"alias found without its .lnk counts as a file",
     {"FolderAlias"},
     {},
     0x200,
     EOutcome::Ref,
     fsStatus_File,
     "Sub"},
    {"so a folder is not reached that way",
     {"FolderAlias"},
     {},
     0x212,
     EOutcome::Refused,
     fsStatus_File,
     ""},
};

// Each row is packed into a field, passed to New and judged by its outcome, with the label in the
// trace to identify a failing row.
TEST_F(NewTest, ResolvesPathFieldsByTheTable) {
    for (const SNewCase& c : kNewCases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string_view> names(c.items.begin(), c.items.end());
        std::vector<uint8_t> field = UFileSys::MakePathField(names);
        std::optional<std::string_view> name;
        if (c.name) name = *c.name;
        // Preset so that a call which leaves the status untouched fails the rows that expect
        // another value.
        EFileStatus status = fsStatus_UnattachedAlias;
        TFileRefPtr ref;
        SError error =
            Caught([&] { ref = UFileSys::New(root.Ref().get(), field, name, c.options, &status); });
        switch (c.outcome) {
            case EOutcome::Ref:
                // The two ASSERTs leave the test at once, so a null reference is not dereferenced
                // below; the rows after it are then not run.
                ASSERT_EQ(error.errClass, 0) << error.code;
                ASSERT_NE(ref, nullptr);
                // The root needs its own branch: root / "" would end in a slash and not match
                // root.Path().
                EXPECT_EQ(ref->Path(), c.path.empty() ? root.Path() : root / c.path);
                EXPECT_EQ(status, c.status);
                break;
            case EOutcome::Refused:
                ASSERT_EQ(error.errClass, 0) << error.code;
                EXPECT_EQ(ref, nullptr);
                EXPECT_EQ(status, c.status);
                break;
            case EOutcome::Raised:
                // Raised rows compare the class and code of the error; neither the reference nor
                // the status is looked at.
                EXPECT_TRUE(error.Is(errClass_FileSys, c.code))
                    << error.errClass << "/" << error.code;
                break;
        }
    }
}

TEST_F(NewTest, ShortFieldsAndZeroCountNameTheRoot) {
    // Raw bytes, since MakePathField would not produce such broken fields. In the last one the
    // count is 1 and the length byte says 9 with a single byte following, so no whole item is left
    // and the result is the root, not an error.
    const std::vector<std::vector<uint8_t>> fields = {
        {},
        {0},
        {0, 1},
        {0, 1, 0},
        {0, 1, 0, 0},
        {0, 1, 0, 0, 1},       // 0 to 5 bytes
        {0, 0, 0, 0, 1, 'x'},  // count 0
        {0, 1, 0, 0, 9, 'x'},  // the item does not fit
    };
    for (const std::vector<uint8_t>& field : fields) {
        SCOPED_TRACE(field.size());
        EFileStatus status;
        TFileRefPtr ref = UFileSys::New(root.Ref().get(), field, std::nullopt, 0x212, &status);
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(ref->Path(), root.Path());
        EXPECT_EQ(status, fsStatus_Folder);
    }
}

// Feeds each bad name in twice, as the given name and as the last item after Sub. The last
// position matters: the table shows ".." as a folder item refused without an error and a
// zero-length folder item ending the walk, but as the final name both raise fsErr_BadName.
TEST_F(NewTest, BadNamesRaiseWhateverTheOptions) {
    const std::string names[] = {"..",    "a:b", "a/b", "a\\b",
                                 "name.", ".",   "",    std::string("a\0b", 3)};
    for (const std::string& name : names) {
        for (uint32_t options : {0x000u, 0x002u, 0x212u}) {
            // The options are printed in decimal, so 0x212 shows up as 530.
            SCOPED_TRACE(name + " / " + std::to_string(options));
            SError given = Caught([&] { UFileSys::New(root.Ref().get(), {}, name, options); });
            EXPECT_TRUE(given.Is(errClass_FileSys, fsErr_BadName));
            std::vector<uint8_t> field = Field({"Sub", name});
            SError asItem =
                Caught([&] { UFileSys::New(root.Ref().get(), field, std::nullopt, options); });
            EXPECT_TRUE(asItem.Is(errClass_FileSys, fsErr_BadName));
        }
    }
}

// The alias is followed as a folder item, so the path is built on its target, outside/new.txt, and
// not on root/Outside.lnk. Confinement to the root therefore holds for the names in a field, not
// for links placed on the disk.
TEST_F(NewTest, AliasesMayLeadOutsideTheRoot) {
    std::vector<uint8_t> field = Field({"Outside.lnk"});
    EFileStatus status;
    TFileRefPtr ref = UFileSys::New(root.Ref().get(), field, "new.txt", 0x004, &status);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->Path(), outside / "new.txt");
}

TEST_F(NewTest, HostileFieldsStayUnderTheRoot) {
    const std::vector<std::string> hostile = {"..",  "../..", "/etc", "\\..\\..", "x/../..", ".",
                                              "...", "a/..",  "//",   "/",        "..\\"};
    for (const std::string& item : hostile) {
        for (bool asName : {false, true}) {
            SCOPED_TRACE(item);
            // Alone, the item is the final name; followed by "etc", it is a folder item. The two
            // positions have different rules, so both are tried.
            std::vector<uint8_t> field = asName ? Field({item}) : Field({item, "etc"});
            TFileRefPtr ref;
            // The error is dropped because raising or returning null is as good an answer here as
            // a harmless path; just a returned reference is examined.
            Caught([&] {
                ref = UFileSys::New(root.Ref().get(), field, std::nullopt, 0x000, nullptr);
            });
            if (ref) {
                // The slash after the root path matters: without it a sibling folder whose name
                // merely begins with the root's name would pass.
                EXPECT_TRUE(ref->Path().starts_with(root.Path() + "/")) << ref->Path();
                EXPECT_EQ(ref->Path().find("/.."), std::string::npos) << ref->Path();
            }
        }
    }
}

TEST_F(NewTest, FullPathsPast4096BytesDoNotResolve) {
    // Folders nested until the path is 3950 bytes long.
    std::vector<std::string> items;
    std::string path = root.Path();
    // A component may have at most 255 bytes, so 250-byte folders are added while more than that
    // remains. Each takes 251 bytes with its slash, and since at least 256 remained before it, at
    // least 5 are left for the last folder. From a 22-byte root, 15 rounds reach 3787, and the
    // last name gets 3950 - 3787 - 1 = 162 bytes.
    while (3950 - path.size() - 1 > 255) {
        items.push_back(std::string(250, 'd'));
        path += "/" + items.back();
    }
    items.push_back(std::string(3950 - path.size() - 1, 'e'));
    path += "/" + items.back();
    ASSERT_EQ(path.size(), 3950u);
    std::filesystem::create_directories(path);
    std::vector<std::string_view> names(items.begin(), items.end());
    std::vector<uint8_t> field = UFileSys::MakePathField(names);

    // This gives 144: 3950 + 1 + 144 = 4095 bytes, or 4096 with the terminator. One more byte is
    // too long for the path, though a 145-byte name is itself well within 255.
    const size_t fits = 4096 - 3950 - 2;  // a separator and the terminator
    EFileStatus status;
    TFileRefPtr ref =
        UFileSys::New(root.Ref().get(), field, std::string(fits, 'n'), 0x005, &status);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(status, fsStatus_MissingInFolder);
    EXPECT_EQ(ref->Path().size(), 4095u);  // 4096 with the terminator
    ref = UFileSys::New(root.Ref().get(), field, std::string(fits + 1, 'n'), 0x005, &status);
    EXPECT_EQ(ref, nullptr);
    // A path that is too long counts as one whose folder is missing, although the folder exists;
    // the raising call below gives fsErr_FolderNotFound for the same reason.
    EXPECT_EQ(status, fsStatus_Missing);
    SError error =
        Caught([&] { UFileSys::New(root.Ref().get(), field, std::string(fits + 1, 'n'), 0x040); });
    EXPECT_TRUE(error.Is(errClass_FileSys, fsErr_FolderNotFound));
}

// With no options set and no status asked for, a missing last item is no obstacle: the reference
// simply holds the combined path.
TEST_F(NewTest, NoOptionsAndNoStatusDoNotLook) {
    std::vector<uint8_t> field = Field({"Sub", "nothing-here"});
    TFileRefPtr ref = UFileSys::New(root.Ref().get(), field, std::nullopt, 0);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->Path(), root / "Sub/nothing-here");
}

TEST_F(NewTest, NullRootRaisesBadParam) {
    const CFileRef* none = nullptr;
    SError error = Caught([&] { UFileSys::New(none, {}, std::nullopt, 0x212); });
    EXPECT_TRUE(error.Is(errClass_General, errGen_BadParam));
}

// Expected result for NewFromText. No status is kept here, so a refused row asks just for a null
// reference.
struct STextCase {
    const char* text;
    std::optional<std::string> name;
    uint32_t options;
    bool refused;
    std::string path;  // relative; "" the root
};

// Text differs from a packed field in its treatment of the given name: New raises fsErr_BadName
// for "a/b", while here it becomes a-b. A given ".." turns into "-.", a plain name that climbs
// nowhere, but ".." inside the text is still refused. Carriage returns at either end add no
// component, so "\rSub\r" is just Sub.
TEST_F(NewTest, TextPathsByTheTable) {
    const STextCase cases[] = {
        {"", "Users", 0x300, false, "Users"},
        {"\rSub\r", "inner.txt", 0x20A, false, "Sub/inner.txt"},
        {"a\\b\rz", std::nullopt, 0x000, false, "a-b/z"},
        {"Sub", ".x", 0x000, false, "Sub/-x"},
        {"Sub", "a/b", 0x000, false, "Sub/a-b"},
        {"Sub", "a\\b", 0x000, false, "Sub/a-b"},
        {"Sub", "..", 0x000, false, "Sub/-."},
        {"..\rSub", "x", 0x002, true, ""},
        {"Sub\r..", "x", 0x002, true, ""},
        // Not resolved as an alias: the host itself walks through the link.
        {"FolderAlias.lnk", "inner.txt", 0x002, false, "FolderAlias.lnk/inner.txt"},
        {"Nope", "x", 0x001, true, ""},
    };
    for (const STextCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<std::string_view> name;
        if (c.name) name = *c.name;
        EFileStatus status;
        TFileRefPtr ref = UFileSys::NewFromText(root.Ref().get(), c.text, name, c.options, &status);
        if (c.refused) {
            EXPECT_EQ(ref, nullptr);
            continue;
        }
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(ref->Path(), c.path.empty() ? root.Path() : root / c.path);
    }
    // Cleaning does not rescue these two: an empty name or one with a NUL still raises.
    for (const std::string& bad : {std::string(), std::string("a\0b", 3)}) {
        SError error = Caught([&] { UFileSys::NewFromText(root.Ref().get(), "", bad, 0); });
        EXPECT_TRUE(error.Is(errClass_FileSys, fsErr_BadName));
    }
}

// Cleaning works in place and puts one dash for each replaced byte, so names of up to 255 bytes
// keep their length. Dots and spaces at the end are replaced one by one, as in "a?b. ." giving
// "a-b---", while those inside "ok name.txt" stay.
TEST(SanitizeNameTest, MakesNamesSafeForTheHost) {
    const std::pair<std::string, std::string> cases[] = {
        {"a?b. .", "a-b---"},
        {".x", "-x"},
        {"..", "--"},
        {"ok name.txt", "ok name.txt"},
        {"a:b?", "a-b-"},
        {"<>|*\"/\\", "-------"},
        {std::string("a\0b\x1f", 4), "a-b-"},
        {"\x81\x8D\x8E\x8F\x90\x9D\x9E\x80", "-------\x80"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        std::string name = in;
        UFileSys::SanitizeName(name);
        EXPECT_EQ(name, out) << in;
    }
    // Names beyond 255 bytes are cut, not refused; CheckName below raises for 256.
    std::string longName(300, 'n');
    UFileSys::SanitizeName(longName);
    EXPECT_EQ(longName.size(), 255u);
}

// CheckName is looser than New: it accepts ".profile", whose dot New turns into a dash, and
// "x..y", which New refuses as a folder item.
TEST(CheckNameTest, AcceptsOrdinaryNames) {
    for (const char* name : {"a", "x..y", ".profile", "name.txt", "a b", "\xD2quoted\xD3"}) {
        EXPECT_EQ(Caught([&] { UFileSys::CheckName(name); }).errClass, 0) << name;
    }
    EXPECT_TRUE(Caught([] {
                    UFileSys::CheckName(std::string(256, 'a'));
                }).Is(errClass_FileSys, fsErr_BadName));
}

TEST(ParsePathFieldTest, SeesOnlyWholeItems) {
    std::vector<uint8_t> field = Field({"one", "two", "three"});
    EXPECT_EQ(UFileSys::ParsePathField(field).size(), 3u);
    // The count is an upper bound, not a promise: parsing also stops where the bytes end, so three
    // items still come back.
    field[1] = 9;  // the count says 9
    EXPECT_EQ(UFileSys::ParsePathField(field).size(), 3u);
    // Four of the five bytes of "three" remain. The item is dropped entirely, not returned as
    // "thre".
    field.pop_back();  // "three" no longer fits whole
    std::vector<std::string_view> items = UFileSys::ParsePathField(field);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1], "two");
}

}  // namespace
