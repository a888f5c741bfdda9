// Uploads end to end: the request with its rules, the partial file, the
// final rename, resuming a broken upload, and the time-outs.
#include "server/files/CMyUploads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "protocol/TransactionIDs.h"
#include "server/files/CMyUploadRequest.h"
#include "tests/unit/server/files/CTransferTestServer.h"

namespace {

// Runs uploads against an in-process server and checks both the replies and what lies on disk. A
// request over the logged-in client's connection creates the partial file and returns a reference;
// a second connection then presents that reference with the stream's length and carries the bytes.
// Until the stream is complete the data stays under a name ending in .cpf, and then it is renamed
// to the plain name. Tests about the request alone open no second connection, since an accepted
// request already leaves a record in the upload list.
class CMyUploadsTest : public CTransferTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(FilesPath("Uploads"));
        // This client may upload but not anywhere, so the folder rules apply to it. The folder
        // made above must exist, or its requests would be refused.
        client = LogInWith("writer", {access_UploadFile});
        ASSERT_TRUE(client);
    }

    // Makes the request only; the bytes need OpenTransfer with the reference from the reply. The
    // size is that of the whole stream, headers included, not of the file's data. Options of 0
    // leave their field out of the request.
    std::optional<STestTransaction> Upload(CTestClient& c, std::string_view name, uint32_t size,
                                           std::vector<std::string_view> path = {"Uploads"},
                                           uint32_t options = 0) {
        CTestFields fields = FileFields(name, path);
        fields.AddInteger(field_TransferSize, size);
        if (options) fields.AddInteger(field_TransferOptions, options);
        return Request(c, tran_UploadFile, fields);
    }

    // A member of the derived fixture is destroyed before those of its base, so the client goes
    // before the server.
    std::unique_ptr<CTestClient> client;
};

TEST_F(CMyUploadsTest, WritesAPartialFileAndRenamesItAtTheEnd) {
    const TBytes data = Pattern(5000, 2);
    const TBytes stream = MakeStream("b.txt", data);
    auto reply = Upload(*client, "b.txt", uint32_t(stream.size()));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->error, 0u) << reply->Describe();
    const TBytes ref = RefOf(*reply);
    ASSERT_EQ(ref.size(), 4u);
    EXPECT_EQ(ref[0] & 1, 0) << "the upload form";
    // The request alone creates the partial file and raises the upload counter; no transfer
    // connection exists yet.
    EXPECT_TRUE(Exists("Uploads/b.txt.cpf"));
    EXPECT_TRUE(
        server.LogHas("Upload \xD2"
                      "b.txt\xD3"));
    EXPECT_EQ(App().GetCounters().uploadCounter, 1u);

    auto t = OpenTransfer(*client, ref, uint32_t(stream.size()));
    // Stops at byte 3000 so that the state in between can be seen: the partial name is there and
    // the plain name is not.
    ASSERT_TRUE(Send(*t, TBytes(stream.begin(), stream.begin() + 3000)));
    EXPECT_TRUE(LogSoon("Upload connection established"));
    EXPECT_TRUE(Exists("Uploads/b.txt.cpf"));
    EXPECT_FALSE(Exists("Uploads/b.txt"));
    ASSERT_TRUE(Send(*t, TBytes(stream.begin() + 3000, stream.end())));
    EXPECT_TRUE(LogSoon("Upload complete"));
    EXPECT_TRUE(Closed(*t));
    EXPECT_FALSE(Exists("Uploads/b.txt.cpf"));
    EXPECT_EQ(ReadFile("Uploads/b.txt"), data);
    EXPECT_TRUE(App().Transfers().Uploads().empty());
}

