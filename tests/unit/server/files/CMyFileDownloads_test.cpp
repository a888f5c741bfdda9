// File downloads end to end: the request, the transfer connection, the bytes.
#include "server/files/CMyFileDownloads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/CMyApplicationTestAccess.h"
#include "tests/unit/server/files/CTransferTestServer.h"

namespace {

// Each test starts with a 1000 byte file and a logged in client that may download but has no right
// to see into drop boxes. Tests that need other rights log in a further client.
class CMyFileDownloadsTest : public CTransferTest {
protected:
    void SetUp() override {
        WriteFile("a.txt", content);
        client = LogInWith("reader", {access_DownloadFile});
        ASSERT_TRUE(client);
    }

    // Options and resume data are added only when they are given, so a plain call sends a request
    // without those fields rather than with zero or empty ones.
    std::optional<STestTransaction> Download(std::string_view name, uint32_t options = 0,
                                             const TBytes& resume = {}) {
        CTestFields fields = FileFields(name);
        if (options) fields.AddInteger(field_TransferOptions, options);
        if (!resume.empty()) fields.AddBytes(field_ResumeData, resume);
        return Request(*client, tran_DownloadFile, fields);
    }

    const TBytes content = Pattern(1000);
    std::unique_ptr<CTestClient> client;
};

TEST_F(CMyFileDownloadsTest, SendsTheFlattenedFileByteForByte) {
    auto reply = Download("a.txt");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->error, 0u) << reply->Describe();
    const TBytes ref = RefOf(*reply);
    ASSERT_EQ(ref.size(), 4u);
    EXPECT_EQ(ref[0] & 1, 1) << "the download bit";
    EXPECT_FALSE(reply->Has(field_QueuePosition));
    const uint32_t size = reply->GetInteger(field_TransferSize);
    EXPECT_TRUE(
        server.LogHas("Download \xD2"
                      "a.txt\xD3"));
    EXPECT_EQ(App().GetCounters().downloadCounter, 1u);

    auto t = OpenTransfer(*client, ref);
    ASSERT_TRUE(t);
    auto bytes = Read(*t, size);
    ASSERT_TRUE(bytes) << t->Problem();
    EXPECT_EQ((*bytes)[4], 0);
    EXPECT_EQ((*bytes)[5], 1);
    SReadStream stream = ReadStream(*bytes);
    ASSERT_TRUE(stream.wellFormed);
    EXPECT_EQ(std::string(stream.info.begin(), stream.info.begin() + 4), "MWIN");
    EXPECT_EQ(stream.data, content);
    EXPECT_EQ(size, 56 + stream.info.size() + content.size());
    EXPECT_TRUE(server.LogHas("Download connection established"));
    EXPECT_TRUE(LogSoon("Download complete"));
    EXPECT_TRUE(t->ReceivesNothing(std::chrono::milliseconds(20)));

    t->Close();
    EXPECT_TRUE(LogSoon("Download connection closed"));
    EXPECT_TRUE(App().Transfers().FileDownloads().empty());
}

TEST_F(CMyFileDownloadsTest, ResumesWhereTheClientsRecordSays) {
    auto reply = Download("a.txt", 0, MakeResume(400));
    ASSERT_TRUE(reply && reply->error == 0);
    auto t = OpenTransfer(*client, RefOf(*reply));
    auto bytes = Read(*t, reply->GetInteger(field_TransferSize));
    ASSERT_TRUE(bytes);
    SReadStream stream = ReadStream(*bytes);
    ASSERT_TRUE(stream.wellFormed);
    // A resume at 400 leaves bytes 400 to 999, so the data part holds 600 bytes. The stream around
    // it is still well formed, and the announced size covers what is really sent.
    EXPECT_EQ(stream.data, TBytes(content.begin() + 400, content.end()));
}

