// Folder downloads: the item tree, and the instructions that walk it on the
// transfer connection.
#include "server/files/CMyFolderDownloads.h"

#include <filesystem>
#include <fstream>
#include <map>

#include "server/core/CMyPasswordWork.h"
#include "server/files/CMyFileDownloads.h"
#include "tests/unit/server/files/CTransferTestServer.h"

namespace {

// Plays the client side of a folder download. A request on the main connection gives the total
// size, the item count and a reference; OpenTransfer uses that reference for a second connection,
// on which the client sends a two-byte instruction and the server answers with an item header or a
// file stream. The helpers here encode the instructions and decode the headers, and the tests
// compare the result with a small tree made in SetUp. When the walk ends or the connection closes,
// the server's table of folder downloads must be empty.
struct SItemHeader {
    uint16_t kind = 0;
    std::vector<std::string> names;
    // Joins the names from the top down, so "sub" and "b.txt" give "sub/b.txt". The downloaded
    // folder itself is not part of the path.
    std::string Path() const {
        std::string path;
        for (const std::string& n : names) path += (path.empty() ? "" : "/") + n;
        return path;
    }
};

class CMyFolderDownloadsTest : public CTransferTest {
protected:
    // The client gets the download right only, which is why drop boxes are hidden from it. The
    // seven bytes of c.txt count towards the sizes expected below.
    void SetUp() override {
        WriteFile("pack/a.txt", a);
        WriteFile("pack/c.txt", BytesOf("skipped"));
        WriteFile("pack/sub/b.txt", b);
        client = LogInWith("reader", {access_DownloadFile});
        ASSERT_TRUE(client);
    }

    std::optional<STestTransaction> DownloadFolder(CTestClient& c, std::string_view name) {
        return Request(c, tran_DownloadFolder, FileFields(name));
    }

    static TBytes Instruction(uint16_t value) {
        TBytes bytes(2);
        UBytes::PutU16(bytes.data(), value);
        return bytes;
    }

    // rest:u16 kind:u16 count:u16 then count items of spare:u16 length:u8 name.
    std::optional<SItemHeader> ReadHeader(CTestClient& t) {
        auto head = Read(t, 2);
        if (!head) return std::nullopt;
        // The first number is the length of what follows it, without its own two bytes. For "sub",
        // "b.txt" that is 4 + (3 + 3) + (3 + 5) = 18.
        auto rest = Read(t, UBytes::GetU16(head->data()));
        if (!rest || rest->size() < 4) return std::nullopt;
        SItemHeader header;
        header.kind = UBytes::GetU16(rest->data());
        size_t count = UBytes::GetU16(rest->data() + 2);
        size_t at = 4;
        for (size_t k = 0; k < count; ++k) {
            if (at + 3 > rest->size()) return std::nullopt;
            size_t length = (*rest)[at + 2];
            header.names.emplace_back(rest->begin() + ptrdiff_t(at + 3),
                                      rest->begin() + ptrdiff_t(at + 3 + length));
            at += 3 + length;
        }
        // The items must use up the announced length exactly; bytes left over make the header
        // invalid.
        if (at != rest->size()) return std::nullopt;
        return header;
    }

    // The 4-byte length, then the stream.
    std::optional<TBytes> ReadFileStream(CTestClient& t) {
        auto length = Read(t, 4);
        if (!length) return std::nullopt;
        return Read(t, UBytes::GetU32(length->data()));
    }

