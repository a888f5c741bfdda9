// Encrypted connections against the real server: TLS and plain clients on
// the same ports, transfers that follow their session, the "required" mode,
// the certificate read again on SIGHUP, the key check at start-up, and TLS
// handshakes that are hostile or left half-open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/UBytes.h"
#include "protocol/TransactionIDs.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"
#include "tests/support/STestUploadStream.h"
#include "tests/support/UTestSessions.h"

namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<uint8_t>;

// Gives repeatable test bytes that depend on both position and seed. With seed 1 the first three
// bytes are 7, 138 and 13 (269 & 0xFF). The i / 251 term keeps the sequence from repeating every
// 256 bytes: byte 256 is 8 where byte 0 was 7, so data that lands at the wrong offset does not
// compare equal by accident.
TBytes Pattern(size_t n, uint32_t seed) {
    TBytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t((i * 131 + seed * 7 + i / 251) & 0xFF);
    return bytes;
}

// Fields that name a file for a download or upload request. An empty folder leaves field_FilePath
// out altogether.
CTestFields FileFields(std::string_view name, std::string_view folder = {}) {
    CTestFields fields;
    fields.AddText(field_FileName, name);
    if (!folder.empty()) {
        // The path holds one folder name: a 16-bit 1, two zero bytes, a length byte, then the
        // name. "Uploads" gives 2 + 2 + 1 + 7 = 12 bytes. The length is a single byte, so a name
        // must stay below 256 characters, and a slash in it would not be split into two folders.
        TBytes path(2);
        UBytes::PutU16(path.data(), 1);
        path.insert(path.end(), {0, 0, uint8_t(folder.size())});
        path.insert(path.end(), folder.begin(), folder.end());
        fields.AddBytes(field_FilePath, path);
    }
    return fields;
}

// A ClientHello's record header announcing 16 KiB, and that many bytes.
std::string OversizedHello() {
    // The length 11 must be given because the literal contains zero bytes, at which a plain C
    // string would end. Five bytes are the record header, whose length 0x4000 is 16384; the other
    // six already belong to the body, hence 16384 - 6 filler bytes. The inner handshake length
    // 0x3ffc is 16380, the record's length less its own four-byte header, so the two lengths
    // agree.
    std::string hello("\x16\x03\x01\x40\x00\x01\x00\x3f\xfc\x03\x03", 11);
    return hello + std::string(16384 - 6, 'A');
}

// Each test gets a fresh server folder with two accounts, an upload folder and a TLS identity, but
// no running server. Tests first write the files they need, then call Start(), log in, and use
// Request() to obtain the reference with which OpenTransfer() claims a transfer.
class EncryptionTest : public ::testing::Test {
protected:
    static constexpr const char* kPassword = "pw";

    void SetUp() override {
        for (const char* login : {"ann", "bob"})
            CTestLogin::WriteAccount(
                server.PathOf("Users"), login, kPassword,
                CTestLogin::Access({access_NoAgreement, access_AnyName, access_DownloadFile,
                                    access_UploadFile, access_ReadChat, access_SendChat}));
        std::filesystem::create_directories(server.PathOf("Files/Uploads"));
        // Kept so that a test can compare it with the key a client is shown when it connects.
        fingerprint = server.WriteTlsIdentity();
    }
    void Start() { ASSERT_TRUE(server.Start()) << server.Problem(); }
    // Replaces the whole Server.conf. A server that is already running learns of it through
    // Reload().
    void SetMode(const char* mode) {
        server.WriteFile("Server.conf", std::string("[tls]\nmode = \"") + mode + "\"\n");
    }
    // SIGHUP, and the line it leads to.
    bool Reload(const std::string& line) {
        // The log's size is taken before the signal: an equal line from an earlier reload does not
        // count, and one written before the wait begins is not missed.
        size_t logStart = server.StdoutSize();
        kill(server.Pid(), SIGHUP);
        return server.WaitForLogLine(line, 5s, logStart).has_value();
    }