// A small stream goes in one buffer with the file's bytes read into it, a
// larger one as a file segment behind its headers, one of several pieces in
// full segments with its end pushed: every size about those bounds, whole
// and resumed, arrives byte for byte and completes.
TEST_F(CMyFileDownloadsTest, EverySizeAboutThePieceBoundsArrivesWhole) {
    const uint32_t prefix = 56 + 74 + 5;  // headers and INFO of "f.bin"
    const uint32_t inline_ = CMyFileDownloads::kInlineBytes;
    struct SCase {
        uint32_t size;
        uint32_t resumeAt;  // 0: the whole file
    } cases[] = {
        {0, 0},
        {1, 0},
        {inline_ - prefix, 0},
        {inline_ - prefix + 1, 0},
        {inline_ - prefix + 1, 2},
        {inline_ + 1, inline_ - prefix},
        {3 * kTransferChunkStep + 17, 0},
        {3 * kTransferChunkStep + 17, kTransferChunkStep},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " from " << c.resumeAt);
        const TBytes data = Pattern(c.size, 9);
        WriteFile("f.bin", data);
        auto reply = Download("f.bin", 0, c.resumeAt ? MakeResume(c.resumeAt) : TBytes{});
        ASSERT_TRUE(reply && reply->error == 0);
        const uint32_t size = reply->GetInteger(field_TransferSize);
        EXPECT_EQ(size, prefix + c.size - c.resumeAt);
        auto t = OpenTransfer(*client, RefOf(*reply));
        ASSERT_TRUE(t);
        auto bytes = Read(*t, size);
        ASSERT_TRUE(bytes) << t->Problem();
        SReadStream stream = ReadStream(*bytes);
        ASSERT_TRUE(stream.wellFormed);
        EXPECT_TRUE(stream.data == TBytes(data.begin() + c.resumeAt, data.end()));
        EXPECT_TRUE(t->ReceivesNothing(std::chrono::milliseconds(5)));
        t->Close();
        EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().FileDownloads().empty(); }));
    }
}

TEST_F(CMyFileDownloadsTest, ViewModeSendsThePlainBytes) {
    auto reply = Download("a.txt", transferOpt_View);
    ASSERT_TRUE(reply && reply->error == 0);
    // In view mode the size is that of the file alone, 1000 bytes, with no stream headers or
    // information part added.
    EXPECT_EQ(reply->GetInteger(field_TransferSize), content.size());
    EXPECT_TRUE(
        server.LogHas("View \xD2"
                      "a.txt\xD3"));
    auto t = OpenTransfer(*client, RefOf(*reply));
    EXPECT_EQ(Read(*t, content.size()), content);
}

// Covers a missing file, a folder asked for as a file, a missing folder in the path, and drop
// boxes. The rule for drop boxes also reaches folders below one, as the case with "deep" shows.
TEST_F(CMyFileDownloadsTest, RefusesWhatItCannotSend) {
    WriteFile("Drop Box/in.txt", content);
    WriteFile("Drop Box/deep/in.txt", content);
    struct SCase {
        std::string_view name;
        std::vector<std::string_view> path;
        const char* refusal;
    } cases[] = {
        {"none.txt", {}, "Cannot download because there is no file named \xD2none.txt\xD3."},
        {"Drop Box",
         {},
         "Cannot download because there is no file named \xD2"
         "Drop Box\xD3."},
        {"in.txt", {"Drop Box"}, "Cannot download \xD2in.txt\xD3 because it is in a drop box."},
        {"in.txt",
         {"Drop Box", "deep"},
         "Cannot download \xD2in.txt\xD3 because it is in a drop box."},
        {"a.txt",
         {"missing"},
         "Cannot download because there is no file named \xD2"
         "a.txt\xD3."},
    };
    for (const SCase& c : cases) {
        CTestFields fields = FileFields(c.name, c.path);
        auto reply = Request(*client, tran_DownloadFile, fields);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->error, 1u) << c.name;
        EXPECT_EQ(reply->GetText(field_ErrorText), c.refusal);
    }
    // A refused request must leave neither a transfer record nor a count behind.
    EXPECT_TRUE(App().Transfers().Empty());
    EXPECT_EQ(App().GetCounters().downloadCounter, 0u);
}

