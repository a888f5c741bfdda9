// corvane-client --tls against a real server that serves TLS beside plain
// (its own certificate in TLS/): the session and its transfers over TLS, and
// each way the client refuses a server's key, with its message and exit
// status. An encrypting relay (tests/support/CTlsRelay.h) in front of the
// server plays a transfer port that shows another key than the main port,
// and tells the server name a client asked for. The client's known_servers
// lives in a configuration folder of the test's own (XDG_CONFIG_HOME).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/client/CClientFixture.h"
#include "tests/integration/client/CTerminalClient.h"
#include "tests/support/CTlsRelay.h"

namespace {

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string FingerprintOf(const UTlsIdentity::SSelfSigned& identity, const std::string& folder) {
    std::string path = folder + "/fingerprint-of.pem";
    {
        std::ofstream out(path);
        out << identity.certificatePem;
    }
    std::string fingerprint = UTlsIdentity::FingerprintOfFile(path);
    std::filesystem::remove(path);
    return fingerprint;
}

class CClientTls : public CClientFixture {
protected:
    // The server's own key, made for "localhost".
    void BeforeStart() override { fingerprint = server.WriteTlsIdentity(); }

    // The words that reach the server's port (or `port`) as guest.
    std::vector<std::string> TlsOptions(const std::string& nick, uint16_t port = 0) const {
        return {"--port", std::to_string(port ? port : server.Port()), "--nick", nick};
    }
    CClientProcess::TEnvironment TlsEnv(const std::string& password = {}) const {
        return {{"CORVANE_PASSWORD", password}, {"XDG_CONFIG_HOME", config}};
    }
    CClientProcess::SResult TlsClient(std::vector<std::string> words, const std::string& login = {},
                                      const std::string& password = {}, uint16_t port = 0) {
        BreakTheRun();
        std::vector<std::string> all = TlsOptions("secret-agent", port);
        if (!login.empty()) all.insert(all.end(), {"--login", login});
        all.insert(all.end(), words.begin(), words.end());
        return CClientProcess::Run(all, {}, TlsEnv(password), work);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(server.Port()); }
    std::string KnownServersPath() const { return config + "/corvane/known_servers"; }
    std::string KnownServers() const {
        return server.ReadFile("client-config/corvane/known_servers").value_or("");
    }

    std::string fingerprint;
    const std::string config = server.PathOf("client-config");
};

TEST_F(CClientTls, LogInChatAndTransfersRunOverTls) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    std::vector<std::string> pin = {"--tls-fingerprint", fingerprint};

    auto chat = TlsClient({pin[0], pin[1], "chat", "sealed words"});
    ASSERT_EQ(chat.status, 0) << chat.err;
    EXPECT_TRUE(bob->WaitFor([](const STestTransaction& t) {
        return t.type == tran_ChatLine && t.GetText(field_Data).ends_with(":  sealed words");
    }));

