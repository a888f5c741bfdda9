// corvane-client's command lines as a user types them: wrong ones are told
// before any connection is made, each command has its help, lines typed or
// piped go through the same commands, and client.toml gives defaults that
// the options win over.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/client/CClientFixture.h"

namespace {

// An empty part is found in every text, so a table row that leaves its expected text empty asks
// nothing of that stream here; silence has to be checked separately.
bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

using CClientCommandLineTest = CClientFixture;

TEST_F(CClientCommandLineTest, WrongCommandLinesEndWithTwoBeforeConnectingAndHelpWithZero) {
    // Nothing listens there: a line that got as far as connecting ends with 3.
    const std::string closed = std::to_string(CServerFolder::FindFreePortPair());
    // Each row is a command line without the connection option, which the loop puts in front. The
    // expected texts are fragments, so a message may say more around them.
    struct {
        std::vector<std::string> words;
        int status;
        std::string out, err;  // held by standard output, standard error
    } cases[] = {
        {{"--help"}, 0, "Usage: corvane-client [OPTIONS] [SUBCOMMAND]", ""},
        {{"get", "--help"}, 0, "Usage: corvane-client get [OPTIONS] PATH [LOCAL]", ""},
        {{"news", "post", "-h"}, 0, "--reply-to ID", ""},
        {{"account", "modify", "--help"}, 0, "--no-password", ""},
        {{"--version"}, 0, "corvane-client ", ""},
        {{"dance"}, 2, "", "unknown command \"dance\""},
        {{"news", "shout"}, 2, "", "unknown news command \"shout\""},
        {{"news"}, 2, "", "missing a news command (ls, read, post, rm, mkbundle, mkcat)"},
        {{"chat"}, 2, "", "missing TEXT"},
        {{"msg", "bob"}, 2, "", "missing TEXT"},
        {{"get"}, 2, "", "missing PATH"},
        {{"who", "extra"}, 2, "", "unexpected \"extra\""},
        {{"who", "--json"}, 2, "", "unknown option --json"},
        {{"--port"}, 2, "", "--port needs a value"},
        {{"--nick", "a", "--nick", "b", "who"}, 2, "", "--nick is given twice"},
        {{"--icon", "40000", "who"}, 2, "", "--icon must be a whole number up to 32767"},
        {{"listen", "soon"}, 2, "", "SECONDS must be a whole number"},
        {{"news", "read", "General.cnz", "first"}, 2, "", "ID must be a whole number"},
        {{"news", "post", "General.cnz", "Hi", "--reply-to", "x"}, 2, "", "--reply-to must be"},
        {{"kick", "bob", "--ban", "--temp-ban"}, 2, "", "exclude each other"},
        {{"kick", "bob", "spam"}, 2, "", "a REASON goes with --ban"},
        {{"account", "add", "carol", "--access", "user", "--access", "guest"},
         2,
         "",
         "--access is given twice"},
        {{"account", "modify", "carol", "--no-password", "--password-file", "f"},
         2,
         "",
         "exclude each other"},
        {{"account", "list"}, 2, "", "corvane-admin account list"},
    };
    // Every row runs a client process of its own, so a row neither depends on the ones before it
    // nor disturbs the ones after.
    for (const auto& c : cases) {
        // The port goes first, so the row {"--port"} runs as "--port N --port". It must be told
        // that the value is missing, not that the option is given twice.
        std::vector<std::string> words = {"--port", closed};
        words.insert(words.end(), c.words.begin(), c.words.end());
        auto result = CClientProcess::Run(words, {}, {}, work);
        std::string shown;
        // The rows share the same assertions, so the joined words are what tells in a failure
        // which row it was.
        for (const std::string& word : c.words) shown += word + " ";
        EXPECT_EQ(result.status, c.status) << shown << result.err;
        EXPECT_TRUE(Holds(result.out, c.out)) << shown << result.out;
        EXPECT_TRUE(Holds(result.err, c.err)) << shown << result.err;
        if (c.status == 0) {
            // The fragment check above cannot show that help and version print nothing on standard
            // error; this comparison does.
            EXPECT_EQ(result.err, "") << shown;
        } else {
            EXPECT_TRUE(Holds(result.err, "try corvane-client --help")) << shown;
        }
    }
}

TEST_F(CClientCommandLineTest, TypedLinesGoThroughTheSameCommandsAndTheirHelp) {
    // Bob has to be logged in before the typist starts, since what the typist's lines send is
    // checked by what reaches him.
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    std::string input =
        "help\n"
        "help get\n"
        "news rm --help\n"
        "who extra\n"
        "news rm General.cnz one\n"
        "chat [afk] back\n"
        "chat -x marks  the spot\n"
        "msg bob --help\n"
        "quit\n";
    // No command words are given, so the client takes its commands from the input. Two of the
    // lines are wrong, yet the lines after them must still run and the session must end with 0.
    auto result = Client({}, "typist", "", "", input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Holds(result.out, "help COMMAND shows one")) << result.out;
    EXPECT_TRUE(Holds(result.out, "Usage: get [OPTIONS] PATH [LOCAL]")) << result.out;
    EXPECT_TRUE(Holds(result.out, "--with-replies")) << result.out;
    EXPECT_TRUE(Holds(result.err, "unexpected \"extra\"")) << result.err;
    EXPECT_TRUE(Holds(result.err, "ID must be a whole number")) << result.err;
    // The text of chat and msg is the rest of the line, whatever it holds.
    for (const char* said : {":  [afk] back", ":  -x marks  the spot"}) {
        // Only the end of the chat line is compared, because the sender's nickname comes before
        // the colon. The two blanks in "marks  the" show that the text is not split into words and
        // joined again.
        EXPECT_TRUE(bob->WaitFor([&](const STestTransaction& t) {
            return t.type == tran_ChatLine && t.GetText(field_Data).ends_with(said);
        })) << said;
    }
    // "msg bob --help" must reach bob as a message, unlike "news rm --help" above, which prints
    // the help of its command.
    auto message = bob->WaitForTransaction(tran_ServerMessage);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->GetText(field_Data), "--help");

