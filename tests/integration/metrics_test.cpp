// The metrics file of a running server: written at its interval, replaced
// whole each time, in a well-formed Prometheus text whose values follow what
// clients did.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/integration/client/CClientFixture.h"
#include "tests/support/CTestPromText.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kFileBytes = 100000;

class CMetricsFile : public CClientFixture {
protected:
    void SetUp() override {
        server.WriteFile("Server.conf", "[metrics]\nfile = \"Metrics.prom\"\ninterval = 1\n");
        server.WriteFile("Files/data.bin", std::string(kFileBytes, 'm'));
        CClientFixture::SetUp();
    }

    // The file as last written, read strictly; fails the test when it is not
    // well formed.
    std::optional<STestPromText> Read() {
        std::optional<std::string> text = server.ReadFile("Metrics.prom");
        if (!text) return std::nullopt;
        std::string problem;
        std::optional<STestPromText> parsed = CTestPromText::Parse(*text, &problem);
        if (!parsed) ADD_FAILURE() << problem << " in\n" << *text;
        return parsed;
    }
    // Waits (bounded) until the file shows the sample at the value.
    bool Shows(const std::string& sample, double value) {
        for (int i = 0; i < 60; ++i) {
            std::optional<STestPromText> m = Read();
            if (m && m->Value(sample) == value) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    double ValueOf(const std::string& sample) {
        std::optional<STestPromText> m = Read();
        return m ? m->Value(sample).value_or(-1) : -1;
    }
    std::string Port(const char* family, const char* listener, uint16_t port) {
        return std::string(family) + "{listener=\"" + listener + "\",port=\"" +
               std::to_string(port) + "\"}";
    }
};

TEST_F(CMetricsFile, IsRewrittenWholeAtTheIntervalFromTheStart) {
    ASSERT_TRUE(Shows("corvane_clients_connected", 0)) << server.ReadStdout();
    EXPECT_EQ(ValueOf("corvane_logins_total{result=\"succeeded\"}"), 0);
    struct stat first {};
    ASSERT_EQ(stat(server.PathOf("Metrics.prom").c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0644u);
    // Each write is a new file renamed over the old one, never the old one
    // rewritten in place: a reader sees one whole scrape or the other.
    std::set<ino_t> files = {first.st_ino};
    for (int i = 0; i < 40 && files.size() < 3; ++i) {
        std::this_thread::sleep_for(100ms);
        struct stat now {};
        if (stat(server.PathOf("Metrics.prom").c_str(), &now) == 0) files.insert(now.st_ino);
    }
    EXPECT_GE(files.size(), 3u) << "two more writes within four seconds";
    for (const auto& entry : std::filesystem::directory_iterator(server.Path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("Metrics.prom."))
            << "left behind: " << entry.path();
}

TEST_F(CMetricsFile, ValuesFollowWhatClientsDid) {
    ASSERT_TRUE(Shows("corvane_clients_connected", 0));
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    ASSERT_TRUE(Shows("corvane_clients_connected", 1));
    EXPECT_EQ(ValueOf("corvane_logins_total{result=\"succeeded\"}"), 1);

    EXPECT_EQ(Client({"chat", "hello"}).status, 0);
    EXPECT_EQ(Client({"msg", "bob", "psst"}).status, 0);
    EXPECT_EQ(Client({"who"}, "tester", "nobody", "").status, 3);
    auto got = Client({"get", "data.bin"});
    EXPECT_EQ(got.status, 0) << got.err;

    ASSERT_TRUE(Shows("corvane_downloads_total", 1));
    std::optional<STestPromText> m = Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Value("corvane_logins_total{result=\"succeeded\"}"), 4);
    EXPECT_EQ(m->Value("corvane_logins_total{result=\"failed\"}"), 1);
    EXPECT_EQ(m->Value("corvane_chat_lines_total"), 1);
    EXPECT_EQ(m->Value("corvane_private_messages_total"), 1);
    EXPECT_EQ(m->Value("corvane_folder_downloads_total"), 0);
    EXPECT_EQ(m->Value("corvane_uploads_total"), 0);
    EXPECT_EQ(m->Value("corvane_clients_connected"), 1) << "bob alone again";
    EXPECT_GE(m->Value("corvane_clients_peak"), 2);
    // bob, four client runs and the connections that start a run over.
    EXPECT_GE(m->Value("corvane_connections_accepted_total"), 9);
    const double fileSent =
        m->Value(Port("corvane_sent_bytes_total", "transfer", server.TransferPort())).value_or(0);
    EXPECT_GE(fileSent, kFileBytes);
    EXPECT_LT(fileSent, kFileBytes + 1000) << "the file and its few header bytes";
    EXPECT_GT(m->Value(Port("corvane_received_bytes_total", "transfer", server.TransferPort())), 0);
    EXPECT_GT(m->Value(Port("corvane_received_bytes_total", "main", server.Port())), 100);
    EXPECT_GT(m->Value(Port("corvane_sent_bytes_total", "main", server.Port())), 100);
    EXPECT_EQ(m->Value("corvane_autobans_total"), 0);
    EXPECT_EQ(m->Value("corvane_errors_total{kind=\"server\"}"), 0);
    EXPECT_GT(m->Value("corvane_resident_memory_bytes"), 1 << 20);
    EXPECT_NEAR(m->Value("corvane_start_time_seconds").value_or(0), double(time(nullptr)), 60);

    // Connections in a row from one address, each answered before the next
    // (else the limit per address refuses some uncounted): the guard bans it.
    for (int i = 0; i < 40 && server.ReadStdout().find("Autobanned") == std::string::npos; ++i) {
        CTestClient flood;
        if (flood.Connect(server.Port(), "127.0.0.1")) flood.Handshake(500ms);
    }
    EXPECT_TRUE(Shows("corvane_autobans_total", 1)) << server.ReadStdout();
}

// A collector's directory outside the folder stays writable to the server,
// which confines itself to its folder right after the first write.
TEST(CMetricsFileOutside, IsWrittenInAFolderOutsideTheServerFolder) {
    char pattern[] = "/tmp/cvcollector.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string file = std::string(pattern) + "/cv.prom";
    CServerFolder server;
    server.WriteFile("Server.conf", "[metrics]\nfile = \"" + file + "\"\ninterval = 1\n");
    ASSERT_TRUE(server.Start()) << server.Problem();
    std::set<ino_t> files;
    for (int i = 0; i < 40 && files.size() < 3; ++i) {
        struct stat now {};
        if (stat(file.c_str(), &now) == 0) files.insert(now.st_ino);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(files.size(), 3u) << server.ReadStdout();
    EXPECT_EQ(server.ReadStdout().find("Cannot write the metrics file"), std::string::npos)
        << server.ReadStdout();
    std::filesystem::remove_all(pattern);
}

}  // namespace