    std::unique_ptr<CTestClient> LogIn(ETestStream stream, const char* login, uint32_t index) {
        return UTestSessions::LogIn(stream, server.Port(), login, kPassword, index);
    }
    // Empty when the request could not be sent or no reply was obtained. A reply may still carry
    // an error, so callers check both the result and its error field.
    std::optional<STestTransaction> Request(CTestClient& client, uint16_t type,
                                            const CTestFields& fields) {
        auto id = client.SendTransaction(type, fields);
        return id ? client.WaitForReply(*id) : std::nullopt;
    }
    // Yields empty bytes when the reply has no reference, so callers check the reply before they
    // use this.
    static TBytes RefOf(const STestTransaction& reply) {
        const STestField* f = reply.Find(field_RefNum);
        return f ? f->bytes : TBytes{};
    }
    // A transfer connection from the owner's address with its handshake sent.
    std::unique_ptr<CTestClient> OpenTransfer(ETestStream stream, const CTestClient& owner,
                                              const TBytes& ref, uint32_t size = 0) {
        // The reference comes from the reply to the owner's request. Uploads pass the size of the
        // stream they announce, downloads leave it 0. A null result has already been recorded as a
        // failure, but the test goes on, so callers assert the pointer before using it.
        auto t = std::make_unique<CTestClient>(stream);
        if (!t->Connect(server.TransferPort(), owner.SourceAddress()) ||
            !t->SendTransferHandshake(ref, size, 0)) {
            // ADD_FAILURE is used because GoogleTest's ASSERT macros work only in functions that
            // return void.
            ADD_FAILURE() << "transfer connection: " << t->Problem();
            return nullptr;
        }
        return t;
    }

    CServerFolder server;
    std::string fingerprint;
};

// A TLS client and a plain one on the same ports hear each other's chat; the
// TLS one downloads a file and uploads one in two goes (resumed), both over
// TLS on the transfer port.
TEST_F(EncryptionTest, TlsBesidePlainLogsInChatsDownloadsAndResumesAnUpload) {
    const TBytes content = Pattern(300000, 1);
    server.WriteFile("Files/big.bin", std::string(content.begin(), content.end()));
    Start();
    auto ann = LogIn(ETestStream::tls, "ann", 0);
    auto bob = LogIn(ETestStream::plain, "bob", 1);
    ASSERT_TRUE(ann && bob);
    EXPECT_EQ(ann->PeerFingerprint(), fingerprint);
    EXPECT_TRUE(server.WaitForLogLine("Connection established (encrypted)"));

    // Runs once in each direction. The text carries the sender's address, so a chat line that came
    // from the receiver itself is passed over and does not count as heard.
    for (auto [from, to] : {std::pair{ann.get(), bob.get()}, std::pair{bob.get(), ann.get()}}) {
        CTestFields chat;
        chat.AddText(field_Data, "line from " + from->SourceAddress());
        ASSERT_TRUE(from->SendTransaction(tran_SendChat, chat));
        auto heard = to->WaitFor([&](const STestTransaction& t) {
            return t.type == tran_ChatLine &&
                   t.GetText(field_Data).find(from->SourceAddress()) != std::string::npos;
        });
        EXPECT_TRUE(heard) << to->Problem();
    }

    auto download = Request(*ann, tran_DownloadFile, FileFields("big.bin"));
    ASSERT_TRUE(download && download->error == 0) << ann->Problem();
    // The size covers the whole transfer stream, which is more than the file's own bytes.
    uint32_t size = download->GetInteger(field_TransferSize);
    auto in = OpenTransfer(ETestStream::tls, *ann, RefOf(*download));
    ASSERT_TRUE(in);
    auto bytes = in->ReadBytes(size, 10s);
    ASSERT_TRUE(bytes) << in->Problem();
    // Must hold before the comparison below, which steps back 300000 bytes from the end and would
    // otherwise start before the buffer.
    ASSERT_GE(bytes->size(), content.size());
    EXPECT_TRUE(
        std::equal(content.begin(), content.end(), bytes->end() - ptrdiff_t(content.size())))
        << "the file's bytes end the stream";

    const TBytes data = Pattern(40000, 5);
    const TBytes whole = MakeStream("up.bin", data);
    CTestFields upload = FileFields("up.bin", "Uploads");
    upload.AddInteger(field_TransferSize, uint32_t(whole.size()));
    auto first = Request(*ann, tran_UploadFile, upload);
    ASSERT_TRUE(first && first->error == 0) << ann->Problem();
    auto out = OpenTransfer(ETestStream::tls, *ann, RefOf(*first), uint32_t(whole.size()));
    ASSERT_TRUE(out);
    // A stream with the first 15000 of the 40000 data bytes, although the request and the transfer
    // handshake announced the size of the whole one. Closing after it therefore breaks the upload
    // off.
    const TBytes half = MakeStream("up.bin", TBytes(data.begin(), data.begin() + 15000));
    ASSERT_TRUE(out->SendRaw(half));
    // Waiting for this line before closing makes sure the server has taken the connection as an
    // upload; waiting for the abort afterwards keeps the resume request from overtaking the end of
    // the first attempt.
    EXPECT_TRUE(server.WaitForLogLine("Upload connection established"));
    out->Close();
    ASSERT_TRUE(server.WaitForLogLine("Upload aborted"));

    CTestFields resume = FileFields("up.bin", "Uploads");
    resume.AddInteger(field_TransferSize, 0);
    resume.AddInteger(field_TransferOptions, transferOpt_Resume);
    auto again = Request(*ann, tran_UploadFile, resume);
    ASSERT_TRUE(again && again->error == 0) << ann->Problem();
    // The remaining 25000 bytes, from a fixed offset and not one read from the reply. The file
    // compared below comes out right only if the server kept exactly the 15000 bytes sent before.
    const TBytes rest = MakeStream("up.bin", TBytes(data.begin() + 15000, data.end()));
    auto out2 = OpenTransfer(ETestStream::tls, *ann, RefOf(*again), uint32_t(rest.size()));
    ASSERT_TRUE(out2 && out2->SendRaw(rest));
    EXPECT_TRUE(server.WaitForLogLine("Upload complete"));
    EXPECT_EQ(server.ReadFile("Files/Uploads/up.bin"), std::string(data.begin(), data.end()));
}