    // The sizes matter to the tests: b has to be longer than the 1000 bytes at which its download
    // resumes.
    const TBytes a = Pattern(1000, 1);
    const TBytes b = Pattern(5000, 2);
    std::unique_ptr<CTestClient> client;
};

// 3 asks for each next item; 'a.txt' is sent whole (1), 'sub/b.txt' from
// byte 1000 (2 with a resume record), 'c.txt' passed over (3).
TEST_F(CMyFolderDownloadsTest, WalksTheTreeByTheClientsInstructions) {
    auto reply = DownloadFolder(*client, "pack");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->error, 0u) << reply->Describe();
    EXPECT_EQ(reply->GetInteger(field_TransferSize), a.size() + b.size() + 7);
    EXPECT_EQ(reply->GetInteger(field_FolderItemCount), 4u);
    EXPECT_TRUE(server.LogHas("Download \xD2pack\xD3"));
    auto t = OpenTransfer(*client, RefOf(*reply), 0, 1);
    ASSERT_TRUE(t);
    std::vector<SItemHeader> seen;
    ASSERT_TRUE(Send(*t, Instruction(CMyFolderDownloads::dlAction_NextItem)));
    for (int step = 0; step < 4; ++step) {
        auto header = ReadHeader(*t);
        ASSERT_TRUE(header) << step << ": " << t->Problem();
        seen.push_back(*header);
        const std::string path = header->Path();
        if (path == "a.txt") {
            ASSERT_TRUE(Send(*t, Instruction(CMyFolderDownloads::dlAction_SendFile)));
            auto stream = ReadFileStream(*t);
            ASSERT_TRUE(stream);
            EXPECT_EQ(ReadStream(*stream).data, a);
        } else if (path == "sub/b.txt") {
            TBytes resume = MakeResume(1000);
            TBytes bytes = Instruction(CMyFolderDownloads::dlAction_ResumeFile);
            TBytes length(2);
            UBytes::PutU16(length.data(), uint16_t(resume.size()));
            bytes.insert(bytes.end(), length.begin(), length.end());
            bytes.insert(bytes.end(), resume.begin(), resume.end());
            ASSERT_TRUE(Send(*t, bytes));
            auto stream = ReadFileStream(*t);
            ASSERT_TRUE(stream);
            EXPECT_EQ(ReadStream(*stream).data, TBytes(b.begin() + 1000, b.end()));
        }
        ASSERT_TRUE(Send(*t, Instruction(CMyFolderDownloads::dlAction_NextItem)));
    }
    EXPECT_TRUE(Closed(*t));
    std::map<std::string, uint16_t> kinds;
    for (const SItemHeader& h : seen) kinds[h.Path()] = h.kind;
    EXPECT_EQ(kinds, (std::map<std::string, uint16_t>{
                         {"a.txt", 0}, {"c.txt", 0}, {"sub", 1}, {"sub/b.txt", 0}}));
    // Depth first: a folder's items follow it at once.
    auto at = [&](const std::string& path) {
        return std::find_if(seen.begin(), seen.end(),
                            [&](const SItemHeader& h) { return h.Path() == path; }) -
               seen.begin();
    };
    EXPECT_EQ(at("sub/b.txt"), at("sub") + 1);
    EXPECT_TRUE(App().Transfers().FolderDownloads().empty());
}

// Small files go in one buffer each, a large one in several pieces, each
// brought by the one before draining; whatever follows whom, every file
// arrives whole and the walk goes on to the end.
TEST_F(CMyFolderDownloadsTest, SmallAndLargeFilesFollowEachOtherWhole) {
    const uint32_t room = CMyFileDownloads::kInlineBytes - (56 + 74 + 5);  // "n.bin" fits
    const std::map<std::string, TBytes> files = {
        {"0.bin", {}},
        {"1.bin", Pattern(room, 3)},
        {"2.bin", Pattern(3 * kTransferChunkStep + 5, 4)},
        {"3.bin", Pattern(room + 1, 5)},
        {"4.bin", Pattern(1, 6)},
    };
    for (const auto& [name, data] : files) WriteFile("mix/" + name, data);
    auto reply = DownloadFolder(*client, "mix");
    ASSERT_TRUE(reply && reply->error == 0) << (reply ? reply->Describe() : "");
    auto t = OpenTransfer(*client, RefOf(*reply), 0, 1);
    ASSERT_TRUE(t);
    std::map<std::string, TBytes> got;
    for (size_t step = 0; step < files.size(); ++step) {
        ASSERT_TRUE(Send(*t, Instruction(CMyFolderDownloads::dlAction_NextItem)));
        auto header = ReadHeader(*t);
        ASSERT_TRUE(header) << step << ": " << t->Problem();
        ASSERT_TRUE(Send(*t, Instruction(CMyFolderDownloads::dlAction_SendFile)));
        auto stream = ReadFileStream(*t);
        ASSERT_TRUE(stream) << header->Path() << ": " << t->Problem();
        got[header->Path()] = ReadStream(*stream).data;
    }
    ASSERT_TRUE(Send(*t, Instruction(CMyFolderDownloads::dlAction_NextItem)));
    EXPECT_TRUE(Closed(*t));
    EXPECT_TRUE(got == files);
}

