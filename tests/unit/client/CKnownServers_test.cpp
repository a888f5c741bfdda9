/*
 * Checks the list of server key fingerprints: parsing its lines, spelling addresses, adding
 * entries on disk and choosing the default file. Find returns the entries for one address with
 * their line numbers, while lines that could not be read are reported through Damaged. The disk
 * test reads the file back through new objects, so it sees what Add really wrote.
 */
#include "client/CKnownServers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits a character, base64 without padding needs
// 43 characters. Both keys have that length.
const std::string kKeyA = "SHA256:" + std::string(43, 'A');
const std::string kKeyB = "SHA256:abcdefghijklmnopqrstuvwxyz+/0123456789ABCDE";

TEST(CKnownServers, LinesParseAsPeopleWriteThemAndDamageIsCounted) {
    std::string text =
        "# servers\n"
        "\n"
        "chat.example.org:5500 " +
        kKeyA +
        "\n"
        "  [::1]:5500\t" +
        kKeyB +
        "  \r\n"
        "chat.example.org:5500 " +
        kKeyB +
        "\n"
        "no-port " +
        kKeyA +
        "\n"
        "h:70000 " +
        kKeyA +
        "\n"
        "h:1 SHA256:short\n"
        "h:1 " +
        kKeyA +
        " trailing\n"
        "h:1\n"
        "last.example:1 " +
        kKeyA;  // no final new line
    CKnownServers known = CKnownServers::Parse("/k", text);
    auto chat = known.Find("chat.example.org:5500");
    // Two keys for one address are both kept, in file order; the later line does not replace the
    // earlier.
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0].fingerprint, kKeyA);
    EXPECT_EQ(chat[0].line, 3u);
    EXPECT_EQ(chat[1].fingerprint, kKeyB);
    EXPECT_EQ(chat[1].line, 5u);
    ASSERT_EQ(known.Find("[::1]:5500").size(), 1u);
    EXPECT_EQ(known.Find("[::1]:5500")[0].fingerprint, kKeyB);
    EXPECT_EQ(known.Find("last.example:1").size(), 1u);
    EXPECT_TRUE(known.Find("chat.example.org:5501").empty());
    EXPECT_EQ(known.Damaged(), (std::vector<size_t>{6, 7, 8, 9, 10}));
}

TEST(CKnownServers, AddressesAreWrittenOneWayForOneServer) {
    EXPECT_EQ(CKnownServers::AddressOf("Chat.Example.ORG", 5500), "chat.example.org:5500");
    EXPECT_EQ(CKnownServers::AddressOf("127.0.0.1", 1), "127.0.0.1:1");
    // The brackets keep the address's own colons apart from the one before the port.
    EXPECT_EQ(CKnownServers::AddressOf("::1", 5500), "[::1]:5500");
    EXPECT_EQ(CKnownServers::AddressOf("FE80::1", 5500), "[FE80::1]:5500");
}

TEST(CKnownServers, AddMakesAPrivateFolderAndFileAndAppends) {
    std::string root =
        std::filesystem::temp_directory_path() / ("cv-known-" + std::to_string(getpid()));
    // Clears what an interrupted run with the same process id may have left, since the test starts
    // from a missing file.
    std::filesystem::remove_all(root);
    std::string path = root + "/config/corvane/known_servers";
    {
        CKnownServers known(path);  // not there yet: nothing known
        EXPECT_TRUE(known.Find("a:1").empty());
        known.Add("a:1", kKeyA);
    }
    struct stat folder {
    }, file{};
    ASSERT_EQ(stat((root + "/config/corvane").c_str(), &folder), 0);
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    // The mask drops the file type bits, leaving the permissions alone.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    // A person's last line without its new line stays whole.
    { std::ofstream(path, std::ios::app) << "b:2 " << kKeyB; }
    // Add has to end the unfinished b:2 line first; otherwise c:3 would run on in it and the line
    // would no longer parse.
    CKnownServers(path).Add("c:3", kKeyB);
    CKnownServers known(path);
    EXPECT_TRUE(known.Damaged().empty());
    ASSERT_EQ(known.Find("a:1").size(), 1u);
    ASSERT_EQ(known.Find("b:2").size(), 1u);
    ASSERT_EQ(known.Find("c:3").size(), 1u);
    // Exactly one line further, so no blank line was put between them.
    EXPECT_EQ(known.Find("c:3")[0].line, known.Find("b:2")[0].line + 1);
    std::filesystem::remove_all(root);
}

TEST(CKnownServers, TheDefaultPlaceFollowsXdgConfigHome) {
    const char* saved = getenv("XDG_CONFIG_HOME");
    std::string before = saved ? saved : "";
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    setenv("XDG_CONFIG_HOME", "/somewhere/conf", 1);
    EXPECT_EQ(CKnownServers::DefaultPath(), "/somewhere/conf/corvane/known_servers");
    setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // not absolute: ignored
    // A fixed HOME makes the expected path independent of who runs the test.
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(CKnownServers::DefaultPath(), "/home/someone/.config/corvane/known_servers");
    setenv("HOME", home.c_str(), 1);
    if (saved) {
        setenv("XDG_CONFIG_HOME", before.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