// A transfer follows its session: a TLS session's record refuses a plain
// connection (and keeps waiting for one over TLS); a plain session's may
// come over TLS.
TEST_F(EncryptionTest, ATransferOfATlsSessionIsTakenOnlyOverTls) {
    server.WriteFile("Files/a.txt", "some text");
    Start();
    auto ann = LogIn(ETestStream::tls, "ann", 0);
    auto bob = LogIn(ETestStream::plain, "bob", 1);
    ASSERT_TRUE(ann && bob);
    auto granted = Request(*ann, tran_DownloadFile, FileFields("a.txt"));
    ASSERT_TRUE(granted && granted->error == 0);
    size_t logStart = server.StdoutSize();
    auto plain = OpenTransfer(ETestStream::plain, *ann, RefOf(*granted));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->IsClosedByPeer());
    EXPECT_TRUE(server.WaitForLogLine("Transfer connection establish failed!", 5s, logStart));
    // The same reference again: the refused plain connection must not have used it up.
    auto tls = OpenTransfer(ETestStream::tls, *ann, RefOf(*granted));
    ASSERT_TRUE(tls);
    EXPECT_TRUE(tls->ReadBytes(granted->GetInteger(field_TransferSize))) << tls->Problem();

    auto bobs = Request(*bob, tran_DownloadFile, FileFields("a.txt"));
    ASSERT_TRUE(bobs && bobs->error == 0);
    auto overTls = OpenTransfer(ETestStream::tls, *bob, RefOf(*bobs));
    ASSERT_TRUE(overTls);
    EXPECT_TRUE(overTls->ReadBytes(bobs->GetInteger(field_TransferSize))) << overTls->Problem();
}

// "required" refuses plain handshakes on both ports, with the handshake's
// rejection on the main port; a plain session logged in before the mode
// changed (SIGHUP) keeps its connection but gets no plain transfer.
TEST_F(EncryptionTest, RequiredModeRefusesPlainHandshakesOnBothPorts) {
    server.WriteFile("Files/a.txt", "some text");
    Start();
    auto bob = LogIn(ETestStream::plain, "bob", 1);
    ASSERT_TRUE(bob);
    // Granted while plain transfers are still allowed, so the refusal further down happens when
    // the transfer connects, not when it is requested.
    auto granted = Request(*bob, tran_DownloadFile, FileFields("a.txt"));
    ASSERT_TRUE(granted && granted->error == 0);
    SetMode("required");
    // Only the beginning of the line is matched; the key's fingerprint follows the mode.
    ASSERT_TRUE(Reload("Reloaded the certificate (mode \"required\""));

    CTestClient plain;
    ASSERT_TRUE(plain.Connect(server.Port(), CTestClient::LoopbackAddress(2)));
    ASSERT_TRUE(plain.SendHandshake());
    EXPECT_EQ(plain.ReadHandshakeAnswer(), 1u);
    EXPECT_TRUE(plain.IsClosedByPeer());
    EXPECT_TRUE(server.WaitForLogLine("Plain connection refused: encryption is required"));

    // The log position is taken before connecting, so the failure line found has to come from this
    // transfer.
    size_t logStart = server.StdoutSize();
    auto transfer = OpenTransfer(ETestStream::plain, *bob, RefOf(*granted));
    ASSERT_TRUE(transfer);
    EXPECT_TRUE(transfer->IsClosedByPeer());
    EXPECT_TRUE(server.WaitForLogLine("Transfer connection establish failed!", 5s, logStart));

    auto ann = LogIn(ETestStream::tls, "ann", 3);
    EXPECT_TRUE(ann);
}

