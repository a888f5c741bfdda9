// corvane-client against a real server: connecting and logging in, the user
// list, chat, private messages, broadcasts, administration, the interactive
// mode, and the exit status of every way a command can fail.
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "tests/integration/client/CClientFixture.h"
#include "tests/support/CTestJson.h"

namespace {

using CClientChat = CClientFixture;

// Matches a plain, case-sensitive substring, so a test pins only the part of the output it names.
// An empty part is found in any text and would check nothing.
bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Covers guest, a password from a file and a wrong password from the environment. Client() sets
// CORVANE_PASSWORD for each run, to an empty string when no password is given, so the second run
// logs in only if --password-file counts for more than the empty variable.
TEST_F(CClientChat, LogsInAsGuestAndWithAPassword) {
    auto guest = Client({"who"}, "visitor");
    EXPECT_EQ(guest.status, 0) << guest.err;
    EXPECT_TRUE(Holds(guest.out, "visitor")) << guest.out;

    std::string file = work + "/password";
    // WriteFile takes a path relative to the server folder while the client gets the full path;
    // both name the same file, since work is the server folder's client-work. The newline at the
    // end must not count as part of the password.
    server.WriteFile("client-work/password", "secret\n");
    auto admin = Client({"--password-file", file, "who"}, "boss", "admin");
    EXPECT_EQ(admin.status, 0) << admin.err;
    EXPECT_TRUE(Holds(admin.out, "boss  (admin)")) << admin.out;

    auto wrong = Client({"who"}, "boss", "admin", "guessed");
    // Status 3 also stands for a server that cannot be reached, so the text below is what shows
    // that the log-in itself was refused.
    EXPECT_EQ(wrong.status, 3);
    EXPECT_TRUE(Holds(wrong.err, "Incorrect login.")) << wrong.err;
}

TEST_F(CClientChat, TheAgreementIsShownUnlessQuietAndAccepted) {
    auto shown = Client({"who"}, "reader");
    EXPECT_EQ(shown.status, 0) << shown.err;
    // Compared whole, not with Holds: each "\r" becomes "\n", the Mac Roman byte 0xD0 becomes an
    // en dash in UTF-8, a final newline is added, and nothing else may reach standard error.
    EXPECT_EQ(shown.err, "Be nice.\nNo spam – ever.\n");
    EXPECT_TRUE(Holds(shown.out, "  reader\n")) << shown.out;  // accepted: logged in
    auto quiet = Client({"--quiet", "who"}, "reader");
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

TEST_F(CClientChat, WhoListsBothClientsAndItsJsonParses) {
    // bob stays logged in for as long as this pointer lives; Other() returns null after a failure
    // it has already reported.
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    auto plain = Client({"who"}, "carol");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(Holds(plain.out, "  bob\n") && Holds(plain.out, "  carol\n")) << plain.out;

    auto json = Client({"--json", "who"}, "carol");
    ASSERT_EQ(json.status, 0) << json.err;
    auto document = STestJson::Parse(json.out);
    ASSERT_TRUE(document) << json.out;
    // Exactly two entries also means that the carol of the run before has left the server's list.
    ASSERT_EQ(document->array.size(), 2u) << json.out;
    EXPECT_EQ((*document).array[0]["nickname"].string, "bob");
    EXPECT_EQ((*document).array[1]["nickname"].string, "carol");
    // Options() passes no icon, so 128 is what the client sends when it is told nothing.
    EXPECT_EQ((*document).array[1]["icon"].number, 128);
    EXPECT_FALSE((*document).array[0]["admin"].boolean);
}

// Whatever bytes a name holds, --json prints JSON a strict parser takes:
// Mac Roman letters as UTF-8, a tab escaped, other control characters as
// '?', and bytes that are not UTF-8 at all (a login typed in another
// encoding, echoed as given) as U+FFFD.
TEST_F(CClientChat, JsonStaysValidWhateverBytesANameHolds) {
    // Host names are the server's bytes: 0x8E is a Mac Roman e-acute.
    server.WriteFile("Files/caf\x8E\t\x1B.txt", "x");
    auto listed = Client({"--json", "ls"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_TRUE(nlohmann::json::accept(listed.out)) << listed.out;
    std::set<std::string> names;
    for (const auto& entry : nlohmann::json::parse(listed.out))
        names.insert(entry["name"].get<std::string>());
    // Traced through: 0x8E comes out as an e-acute, the tab is escaped in the JSON and turned back
    // into a tab by the parser, and 0x1B becomes '?'.
    EXPECT_TRUE(names.count("caf\u00E9\t?.txt")) << listed.out;

    // Not valid UTF-8: 0xE9 opens a three-byte sequence, but the first is followed by 't' and the
    // second by nothing. Each is therefore replaced on its own, which gives the three characters
    // checked below.
    const std::string latin1 = "\xE9t\xE9";  // "ete" with accents, one byte each
    // Two passwords are in play: Admin() logs in with "secret" from the environment, and the piped
    // line is the new account's password.
    auto added = Admin({"account", "add", latin1}, "pw\n");
    ASSERT_EQ(added.status, 0) << added.err;
    auto shown = Admin({"--json", "account", "show", latin1});
    ASSERT_EQ(shown.status, 0) << shown.err;
    ASSERT_TRUE(nlohmann::json::accept(shown.out)) << shown.out;
    auto account = nlohmann::json::parse(shown.out);
    EXPECT_EQ(account["login"], "\uFFFDt\uFFFD");
    EXPECT_EQ(account["password"], true);
    // Looks at the raw text because nlohmann::json sorts the keys of an object, so the parsed
    // document could not show the order. The ten characters are the opening brace, the quoted key,
    // the colon and the opening quote of the value.
    EXPECT_EQ(shown.out.substr(0, 10), "{\"login\":\"") << "keys keep their order";
}

TEST_F(CClientChat, ChatAndArrivalsReachAListenerAndNonAsciiSurvives) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    CClientProcess listener;
    // Client() would block until the listener ends, so it is started by hand and runs beside the
    // others. Both talker runs have to fit into its six seconds.
    std::vector<std::string> words = Options("ear");
    words.insert(words.end(), {"listen", "6"});
    listener.Start(words, {}, work);
    // The listener is in once the others are told of it.
    ASSERT_TRUE(bob->WaitFor([](const STestTransaction& t) {
        return t.type == tran_UserChanged && t.GetText(field_UserName) == "ear";
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its user list is loaded
    auto said = Client({"chat", "café –", "naïve"}, "talker");
    EXPECT_EQ(said.status, 0) << said.err;
    auto acted = Client({"me", "waves"}, "talker");
    EXPECT_EQ(acted.status, 0) << acted.err;
    // Waits for the later of the two lines before Wait(), so a line that never came is reported
    // here along with the output so far.
    ASSERT_TRUE(listener.WaitForOutput(" *** talker waves")) << listener.Output();
    auto result = listener.Wait();
    EXPECT_EQ(result.status, 0) << result.err;
    // The name is set flush right before the colon: seven blanks and "talker" make 13 characters,
    // as do eight blanks and "piper" in the piped test below. The words of the command are joined
    // with one blank.
    EXPECT_TRUE(Holds(result.out, "       talker:  café – naïve\n")) << result.out;
    EXPECT_TRUE(Holds(result.out, "*** talker has arrived\n")) << result.out;
    EXPECT_TRUE(Holds(result.out, "*** talker has left\n")) << result.out;
}

TEST_F(CClientChat, MessagesArriveAndARefusalShowsTheServersNotice) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    auto sent = Client({"msg", "bob", "hello", "there"}, "carol");
    EXPECT_EQ(sent.status, 0) << sent.err;
    auto message = bob->WaitForTransaction(tran_ServerMessage);
    ASSERT_TRUE(message) << bob->Problem();
    EXPECT_EQ(message->GetText(field_Data), "hello there");

    // bob refuses private messages from now on.
    CTestFields options;
    // Name and icon repeat those of bob's log-in, so the option is all that changes.
    options.AddText(field_UserName, "bob").AddInteger(field_UserIconID, 128);
    options.AddInteger(field_Options, 1);
    bob->SendTransaction(tran_SetClientInfo, options);
    // The option sent as 1 comes back as the bit of value 4 in the user's flags. Without this wait
    // carol's message could reach the server before the refusal is in force.
    ASSERT_TRUE(bob->WaitFor([](const STestTransaction& t) {
        return t.type == tran_UserChanged && (t.GetInteger(field_UserFlags) & 4);
    }));
    auto refused = Client({"msg", "bob", "hi"}, "carol");
    // A refused message is no failure of the command: the notice goes to standard output and the
    // status stays 0.
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_TRUE(Holds(refused.out, "bob does not accept private messages."))
        << refused.out << "/" << refused.err;

    auto broadcast = Admin({"broadcast", "all", "hands"});
    EXPECT_EQ(broadcast.status, 0) << broadcast.err;
    auto heard = bob->WaitForTransaction(tran_Broadcast);
    ASSERT_TRUE(heard) << bob->Problem();
    EXPECT_EQ(heard->GetText(field_Data), "all hands");
}

TEST_F(CClientChat, EveryFailureHasItsStatusAndTheServersText) {
    // bob has to be online so that the kick and userinfo cases fail for want of a privilege and
    // not for want of such a user.
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    // An empty login means guest. The statuses are 2 for a command line the client rejects, 1 for
    // a command that fails once logged in, and 3 when there is no log-in.
    struct {
        const char* what;
        std::vector<std::string> words;
        std::string login, password;
        int status;
        std::string text;  // on standard error
    } cases[] = {
        {"unknown command", {"dance"}, "", "", 2, "unknown command \"dance\""},
        {"missing text", {"chat"}, "", "", 2, "missing TEXT"},
        {"bad number", {"listen", "soon"}, "", "", 2, "SECONDS must be a whole number"},
        {"unknown option", {"--loud", "who"}, "", "", 2, "unknown option --loud"},
        {"no such user", {"msg", "nobody", "hi"}, "", "", 1, "no user \"nobody\""},
        {"broadcast refused", {"broadcast", "hi"}, "", "", 1, "You are not allowed to broadcast."},
        {"kick refused", {"kick", "bob"}, "", "", 1, "You are not allowed to disconnect users."},
        {"user info refused",
         {"userinfo", "bob"},
         "",
         "",
         1,
         "You are not allowed to get client information."},
        {"account refused",
         {"account", "show", "admin"},
         "",
         "",
         1,
         "You are not allowed to get user information."},
        {"chat refused",
         {"chat", "hi"},
         "mute",
         "quiet",
         1,
         "You are not allowed to participate in chat."},
        {"log-in refused", {"who"}, "nobody", "", 3, "Incorrect login."},
        {"no account list", {"account", "list"}, "", "", 2, "corvane-admin account list"},
    };
    for (const auto& c : cases) {
        auto result = Client(c.words, "tester", c.login, c.password);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
        EXPECT_TRUE(Holds(result.err, c.text)) << c.what << ": " << result.err;
    }
    // Bypasses Client(), whose options would name the real server's port; this port was free when
    // picked, so nothing should answer on it.
    auto unreachable =
        CClientProcess::Run({"--port", std::to_string(CServerFolder::FindFreePortPair()), "who"});
    EXPECT_EQ(unreachable.status, 3);
    EXPECT_TRUE(Holds(unreachable.err, "cannot connect to 127.0.0.1:")) << unreachable.err;
}

TEST_F(CClientChat, AnAdministratorKicksReadsClientInfoAndKeepsAccounts) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    auto info = Admin({"userinfo", "bob"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(Holds(info.out, "Nickname:   bob\n")) << info.out;

    server.WriteFile("client-work/new-password", "fresh\n");
    // After the command, --password-file gives the new account's password; before the command, as
    // in the log-in test above, it gives the user's own. Here boss still logs in with "secret"
    // from the environment.
    std::string file = work + "/new-password";
    auto added = Admin({"account", "add", "dora", "--name", "Dora Ü", "--password-file", file,
                        "--access", "user"});
    EXPECT_EQ(added.status, 0) << added.err;
    auto again = Admin({"account", "add", "dora", "--password-file", file});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Holds(again.err, "already a user with that login")) << again.err;
    // The minus takes MakeAlias away and the bare name adds Broadcast; privileges not named stay
    // as they were. UploadFile, checked below, can thus only come from the "user" set given at the
    // start.
    auto modified = Admin({"account", "modify", "dora", "--access", "-MakeAlias,Broadcast"});
    EXPECT_EQ(modified.status, 0) << modified.err;
    auto shown = Admin({"account", "show", "dora"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(Holds(shown.out, "name Dora Ü\n")) << shown.out;
    EXPECT_TRUE(Holds(shown.out, "UploadFile") && Holds(shown.out, "Broadcast") &&
                !Holds(shown.out, "MakeAlias"))
        << shown.out;
    EXPECT_TRUE(Holds(shown.out, "password set")) << shown.out;
    // The kept password still logs in.
    auto dora = Client({"who"}, "dora", "dora", "fresh");
    EXPECT_EQ(dora.status, 0) << dora.err;
    auto deleted = Admin({"account", "delete", "dora"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    auto gone = Admin({"account", "show", "dora"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_TRUE(Holds(gone.err, "No user with login")) << gone.err;

    auto kicked = Admin({"kick", "#" + std::to_string(0), "--temp-ban"});
    EXPECT_EQ(kicked.status, 0) << kicked.err;  // no such id: the server does nothing
    auto kick = Admin({"kick", "bob"});
    EXPECT_EQ(kick.status, 0) << kick.err;
    // Checked from bob's side, since status 0 alone proves little: the kick of an unknown id just
    // above ended with 0 too.
    EXPECT_TRUE(bob->IsClosedByPeer());
}

TEST_F(CClientChat, CommandsPipedIntoOneClientRunOverOneConnection) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    // The blanks between a command and its text are dropped, while those inside and after the text
    // are kept, as the two checks on the chat line and the message show.
    std::string input =
        "who\n"
        "chat   spaced   out  \n"
        "msg bob one  two\n"
        "dance\n"
        "userinfo bob\n";
    // With no command words the client reads its commands from the input. Here "dance" fails with
    // 2 and the later userinfo with 1, so 1 is left; neither stops the lines after it.
    auto result = Client({}, "piper", "", "", input);
    // The last failure decides the status: userinfo is refused to a guest.
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(Holds(result.out, "  bob\n") && Holds(result.out, "  piper\n")) << result.out;
    EXPECT_TRUE(Holds(result.out, "        piper:  spaced   out  \n")) << result.out;
    EXPECT_TRUE(Holds(result.err, "unknown command \"dance\"")) << result.err;
    EXPECT_TRUE(Holds(result.err, "You are not allowed to get client information.")) << result.err;
    auto message = bob->WaitForTransaction(tran_ServerMessage);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->GetText(field_Data), "one  two");
    // One connection: bob heard of one piper, under one user id.
    std::set<uint32_t> ids;
    // Each call takes one more matching transaction, and 300 ms without one ends the loop. The set
    // folds repeated changes of one user into one id; a second connection would add another.
    while (auto t = bob->WaitFor(
               [](const STestTransaction& t) {
                   return t.type == tran_UserChanged && t.GetText(field_UserName) == "piper";
               },
               std::chrono::milliseconds(300)))
        ids.insert(t->GetInteger(field_UserID));
    EXPECT_EQ(ids.size(), 1u);
}

TEST_F(CClientChat, PipedChatLinesCostOneRequestEachAndStayUnderTheGuard) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    // 100 lines and the log-in stay under the server's 120 requests a
    // minute only when each line is one request.
    constexpr int kLines = 100;
    std::string input;
    for (int n = 0; n < kLines; ++n) input += "chat line " + std::to_string(n) + "\n";
    input += "who\n";
    // One run keeps all lines on one connection. At two requests a line they would come to 200,
    // well over the limit.
    auto result = Client({}, "chatter", "", "", input);
    EXPECT_EQ(result.status, 0) << result.err;
    int heard = 0;
    // Counts until a whole second passes without a line. The exact count below catches lines that
    // were doubled as well as lines that were lost.
    while (bob->WaitFor(
        [](const STestTransaction& t) {
            return t.type == tran_ChatLine &&
                   t.GetText(field_Data).find("chatter:") != std::string::npos;
        },
        std::chrono::milliseconds(1000)))
        ++heard;
    EXPECT_EQ(heard, kLines);

    // The last line before the input ends is through, and shown, too.
    auto last = Client({}, "chatter", "", "", "chat last words\n");
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(Holds(last.out, "chatter:  last words\n")) << last.out;
}

TEST_F(CClientChat, QuitEndsWellAfterATypoAndAFolderIsNoPasswordFile) {
    // The typo alone would give status 2, as the next run shows; an explicit quit sets it back to
    // 0.
    auto quit = Client({}, "typo", "", "", "dance\nquit\n");
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_TRUE(Holds(quit.err, "unknown command \"dance\"")) << quit.err;
    auto ended = Client({}, "typo", "", "", "dance\n");  // the input's end keeps the failure
    EXPECT_EQ(ended.status, 2) << ended.err;

    // The file is there only so that its parent exists as a folder.
    server.WriteFile("client-work/folder/inside", "x");
    auto folder = Client({"--password-file", work + "/folder", "who"}, "boss", "admin");
    EXPECT_EQ(folder.status, 2) << folder.err;
    EXPECT_TRUE(Holds(folder.err, "is a folder")) << folder.err;
    // The client must stop at the folder and not go on to try a log-in with an empty password.
    EXPECT_FALSE(Holds(folder.err, "Incorrect login.")) << folder.err;
}

TEST_F(CClientChat, AListenerShowsALineSentTheMomentItIsAnnounced) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    // The line comes while the listener still loads its user list; a few
    // rounds, as the window is short.
    for (int round = 0; round < 10; ++round) {
        // A new name each round keeps the wait below from matching an arrival or a change of an
        // earlier round's listener.
        std::string nick = "ear" + std::to_string(round);
        // Needed by hand because Start() does not go through Client(), and ten rounds would add up
        // to a long run of connections from one address.
        BreakTheRun();
        CClientProcess listener;
        std::vector<std::string> words = Options(nick);
        words.insert(words.end(), {"listen", "1"});
        listener.Start(words, {}, work);
        ASSERT_TRUE(bob->WaitFor([&](const STestTransaction& t) {
            return t.type == tran_UserChanged && t.GetText(field_UserName) == nick;
        }));
        CTestFields line;
        line.AddText(field_Data, "first " + nick);
        // Sent with no pause after the arrival is announced, unlike the 300 ms in the listener
        // test above: the point is to hit the time before the user list is loaded.
        bob->SendTransaction(tran_SendChat, line);
        auto result = listener.Wait();
        EXPECT_EQ(result.status, 0) << result.err;
        // Wait() returns only when the listener has ended, so a line it held back while loading
        // has had its full second to appear.
        EXPECT_TRUE(Holds(result.out, "bob:  first " + nick + "\n")) << result.out;
    }
}

}  // namespace