TEST_F(CMyUploadsTest, ABrokenUploadKeepsItsPartialFileAndResumes) {
    const TBytes data = Pattern(4000, 5);
    // Built from 1500 data bytes, while the request and the handshake announce the length for all
    // 4000. The server therefore still expects more when the connection closes, and aborts.
    const TBytes first = MakeStream("r.bin", TBytes(data.begin(), data.begin() + 1500));
    auto reply = Upload(*client, "r.bin", uint32_t(MakeStream("r.bin", data).size()));
    ASSERT_TRUE(reply && reply->error == 0);
    auto t = OpenTransfer(*client, RefOf(*reply), uint32_t(MakeStream("r.bin", data).size()));
    // The announced stream is cut after 1500 data bytes and the client goes.
    ASSERT_TRUE(Send(*t, first));
    t->Close();
    EXPECT_TRUE(LogSoon("Upload aborted"));
    // The partial file holds data bytes only; the headers of the stream are not written into it.
    // Its length is thus the offset at which a resume goes on.
    EXPECT_EQ(ReadFile("Uploads/r.bin.cpf"), TBytes(data.begin(), data.begin() + 1500));

    // The size may be 0 here: the client first has to learn from the reply how much the server
    // holds.
    auto resumed = Upload(*client, "r.bin", 0, {"Uploads"}, transferOpt_Resume);
    ASSERT_TRUE(resumed);
    ASSERT_EQ(resumed->error, 0u) << resumed->Describe();
    const STestField* record = resumed->Find(field_ResumeData);
    ASSERT_TRUE(record);
    // A header of 42 bytes and one entry of 16 make 58. The entry starts at 42 with its fork type,
    // and the count of bytes held follows at 46.
    ASSERT_EQ(record->bytes.size(), 58u);
    EXPECT_EQ(std::string(record->bytes.begin(), record->bytes.begin() + 4), "RFLT");
    EXPECT_EQ(std::string(record->bytes.begin() + 42, record->bytes.begin() + 46), "DATA");
    EXPECT_EQ(UBytes::GetU32(record->bytes.data() + 46), 1500u);

    // The rest travels as a stream with headers of its own and carries 4000 - 1500 = 2500 data
    // bytes. The server appends them to the 1500 it has, and the final comparison would show a gap
    // or an overlap.
    const TBytes rest = MakeStream("r.bin", TBytes(data.begin() + 1500, data.end()));
    auto t2 = OpenTransfer(*client, RefOf(*resumed), uint32_t(rest.size()));
    ASSERT_TRUE(Send(*t2, rest));
    EXPECT_TRUE(LogSoon("Upload complete"));
    EXPECT_TRUE(Closed(*t2));
    EXPECT_EQ(ReadFile("Uploads/r.bin"), data);
}