TEST_F(CMyFileDownloadsTest, AClientWithTheDropBoxPrivilegeDownloadsFromDropBoxes) {
    WriteFile("Drop Box/in.txt", content);
    auto viewer = LogInWith("viewer", {access_DownloadFile, access_ViewDropBoxes});
    auto reply = Request(*viewer, tran_DownloadFile, FileFields("in.txt", {"Drop Box"}));
    ASSERT_TRUE(reply);
    // The same request that is refused for the fixture's client succeeds here, so the privilege
    // alone makes the difference.
    EXPECT_EQ(reply->error, 0u) << reply->Describe();
}

// The drop-box rule holds for where a file really lies: an alias of a
// drop-box subfolder, an alias of a file in one, the ".lnk" found for a name
// without it, and a plain link (an older server let a client rename an
// alias into one) all lead into the drop box and are refused.
TEST_F(CMyFileDownloadsTest, ADropBoxStaysClosedThroughAliasesAndLinks) {
    namespace fs = std::filesystem;
    WriteFile("Drop Box/secret.txt", content);
    WriteFile("Drop Box/inbox/plans.txt", content);
    fs::create_directories(FilesPath("Uploads"));
    fs::create_symlink(FilesPath("Drop Box/inbox"), FilesPath("Uploads/inbox.lnk"));
    fs::create_symlink(FilesPath("Drop Box/secret.txt"), FilesPath("Uploads/secret.lnk"));
    fs::create_symlink(FilesPath("Drop Box/secret.txt"), FilesPath("Uploads/plain"));
    fs::create_symlink(FilesPath("Drop Box"), FilesPath("Uploads/box.lnk"));
    struct SCase {
        std::string_view name;
        std::vector<std::string_view> path;
    } cases[] = {
        {"plans.txt", {"Uploads", "inbox.lnk"}},
        {"secret.lnk", {"Uploads"}},
        {"secret", {"Uploads"}},
        {"plain", {"Uploads"}},
        {"secret.txt", {"Uploads", "box.lnk"}},
    };
    auto viewer = LogInWith("viewer", {access_DownloadFile, access_ViewDropBoxes});
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto reply = Request(*client, tran_DownloadFile, FileFields(c.name, c.path));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->GetText(field_ErrorText), "Cannot download \xD2" + std::string(c.name) +
                                                       "\xD3 because it is in a drop box.");
        auto seen = Request(*viewer, tran_DownloadFile, FileFields(c.name, c.path));
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->error, 0u) << seen->Describe();
    }
    EXPECT_EQ(App().GetCounters().downloadCounter, std::size(cases));
}

// A handshake from another address, or naming a record that is already
// connected, is refused; the record is left to its own client.
TEST_F(CMyFileDownloadsTest, OnlyTheRequestersAddressMayConnectAndOnlyOnce) {
    auto reply = Download("a.txt", transferOpt_View);
    ASSERT_TRUE(reply && reply->error == 0);
    const TBytes ref = RefOf(*reply);
    // The reference number is right and only the source address differs, so knowing the number is
    // not enough to claim the download.
    auto stranger = OpenTransferFrom("127.0.9.9", ref);
    EXPECT_TRUE(Closed(*stranger));
    EXPECT_EQ(CountInLog("Transfer connection establish failed!"), 1u);

    auto t = OpenTransfer(*client, ref);
    // Reading the first 100 bytes makes sure that this connection owns the record before a second
    // one tries to claim it.
    auto first = Read(*t, 100, std::chrono::milliseconds(2000));
    auto second = OpenTransfer(*client, ref);
    EXPECT_TRUE(Closed(*second));
    EXPECT_EQ(CountInLog("Transfer connection establish failed!"), 2u);
    // The remaining 900 bytes must continue where the first read stopped. Joined together, the two
    // parts show that the refused connections neither took bytes nor restarted the transfer.
    auto rest = Read(*t, content.size() - 100);
    ASSERT_TRUE(first && rest);
    first->insert(first->end(), rest->begin(), rest->end());
    EXPECT_EQ(*first, content);
}