    // Given as words, a bracketed word is sent as it is too.
    auto oneShot = Client({"chat", "[brb]", "[a,b]"}, "typist");
    EXPECT_EQ(oneShot.status, 0) << oneShot.err;
    // The two words arrive as one text joined by a single blank, and the comma inside "[a,b]" does
    // not split it.
    EXPECT_TRUE(bob->WaitFor([](const STestTransaction& t) {
        return t.type == tran_ChatLine && t.GetText(field_Data).ends_with(":  [brb] [a,b]");
    }));
}

TEST_F(CClientCommandLineTest, AccountsChangeAsTheOperatorsToolChangesThem) {
    server.WriteFile("client-work/pw", "fresh\n");
    auto added =
        Admin({"account", "add", "dora", "--password-file", work + "/pw", "--access", "user"});
    ASSERT_EQ(added.status, 0) << added.err;
    // A list that holds a preset says what the account is; names alone edit.
    struct {
        // A comma-separated list as --access takes it; a leading "-" takes the named right away.
        const char* list;
        std::vector<std::string> has, hasNot;
    } steps[] = {
        {"guest", {"DownloadFile"}, {"UploadFile"}},
        {"UploadFile,-SendChat", {"DownloadFile", "UploadFile"}, {"SendChat"}},
        {"admin,-Broadcast", {"DisconnectUser"}, {"Broadcast"}},
    };
    // The order of the steps matters, as each starts from the rights the one before left. The
    // second names no preset, so its DownloadFile can only be left from the "guest" of the first,
    // while "admin" in the third replaces the whole set.
    for (const auto& step : steps) {
        auto modified = Admin({"account", "modify", "dora", "--access", step.list});
        EXPECT_EQ(modified.status, 0) << step.list << modified.err;
        std::string access = Admin({"account", "show", "dora"}).out;
        access = access.substr(access.find("access "));
        // Cuts the output down to the access line and ends it with a comma. The last name is then
        // followed by one like the others, and looking for "UploadFile," cannot match a longer
        // name that merely begins that way.
        access = access.substr(0, access.find('\n')) + ",";
        for (const std::string& name : step.has)
            EXPECT_TRUE(Holds(access, name + ",")) << step.list << ": " << access;
        for (const std::string& name : step.hasNot)
            EXPECT_FALSE(Holds(access, name + ",")) << step.list << ": " << access;
    }
}

