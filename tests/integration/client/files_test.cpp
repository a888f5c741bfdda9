// corvane-client's file commands against a real server: listings, file
// information, the folder operations, and transfers with resume and size
// checks. Each test first asks the server whether it handles the requests
// it needs and is skipped while the server answers "Unknown transaction
// type!", so that the tests run as soon as the server's handlers are there.
#include <filesystem>
#include <map>
#include <string>

#include "protocol/TransactionIDs.h"
#include "tests/integration/client/CClientFixture.h"
#include "tests/integration/client/CNamelessItemProxy.h"
#include "tests/support/CTestJson.h"

namespace {

// All of these are uint16_t because the macro below loops over a braced list, whose elements must
// share one type.
constexpr uint16_t kGetFileList = tran_GetFileList;
constexpr uint16_t kNewFolder = tran_NewFolder;
constexpr uint16_t kGetFileInfo = tran_GetFileInfo;
// The transfer requests.
constexpr uint16_t kDownloadFile = 202;
constexpr uint16_t kUploadFile = 203;
constexpr uint16_t kDownloadFolder = 210;

// Skips the test while the server does not handle one of the types.
#define CV_SKIP_UNLESS_HANDLED(...)                                                          \
    do {                                                                                     \
        for (uint16_t type : {__VA_ARGS__})                                                  \
            if (Unbuilt(type))                                                               \
                GTEST_SKIP() << "the server does not handle transaction " << type << " yet"; \
    } while (0)

using CClientFiles = CClientFixture;

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(CClientFiles, GetCopiesByteForByteAndResumesFromItsPartFile) {
    // GTEST_SKIP returns from the function it stands in, so the macro has to be used in the test
    // body itself, before any other work. Each type costs one log-in of a probe client. If the
    // probe cannot log in, the test is not skipped but marked as failed.
    CV_SKIP_UNLESS_HANDLED(kDownloadFile);
    std::string content = Pattern(3u << 20, 7);
    server.WriteFile("Files/data/report.bin", content);
    auto got = Client({"get", "data/report.bin"});
    ASSERT_EQ(got.status, 0) << got.err;
    // Without a second argument the file takes the last part of the remote path as its name and
    // lands in the folder the client runs in. LocalFile gives no value for a missing file, so the
    // comparison then fails cleanly.
    EXPECT_EQ(LocalFile("report.bin"), content);
    EXPECT_FALSE(LocalFile("report.bin.part"));
    // 3u << 20 is 3145728, the size of the content.
    EXPECT_TRUE(Holds(got.err, "data/report.bin: 3145728 bytes in")) << got.err;

    // A get broken off after its first megabyte leaves this behind.
    server.WriteFile("client-work/again.bin.part", content.substr(0, 1u << 20));
    auto resumed = Client({"get", "data/report.bin", "again.bin"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // The part holds the first 1048576 bytes, which leaves 2097152 to come. If the two pieces were
    // joined at a wrong offset, the pattern would no longer match.
    EXPECT_EQ(LocalFile("again.bin"), content);
    EXPECT_FALSE(LocalFile("again.bin.part"));

    // A part longer than the file is not part of it: refused, and kept.
    server.WriteFile("client-work/long.bin.part", content + "tail");
    auto longer = Client({"get", "data/report.bin", "long.bin"});
    // The part is four bytes longer than the server's 3145728. The client must neither cut it nor
    // take it as finished, so the file under its final name must not appear either.
    EXPECT_EQ(longer.status, 1);
    EXPECT_TRUE(Holds(longer.err, "more than the server's file")) << longer.err;
    EXPECT_EQ(LocalFile("long.bin.part"), content + "tail");
    EXPECT_FALSE(LocalFile("long.bin"));
}

TEST_F(CClientFiles, PutUploadsAndResumesThePartialFileTheServerHolds) {
    CV_SKIP_UNLESS_HANDLED(kGetFileList, kUploadFile);
    std::string content = Pattern(2u << 20, 11);
    server.WriteFile("client-work/upload.bin", content);
    // Run as admin, as the guest account has no right to upload. The fixture creates the Uploads
    // folder before the server starts.
    auto put = Admin({"put", work + "/upload.bin", "Uploads"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(server.ReadFile("Files/Uploads/upload.bin"), content);

    // An upload broken off after 700000 bytes left its partial file.
    server.WriteFile("client-work/second.bin", content);
    // The server keeps an unfinished upload under the final name with ".cpf" added, so a file
    // placed there stands for one. Of the 2097152 bytes, 1397152 are still to be sent.
    server.WriteFile("Files/Uploads/second.bin.cpf", content.substr(0, 700000));
    auto resumed = Admin({"put", work + "/second.bin", "Uploads"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(server.ReadFile("Files/Uploads/second.bin"), content);
    // A finished upload exists under its final name only.
    EXPECT_FALSE(server.ReadFile("Files/Uploads/second.bin.cpf"));
}

// A get keeps a local file of the name unless forced; resumed transfers say
// from where; rates read in the units of the sizes.
TEST_F(CClientFiles, GetKeepsALocalFileUnlessForcedAndResumesSayFromWhere) {
    CV_SKIP_UNLESS_HANDLED(kDownloadFile, kGetFileList, kUploadFile);
    std::string content = Pattern(2u << 20, 5);
    server.WriteFile("Files/data/report.bin", content);
    server.WriteFile("client-work/report.bin", "mine");
    auto kept = Client({"get", "data/report.bin"});
    EXPECT_EQ(kept.status, 2) << kept.err;
    EXPECT_TRUE(Holds(kept.err, "report.bin exists already")) << kept.err;
    EXPECT_TRUE(Holds(kept.err, "--force")) << kept.err;
    EXPECT_EQ(LocalFile("report.bin"), "mine");
    EXPECT_FALSE(LocalFile("report.bin.part"));

    auto forced = Client({"get", "data/report.bin", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(LocalFile("report.bin"), content);
    EXPECT_TRUE(Holds(forced.err, "iB/s)")) << forced.err;  // KiB/s, MiB/s or GiB/s
    EXPECT_FALSE(Holds(forced.err, "resuming")) << forced.err;

    server.WriteFile("client-work/again.bin.part", content.substr(0, 1u << 20));
    auto got = Client({"get", "data/report.bin", "again.bin"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(Holds(got.err, "data/report.bin: resuming from byte 1048576 (1.0 MiB)")) << got.err;

    server.WriteFile("client-work/second.bin", content);
    server.WriteFile("Files/Uploads/second.bin.cpf", content.substr(0, 700000));
    auto put = Admin({"put", work + "/second.bin", "Uploads"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_TRUE(Holds(put.err, "second.bin: resuming from byte 700000 (683.6 KiB)")) << put.err;
}

// Sizes travel as 32 bits: a file of 4 GiB (sparse here) is refused before
// anything is sent, and the server is left without a partial file.
// A file of 4 GiB, or one just under whose stream with its headers would
// not fit the 32-bit size, is refused before anything is asked of the server.
TEST_F(CClientFiles, PutRefusesAFileOfFourGibibytesBeforeSending) {
    CV_SKIP_UNLESS_HANDLED(kGetFileList, kUploadFile);
    const struct {
        uint64_t size;
        const char* said;
    } kFiles[] = {{uint64_t(1) << 32, "4 GiB or more cannot be sent"},
                  {(uint64_t(1) << 32) - 100, "with its headers it is too large to be sent"}};
    for (const auto& f : kFiles) {
        std::string huge = work + "/huge.bin";
        server.WriteFile("client-work/huge.bin", "");
        std::filesystem::resize_file(huge, f.size);
        auto put = Admin({"put", huge, "Uploads"});
        EXPECT_EQ(put.status, 2) << put.err;
        EXPECT_TRUE(Holds(put.err, f.said)) << put.err;
        EXPECT_FALSE(server.ReadFile("Files/Uploads/huge.bin.cpf"));
        EXPECT_FALSE(server.ReadFile("Files/Uploads/huge.bin"));
    }
}

TEST_F(CClientFiles, GetdirBringsAFolderWithItsSubfolder) {
    CV_SKIP_UNLESS_HANDLED(kDownloadFolder);
    server.WriteFile("Files/tree/a.txt", "alpha\n");
    server.WriteFile("Files/tree/sub/b.txt", Pattern(100000, 3));
    // Made separately, since it holds no file whose path would bring it into being. It checks that
    // a folder is created locally even when nothing is transferred into it.
    std::filesystem::create_directories(server.PathOf("Files/tree/empty"));
    // The second argument names the local folder itself: the contents of tree go straight into
    // copy and not into copy/tree.
    auto got = Client({"getdir", "tree", "copy"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(LocalFile("copy/a.txt"), "alpha\n");
    EXPECT_EQ(LocalFile("copy/sub/b.txt"), Pattern(100000, 3));
    EXPECT_TRUE(std::filesystem::is_directory(work + "/copy/empty"));
}

// A second getdir into the same folder keeps every local file and names
// each on standard error, writes the items that are new, and fails; with
// --force it replaces them.
TEST_F(CClientFiles, GetdirNeverReplacesALocalFileUnlessForced) {
    CV_SKIP_UNLESS_HANDLED(kDownloadFolder);
    server.WriteFile("Files/tree/a.txt", "alpha\n");
    server.WriteFile("Files/tree/sub/b.txt", "beta\n");
    auto first = Client({"getdir", "tree", "copy"});
    ASSERT_EQ(first.status, 0) << first.err;
    server.WriteFile("client-work/copy/a.txt", "mine");
    std::filesystem::create_symlink(work + "/elsewhere.txt", work + "/copy/sub/b.txt.tmp");
    std::filesystem::remove(work + "/copy/sub/b.txt");
    std::filesystem::rename(work + "/copy/sub/b.txt.tmp", work + "/copy/sub/b.txt");
    server.WriteFile("Files/tree/new.txt", "new\n");

    auto again = Client({"getdir", "tree", "copy"});
    EXPECT_EQ(again.status, 2) << again.err;
    EXPECT_TRUE(Holds(again.err, "kept copy/a.txt: it exists already")) << again.err;
    EXPECT_TRUE(Holds(again.err, "kept copy/sub/b.txt: it exists already")) << again.err;
    EXPECT_TRUE(Holds(again.err, "2 items were not written")) << again.err;
    EXPECT_TRUE(Holds(again.err, "--force")) << again.err;
    EXPECT_EQ(LocalFile("copy/a.txt"), "mine");
    EXPECT_TRUE(std::filesystem::is_symlink(work + "/copy/sub/b.txt"));
    EXPECT_FALSE(std::filesystem::exists(work + "/elsewhere.txt")) << "nothing through the link";
    EXPECT_EQ(LocalFile("copy/new.txt"), "new\n");

    auto forced = Client({"getdir", "tree", "copy", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(LocalFile("copy/a.txt"), "alpha\n");
    EXPECT_EQ(LocalFile("copy/sub/b.txt"), "beta\n");
    EXPECT_FALSE(std::filesystem::is_symlink(work + "/copy/sub/b.txt"));
}

// A server that sends a folder item without a name (the proxy cuts the
// name of the first one): getdir writes no file for it, brings the rest, and
// fails saying so.
TEST_F(CClientFiles, GetdirRefusesAnItemWithoutAName) {
    CV_SKIP_UNLESS_HANDLED(kDownloadFolder);
    server.WriteFile("Files/pair/a.txt", "alpha\n");
    server.WriteFile("Files/pair/b.txt", "beta\n");
    CNamelessItemProxy proxy(server.Port());
    ASSERT_NE(proxy.Port(), 0) << "no free pair of loopback ports";
    BreakTheRun();
    std::vector<std::string> words = Options("tester");
    words[1] = std::to_string(proxy.Port());  // "--port" PORT: the proxy's
    words.insert(words.end(), {"getdir", "pair", "copy"});
    auto got = CClientProcess::Run(words, {}, Env(""), work);
    EXPECT_TRUE(proxy.Cut());
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_TRUE(Holds(got.err, "left out an item the server sent without a name")) << got.err;
    EXPECT_TRUE(Holds(got.err, "the server sent 1 items without a name")) << got.err;
    size_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(work + "/copy")) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "a.txt" || name == "b.txt") << name;
        ++written;
    }
    EXPECT_EQ(written, 1u) << "the other item still came";
}

TEST_F(CClientFiles, ListingsAndFileInformationParse) {
    CV_SKIP_UNLESS_HANDLED(kGetFileList, kGetFileInfo);
    server.WriteFile("Files/docs/plain.txt", "12345");
    std::filesystem::create_directories(server.PathOf("Files/docs/inner"));
    auto listed = Client({"--json", "ls", "docs"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto document = STestJson::Parse(listed.out);
    ASSERT_TRUE(document) << listed.out;
    // Entries are looked up by name, so the test does not depend on the order of the listing. The
    // pointers lead into document, which must stay alive and unchanged while they are used.
    std::map<std::string, const STestJson*> byName;
    for (const STestJson& entry : document->array) byName[entry["name"].string] = &entry;
    // Has to come before the lookups below: operator[] would insert a null pointer for a missing
    // name, and the next lines would dereference it.
    ASSERT_TRUE(byName.count("plain.txt") && byName.count("inner")) << listed.out;
    EXPECT_EQ((*byName["plain.txt"])["size"].number, 5);
    // The file was written as plain bytes with no type given, so the type and creator reported
    // here come with its being a .txt file.
    EXPECT_EQ((*byName["plain.txt"])["type"].string, "TEXT");
    EXPECT_EQ((*byName["plain.txt"])["creator"].string, "ttxt");
    EXPECT_TRUE((*byName["inner"])["folder"].boolean);
    EXPECT_EQ((*byName["inner"])["items"].number, 0);

    auto plain = Client({"ls", "docs"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The number is set to the right in ten columns. A folder has no creator, and its place is
    // left blank so that the names line up: seven spaces after "fldr" stand for one space, four
    // blank columns and two spaces.
    EXPECT_TRUE(Holds(plain.out, "         5 bytes  TEXT ttxt  plain.txt\n")) << plain.out;
    EXPECT_TRUE(Holds(plain.out, "         0 items  fldr       inner/\n")) << plain.out;
    auto info = Client({"--json", "info", "docs/plain.txt"});
    ASSERT_EQ(info.status, 0) << info.err;
    auto described = STestJson::Parse(info.out);
    ASSERT_TRUE(described) << info.out;
    EXPECT_EQ((*described)["kind"].string, "Text File");
    EXPECT_EQ((*described)["size"].number, 5);
    // The time differs from run to run, so only the length of the text is checked.
    EXPECT_EQ((*described)["modified"].string.size(), 19u) << info.out;
}

TEST_F(CClientFiles, ANonAsciiNameSurvivesTheRoundTrip) {
    CV_SKIP_UNLESS_HANDLED(kGetFileList, kGetFileInfo, kUploadFile, kDownloadFile);
    // é would not do: the server makes its Mac Roman byte (0x8E) safe as '-'.
    std::string name = "Grüße – año.txt";
    // The name is UTF-8 here and Mac Roman on its way to the server. It has 15 characters but 20
    // bytes in UTF-8, so a name measured or passed on in the wrong encoding would not come back
    // equal.
    server.WriteFile("client-work/" + name, "accents");
    auto put = Admin({"put", work + "/" + name, "Uploads"});
    ASSERT_EQ(put.status, 0) << put.err;
    auto listed = Client({"--json", "ls", "Uploads"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto document = STestJson::Parse(listed.out);
    // Each test has a server folder of its own, so the upload is the only entry in Uploads.
    ASSERT_TRUE(document && document->array.size() == 1) << listed.out;
    EXPECT_EQ(document->array[0]["name"].string, name);
    EXPECT_EQ(document->array[0]["size"].number, 7);
    auto back = Client({"get", "Uploads/" + name, "back.txt"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(LocalFile("back.txt"), "accents");
    auto info = Client({"info", "Uploads/" + name});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(Holds(info.out, "name      " + name + "\n")) << info.out;
}

TEST_F(CClientFiles, FolderOperationsAndTheirRefusals) {
    CV_SKIP_UNLESS_HANDLED(kGetFileList, kNewFolder);
    server.WriteFile("Files/work/note.txt", "n");
    // The rows run in order and build on each other: the second mkdir fails because the first
    // succeeded, mv needs the folder that it made, and rename and alias need the file that mv put
    // there. Moving or removing a row can break later ones.
    struct {
        std::vector<std::string> words;
        bool admin;
        int status;
        std::string text;  // on standard error
    } cases[] = {
        {{"mkdir", "work/new"}, true, 0, ""},
        {{"mkdir", "work/new"}, true, 1, "there is already a file or folder with that name"},
        {{"mkdir", "work/other"}, false, 1, "You are not allowed to create folders."},
        {{"mv", "work/note.txt", "work/new"}, true, 0, ""},
        {{"rename", "work/new/note.txt", "renamed.txt"}, true, 0, ""},
        {{"alias", "work/new/renamed.txt", "work"}, true, 0, ""},
        {{"rm", "work/new/missing.txt"}, true, 1, "does not exist or cannot be found"},
        {{"ls", "nowhere"}, false, 1, "the specified folder could not be found"},
        {{"put", "/no/such/file", "Uploads"}, true, 1, "cannot read /no/such/file"},
        {{"mkdir", ""}, true, 2, "PATH names no item"},
    };
    for (const auto& c : cases) {
        auto result = c.admin ? Admin(c.words) : Client(c.words);
        EXPECT_EQ(result.status, c.status) << c.words[0] << " " << c.words[1] << ": " << result.err;
        // An empty text is found in any string, so the rows that succeed check only the status.
        // Their standard error is not empty, as the agreement is printed there.
        EXPECT_TRUE(Holds(result.err, c.text)) << c.words[0] << ": " << result.err;
    }
    // Looks at the disk as well as the status: the note must have been moved and renamed with its
    // content intact.
    EXPECT_EQ(server.ReadFile("Files/work/new/renamed.txt"), "n");
}

TEST_F(CClientFiles, ARefusedGetLeavesNothingBehind) {
    CV_SKIP_UNLESS_HANDLED(kDownloadFile);
    auto result = Client({"get", "work/missing.txt"});
    // The guest may download files, so the refusal is about the missing file and not about a
    // right.
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Holds(result.err, "Cannot download because there is no file named")) << result.err;
    // Even an empty part file would count as something left behind, and a later get of the same
    // name would find it.
    EXPECT_FALSE(LocalFile("missing.txt.part"));
    EXPECT_FALSE(LocalFile("missing.txt"));
}

}  // namespace