TEST_F(CMyFileDownloadsTest, AWrongMagicOrAnUnknownNumberIsRefused) {
    auto reply = Download("a.txt");
    TBytes ref = RefOf(*reply);
    auto wrongMagic = std::make_unique<CTestClient>();
    // Connects by hand to the transfer port, one above the server's main port, because the
    // handshake has to carry a wrong magic. The source address is the client's own, so it cannot
    // be the reason for the refusal.
    ASSERT_TRUE(wrongMagic->Connect(uint16_t(server.Port() + 1), client->SourceAddress()));
    wrongMagic->SendTransferHandshake(ref, 0, 0, "HTXF");
    EXPECT_TRUE(Closed(*wrongMagic));
    TBytes unknown = ref;
    // Changes one bit in the last byte, which leaves the download bit in the first byte set. The
    // number still looks like a download but names no record.
    unknown[3] ^= 0x40;
    auto stranger = OpenTransfer(*client, unknown);
    EXPECT_TRUE(Closed(*stranger));
    EXPECT_EQ(CountInLog("Transfer connection establish failed!"), 2u);
    // A folder handshake does not name a file download either.
    auto asFolder = OpenTransfer(*client, ref, 0, 1);
    EXPECT_TRUE(Closed(*asFolder));
    // After three refused handshakes the record must still be there for a correct one.
    auto t = OpenTransfer(*client, ref);
    EXPECT_TRUE(Read(*t, reply->GetInteger(field_TransferSize)));
}

TEST_F(CMyFileDownloadsTest, AHalfHandshakeWaitsThenIsClosedAfterThirtySeconds) {
    auto reply = Download("a.txt", transferOpt_View);
    TBytes ref = RefOf(*reply);
    auto half = std::make_unique<CTestClient>();
    ASSERT_TRUE(half->Connect(uint16_t(server.Port() + 1), client->SourceAddress()));
    ASSERT_TRUE(half->SendRaw(std::string_view("CVXF\0\0\0\0", 8)));
    server.Pump();
    ASSERT_EQ(App().Transfers().PendingConnections().size(), 1u);
    // Meanwhile another transfer goes on.
    auto t = OpenTransfer(*client, ref);
    EXPECT_EQ(Read(*t, content.size()), content);
    Later(29);
    EXPECT_EQ(App().Transfers().PendingConnections().size(), 1u);
    Later(2);
    EXPECT_TRUE(Closed(*half));
    EXPECT_TRUE(App().Transfers().PendingConnections().empty());
}

TEST_F(CMyFileDownloadsTest, BannedAddressesAreClosedAtOnceOnTheTransferPort) {
    in_addr address{};
    inet_pton(AF_INET, client->SourceAddress().c_str(), &address);
    for (bool permanent : {false, true}) {
        SCOPED_TRACE(permanent ? "permanent" : "temporary");
        if (permanent) {
            UDateTime::AdvanceForTesting(1801);  // the temporary ban expires
            App().AddPermanentBan(address.s_addr, "test");
        } else {
            App().AddTemporaryBan(address.s_addr);
        }
        auto reply = Download("a.txt");
        ASSERT_TRUE(reply && reply->error == 0);
        auto t = OpenTransfer(*client, RefOf(*reply));
        EXPECT_TRUE(Closed(*t));
        EXPECT_TRUE(App().Transfers().PendingConnections().empty());
        ASSERT_FALSE(App().Transfers().FileDownloads().empty());
        EXPECT_FALSE(App().Transfers().FileDownloads().back()->connection);
    }
    EXPECT_FALSE(server.LogHas("Transfer connection establish failed!"));
}