TEST_F(CMyUploadsTest, AppliesTheRulesOfTheRequest) {
    WriteFile("Uploads/taken.txt", Pattern(10));
    WriteFile("Uploads/done.txt", Pattern(10));
    // The folder exists, so the refusal for it comes from the rule about upload folders and not
    // from a failed lookup.
    std::filesystem::create_directories(FilesPath("Incoming"));
    std::filesystem::create_directories(FilesPath("My Uploads"));
    std::filesystem::create_directories(FilesPath("Drop Box"));
    // The names show how the rules combine. photo.LNK.cpf is still a shortcut, because the partial
    // suffix is looked past and case is ignored. The ? in a?b.txt is stored as -. c.txt.cpf
    // already has the partial suffix and gains no second one.
    struct SCase {
        std::string_view name;
        std::vector<std::string_view> path;
        uint32_t options;
        const char* refusal;  // null: accepted
        const char* stored;   // the partial file then made
    } cases[] = {
        {"photo.lnk", {"Uploads"}, 0, "Cannot upload shortcuts.", nullptr},
        {"photo.LNK.cpf", {"Uploads"}, 0, "Cannot upload shortcuts.", nullptr},
        {"x.txt",
         {"Incoming"},
         0,
         "Cannot accept upload of the file \xD2x.txt\xD3 because you are only allowed to upload "
         "to the \xD2Uploads\xD3 folder.",
         nullptr},
        {"x.txt",
         {},
         0,
         "Cannot accept upload of the file \xD2x.txt\xD3 because you are only allowed to upload "
         "to the \xD2Uploads\xD3 folder.",
         nullptr},
        {"x.txt",
         {"Nowhere"},
         0,
         "Cannot accept upload of the file \xD2x.txt\xD3 because the specified folder could not "
         "be found.",
         nullptr},
        {"taken.txt",
         {"Uploads"},
         0,
         "Cannot accept upload because there is already a file named \xD2taken.txt\xD3. Try "
         "choosing a different name.",
         nullptr},
        {"gone.txt",
         {"Uploads"},
         transferOpt_Resume,
         "Cannot resume upload of the file \xD2gone.txt\xD3 because it does not exist.",
         nullptr},
        {"x.txt", {"My Uploads"}, 0, nullptr, "My Uploads/x.txt.cpf"},
        {"x.txt", {"Drop Box"}, 0, nullptr, "Drop Box/x.txt.cpf"},
        {"a?b.txt", {"Uploads"}, 0, nullptr, "Uploads/a-b.txt.cpf"},
        {"c.txt.cpf", {"Uploads"}, 0, nullptr, "Uploads/c.txt.cpf"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto reply = Upload(*client, c.name, 1000, c.path, c.options);
        ASSERT_TRUE(reply);
        if (c.refusal) {
            EXPECT_EQ(reply->error, 1u);
            EXPECT_EQ(reply->GetText(field_ErrorText), c.refusal);
        } else {
            EXPECT_EQ(reply->error, 0u) << reply->Describe();
            // No connection is opened for these uploads, so the file must be there as a result of
            // the request.
            EXPECT_TRUE(Exists(c.stored));
        }
    }
    // A refused request must leave no partial file behind, neither in the folder it named nor at
    // the root.
    EXPECT_FALSE(Exists("Incoming/x.txt.cpf"));
    EXPECT_FALSE(Exists("x.txt.cpf"));
    // The same name and folder were refused above; only the added privilege makes the difference.
    auto anywhere = LogInWith("anywhere", {access_UploadFile, access_UploadAnywhere});
    auto reply = Upload(*anywhere, "x.txt", 1000, {"Incoming"});
    EXPECT_EQ(reply->error, 0u) << reply->Describe();
}

TEST_F(CMyUploadsTest, ResumingAPartialFileThatAnUploadWritesIsRefused) {
    // No transfer connection is opened: the record of the accepted request is enough to make the
    // partial file count as in use.
    auto reply = Upload(*client, "busy.txt", 1000);
    ASSERT_TRUE(reply && reply->error == 0);
    auto again = Upload(*client, "busy.txt", 0, {"Uploads"}, transferOpt_Resume);
    EXPECT_EQ(again->GetText(field_ErrorText),
              "Cannot resume upload of the file \xD2"
              "busy.txt\xD3 because it is already in use.");
    // The refused resume adds no record of its own.
    EXPECT_EQ(App().Transfers().Uploads().size(), 1u);
}

TEST_F(CMyUploadsTest, TheFinalRenameNeverReplacesAnItemThatAppearedMeanwhile) {
    const TBytes stream = MakeStream("c.txt", Pattern(100));
    auto reply = Upload(*client, "c.txt", uint32_t(stream.size()));
    ASSERT_TRUE(reply && reply->error == 0);
    // Written after the request was accepted. Had it been there before, the request itself would
    // have been refused and the final rename never reached.
    WriteFile("Uploads/c.txt", BytesOf("theirs"));
    const uint16_t errorsBefore = App().GetErrorCount();
    auto t = OpenTransfer(*client, RefOf(*reply), uint32_t(stream.size()));
    ASSERT_TRUE(Send(*t, stream));
    EXPECT_TRUE(Closed(*t));
    // Only a rise is checked, so errors counted earlier do not matter. The rename that could not
    // be done is reported as an error.
    EXPECT_TRUE(server.PumpUntil([&] { return App().GetErrorCount() > errorsBefore; }));
    EXPECT_EQ(ReadFile("Uploads/c.txt"), BytesOf("theirs"));
    // The upload has arrived in full and stays under its partial name, so neither file's content
    // is lost.
    EXPECT_EQ(ReadFile("Uploads/c.txt.cpf"), Pattern(100));
    EXPECT_TRUE(App().Transfers().Uploads().empty());
}

TEST_F(CMyUploadsTest, SilenceOfMoreThan120SecondsAbortsTheUpload) {
    auto reply = Upload(*client, "s.txt", 1000);
    auto t = OpenTransfer(*client, RefOf(*reply), 1000);
    // The server must have taken the handshake before the clock moves; until then the upload is
    // still waiting for its connection, which has the longer limit of 500 seconds.
    EXPECT_TRUE(LogSoon("Upload connection established"));
    // 119 seconds stay just below the limit of 120, and the 2 that follow make 121, just above it.
    Later(119);
    EXPECT_FALSE(server.LogHas("Upload aborted"));
    Later(2);  // the handshake itself was no activity
    EXPECT_TRUE(server.LogHas("Upload aborted"));
    EXPECT_TRUE(Closed(*t));
    EXPECT_TRUE(Exists("Uploads/s.txt.cpf"));
}

TEST_F(CMyUploadsTest, AnUploadWhoseConnectionNeverComesIsDroppedAfter500Seconds) {
    ASSERT_TRUE(Upload(*client, "n.txt", 1000));
    Later(501);
    EXPECT_TRUE(server.LogHas("Upload aborted (no response)"));
    EXPECT_TRUE(App().Transfers().Uploads().empty());
    // An abort ends the record but not the file, so the client can resume later.
    EXPECT_TRUE(Exists("Uploads/n.txt.cpf"));
}

TEST_F(CMyUploadsTest, AClientKilledMidUploadLeavesTheServerServingOthers) {
    const TBytes stream = MakeStream("k.bin", Pattern(1 << 20));
    auto reply = Upload(*client, "k.bin", uint32_t(stream.size()));
    auto t = OpenTransfer(*client, RefOf(*reply), uint32_t(stream.size()));
    // 300000 of the more than 1048576 bytes are sent, so both connections break off in the middle
    // of the data.
    ASSERT_TRUE(Send(*t, TBytes(stream.begin(), stream.begin() + 300000)));
    t->Abort();
    client->Abort();
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().Empty(); }));
    auto other = LogInWith("other", {access_UploadFile});
    auto second = Upload(*other, "k2.bin", uint32_t(stream.size()));
    auto t2 = OpenTransfer(*other, RefOf(*second), uint32_t(stream.size()));
    ASSERT_TRUE(Send(*t2, stream));
    EXPECT_TRUE(LogSoon("Upload complete"));
    // The content is polled, not read once, because the log line need not mean that the plain name
    // is already in place. A missing file reads as nullopt, which equals no content, so the wait
    // goes on.
    EXPECT_TRUE(server.PumpUntil([&] { return ReadFile("Uploads/k2.bin") == Pattern(1 << 20); }));
}

