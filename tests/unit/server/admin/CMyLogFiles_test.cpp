#include "server/admin/CMyLogFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "framework/SError.h"

namespace {

namespace fs = std::filesystem;

const SMyLogClient kClient{"12/22/26 04:30:00", "127.0.0.1", "guest", "Visitor"};

// One row per log file: where it goes, its switch, its header, how to write
// one record and the record expected from kClient.
struct SLogCase {
    const char* file;
    uint32_t bit;
    std::string header;
    std::function<void(CMyLogFiles&)> write;
    std::string record;
};

const SLogCase kCases[] = {
    {"Download Log.txt", optLogDownloads, "Date/time\tAddress\tAccount\tName\tFile Name\r",
     [](CMyLogFiles& l) { l.LogDownload(kClient, "Read Me.txt"); },
     "12/22/26 04:30:00\t127.0.0.1\tguest\tVisitor\tRead Me.txt\r"},
    {"Upload Log.txt", optLogUploads, "Date/time\tAddress\tAccount\tName\tFile Name\r",
     [](CMyLogFiles& l) { l.LogUpload(kClient, "Pictures"); },
     "12/22/26 04:30:00\t127.0.0.1\tguest\tVisitor\tPictures\r"},
    {"Connect Log.txt", optLogConnects, "Date/time\tAddress\tAccount\tName\r",
     [](CMyLogFiles& l) { l.LogConnect(kClient); },
     "12/22/26 04:30:00\t127.0.0.1\tguest\tVisitor\r"},
    {"Account Log.txt", optLogAccountChanges,
     "Date/time\tAddress\tAccount\tName\tAction\tAffected Account\r",
     [](CMyLogFiles& l) { l.LogAccountChange(kClient, "Delete", "olduser"); },
     "12/22/26 04:30:00\t127.0.0.1\tguest\tVisitor\tDelete\tolduser\r"},
};

constexpr uint32_t kAllSwitches =
    optLogDownloads | optLogUploads | optLogConnects | optLogAccountChanges;

class CMyLogFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvlogfiles-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        settings_.optionFlags = kAllSwitches;
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string PathOf(const char* name) const { return folder_ + "/" + name; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void Put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static SError Failure(CMyLogFiles& logs, const SLogCase& c) {
        try {
            c.write(logs);
        } catch (const SError& e) {
            return e;
        }
        ADD_FAILURE() << c.file << ": no error raised";
        return SError{};
    }

    std::string folder_;
    SMySettings settings_;
};

TEST_F(CMyLogFilesTest, NewOrEmptyFileGetsHeaderThenRecord) {
    for (const SLogCase& c : kCases) {
        SCOPED_TRACE(c.file);
        CMyLogFiles logs(folder_, settings_);
        c.write(logs);  // missing: created with header and record
        EXPECT_EQ(Read(PathOf(c.file)), c.header + c.record);
        Put(PathOf(c.file), "");  // present but empty: the header again
        c.write(logs);
        EXPECT_EQ(Read(PathOf(c.file)), c.header + c.record);
    }
    // Each record went to its own file only.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 4);
}

TEST_F(CMyLogFilesTest, FileWithDataGetsRecordsAppendedWithoutHeader) {
    for (const SLogCase& c : kCases) {
        SCOPED_TRACE(c.file);
        CMyLogFiles logs(folder_, settings_);
        c.write(logs);
        c.write(logs);
        EXPECT_EQ(Read(PathOf(c.file)), c.header + c.record + c.record);
        Put(PathOf(c.file), "older text, no header\r");
        c.write(logs);
        EXPECT_EQ(Read(PathOf(c.file)), "older text, no header\r" + c.record);
    }
}

TEST_F(CMyLogFilesTest, SwitchOffWritesNothingAtOnce) {
    for (const SLogCase& c : kCases) {
        SCOPED_TRACE(c.file);
        settings_.optionFlags = kAllSwitches;
        CMyLogFiles logs(folder_, settings_);
        c.write(logs);
        const std::string before = Read(PathOf(c.file));
        settings_.optionFlags = kAllSwitches & ~c.bit;  // read at the next call
        c.write(logs);
        EXPECT_EQ(Read(PathOf(c.file)), before);
        fs::remove(PathOf(c.file));
        c.write(logs);
        EXPECT_FALSE(fs::exists(PathOf(c.file)));
    }
}

// Every control byte a client can put into a column (a NUL, an escape
// sequence, DEL, the separators themselves) is shown as '?'; the tabs and
// carriage returns of the record are untouched.
TEST_F(CMyLogFilesTest, ControlBytesInClientTextAreShownAsQuestionMarks) {
    CMyLogFiles logs(folder_, settings_);
    const std::string nickname = std::string("ni\0ck\x1B[2J\x7F", 10) + "\r12/22/26\tforged\n";
    SMyLogClient tricky{"d", "127.0.0.1", "lo\tgin", nickname};
    logs.LogDownload(tricky, "file\tname\r");
    logs.LogAccountChange(tricky, "Modify", "vic\ntim\x01");
    const std::string leading = "d\t127.0.0.1\tlo?gin\tni?ck?[2J??12/22/26?forged?\t";
    EXPECT_EQ(Read(PathOf("Download Log.txt")), kCases[0].header + leading + "file?name?\r");
    EXPECT_EQ(Read(PathOf("Account Log.txt")), kCases[3].header + leading + "Modify\tvic?tim?\r");
}

TEST_F(CMyLogFilesTest, ColumnsAreCutToTheirLengths) {
    CMyLogFiles logs(folder_, settings_);
    std::string longText(300, 'x');
    SMyLogClient big{longText, longText, longText, longText};
    logs.LogAccountChange(big, longText, longText);
    std::string x127(127, 'x'), x31(31, 'x');
    EXPECT_EQ(Read(PathOf("Account Log.txt")), kCases[3].header + x127 + "\t" + x127 + "\t" + x31 +
                                                   "\t" + x31 + "\t" + x31 + "\t" + x31 + "\r");
}

TEST_F(CMyLogFilesTest, AliasIsFollowedToAFile) {
    CMyLogFiles logs(folder_, settings_);
    const std::string target = folder_ + "/elsewhere.txt";
    Put(target, "kept\r");
    ASSERT_EQ(symlink(target.c_str(), PathOf("Connect Log.txt.lnk").c_str()), 0);
    kCases[2].write(logs);
    EXPECT_EQ(Read(target), "kept\r" + kCases[2].record);
    EXPECT_FALSE(fs::exists(PathOf("Connect Log.txt")));
}

TEST_F(CMyLogFilesTest, NameThatIsNoFileRaisesAndBrokenAliasIsPassedOver) {
    CMyLogFiles logs(folder_, settings_);
    // A folder of that name, and an alias whose target is a folder.
    ASSERT_EQ(mkdir(PathOf("Upload Log.txt").c_str(), 0755), 0);
    EXPECT_TRUE(Failure(logs, kCases[1]).Is(errClass_FileSys, fsErr_NotAFile));
    ASSERT_EQ(symlink(folder_.c_str(), PathOf("Download Log.txt.lnk").c_str()), 0);
    EXPECT_TRUE(Failure(logs, kCases[0]).Is(errClass_FileSys, fsErr_NotAFile));
    // An alias that leads nowhere stands for nothing: the record goes into a
    // new file of the plain name, and the alias's lost target is not made.
    const std::string gone = folder_ + "/gone.txt";
    ASSERT_EQ(symlink(gone.c_str(), PathOf("Account Log.txt.lnk").c_str()), 0);
    kCases[3].write(logs);
    EXPECT_EQ(Read(PathOf("Account Log.txt")), kCases[3].header + kCases[3].record);
    EXPECT_FALSE(fs::exists(gone));
    // A server folder that is gone: the system's error.
    CMyLogFiles lost(folder_ + "/missing", settings_);
    EXPECT_THROW(lost.LogConnect(kClient), SError);
}

}  // namespace