// A folder download counts as in progress until its last item is done, and
// the statistics show it leave.
TEST_F(CMyFolderDownloadsTest, AFinishedFolderDownloadLeavesTheStatistics) {
    auto inProgress = [&] { return server.View().statistics.back().downloadsInProgress; };
    auto reply = DownloadFolder(*client, "pack");
    ASSERT_TRUE(reply && reply->error == 0);
    EXPECT_EQ(inProgress(), 1u);
    auto t = OpenTransfer(*client, RefOf(*reply), 0, 1);
    ASSERT_TRUE(t);
    // Each of the four items passed over, then the end.
    for (int step = 0; step < 5; ++step)
        ASSERT_TRUE(Send(*t, Instruction(CMyFolderDownloads::dlAction_NextItem)));
    EXPECT_TRUE(Closed(*t));
    EXPECT_TRUE(App().Transfers().FolderDownloads().empty());
    EXPECT_EQ(inProgress(), 0u);
}

// Aliases that lead back up the tree, or to an item already in it, are left
// out; so are drop boxes for a client without the privilege.
TEST_F(CMyFolderDownloadsTest, LeavesOutCyclesRepeatsAndDropBoxes) {
    namespace fs = std::filesystem;
    // Three links that must be left out: one to the folder being downloaded, one to the folder it
    // lies in and one to a file that is already an item. Following the first two would never end.
    fs::create_symlink(FilesPath("pack"), FilesPath("pack/sub/top.lnk"));
    fs::create_symlink(FilesPath("pack/sub"), FilesPath("pack/sub/self.lnk"));
    fs::create_symlink(FilesPath("pack/a.txt"), FilesPath("pack/again.lnk"));
    WriteFile("pack/Drop Box/secret.txt", BytesOf("secret"));
    WriteFile("elsewhere.txt", BytesOf("outside"));
    // Leads out of the downloaded folder to something not yet in the tree, so it counts as an
    // ordinary item with the seven bytes of its target.
    fs::create_symlink(FilesPath("elsewhere.txt"), FilesPath("pack/sub/out.lnk"));
    auto reply = DownloadFolder(*client, "pack");
    ASSERT_TRUE(reply && reply->error == 0) << reply->Describe();
    // a.txt, c.txt, sub, sub/b.txt and the alias to a file outside.
    EXPECT_EQ(reply->GetInteger(field_FolderItemCount), 5u);
    EXPECT_EQ(reply->GetInteger(field_TransferSize), a.size() + b.size() + 7 + 7);

    auto viewer = LogInWith("viewer", {access_DownloadFile, access_ViewDropBoxes});
    auto withDropBoxes = DownloadFolder(*viewer, "pack");
    // The privilege adds two items to the five above, the drop box and the file in it.
    EXPECT_EQ(withDropBoxes->GetInteger(field_FolderItemCount), 7u);
}

// A file of 4 GiB or more (sparse here) cannot be sent with the protocol's
// 32-bit sizes: the folder download leaves it out.
TEST_F(CMyFolderDownloadsTest, LeavesOutFilesOf4GiBOrMore) {
    WriteFile("pack/sub/huge.iso", {});
    std::filesystem::resize_file(FilesPath("pack/sub/huge.iso"), uint64_t(1) << 32);
    auto reply = DownloadFolder(*client, "pack");
    ASSERT_TRUE(reply && reply->error == 0) << reply->Describe();
    EXPECT_EQ(reply->GetInteger(field_FolderItemCount), 4u) << "a.txt, c.txt, sub, sub/b.txt";
    EXPECT_EQ(reply->GetInteger(field_TransferSize), a.size() + b.size() + 7);
}