// An upload's bytes are taken in large pieces: streams that end just short
// of a piece, on one and past several, sent in pieces that end anywhere,
// are written whole, and the upload completes.
TEST_F(CMyUploadsTest, StreamsAboutTheSizeOfAPieceAreWrittenWhole) {
    const uint32_t piece = UTransport::kBulkReceiveBytes;
    // These are sizes of the data; each stream is longer by its headers. The last one spans more
    // than three pieces and leaves a remainder.
    const uint32_t sizes[] = {piece - 200, piece, piece + 1, 3 * piece + 5};
    int n = 0;
    for (uint32_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "p" + std::to_string(n++) + ".bin";
        const TBytes data = Pattern(size, 7);
        const TBytes stream = MakeStream(name, data);
        auto reply = Upload(*client, name, uint32_t(stream.size()));
        ASSERT_TRUE(reply && reply->error == 0);
        auto t = OpenTransfer(*client, RefOf(*reply), uint32_t(stream.size()));
        ASSERT_TRUE(t);
        // Sends bytes 0 to 700000, then 700001 to 1400001, and so on; min cuts the last part to
        // what is left.
        for (size_t at = 0; at < stream.size(); at += 700001) {
            size_t end = std::min(stream.size(), at + 700001);
            ASSERT_TRUE(
                Send(*t, TBytes(stream.begin() + ptrdiff_t(at), stream.begin() + ptrdiff_t(end))));
        }
        // The plain name appears only with the final rename, so waiting for it is waiting for the
        // whole upload.
        EXPECT_TRUE(server.PumpUntil([&] { return Exists("Uploads/" + name); }));
        EXPECT_TRUE(ReadFile("Uploads/" + name) == data);
        EXPECT_TRUE(Closed(*t));
    }
}