TEST_F(CMyFileDownloadsTest, ADownloadWhoseConnectionNeverComesIsDroppedAfter500Seconds) {
    ASSERT_TRUE(Download("a.txt"));
    Later(499);
    EXPECT_EQ(App().Transfers().FileDownloads().size(), 1u);
    Later(2);
    EXPECT_TRUE(App().Transfers().FileDownloads().empty());
    EXPECT_TRUE(server.LogHas("Download aborted (no response)"));
}

// A client that goes away in the middle of a large download takes only its
// own transfer with it.
TEST_F(CMyFileDownloadsTest, AClientKilledMidDownloadLeavesTheServerServingOthers) {
    // 8 MiB is far more than the 1 MiB read before the abort, which makes it very likely that the
    // server still has data to send when both connections break.
    const TBytes big = Pattern(8 << 20, 3);
    WriteFile("big.bin", big);
    auto reply = Download("big.bin", transferOpt_View);
    auto t = OpenTransfer(*client, RefOf(*reply));
    ASSERT_TRUE(Read(*t, 1 << 20));
    t->Abort();
    client->Abort();
    // Both connections were aborted, and the transfer record has to disappear without any orderly
    // close from the client.
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().Empty(); }));

    auto other = LogInWith("other", {access_DownloadFile});
    auto again = Request(*other, tran_DownloadFile, FileFields("big.bin"));
    ASSERT_TRUE(again && again->error == 0);
    auto t2 = OpenTransfer(*other, RefOf(*again));
    // This download is not in view mode, so the file arrives inside a stream and is unpacked for
    // the comparison. The longer timeout allows for its 8 MiB.
    auto bytes = Read(*t2, again->GetInteger(field_TransferSize), std::chrono::milliseconds(20000));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(ReadStream(*bytes).data, big);
}

// A chunk grows by 102400 when nothing is left unsent and by another 102400 when the last send was
// recent: 5 ticks ago counts as quick, 100 does not. The sum is capped: 2000000 plus two steps is
// 2204800, which becomes 2097152.
TEST(CMyFileDownloadsChunkRule, GrowsByStepsUpToTwoMiB) {
    using CMyFileDownloads::GrowChunk;
    struct SCase {
        uint32_t chunk, unsent, lastSend, now, expected;
    } cases[] = {
        {102400, 0, 0, 100, 204800},     // drained, slow: one step
        {102400, 5, 0, 100, 102400},     // not drained, slow: none
        {102400, 0, 95, 100, 307200},    // drained and quick: two steps
        {102400, 7, 95, 100, 204800},    // quick only
        {2097152, 0, 99, 100, 2097152},  // capped
        {2000000, 0, 99, 100, 2097152},  // capped
    };
    for (const SCase& c : cases)
        EXPECT_EQ(GrowChunk(c.chunk, c.unsent, c.lastSend, c.now), c.expected) << c.chunk;
}

}  // namespace

namespace {

TEST_F(CMyFileDownloadsTest, TheBannerGoesOutAsPlainBytes) {
    const TBytes image = Pattern(700, 9);
    {
        std::ofstream(server.Folder() + "/banner.jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    CMyApplicationTestAccess::EditSettings(App()).optionFlags |= optLocalBanner;
    CMyApplicationTestAccess::EditSettings(App()).bannerImageFile.Assign("banner.jpg");
    App().LoadAgreement();
    auto reply = Request(*client, tran_DownloadBanner, {});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->error, 0u) << reply->Describe();
    EXPECT_EQ(reply->GetInteger(field_TransferSize), image.size());
    auto t = OpenTransfer(*client, RefOf(*reply), 0, 2);
    EXPECT_EQ(Read(*t, image.size()), image);
    EXPECT_TRUE(server.LogHas("Download banner complete"));
    t->Close();
    EXPECT_TRUE(LogSoon("Download connection closed"));
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().BannerDownloads().empty(); }));
}