// Without the privilege a folder download reaches no drop box by a link:
// aliases of a file in one, of a subfolder of one, of the drop box itself,
// and a plain link into one are left out of the tree; the aliases of a drop
// box or of a folder in one are refused when downloaded themselves.
TEST_F(CMyFolderDownloadsTest, NoLinkLeadsATreeIntoADropBox) {
    namespace fs = std::filesystem;
    WriteFile("Drop Box/secret.txt", BytesOf("secret"));
    WriteFile("Drop Box/inbox/plans.txt", BytesOf("plans"));
    WriteFile("Uploads/mine.txt", a);
    fs::create_symlink(FilesPath("Drop Box/secret.txt"), FilesPath("Uploads/secret.lnk"));
    fs::create_symlink(FilesPath("Drop Box/inbox"), FilesPath("Uploads/inbox.lnk"));
    fs::create_symlink(FilesPath("Drop Box"), FilesPath("Uploads/box.lnk"));
    fs::create_symlink(FilesPath("Drop Box/secret.txt"), FilesPath("Uploads/plain"));

    auto reply = DownloadFolder(*client, "Uploads");
    ASSERT_TRUE(reply && reply->error == 0) << reply->Describe();
    EXPECT_EQ(reply->GetInteger(field_FolderItemCount), 1u) << "mine.txt only";
    EXPECT_EQ(reply->GetInteger(field_TransferSize), a.size());
    for (std::string_view name : {"inbox.lnk", "box.lnk"}) {
        auto refused = Request(*client, tran_DownloadFolder, FileFields(name, {"Uploads"}));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->GetText(field_ErrorText),
                  "Cannot download \xD2" + std::string(name) +
                      "\xD3 because you are not permitted to access drop boxes.");
    }

    // With the privilege: mine.txt, secret.lnk, plain, inbox.lnk with
    // plans.txt, and box.lnk (whose items are already in the tree).
    auto viewer = LogInWith("viewer", {access_DownloadFile, access_ViewDropBoxes});
    auto seen = DownloadFolder(*viewer, "Uploads");
    ASSERT_TRUE(seen && seen->error == 0) << seen->Describe();
    EXPECT_EQ(seen->GetInteger(field_FolderItemCount), 6u);
}

TEST_F(CMyFolderDownloadsTest, AnEmptyFolderGrantsNothing) {
    std::filesystem::create_directories(FilesPath("empty"));
    auto reply = DownloadFolder(*client, "empty");
    ASSERT_TRUE(reply && reply->error == 0);
    EXPECT_TRUE(reply->Has(field_TransferSize));
    EXPECT_EQ(reply->GetInteger(field_FolderItemCount), 0u);
    // Without a reference the client has nothing to open a transfer connection with, and the
    // server keeps no download waiting.
    EXPECT_FALSE(reply->Has(field_RefNum));
    EXPECT_TRUE(App().Transfers().Empty());
    // The literal is split because a hex escape takes in all hex digits that follow, and the "e"
    // of "empty" would be read as part of it.
    EXPECT_FALSE(
        server.LogHas("Download \xD2"
                      "empty\xD3"));
}

TEST_F(CMyFolderDownloadsTest, RefusesMissingFoldersAndDropBoxes) {
    WriteFile("My Drop Box/x.txt", a);
    // "a.txt" does exist in "pack", but as a file, so it gets the same text as a missing folder.
    // The drop box is refused by name when it is asked for directly.
    struct SCase {
        std::string_view name;
        std::vector<std::string_view> path;
        const char* refusal;
    } cases[] = {
        {"none", {}, "Cannot download because there is no folder named \xD2none\xD3."},
        {"a.txt",
         {"pack"},
         "Cannot download because there is no folder named \xD2"
         "a.txt\xD3."},
        {"My Drop Box",
         {},
         "Cannot download \xD2My Drop Box\xD3 because you are not permitted to access drop "
         "boxes."},
    };
    for (const SCase& c : cases) {
        auto reply = Request(*client, tran_DownloadFolder, FileFields(c.name, c.path));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->GetText(field_ErrorText), c.refusal) << c.name;
    }
    EXPECT_TRUE(App().Transfers().Empty());
}