// The attack as a `user` account ran it: an alias of another's file made
// into "Uploads", renamed to the partial name of an upload, then resumed.
// The rename keeps the alias an alias, so the resume finds no partial file.
TEST_F(CMyUploadsTest, AnAliasRenamedToAPartialNameIsNeverWrittenThrough) {
    WriteFile("Software/tool.zip", Pattern(300, 9));
    auto user = LogInWith("user", {access_UploadFile, access_MakeAlias, access_RenameFile});
    CTestFields alias = FileFields("tool.zip", {"Software"});
    // The new path names the folder that receives the alias; the file name and path name the
    // original.
    alias.AddBytes(field_FileNewPath, PathField({"Uploads"}));
    auto made = Request(*user, tran_MakeFileAlias, alias);
    ASSERT_TRUE(made && made->error == 0) << (made ? made->Describe() : "no reply");
    CTestFields rename = FileFields("tool.zip.lnk", {"Uploads"});
    // This is the name PartialName gives for tool.zip, the one a resume looks for. The server
    // keeps .lnk at the end, so that name stays free.
    rename.AddText(field_FileNewName, "tool.zip.cpf");
    auto renamed = Request(*user, tran_SetFileInfo, rename);
    ASSERT_TRUE(renamed && renamed->error == 0) << (renamed ? renamed->Describe() : "no reply");
    EXPECT_TRUE(Exists("Uploads/tool.zip.cpf.lnk"));
    EXPECT_FALSE(Exists("Uploads/tool.zip.cpf"));

    auto resumed = Upload(*user, "tool.zip", 1000, {"Uploads"}, transferOpt_Resume);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->GetText(field_ErrorText),
              "Cannot resume upload of the file \xD2tool.zip\xD3 because it does not exist.");
    EXPECT_TRUE(App().Transfers().Uploads().empty());
    // The original must be unchanged byte for byte; a resume that followed the alias would have
    // written here.
    EXPECT_EQ(ReadFile("Software/tool.zip"), Pattern(300, 9));
}

// The identification line of fsErr_NotAFile in an error reply.
std::string NotAFileId() {
    return "ID " + std::to_string(errClass_FileSys) + "/" + std::to_string(fsErr_NotAFile);
}