// The generic refusal with the cause, and nothing toward the server reset.
TEST_F(CMyFileDownloadsTest, WithoutABannerThereIsNothingToDownload) {
    const uint16_t errorsBefore = App().GetErrorCount();
    auto reply = Request(*client, tran_DownloadBanner, {});
    ASSERT_TRUE(reply) << "a request without a banner is answered";
    EXPECT_EQ(reply->error, 1u);
    EXPECT_EQ(
        reply->GetText(field_ErrorText).rfind("The server could not complete the request:\r", 0),
        0u)
        << reply->Describe();
    EXPECT_EQ(App().GetErrorCount(), errorsBefore);
    EXPECT_TRUE(App().Transfers().Empty());
}

// Holds every descriptor the process may still open, by lowering its soft
// limit to a few above what is open now; gives them back when it goes.
class CNoDescriptorsLeft {
public:
    CNoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                     std::filesystem::directory_iterator{}) +
                       8;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    }
    ~CNoDescriptorsLeft() {
        for (int fd : held_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

// Out of descriptors, a download cannot open its file: the request is
// answered with the cause, and the error log that cannot be opened either
// costs a line in the log instead.
TEST_F(CMyFileDownloadsTest, WithoutADescriptorLeftADownloadIsAnsweredWithTheCause) {
    std::optional<STestTransaction> reply;
    {
        CNoDescriptorsLeft exhausted;
        reply = Download("a.txt");
    }
    ASSERT_TRUE(reply) << "the download is answered";
    EXPECT_EQ(reply->error, 1u);
    EXPECT_EQ(
        reply->GetText(field_ErrorText).rfind("The server could not complete the request:\r", 0),
        0u)
        << reply->Describe();
    EXPECT_TRUE(server.LogHas("The error log could not be written"));
    EXPECT_EQ(App().GetErrorCount(), 0u);
    EXPECT_TRUE(App().Transfers().Empty());
    auto again = Download("a.txt");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->error, 0u) << "served again once descriptors are free";
}

// The protocol's sizes are 32 bits. A file of 4 GiB or more (sparse here)
// is listed with the largest size that fits, and a download of it, plain or
// as a view, is refused with a text that says why.
TEST_F(CMyFileDownloadsTest, AFileOf4GiBOrMoreIsListedAtTheLargestSizeAndNotSent) {
    for (uint64_t size : {uint64_t(1) << 32, (uint64_t(1) << 32) + 4096}) {
        std::filesystem::resize_file(FilesPath("a.txt"), size);
        auto listing = Request(*client, tran_GetFileList, {});
        ASSERT_TRUE(listing && listing->error == 0);
        const STestField* entry = listing->Find(field_FileListEntry);
        ASSERT_TRUE(entry && entry->bytes.size() >= 12);
        EXPECT_EQ(UBytes::GetU32(&entry->bytes[8]), 4294967295u) << size;

        for (uint32_t options : {0u, transferOpt_View}) {
            auto reply = Download("a.txt", options);
            ASSERT_TRUE(reply) << "the download is answered";
            EXPECT_EQ(reply->error, 1u);
            EXPECT_EQ(reply->GetText(field_ErrorText),
                      "Cannot download \xD2"
                      "a.txt\xD3 because it is too large: a transfer is less than 4 GiB.");
        }
    }
    EXPECT_TRUE(App().Transfers().Empty());
    EXPECT_EQ(App().GetErrorCount(), 0u);
}

// Client information lists the running file downloads and the uploads with
// their progress.
TEST_F(CMyFileDownloadsTest, ClientInformationShowsRunningTransfers) {
    std::filesystem::create_directories(FilesPath("Uploads"));
    login.AddAccount("both", "pw", CTestLogin::Access({access_DownloadFile, access_UploadFile}));
    auto both = login.LogIn("both", "pw", "both");
    auto admin = LogInWith("admin", {access_GetClientInfo});
    CTestFields who;
    who.AddInteger(field_UserID, login.UserID("both"));

    auto none = Request(*admin, tran_GetClientInfo, who);
    ASSERT_TRUE(none);
    EXPECT_NE(none->GetText(field_Data).find("-- Downloads -----------\r\rNone.\r"),
              std::string::npos);

    auto down = Request(*both, tran_DownloadFile,
                        FileFields("a.txt").AddInteger(field_TransferOptions, transferOpt_View));
    auto t = OpenTransfer(*both, RefOf(*down));
    ASSERT_TRUE(Read(*t, content.size()));
    const TBytes stream = MakeStream("u.bin", Pattern(1865));
    ASSERT_EQ(stream.size(), 2000u);
    CTestFields up = FileFields("u.bin", {"Uploads"});
    up.AddInteger(field_TransferSize, 2000);
    auto upReply = Request(*both, tran_UploadFile, up);
    ASSERT_TRUE(upReply && upReply->error == 0) << upReply->Describe();
    auto u = OpenTransfer(*both, RefOf(*upReply), 2000);
    ASSERT_TRUE(Send(*u, TBytes(stream.begin(), stream.begin() + 500)));
    ASSERT_TRUE(server.PumpUntil([&] {
        return !App().Transfers().Uploads().empty() &&
               App().Transfers().Uploads()[0]->received == 500;
    }));

    auto info = Request(*admin, tran_GetClientInfo, who);
    ASSERT_TRUE(info);
    const std::string text = info->GetText(field_Data);
    EXPECT_NE(text.find("a.txt                 100% <1K\r"), std::string::npos) << text;
    EXPECT_NE(text.find("u.bin                 25%  1K\r"), std::string::npos) << text;
}

}  // namespace

