/*
 * These tests cover the two texts made from an error: the message for its class and code, and the
 * short ID line with system error and source. A message is looked up in the "ERRT" table of the
 * open resource file first, then among built-in texts, and ends at a general unknown-error text.
 * The open resource file is state shared through URez, so the fixture closes it around each test,
 * and a test that needs a table opens its own.
 */
#include "framework/UError.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "framework/URez.h"

namespace {

const char kNoMemory[] = "Not enough memory.  Try closing windows.";
const char kUnknown[] = "An unknown error has occured.";

// Fills the error field by field without raising it. The defaults stand for "no system error" and
// "no source", which the ID text leaves out.
SError Error(int16_t cls, int16_t code, int32_t osError = 0, const char* source = nullptr,
             uint32_t line = 0) {
    SError e;
    e.errClass = cls;
    e.code = code;
    e.osError = osError;
    e.source = source;
    e.line = line;
    return e;
}

// A resource file whose only resource is the error table "ERRT" 128.
std::string WriteTable(const std::string& table) {
    std::string bytes = "CVRZ";
    // The length is passed explicitly because these bytes contain zeros; built from the bare
    // literal, the string would end at the first one and be empty.
    bytes += std::string("\x00\x01\x00\x01", 4);
    bytes += "ERRT";
    bytes += std::string("\x00\x80", 2);
    // Writes the table length as four bytes, highest first: a table of 300 bytes gives 00 00 01
    // 2C. The cast keeps just the low eight bits of each shifted value.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(table.size() >> shift));
    bytes += table;
    std::string path = testing::TempDir() + "uerror_table.dat";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller opens the path. Binary mode keeps the mixed line ends as they are.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

class UErrorTest : public testing::Test {
protected:
    // Closing before the test as well as after it means that the built-in texts are tested with no
    // table open, even if other code in the same process left a file open.
    void SetUp() override { URez::Close(); }
    void TearDown() override { URez::Close(); }
};

TEST_F(UErrorTest, BuiltInTextsWithoutAResourceFile) {
    EXPECT_EQ(UError::GetText(Error(3, 101)), kNoMemory);
    EXPECT_EQ(UError::GetText(Error(3, 102)), kUnknown);
    EXPECT_EQ(UError::GetText(Error(4, 101)), kUnknown);
    EXPECT_EQ(UError::GetText(Error(1, 1, 5)), kUnknown);
}

TEST_F(UErrorTest, TextsComeFromTheTableOfTheResourceFile) {
    // The table mixes the line ends CR, LF and CR LF, and has a comment, a blank line, extra
    // spaces before a text and a last line with no end. The second 4/103 entry must lose to the
    // first. "8 1O4" has the letter O in place of a zero, so it must not turn into an entry for
    // 8/104.
    URez::Open(
        WriteTable("# class code text\n"
                   "1 2 Bad value.\r"
                   "4 103 The file is gone \xD2here\xD3.\r\n"
                   "\n"
                   "-1 -5 Negative numbers.\n"
                   "8 112   Port taken.\n"
                   "4 103 A later duplicate.\n"
                   "6 101\n"
                   "garbage line\n"
                   "8 1O4 Not a number.\n"
                   "1 11 Last line without an end"));
    struct {
        int16_t cls, code;
        const char* want;
    } cases[] = {
        {1, 2, "Bad value."},
        {4, 103, "The file is gone \xD2here\xD3."},
        {-1, -5, "Negative numbers."},
        {8, 112, "Port taken."},
        {1, 11, "Last line without an end"},
        {6, 101, kUnknown},  // an entry without text is no entry
        {8, 104, kUnknown},
        {3, 101, kNoMemory},  // not in this table: the built-in text
        {4, 3, kUnknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UError::GetText(Error(c.cls, c.code)), c.want) << c.cls << "/" << c.code;
}

// Every code the server raises has a text of its own in cvserver.dat.
TEST_F(UErrorTest, PackedTableNamesEveryKnownCode) {
    URez::Open(CV_SERVER_RESOURCES);
    const std::pair<int16_t, int16_t> codes[] = {
        {1, errGen_Unknown},          {1, errGen_BadParam},         {1, errGen_BadState},
        {1, errGen_NotImplemented},   {1, errGen_BadVersion},       {1, errGen_BadFormat},
        {1, errGen_TooLarge},         {1, errGen_BadIndex},         {3, errMem_OutOfMemory},
        {6, errRez_NotFound},         {4, fsErr_DiskFull},          {4, fsErr_PathNotFound},
        {4, fsErr_FileNotFound},      {4, fsErr_FolderNotFound},    {4, fsErr_NoSuchDisk},
        {4, fsErr_DiskDamaged},       {4, fsErr_NotSupported},      {4, fsErr_WriteProtected},
        {4, fsErr_DiskLocked},        {4, fsErr_AlreadyExists},     {4, fsErr_InUse},
        {4, fsErr_AccessDenied},      {4, fsErr_BadName},           {4, fsErr_MoveIntoSelf},
        {4, fsErr_NotAFile},          {4, fsErr_NotAFolder},        {4, fsErr_AliasUnresolved},
        {4, fsErr_DifferentDisks},    {8, errNet_ConnectionFailed}, {8, errNet_BadAddress},
        {8, errNet_TimedOut},         {8, errNet_Refused},          {8, errNet_Unreachable},
        {8, errNet_BadTransportType}, {8, errNet_AddressInUse},
    };
    for (auto [cls, code] : codes) {
        std::string text = UError::GetText(Error(cls, code));
        EXPECT_NE(text, kUnknown) << cls << "/" << code;
        // The built-in text is the fallback for 3/101, so seeing it here would mean that the
        // packed table has no entry of its own for that code.
        EXPECT_NE(text, kNoMemory) << cls << "/" << code;
        EXPECT_LT(text.size(), 256u) << cls << "/" << code;
    }
}

TEST_F(UErrorTest, IdTextNamesClassCodeSystemErrorAndSource) {
    struct {
        SError error;
        const char* want;
    } cases[] = {
        {Error(1, 2), "ID 1/2"},
        {Error(-1, -32768), "ID -1/-32768"},
        {Error(4, 103, 2), "ID 4/103 [2]"},
        {Error(4, 117, -13), "ID 4/117 [-13]"},
        {Error(6, 101, 0, "URez.cpp", 42), "ID 6/101 @ URez.cpp #42"},
        {Error(8, 112, 98, "UTransport.cpp", 4000000000u),
         "ID 8/112 [98] @ UTransport.cpp #4000000000"},
        {Error(1, 3, 0, "", 7), "ID 1/3"},  // an empty source text is no source
    };
    for (const auto& c : cases) EXPECT_EQ(UError::GetIdText(c.error), c.want);
}

}  // namespace