    // The server takes a transfer granted to a TLS session only over TLS.
    std::string content = Pattern(3u << 20, 5);
    server.WriteFile("Files/data/secret.bin", content);
    auto get = TlsClient({pin[0], pin[1], "get", "data/secret.bin"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(LocalFile("secret.bin"), content);

    server.WriteFile("client-work/up.bin", content.substr(0, 1u << 20));
    auto put = TlsClient({pin[0], pin[1], "put", work + "/up.bin", "Uploads"}, "admin", "secret");
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(server.ReadFile("Files/Uploads/up.bin"), content.substr(0, 1u << 20));
    // A pinned key is not remembered.
    EXPECT_FALSE(std::filesystem::exists(KnownServersPath()));
}

TEST_F(CClientTls, KeysThatAreNotTrustedAreRefusedWithTheirReasons) {
    const auto other = UTlsIdentity::MakeSelfSigned("localhost", 2);
    const std::string otherKey = FingerprintOf(other, work);
    std::string otherCa = server.PathOf("other-ca.pem");
    server.WriteFile("other-ca.pem", other.certificatePem);
    std::string ownCa = server.PathOf("TLS/certificate.pem");
    std::string knownOld = "# mine\n\n" + Address() + " " + otherKey + "\n";
    struct {
        const char* name;
        std::vector<std::string> words;
        std::string knownServers;  // written first when not empty
        std::vector<std::string> said;
        int status;
    } cases[] = {
        {"another pinned key",
         {"--tls-fingerprint", otherKey},
         "",
         {"shows the key " + fingerprint, "not the pinned " + otherKey},
         3},
        {"a changed key",
         {"--tls"},
         knownOld,
         {"WARNING: the key of " + Address() + " has changed", KnownServersPath() + ":3",
          "remove line 3 of " + KnownServersPath()},
         3},
        {"a CA that did not sign it", {"--tls-ca", otherCa}, "", {"is not trusted"}, 3},
        {"its own CA, but for another name", {"--tls-ca", ownCa}, "", {"is not trusted"}, 3},
        {"a new key off a terminal",
         {"--tls"},
         "",
         {"not in " + KnownServersPath() + " yet; refused off a terminal", "--accept-new"},
         3},
        {"its own CA and its name", {"--host", "localhost", "--tls-ca", ownCa}, "", {}, 0},
        {"a pin and a CA at once",
         {"--tls-fingerprint", fingerprint, "--tls-ca", ownCa},
         "",
         {"give one"},
         2},
        {"a CA file that is not there",
         {"--tls-ca", server.PathOf("nowhere.pem")},
         "",
         {"cannot read the certificates of " + server.PathOf("nowhere.pem")},
         2},
        {"a malformed pin", {"--tls-fingerprint", "SHA256:short"}, "", {"43 base64"}, 2},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(config);
        if (!c.knownServers.empty())
            server.WriteFile("client-config/corvane/known_servers", c.knownServers);
        std::vector<std::string> words = c.words;
        words.push_back("who");
        auto run = TlsClient(words);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        for (const std::string& part : c.said)
            EXPECT_TRUE(Holds(run.err, part)) << c.name << ": " << run.err;
        // Refused before the log-in: nobody was listed.
        EXPECT_EQ(Holds(run.out, "secret-agent"), c.status == 0) << c.name << ": " << run.out;
        // Only a key taken on first use is written down.
        EXPECT_EQ(KnownServers(), c.knownServers) << c.name;
    }
}

using CClientPlainServer = CClientFixture;

TEST_F(CClientPlainServer, AServerThatDoesNotEncryptIsNeverSpokenToInTheClear) {
    BreakTheRun();
    std::vector<std::string> words = Options("secret-agent");
    words.insert(words.end(), {"--tls", "--accept-new", "who"});
    auto run = CClientProcess::Run(words, {}, {{"XDG_CONFIG_HOME", server.PathOf("config")}}, work);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_TRUE(Holds(run.err, "127.0.0.1:" + std::to_string(server.Port()) +
                                   " closed the connection in the TLS handshake: it may take no "
                                   "encrypted connections"))
        << run.err;
    EXPECT_FALSE(Holds(run.out, "secret-agent")) << run.out;
}

TEST_F(CClientTls, ATransferConnectionWithAnotherKeyIsRefused) {
    // A relay plays one in the middle of transfers: its main port shows one
    // key, its transfer port another.
    const auto main = UTlsIdentity::MakeSelfSigned("localhost", 2);
    const auto other = UTlsIdentity::MakeSelfSigned("localhost", 2);
    CTlsRelay relay(server.Port(), main, other);
    ASSERT_NE(relay.Port(), 0) << relay.Problem();
    server.WriteFile("Files/data/secret.bin", "not for the one in the middle");
    auto get = TlsClient({"--tls-fingerprint", FingerprintOf(main, work), "get", "data/secret.bin"},
                         {}, {}, relay.Port());
    EXPECT_EQ(get.status, 3) << get.err;
    EXPECT_TRUE(
        Holds(get.err, "transfer connection to 127.0.0.1:" + std::to_string(relay.Port() + 1) +
                           " shows the key " + FingerprintOf(other, work) +
                           ", not the main connection's " + FingerprintOf(main, work)))
        << get.err;
    EXPECT_EQ(relay.TransferHandshakes(), 1);
    EXPECT_FALSE(LocalFile("secret.bin"));
    EXPECT_EQ(LocalFile("secret.bin.part").value_or(""), "");
}

TEST_F(CClientTls, AHostNameIsSentAsTheServerNameAndAnAddressIsNot) {
    const auto identity = UTlsIdentity::MakeSelfSigned("localhost", 2);
    CTlsRelay relay(server.Port(), identity);
    ASSERT_NE(relay.Port(), 0) << relay.Problem();
    std::string pin = FingerprintOf(identity, work);
    auto byName =
        TlsClient({"--host", "localhost", "--tls-fingerprint", pin, "who"}, {}, {}, relay.Port());
    EXPECT_EQ(byName.status, 0) << byName.err;
    EXPECT_EQ(relay.LastServerName(), "localhost");
    auto byAddress = TlsClient({"--tls-fingerprint", pin, "who"}, {}, {}, relay.Port());
    EXPECT_EQ(byAddress.status, 0) << byAddress.err;
    EXPECT_EQ(relay.LastServerName(), "");
    EXPECT_EQ(relay.MainHandshakes(), 2);
}

TEST_F(CClientTls, FirstUseOffATerminalIsTakenWithAcceptNewAndRemembered) {
    auto first = TlsClient({"--accept-new", "who"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(Holds(first.err, "remembered the key " + fingerprint + " of " + Address()))
        << first.err;
    std::string text = KnownServers();
    EXPECT_TRUE(text.starts_with("#")) << text;  // a person is told what the lines are
    EXPECT_TRUE(text.ends_with("\n" + Address() + " " + fingerprint + "\n")) << text;
    struct stat folder {
    }, file{};
    ASSERT_EQ(stat((config + "/corvane").c_str(), &folder), 0);
    ASSERT_EQ(stat(KnownServersPath().c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    // Known now: taken without asking, and not written again.
    auto again = TlsClient({"--tls", "who"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(Holds(again.out, "secret-agent")) << again.out;
    EXPECT_EQ(KnownServers(), text);
}

TEST_F(CClientTls, ATerminalIsAskedAboutANewKey) {
    std::vector<std::string> words = TlsOptions("typist");
    words.push_back("--tls");
    {
        BreakTheRun();
        CTerminalClient declined(words, {{"XDG_CONFIG_HOME", config}});
        ASSERT_TRUE(declined.WaitFor("(yes/no) ")) << declined.Screen();
        declined.Type("no\r");
        EXPECT_TRUE(declined.WaitFor("was not accepted")) << declined.Screen();
        EXPECT_EQ(declined.Status(), 3) << declined.Screen();
        EXPECT_EQ(KnownServers(), "");
    }
    BreakTheRun();
    CTerminalClient terminal(words, {{"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(terminal.WaitFor(fingerprint)) << terminal.Screen();
    ASSERT_TRUE(terminal.WaitFor("Trust this key and remember it? (yes/no) ")) << terminal.Screen();
    terminal.Type("perhaps\r");
    ASSERT_TRUE(terminal.WaitFor("\"yes\" or \"no\"")) << terminal.Screen();
    terminal.Type("yes\r");
    ASSERT_TRUE(terminal.WaitFor("corvane> ")) << terminal.Screen();
    terminal.Type("who\r");
    EXPECT_TRUE(terminal.WaitFor("  typist\r\n")) << terminal.Screen();
    EXPECT_TRUE(Holds(KnownServers(), Address() + " " + fingerprint)) << KnownServers();
    terminal.Type("\x04");
    EXPECT_EQ(terminal.Status(), 0) << terminal.Screen();
}

}  // namespace
