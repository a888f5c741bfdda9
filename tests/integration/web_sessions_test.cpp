// Sessions over the web side of the main port against the real server: a
// WebSocket session (plain and inside TLS) chats with a plain one as any
// session does, a granted download is fetched over HTTP (whole, resumed by a
// Range, refused past the end and from another address), the banner's
// grant is fetched over HTTP as an image of its kind, a granted upload
// is put over HTTP (cut to its grant, broken off and resumed), and slow peers played by
// slowhttptest (its slow-headers and slow-body modes) hold up neither a chatting client nor the
// page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/TransactionIDs.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"
#include "tests/support/CTestLogin.h"
#include "tests/support/UTestSessions.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kUploadStreamHead = 40;  // the stream head the server makes for a PUT

// The banner every session of these tests is offered: a GIF of 1 x 1 pixel
// whose bytes include a NUL and bytes above 0x7F.
const std::string kBannerGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
    "D\x01\x00;",
    43);

// The 4 bytes of a grant's field_RefNum as the 8 hex digits of its
// /transfer/ address.
std::string RefHex(const std::vector<uint8_t>& ref) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", ref[0], ref[1], ref[2], ref[3]);
    return hex;
}

// Says a line and waits for `to` to hear it.
bool Heard(CTestClient& from, CTestClient& to, const std::string& line) {
    CTestFields chat;
    chat.AddText(field_Data, line);
    if (!from.SendTransaction(tran_SendChat, chat)) return false;
    auto heard = to.WaitFor([&](const STestTransaction& t) {
        return t.type == tran_ChatLine && t.GetText(field_Data).find(line) != std::string::npos;
    });
    return heard.has_value();
}

class WebSessionsTest : public ::testing::Test {
protected:
    static constexpr const char* kPassword = "pw";

    void SetUp() override {
        for (const char* login : {"ann", "bob", "cid"})
            CTestLogin::WriteAccount(
                server.PathOf("Users"), login, kPassword,
                CTestLogin::Access({access_NoAgreement, access_AnyName, access_ReadChat,
                                    access_SendChat, access_DownloadFile, access_UploadFile}));
        std::filesystem::create_directories(server.PathOf("Files/Uploads"));
        server.WriteTlsIdentity();
        server.WriteWebFolder();
        // The slow peers come from 127.0.0.1, which the flood guard lets
        // be, so that they keep their connections as long as the server
        // allows; the head time-out is short so that it cuts them within
        // the test.
        server.WriteFile("Server.conf", "trusted = [\"127.0.0.1\"]\n[web]\nhead-timeout = 2\n");
        server.WriteFile("banner.gif", kBannerGif);
        server.prefs.bannerImageFile = "banner.gif";
        server.prefs.optionFlags |= kTestOptLocalBanner;
        ASSERT_TRUE(server.Start()) << server.Problem();
    }

    std::unique_ptr<CTestClient> LogIn(ETestStream stream, const char* login, uint32_t index) {
        return UTestSessions::LogIn(stream, server.Port(), login, kPassword, index);
    }

    // The status of GET / over a fresh connection from the address (0: no
    // answer within the timeout).
    int FetchPage(uint32_t index) {
        CTestClient page;  // plain bytes: the request and the answer as they are
        if (!page.Connect(server.Port(), CTestClient::LoopbackAddress(index))) return 0;
        if (!page.SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return 0;
        auto head = page.ReadBytes(12, 3000ms);
        if (!head) return 0;
        return std::stoi(std::string(head->begin() + 9, head->end()));
    }

    // slowhttptest in one mode against the main port for a few seconds, while
    // a session chats and the page is fetched from other addresses: every line
    // is heard and every fetch answered.
    void ServeThroughSlowPeers(const char* mode, CTestClient& speaker, CTestClient& listener) {
        std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
        std::vector<std::string> args = {"slowhttptest", mode, "-c", "40",   "-r", "40",
                                         "-i",           "1",  "-l", "3",    "-x", "8",
                                         "-p",           "2",  "-s", "8192", "-u", url};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int spawned = posix_spawnp(&pid, "slowhttptest", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0) << mode;
        auto end = std::chrono::steady_clock::now() + 3s;
        int rounds = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::string line = std::string(mode) + " round " + std::to_string(++rounds);
            EXPECT_TRUE(Heard(speaker, listener, line)) << line << ": " << listener.Problem();
            EXPECT_EQ(FetchPage(10 + uint32_t(rounds % 4)), 200) << line;
            std::this_thread::sleep_for(300ms);
        }
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_GT(rounds, 3) << mode;
    }