class CClientConfigTest : public CClientFixture {
protected:
    // client.toml in a configuration folder of the test's own.
    void WriteConfig(const std::string& text) {
        // The path has to agree with Run, which sets XDG_CONFIG_HOME to client-config; the client
        // looks for corvane/client.toml below that.
        server.WriteFile("client-config/corvane/client.toml", text);
    }
    // Passes the words alone, without adding a port, login or nickname, so whatever the words do
    // not give has to come from client.toml.
    CClientProcess::SResult Run(std::vector<std::string> words) {
        BreakTheRun();
        return CClientProcess::Run(words, {}, {{"XDG_CONFIG_HOME", server.PathOf("client-config")}},
                                   work);
    }
};

TEST_F(CClientConfigTest, TheFilesSettingsAreUsedAndTheOptionsWin) {
    // The settings name this file without a folder while the client runs in the work folder, so it
    // is found only if the name is taken relative to client.toml.
    server.WriteFile("client-config/corvane/admin-password", "secret\n");
    WriteConfig("# the administrator of the test server\nport = " + std::to_string(server.Port()) +
                "\nlogin = \"admin\"\npassword-file = \"admin-password\"\n"
                "nick = \"fromfile\"\nicon = 200\n");
    // Only an administrator may read an account: the login and the password
    // came from the file.
    auto shown = Run({"account", "show", "guest"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(Holds(shown.out, "login guest")) << shown.out;
    auto who = Run({"who"});
    EXPECT_EQ(who.status, 0) << who.err;
    EXPECT_TRUE(Holds(who.out, "  fromfile")) << who.out;

    auto renamed = Run({"--nick", "fromline", "who"});
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    // The old nickname must be missing as well: the option replaces the file's nick, and the
    // session of the run before is no longer listed.
    EXPECT_TRUE(Holds(renamed.out, "  fromline") && !Holds(renamed.out, "fromfile")) << renamed.out;
    // The file's port has a server behind it and this one has none, so ending with 3, a failed
    // connection, proves that the option's port was used.
    auto elsewhere = Run({"--port", std::to_string(CServerFolder::FindFreePortPair()), "who"});
    EXPECT_EQ(elsewhere.status, 3) << elsewhere.err;
    // The password file is overridden along with the login, as the administrator's password from
    // client.toml would otherwise be used for guest. Status 1 is the server's refusal, so this
    // log-in did succeed.
    auto guest =
        Run({"--login", "guest", "--password-file", "/dev/null", "account", "show", "guest"});
    EXPECT_EQ(guest.status, 1) << guest.err;
    EXPECT_TRUE(Holds(guest.err, "You are not allowed to get user information.")) << guest.err;
}

TEST_F(CClientConfigTest, AMistakeInTheFileEndsWithTwoNamingItsLineAndColumn) {
    // Messages begin with the full path of the file, so the expected texts are built from the same
    // folder that Run hands to the client.
    const std::string file = server.PathOf("client-config/corvane/client.toml");
    // Lines and columns count from 1. In port = "5500" the opening quote is the eighth character,
    // hence 1:8, so the column points at the value and not the key. The last row leaves the column
    // and the wording open.
    struct {
        std::string text;
        std::string err;
    } cases[] = {
        {"port = 5500\ncolour = \"red\"\n", file + ":2:1: unknown key colour"},
        {"port = \"5500\"\n", file + ":1:8: port must be a whole number from 1 to 65534"},
        {"tls = yes\n", file + ":1:"},
    };
    for (const auto& c : cases) {
        // Each round puts its own text in the same file, so the mistake reported must be the one
        // of this row.
        WriteConfig(c.text);
        auto result = Run({"who"});
        EXPECT_EQ(result.status, 2) << c.text << result.err;
        EXPECT_TRUE(Holds(result.err, c.err)) << c.text << result.err;
        // The help needs no valid file.
        EXPECT_EQ(Run({"--help"}).status, 0) << c.text;
    }
}

}  // namespace
