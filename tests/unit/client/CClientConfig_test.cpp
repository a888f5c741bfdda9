/*
 * Checks the reader of the client's TOML settings: the values it takes, the place and wording of
 * its errors, missing files and the choice of settings folder. Parse gets its text directly, and
 * the path beside it serves to resolve relative file names and to begin error messages, so nothing
 * has to exist at kPath. Checks that need HOME are skipped when it is unset or empty.
 */
#include "client/CClientConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "client/CClientError.h"

namespace {

constexpr const char* kPath = "/settings/corvane/client.toml";

// Gives the error's text, or an empty string when the settings parse; the empty string then fails
// the caller's check, since each expected message begins with kPath.
std::string ErrorOf(std::string_view text) {
    try {
        CClientConfig::Parse(text, kPath);
    } catch (const SClientError& error) {
        EXPECT_EQ(error.status, exit_Usage) << text;
        return error.text;
    }
    return "";
}

TEST(CClientConfig, EveryKeyIsTakenAndFilesAreFoundFromTheFilesFolder) {
    SClientConfig c = CClientConfig::Parse(
        "host = \"chat.example.org\"\nport = 6500\nlogin = \"alice\"\n"
        "password-file = \"secret.txt\"\nnick = \"Alice ü\"\nicon = 0\ntls = true\n"
        "tls-ca = \"/etc/ca.pem\"\naccept-new = false\n",
        kPath);
    EXPECT_EQ(c.host, "chat.example.org");
    EXPECT_EQ(c.port, 6500);
    EXPECT_EQ(c.login, "alice");
    // A relative name is resolved against the folder of kPath, not the working directory; the
    // absolute tls-ca below stays as written.
    EXPECT_EQ(c.passwordFile, "/settings/corvane/secret.txt");
    EXPECT_EQ(c.nick, "Alice ü");
    EXPECT_EQ(c.icon, 0);
    EXPECT_EQ(c.tls, true);
    EXPECT_EQ(c.tlsCa, "/etc/ca.pem");
    EXPECT_EQ(c.acceptNew, false);
    EXPECT_FALSE(c.tlsFingerprint);

    const char* home = getenv("HOME");
    if (home && *home) {
        SClientConfig h = CClientConfig::Parse("password-file = \"~/.cvpass\"\n", kPath);
        EXPECT_EQ(h.passwordFile, std::string(home) + "/.cvpass");
    }
    SClientConfig none = CClientConfig::Parse("# nothing set\n", kPath);
    EXPECT_FALSE(none.host || none.port || none.login || none.tls);
}

TEST(CClientConfig, AMistakeNamesTheFileLineAndColumn) {
    struct {
        const char* text;
        std::string error;
    } cases[] = {
        {"colour = \"red\"\n", ":1:1: unknown key colour (the keys are host, port,"},
        {"host = \"a\"\nport = \"5500\"\n", ":2:8: port must be a whole number from 1 to 65534"},
        {"port = 0\n", ":1:8: port must be a whole number from 1 to 65534"},
        {"icon = 40000\n", ":1:8: icon must be a whole number from 0 to 32767"},
        {"tls = \"yes\"\n", ":1:7: tls must be true or false"},
        {"accept-new = 1\n", ":1:14: accept-new must be true or false"},
        {"login = 7\n", ":1:9: login must be a string"},
        {"password-file = \"\"\n", ":1:17: password-file must name a file"},
        {"[tls]\nmode = \"on\"\n", ":1:1: tls must be true or false"},
        {"host = \n", ":1:"},
        {"port = 1\nport = 2\n", ":2:"},
    };
    for (const auto& c : cases) {
        std::string error = ErrorOf(c.text);
        EXPECT_TRUE(error.starts_with(std::string(kPath) + c.error)) << c.text << " -> " << error;
    }
}

TEST(CClientConfig, AMissingFileIsNoErrorAndAFolderIsOne) {
    SClientConfig missing = CClientConfig::Read("/proc/no-such-folder/client.toml");
    EXPECT_FALSE(missing.host || missing.port || missing.passwordFile);
    try {
        CClientConfig::Read("/tmp");
        ADD_FAILURE() << "a folder read as settings";
    } catch (const SClientError& error) {
        EXPECT_EQ(error.status, exit_Usage);
        EXPECT_NE(error.text.find("/tmp is a folder"), std::string::npos) << error.text;
    }
}

TEST(CClientConfig, TheFolderIsXdgConfigHomesElseTheHomes) {
    const char* saved = getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the string getenv returned.
    std::string kept = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", "/somewhere/conf", 1);
    EXPECT_EQ(CClientConfig::Folder(), "/somewhere/conf/corvane");
    setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // not absolute: ignored
    const char* home = getenv("HOME");
    if (home && *home) {
        EXPECT_EQ(CClientConfig::Folder(), std::string(home) + "/.config/corvane");
    }
    // An unset variable is unset again rather than left empty, so later tests in this process see
    // the environment they started with.
    if (saved) {
        setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