    // A fresh grant of the file to the client: its reference as 8 hex digits.
    std::string Grant(CTestClient& client, std::string_view name) {
        CTestFields fields;
        fields.AddText(field_FileName, name);
        auto id = client.SendTransaction(tran_DownloadFile, fields);
        auto reply = id ? client.WaitForReply(*id) : std::nullopt;
        const STestField* ref = reply ? reply->Find(field_RefNum) : nullptr;
        if (!ref || ref->bytes.size() != 4) {
            ADD_FAILURE() << "no grant: " << client.Problem();
            return "00000000";
        }
        return RefHex(ref->bytes);
    }

    // A fresh grant of the banner to the client, as Grant's.
    std::string GrantBanner(CTestClient& client) {
        auto id = client.SendTransaction(tran_DownloadBanner, CTestFields());
        auto reply = id ? client.WaitForReply(*id) : std::nullopt;
        const STestField* ref = reply ? reply->Find(field_RefNum) : nullptr;
        if (!ref || ref->bytes.size() != 4) {
            ADD_FAILURE() << "no banner grant: " << client.Problem();
            return "00000000";
        }
        EXPECT_EQ(reply->GetInteger(field_TransferSize), kBannerGif.size());
        return RefHex(ref->bytes);
    }

    // A fresh grant of an upload of `size` stream bytes (0 with a resume).
    std::string GrantUpload(CTestClient& client, uint32_t size, bool resume = false) {
        CTestFields fields;
        fields.AddText(field_FileName, "up.bin");
        std::vector<uint8_t> path{0, 1, 0, 0, 7};
        path.insert(path.end(), {'U', 'p', 'l', 'o', 'a', 'd', 's'});
        fields.AddBytes(field_FilePath, path);
        fields.AddInteger(field_TransferSize, size);
        if (resume) fields.AddInteger(field_TransferOptions, transferOpt_Resume);
        auto id = client.SendTransaction(tran_UploadFile, fields);
        auto reply = id ? client.WaitForReply(*id) : std::nullopt;
        const STestField* ref = reply ? reply->Find(field_RefNum) : nullptr;
        if (!ref || ref->bytes.size() != 4) {
            ADD_FAILURE() << "no upload grant: " << client.Problem() << " "
                          << (reply ? reply->GetText(field_ErrorText) : "");
            return "00000000";
        }
        return RefHex(ref->bytes);
    }

    // PUT of the body to the reference from the address; the answer's
    // status line, or "" when the connection ends without one.
    std::string Put(uint32_t index, const std::string& ref, const std::string& body,
                    const std::string& extra = "") {
        CTestClient http;
        if (!http.Connect(server.Port(), CTestClient::LoopbackAddress(index))) return "";
        std::string request =
            "PUT /transfer/" + ref +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n" + extra + "\r\n";
        if (!http.SendRaw(request + body)) return "";
        std::string status;
        while (!status.ends_with("\r\n")) {
            auto byte = http.ReadBytes(1);
            if (!byte) return status;
            status += char((*byte)[0]);
        }
        return status;
    }

    // GET of the path from the address: the response head, and the body
    // when the head names its length.
    struct SResponse {
        std::string head;
        std::string body;
    };
    SResponse Fetch(uint32_t index, const std::string& path, const std::string& extra = "") {
        CTestClient http;
        SResponse response;
        if (!http.Connect(server.Port(), CTestClient::LoopbackAddress(index)) ||
            !http.SendRaw("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n"))
            return response;
        while (!response.head.ends_with("\r\n\r\n")) {
            auto byte = http.ReadBytes(1);
            if (!byte) return response;
            response.head += char((*byte)[0]);
        }
        size_t at = response.head.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(response.head.substr(at + 16));
        if (auto body = http.ReadBytes(length, 10s))
            response.body.assign(body->begin(), body->end());
        EXPECT_TRUE(http.IsClosedByPeer()) << path << ": the response ends the connection";
        return response;
    }