// A tree that cannot be walked (an unattached alias in it) is answered with
// the cause, and counts as no error of the server's.
TEST_F(CMyFolderDownloadsTest, AWalkThatFailsIsAnsweredWithItsCause) {
    std::filesystem::create_symlink(FilesPath("gone.txt"), FilesPath("pack/sub/broken.lnk"));
    auto reply = DownloadFolder(*client, "pack");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 1u);
    EXPECT_TRUE(reply->GetText(field_ErrorText).starts_with("Cannot download \xD2pack\xD3:\r"))
        << reply->GetText(field_ErrorText);
    EXPECT_TRUE(App().Transfers().Empty());
    EXPECT_EQ(App().GetErrorCount(), 0u);
    // The client is read again: its next request is answered.
    auto next = Request(*client, tran_GetUserList, {});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->error, 0u);
}

TEST_F(CMyFolderDownloadsTest, AClosedConnectionEndsTheDownload) {
    auto reply = DownloadFolder(*client, "pack");
    auto t = OpenTransfer(*client, RefOf(*reply), 0, 1);
    ASSERT_TRUE(Send(*t, Instruction(CMyFolderDownloads::dlAction_NextItem)));
    ASSERT_TRUE(ReadHeader(*t));
    t->Close();
    EXPECT_TRUE(LogSoon("Download connection closed"));
    EXPECT_TRUE(App().Transfers().FolderDownloads().empty());
}

// A tree of `folders` folders holding `files` empty files each, under Files.
class CFolderTreeLoadTest : public CTransferTest {
protected:
    void MakeTree(const std::string& name, uint32_t folders, uint32_t files,
                  const std::string& filePrefix = "file ") {
        for (uint32_t f = 0; f < folders; ++f) {
            std::string folder = FilesPath(name) + "/folder " + std::to_string(f);
            std::filesystem::create_directories(folder);
            for (uint32_t i = 0; i < files; ++i)
                std::ofstream(folder + "/" + filePrefix + std::to_string(i));
        }
    }
    bool WalksDone() {
        return server.PumpUntil([&] {
            return App().PasswordWork().InFlight() == 0 && App().PasswordWork().Waiting() == 0;
        });
    }
};

// The walk of 20,000 items runs off the loop: another client is served many
// times over before the walk's answer comes, and the walking client's own
// next request is answered after it, in order.
TEST_F(CFolderTreeLoadTest, AWalkHoldsOnlyItsOwnClient) {
    MakeTree("big", 100, 199);
    auto walker = LogInWith("walker", {access_DownloadFile});
    auto other = LogInWith("other", {access_DownloadFile});
    auto folder = walker->SendTransaction(tran_DownloadFolder, FileFields("big"));
    auto behind = walker->SendTransaction(tran_GetUserList);
    ASSERT_TRUE(folder && behind);
    std::optional<STestTransaction> granted;
    uint32_t servedMeanwhile = 0;
    for (int k = 0; k < 10000 && !granted; ++k) {
        granted = walker->WaitForReply(*folder, std::chrono::milliseconds(0));
        if (granted) break;
        auto reply = Request(*other, tran_GetUserList, {});
        ASSERT_TRUE(reply && reply->error == 0);
        ++servedMeanwhile;
    }
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->error, 0u) << granted->Describe();
    EXPECT_EQ(granted->GetInteger(field_FolderItemCount), 100u * 200u);
    EXPECT_GE(servedMeanwhile, 3u);
    // The request sent behind the folder's was read only after its answer.
    auto next = login.Await(*walker, [](const STestTransaction&) { return true; });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, *behind);
    EXPECT_EQ(App().GetErrorCount(), 0u);
}