namespace {

// A file that shrinks under its download is an error: that download's
// connection is shut down and error recovery runs, the others go on.
TEST_F(CMyFileDownloadsTest, AnErrorEndsOneTransferAndTheOthersGoOn) {
    WriteFile("shrinks.bin", Pattern(500000, 4));
    auto shrinking = Download("shrinks.bin", transferOpt_View);
    auto fine = Download("a.txt", transferOpt_View);
    ASSERT_TRUE(shrinking && fine);
    std::filesystem::resize_file(FilesPath("shrinks.bin"), 10);
    const uint16_t errorsBefore = App().GetErrorCount();
    auto broken = OpenTransfer(*client, RefOf(*shrinking));
    auto t = OpenTransfer(*client, RefOf(*fine));
    EXPECT_TRUE(Closed(*broken));
    EXPECT_GT(App().GetErrorCount(), errorsBefore);
    EXPECT_EQ(Read(*t, content.size()), content);
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().FileDownloads().size() == 1; }));
}

// A download holds its file closed until its connection comes, then opens it
// again: a file that has gone meanwhile ends that download with a log line
// (no error recovery: a client that may delete it could cause it), one that
// changed size is an error like a file that shrinks while it is sent (see
// above), and a file that is the same is sent as granted.
TEST_F(CMyFileDownloadsTest, TheFileIsOpenedWhenTheTransferConnects) {
    WriteFile("gone.bin", Pattern(3000, 5));
    auto gone = Download("gone.bin");
    auto same = Download("a.txt", transferOpt_View);
    ASSERT_TRUE(gone && same);
    for (const auto& d : App().Transfers().FileDownloads())
        EXPECT_FALSE(d->file->IsOpen()) << "granted, not yet connected: " << d->file->Path();
    std::filesystem::remove(FilesPath("gone.bin"));
    const uint16_t errorsBefore = App().GetErrorCount();
    auto t = OpenTransfer(*client, RefOf(*gone));
    EXPECT_TRUE(Closed(*t));
    EXPECT_EQ(CountInLog("Download aborted (the file cannot be opened)"), 1u);
    EXPECT_EQ(App().GetErrorCount(), errorsBefore);
    t = OpenTransfer(*client, RefOf(*same));
    EXPECT_EQ(Read(*t, content.size()), content);
}

}  // namespace