    CServerFolder server;
};

TEST_F(WebSessionsTest, WebSocketSessionsChatWithAPlainOne) {
    auto ann = LogIn(ETestStream::webSocket, "ann", 0);
    auto bob = LogIn(ETestStream::webSocketTls, "bob", 1);
    auto cid = LogIn(ETestStream::plain, "cid", 2);
    ASSERT_TRUE(ann && bob && cid);
    EXPECT_TRUE(server.WaitForLogLine("Connection established (encrypted)"));
    struct {
        CTestClient* from;
        CTestClient* to;
    } cases[] = {{ann.get(), cid.get()},
                 {cid.get(), ann.get()},
                 {bob.get(), ann.get()},
                 {ann.get(), bob.get()},
                 {cid.get(), bob.get()}};
    int n = 0;
    for (const auto& c : cases) {
        std::string line = "line " + std::to_string(++n) + " from " + c.from->SourceAddress();
        EXPECT_TRUE(Heard(*c.from, *c.to, line)) << line << ": " << c.to->Problem();
    }
    // A long line crosses many frames and records on the way.
    std::string longLine(7000, 'w');
    EXPECT_TRUE(Heard(*cid, *ann, longLine)) << ann->Problem();
}

TEST_F(WebSessionsTest, AGrantedDownloadIsFetchedOverHttpFromItsOwnAddress) {
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 131 + i / 251) & 0xFF);
    server.WriteFile("Files/big.bin", content);
    auto ann = LogIn(ETestStream::webSocket, "ann", 0);
    ASSERT_TRUE(ann);
    struct {
        const char* what;
        std::string range;  // the Range header line, or ""
        const char* status;
        size_t from;  // where the body begins in the file
    } cases[] = {
        {"whole", "", "HTTP/1.1 200 OK\r\n", 0},
        {"resumed", "Range: bytes=123456-\r\n", "HTTP/1.1 206 Partial Content\r\n", 123456},
        {"resumed with an end", "Range: bytes=299999-299999\r\n",
         "HTTP/1.1 206 Partial Content\r\n", 299999},
        {"past the end", "Range: bytes=300000-\r\n", "HTTP/1.1 416 Range Not Satisfiable\r\n", 0},
    };
    for (const auto& c : cases) {
        SResponse r = Fetch(0, "/transfer/" + Grant(*ann, "big.bin"), c.range);
        EXPECT_TRUE(r.head.starts_with(c.status)) << c.what << ": " << r.head;
        if (std::string_view(c.status).find("416") != std::string_view::npos) {
            EXPECT_NE(r.head.find("Content-Range: bytes */300000\r\n"), std::string::npos);
            continue;
        }
        EXPECT_TRUE(r.body == content.substr(c.from))
            << c.what << ": " << r.body.size() << " bytes";
        EXPECT_NE(r.head.find("Content-Disposition: attachment; filename=\"big.bin\"; "
                              "filename*=UTF-8''big.bin\r\n"),
                  std::string::npos)
            << c.what;
        EXPECT_NE(r.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
    EXPECT_TRUE(server.WaitForLogLine("Download complete"));

    // Another address, a number nobody was granted, a malformed one: 404;
    // the grant then still comes to its own address.
    std::string ref = Grant(*ann, "big.bin");
    for (auto [index, path] :
         {std::pair{5u, "/transfer/" + ref}, std::pair{0u, std::string("/transfer/00000001")},
          std::pair{0u, std::string("/transfer/xyz")}})
        EXPECT_TRUE(Fetch(index, path).head.starts_with("HTTP/1.1 404 ")) << path;
    EXPECT_TRUE(Fetch(0, "/transfer/" + ref).body == content);
}

TEST_F(WebSessionsTest, TheBannersGrantIsFetchedOverHttpAsAnImageFromItsOwnAddress) {
    auto ann = LogIn(ETestStream::webSocket, "ann", 0);
    ASSERT_TRUE(ann);
    // Another address is refused, and the grant still waits for its own;
    // a Range changes nothing of so small an image.
    std::string ref = GrantBanner(*ann);
    EXPECT_TRUE(Fetch(5, "/transfer/" + ref).head.starts_with("HTTP/1.1 404 "));
    size_t logStart = server.StdoutSize();
    for (const char* extra : {"", "Range: bytes=10-\r\n"}) {
        if (*extra) ref = GrantBanner(*ann);
        SResponse r = Fetch(0, "/transfer/" + ref, extra);
        EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n")) << extra << r.head;
        EXPECT_NE(r.head.find("Content-Type: image/gif\r\n"), std::string::npos) << r.head;
        EXPECT_NE(r.head.find("Content-Length: 43\r\n"), std::string::npos) << r.head;
        EXPECT_NE(r.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
        EXPECT_TRUE(r.body == kBannerGif) << extra << r.body.size() << " bytes";
    }
    EXPECT_TRUE(server.WaitForLogLine("Download banner complete", 5s, logStart));
    EXPECT_TRUE(server.WaitForLogLine("Download connection closed", 5s, logStart));
    // Served once: the number no longer names a waiting grant.
    EXPECT_TRUE(Fetch(0, "/transfer/" + ref).head.starts_with("HTTP/1.1 404 "));
}

TEST_F(WebSessionsTest, AGrantedUploadTakesTheBodyCutToTheGrantAndResumes) {
    std::string data(40000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 7 + i / 97) & 0xFF);
    auto ann = LogIn(ETestStream::webSocket, "ann", 0);
    ASSERT_TRUE(ann);
    const std::string created = "HTTP/1.1 201 Created\r\n";

    // A body longer than its grant: only what the grant allows arrives.
    std::string ref = GrantUpload(*ann, kUploadStreamHead + 1000);
    EXPECT_EQ(Put(0, ref, data), created);
    ASSERT_TRUE(server.WaitForLogLine("Upload complete"));
    EXPECT_EQ(server.ReadFile("Files/Uploads/up.bin"), data.substr(0, 1000));
    std::filesystem::remove(server.PathOf("Files/Uploads/up.bin"));

    // Another address, and a range that does not begin where the partial
    // file ends, are refused; the grant then still takes its own.
    ref = GrantUpload(*ann, uint32_t(kUploadStreamHead + data.size()));
    EXPECT_TRUE(Put(5, ref, data).starts_with("HTTP/1.1 404 "));
    EXPECT_TRUE(Put(0, ref, data, "Content-Range: bytes 10-*/*\r\n").starts_with("HTTP/1.1 404 "));
    // Broken off halfway (once the server has taken it), then resumed from
    // where the partial file ends.
    size_t logStart = server.StdoutSize();
    {
        CTestClient broken;
        ASSERT_TRUE(broken.Connect(server.Port(), CTestClient::LoopbackAddress(0)));
        ASSERT_TRUE(broken.SendRaw(
            "PUT /transfer/" + ref + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
            std::to_string(data.size()) + "\r\n\r\n" + data.substr(0, 15000)));
        ASSERT_TRUE(server.WaitForLogLine("Upload connection established", 5s, logStart));
    }
    ASSERT_TRUE(server.WaitForLogLine("Upload aborted", 5s, logStart));
    ref = GrantUpload(*ann, 0, true);
    EXPECT_EQ(Put(0, ref, data.substr(15000), "Content-Range: bytes 15000-*/*\r\n"), created);
    ASSERT_TRUE(server.WaitForLogLine("Upload complete", 5s, logStart));
    EXPECT_TRUE(server.ReadFile("Files/Uploads/up.bin") == data);
}

TEST_F(WebSessionsTest, SlowHeadersAndSlowBodiesHoldUpNobodyElse) {
    if (system("command -v slowhttptest >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "slowhttptest is not installed (sh scripts/setup.sh installs it)";
    auto ann = LogIn(ETestStream::webSocket, "ann", 0);
    auto cid = LogIn(ETestStream::plain, "cid", 2);
    ASSERT_TRUE(ann && cid);
    for (const char* mode : {"-H", "-B"}) ServeThroughSlowPeers(mode, *cid, *ann);
    EXPECT_TRUE(server.IsRunning());
}

}  // namespace