// SIGHUP reads the certificate again: new connections show the new key,
// one made before keeps working; a reload that fails keeps the key in use.
TEST_F(EncryptionTest, SighupReloadsTheCertificateAndAFailedReloadKeepsTheOld) {
    Start();
    auto before = LogIn(ETestStream::tls, "ann", 0);
    ASSERT_TRUE(before);
    // New files on disk change nothing for the running server until the signal. The log line
    // waited for contains the new fingerprint, which shows that this very key was loaded.
    std::string renewed = server.WriteTlsIdentity(0600, "renewed.example");
    ASSERT_TRUE(Reload("Reloaded the certificate (mode \"on\", key " + renewed + ")"));
    CTestClient after(ETestStream::tls);
    ASSERT_TRUE(after.Connect(server.Port(), CTestClient::LoopbackAddress(1))) << after.Problem();
    EXPECT_EQ(after.PeerFingerprint(), renewed);
    EXPECT_TRUE(Request(*before, tran_GetUserList, {})) << "the older connection goes on";

    server.WriteFile("TLS/certificate.pem", "not a certificate\n");
    ASSERT_TRUE(Reload("Encryption not reloaded: cannot read the certificate"));
    CTestClient later(ETestStream::tls);
    ASSERT_TRUE(later.Connect(server.Port(), CTestClient::LoopbackAddress(2))) << later.Problem();
    // The key from the last reload that succeeded is expected, not the one the server started
    // with.
    EXPECT_EQ(later.PeerFingerprint(), renewed);

    // Which listeners offer TLS is settled at start-up.
    SetMode("off");
    // The certificate file is still the broken one from above, yet the server is expected to
    // report the mode, and a TLS client can still connect.
    ASSERT_TRUE(Reload("Encryption mode \"off\" takes effect at the next start"));
    CTestClient still(ETestStream::tls);
    EXPECT_TRUE(still.Connect(server.Port(), CTestClient::LoopbackAddress(3))) << still.Problem();
}