// A client that leaves while its tree is walked is never answered, and the
// tree is not kept.
TEST_F(CFolderTreeLoadTest, AClientGoneBeforeItsWalkEndsHoldsNothing) {
    MakeTree("big", 50, 199);
    auto walker = LogInWith("walker", {access_DownloadFile});
    ASSERT_TRUE(walker->SendTransaction(tran_DownloadFolder, FileFields("big")));
    server.Pump(std::chrono::milliseconds(1));
    walker->Abort();
    ASSERT_TRUE(WalksDone());
    server.Pump(std::chrono::milliseconds(50));
    EXPECT_TRUE(App().Transfers().Empty());
    EXPECT_EQ(App().Transfers().TreeBytes(), 0u);
    EXPECT_EQ(App().GetErrorCount(), 0u);
}

// Items with names of 200 bytes cost over 200 bytes each, so a client holds
// fewer than seven trees of 3,000 of them (about 0.64 MB each, 4 MiB in all),
// far fewer than the 200,000 items it may hold in short names; another
// client is not held back by it, and what a tree held is given back with it.
TEST_F(CFolderTreeLoadTest, TreesAreChargedToTheirClientByTheirMemory) {
    MakeTree("long", 10, 299, std::string(190, 'n'));
    auto greedy = LogInWith("greedy", {access_DownloadFile});
    uint32_t granted = 0;
    std::optional<STestTransaction> refusal;
    while (!refusal && granted < 20) {
        auto reply = Request(*greedy, tran_DownloadFolder, FileFields("long"));
        ASSERT_TRUE(reply);
        if (reply->error != 0)
            refusal = reply;
        else
            ++granted;
    }
    EXPECT_EQ(granted, 6u);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->GetText(field_ErrorText),
              "Cannot download \xD2long\xD3 because it holds more items than you may download at "
              "once.");
    EXPECT_LE(App().Transfers().TreeBytes(), CMyTransfers::kMaxTreeBytesPerClient);
    EXPECT_GT(App().Transfers().TreeBytes(), 6 * 3000 * 200);

    auto other = LogInWith("other", {access_DownloadFile});
    auto reply = Request(*other, tran_DownloadFolder, FileFields("long"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u) << reply->Describe();
    greedy->Close();
    other->Close();
    EXPECT_TRUE(server.PumpUntil([&] { return App().Transfers().Empty(); }));
    EXPECT_EQ(App().Transfers().TreeBytes(), 0u);
}

// Once every client's trees together fill the server's room, a folder that
// does not fit what is left is refused with its own text, whoever asks.
TEST_F(CFolderTreeLoadTest, TheServersRoomForTreesIsSharedByAll) {
    MakeTree("pack", 10, 99);
    CMyTransfers& transfers = App().Transfers();
    auto held = std::make_unique<SFolderDownload>();
    held->ref = transfers.NewRefNum(true);
    held->created = UDateTime::GetSeconds();
    held->clientID = 999;  // nobody's: its record only takes room
    held->items = 1;
    held->treeBytes = CMyTransfers::kMaxTreeBytes - 10000;
    SFolderDownload* heldRecord = held.get();
    transfers.AddRunning(std::move(held));

    auto client = LogInWith("client", {access_DownloadFile});
    CMyFolderTree::SLimits limits = transfers.FolderTreeLimits(login.UserID("client"));
    EXPECT_EQ(limits.bytes, 10000u);
    EXPECT_EQ(limits.items, 10000u / CMyFolderTree::kLeastItemBytes);
    auto reply = Request(*client, tran_DownloadFolder, FileFields("pack"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetText(field_ErrorText),
              "Cannot download \xD2pack\xD3 because the server holds too many folder downloads "
              "now. Try again later.");

    heldRecord->clientLeft = true;  // dropped by the next pass, as a departed client's
    Later(0);
    ASSERT_TRUE(server.PumpUntil([&] { return transfers.FolderDownloads().empty(); }));
    auto granted = Request(*client, tran_DownloadFolder, FileFields("pack"));
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->error, 0u) << granted->Describe();
    EXPECT_EQ(granted->GetInteger(field_FolderItemCount), 10u * 100u);
}

}  // namespace