// Whatever else lies at the partial name of a resumed upload (put there by
// the operator or left by an older server), the server writes only into a
// regular file of that very name.
TEST_F(CMyUploadsTest, AResumeWritesOnlyIntoARegularPartialFile) {
    WriteFile("Software/tool.zip", Pattern(300, 9));
    const std::string target = FilesPath("Software/tool.zip");
    ASSERT_EQ(symlink(target.c_str(), FilesPath("Uploads/link.zip.cpf").c_str()), 0);
    // With .lnk at its end this link is not at the partial name, so its row expects "does not
    // exist" where the other two expect a file of the wrong kind.
    ASSERT_EQ(symlink(target.c_str(), FilesPath("Uploads/alias.zip.cpf.lnk").c_str()), 0);
    // Opening a FIFO in the ordinary way waits until its other end is opened. The server must turn
    // it down without that wait, or its loop would stand still.
    ASSERT_EQ(mkfifo(FilesPath("Uploads/pipe.zip.cpf").c_str(), 0644), 0);
    const std::string notAFile = "Cannot accept upload of \xD2";
    struct SCase {
        const char* name;
        std::string refusal;  // its start, up to the cause, when it ends in ':'
    } cases[] = {
        {"link.zip", notAFile + "link.zip\xD3:"},
        {"pipe.zip", notAFile + "pipe.zip\xD3:"},
        {"alias.zip",
         "Cannot resume upload of the file \xD2"
         "alias.zip\xD3 because it does not exist."},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = Upload(*client, c.name, 1000, {"Uploads"}, transferOpt_Resume);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error, 1u);
        std::string text = reply->GetText(field_ErrorText);
        // A colon at the end marks a refusal whose middle is left open: the first line and the
        // identification line are compared, and the cause between them is not.
        if (c.refusal.ends_with(':')) {
            EXPECT_TRUE(text.starts_with(c.refusal + "\r")) << text;
            EXPECT_TRUE(text.ends_with("\r" + NotAFileId())) << text;  // fsErr_NotAFile
        } else {
            EXPECT_EQ(text, c.refusal);
        }
    }
    EXPECT_TRUE(App().Transfers().Uploads().empty());
    EXPECT_EQ(ReadFile("Software/tool.zip"), Pattern(300, 9));
}

// A partial file swapped for a link while its upload runs: the bytes went
// into the file the upload opened, and the link is never renamed into a
// plain name that the server would follow.
TEST_F(CMyUploadsTest, TheFinalRenameMovesOnlyTheFileTheUploadWrote) {
    WriteFile("Software/tool.zip", Pattern(300, 9));
    const TBytes stream = MakeStream("c.txt", Pattern(100));
    auto reply = Upload(*client, "c.txt", uint32_t(stream.size()));
    ASSERT_TRUE(reply && reply->error == 0);
    // An open file stays the same file when its name changes, so the bytes sent later end up in
    // "moved away". The old partial name then holds a link, which the final step has to tell from
    // the file it wrote.
    std::filesystem::rename(FilesPath("Uploads/c.txt.cpf"), FilesPath("Uploads/moved away"));
    ASSERT_EQ(
        symlink(FilesPath("Software/tool.zip").c_str(), FilesPath("Uploads/c.txt.cpf").c_str()), 0);
    auto t = OpenTransfer(*client, RefOf(*reply), uint32_t(stream.size()));
    ASSERT_TRUE(Send(*t, stream));
    EXPECT_TRUE(Closed(*t));
    // The record goes although no rename took place; otherwise the upload would stay in the list.
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().Uploads().empty(); }));
    EXPECT_FALSE(Exists("Uploads/c.txt"));
    // The link is left where it was, neither renamed nor removed.
    EXPECT_TRUE(std::filesystem::is_symlink(FilesPath("Uploads/c.txt.cpf")));
    EXPECT_EQ(ReadFile("Uploads/moved away"), Pattern(100));
    EXPECT_EQ(ReadFile("Software/tool.zip"), Pattern(300, 9));
}