TEST_F(EncryptionTest, StartUpEndsWithTheReasonForAKeyOthersMayReadOrABadServerConf) {
    // Each case spoils one thing: the first two have no Server.conf and differ in the key's
    // permissions, the last two keep the key at 0600 so that the configuration is what ends the
    // server. "Server.conf:2:" points at the line with the mode, the second of that file.
    struct {
        const char* what;
        unsigned keyMode;
        const char* conf;
        const char* reason;
    } cases[] = {
        {"key readable by the group", 0640, "", "may be read by others than its owner"},
        {"key readable by anyone", 0644, "", "may be read by others than its owner"},
        {"mode that is no mode", 0600, "[tls]\nmode = \"maybe\"\n", "Server.conf:2:"},
        {"required without a key", 0600, "[tls]\nmode = \"required\"\nkey = \"none.pem\"\n",
         "none.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder of its own for each case; the fixture's server is never started here.
        CServerFolder folder;
        folder.WriteTlsIdentity(c.keyMode);
        if (*c.conf) folder.WriteFile("Server.conf", c.conf);
        EXPECT_FALSE(folder.Start(CServerFolder::EPrefs::write, 5s));
        // Waits up to ten more seconds (1000 times 10 ms) for the process to end, since its exit
        // code and complete error output are needed below.
        for (int i = 0; i < 1000 && folder.IsRunning(); ++i) usleep(10000);
        ASSERT_FALSE(folder.IsRunning());
        EXPECT_EQ(folder.ExitCode(), 1);
        std::string errors = folder.ReadStderr();
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
        EXPECT_NE(errors.find("Corvane Server: ending:"), std::string::npos) << errors;
    }
}

// Bytes that begin a TLS record but are no handshake close the connection
// on either port with the line of a bad handshake; the server goes on.
TEST_F(EncryptionTest, HostileTlsHandshakesAreClosedAndLoggedOnBothPorts) {
    Start();
    // Lengths are explicit because of zero bytes inside the literals. The truncated record
    // announces 0x0200 = 512 bytes and brings 3, so the server could go on waiting for the rest;
    // there the client closes, while in the other cases the server has to.
    struct {
        const char* what;
        std::string bytes;
        bool thenEnd;  // the peer closes its side after them
    } cases[] = {
        {"garbage after 0x16", std::string("\x16garbage that is no record at all", 33), false},
        {"truncated record", std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8), true},
        {"ClientHello of 16 KiB", OversizedHello(), false},
    };
    // Every connection takes the next address, 10 to 15 for the three cases on two ports, so a
    // limit per address cannot affect the outcome.
    uint32_t index = 10;
    for (const auto& c : cases) {
        for (bool transferPort : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (transferPort ? " (transfer port)" : ""));
            // The same log line is expected once for each case on a port, so the search starts
            // here and earlier cases cannot satisfy it.
            size_t logStart = server.StdoutSize();
            CTestClient raw;  // plain: the bytes go to the wire as they are
            ASSERT_TRUE(raw.Connect(transferPort ? server.TransferPort() : server.Port(),
                                    CTestClient::LoopbackAddress(index++)));
            raw.SendRaw(c.bytes);
            if (c.thenEnd)
                raw.Close();
            else
                EXPECT_TRUE(raw.IsClosedByPeer());
            const char* line = transferPort
                                   ? "Transfer connection establish failed!"
                                   : "Killed unknown protocol! (encrypted handshake failed)";
            EXPECT_TRUE(server.WaitForLogLine(line, 5s, logStart));
        }
    }
    EXPECT_TRUE(LogIn(ETestStream::tls, "ann", 100));
}

// Connections that begin a handshake and never finish it hold their place
// like plain ones do: five per address are kept open, a sixth is closed,
// and others are still served.
TEST_F(EncryptionTest, AThousandHalfOpenHandshakesOverTwoHundredAddressesAreAnsweredLikePlain) {
    rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // The test holds 1000 sockets at once, plus a few more. The soft limit is raised to the hard
    // one before Start(), because a child process inherits the limits in force when it is created.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 1200) GTEST_SKIP() << "this test needs 1,200 descriptors";
    Start();
    // Both are beginnings that wait for more: seven bytes of a plain handshake, and a TLS record
    // that announces 0x0100 = 256 bytes but brings 6.
    struct {
        const char* what;
        std::string half;
    } cases[] = {
        {"plain", std::string("TRTPCRV", 7)},
        {"TLS", std::string("\x16\x03\x01\x01\x00\x01\x00\x00\xfc\x03\x03", 11)},
    };
    uint32_t base = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one round, so the first round's thousand clients are gone before the second
        // opens its own.
        std::vector<std::unique_ptr<CTestClient>> open;
        for (uint32_t address = 0; address < 200; ++address) {
            for (int k = 0; k < 5; ++k) {
                auto client = std::make_unique<CTestClient>();
                ASSERT_TRUE(
                    client->Connect(server.Port(), CTestClient::LoopbackAddress(base + address)))
                    << client->Problem();
                ASSERT_TRUE(client->SendRaw(c.half));
                open.push_back(std::move(client));
            }
        }
        CTestClient sixth;
        // Address base + 7 is one of the 200 that already hold five connections each.
        ASSERT_TRUE(sixth.Connect(server.Port(), CTestClient::LoopbackAddress(base + 7)));
        sixth.SendRaw(c.half);
        EXPECT_TRUE(sixth.IsClosedByPeer());
        size_t stillOpen = 0;
        // A wait of 0 ms asks for the state at this moment; a longer one would add up over 1000
        // clients. Each client still open adds 1.
        for (auto& client : open) stillOpen += !client->IsClosedByPeer(0ms);
        EXPECT_EQ(stillOpen, open.size());
        // An address outside the 200 in use, so its login does not depend on the limit they have
        // reached.
        auto fresh = LogIn(ETestStream::tls, "ann", base + 300);
        EXPECT_TRUE(fresh);
        // The first round uses addresses 0 to 199 and 300, the second 400 to 599 and 700, so no
        // address carries connections over from one round to the next.
        base += 400;
    }
}

}  // namespace