// A resumed upload needs room for what is still to come, like a new one.
TEST_F(CMyUploadsTest, AResumeNeedsRoomForWhatIsStillToCome) {
    struct SCase {
        uint64_t free;
        uint32_t size;  // announced; the partial file holds 1000 bytes
        bool accepted;
    } cases[] = {
        {CMyUploadRequest::kFreeSpaceReserve + 5000, 6000, true},  // 5000 still to come
        {CMyUploadRequest::kFreeSpaceReserve + 4999, 6000, false},
        {CMyUploadRequest::kFreeSpaceReserve, 1000, true},  // nothing to come
        {1000, 1000, false},                                // not even the reserve
    };
    int n = 0;
    for (const SCase& c : cases) {
        // A name of its own for each row: an accepted upload stays in the list, and a second
        // resume of its partial file would be refused as in use.
        std::string name = "big" + std::to_string(n++) + ".bin";
        SCOPED_TRACE(name);
        WriteFile("Uploads/" + name + ".cpf", Pattern(1000));
        UFileSys::CapFreeSpaceForTesting(c.free);
        auto reply = Upload(*client, name, c.size, {"Uploads"}, transferOpt_Resume);
        // The cap outlasts the request, so it is lifted before the first ASSERT, which could leave
        // the test with it still in force.
        UFileSys::CapFreeSpaceForTesting(UINT64_MAX);
        ASSERT_TRUE(reply);
        if (c.accepted) {
            EXPECT_EQ(reply->error, 0u) << reply->Describe();
        } else {
            EXPECT_EQ(reply->GetText(field_ErrorText),
                      "Cannot accept upload of the file \xD2" + name +
                          "\xD3 because there is not enough free disk space.");
        }
    }
    // The second and the fourth row are refused, and each writes one line.
    EXPECT_EQ(CountInLog("Not enough free disk space for upload"), 2u);
}

// An upload counts as in progress from its request; one whose client leaves
// before its connection comes is no longer counted, and the statistics show it.
TEST_F(CMyUploadsTest, AnUploadWhoseClientLeavesLeavesTheStatistics) {
    // Reads the last statistics shown, not the current count, so it also checks that a change is
    // passed on. back() needs at least one entry, so this is called only after the request.
    auto inProgress = [&] { return server.View().statistics.back().uploadsInProgress; };
    auto reply = Upload(*client, "gone.txt", 1000);
    ASSERT_TRUE(reply && reply->error == 0);
    EXPECT_EQ(inProgress(), 1u);
    client->Close();
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().Uploads().empty(); }));
    EXPECT_EQ(inProgress(), 0u);
}

TEST(CMyUploadRequestNames, PartialNamesAndShortcuts) {
    using CMyUploadRequest::IsShortcutName;
    using CMyUploadRequest::PartialName;
    // The suffix counts only in lower case and after a name: b.cpf stays as it is, while .cpf and
    // b.CPF get one added.
    EXPECT_EQ(PartialName("b.txt"), "b.txt.cpf");
    EXPECT_EQ(PartialName("b.cpf"), "b.cpf");
    EXPECT_EQ(PartialName(".cpf"), ".cpf.cpf");
    EXPECT_EQ(PartialName("b.CPF"), "b.CPF.cpf");
    EXPECT_EQ(PartialName(std::string(251, 'x')), std::string(251, 'x') + ".cpf");
    // The result is held to 255 bytes: 251 and the 4 of the suffix just fit, so a name of 252
    // loses its last byte and one of 255 its last four.
    EXPECT_EQ(PartialName(std::string(252, 'x')), std::string(251, 'x') + ".cpf");
    EXPECT_EQ(PartialName(std::string(255, 'x')), std::string(251, 'x') + ".cpf");
    // One partial suffix is looked past, here in either case, and what remains must end in .lnk.
    // So a.lnk.CPF is a shortcut, and a.lnk.cpf.txt is not because it ends in .txt.
    for (const char* name : {"a.lnk", "a.LNK", "a.lnk.cpf", "a.lnk.CPF", ".lnk"})
        EXPECT_TRUE(IsShortcutName(name)) << name;
    for (const char* name : {"lnk", "a.lnkx", "a.cpf", "a.lnk.cpf.txt", "a.txt"})
        EXPECT_FALSE(IsShortcutName(name)) << name;
}

}  // namespace
