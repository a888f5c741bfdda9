/*
 * Checks how Server.conf is parsed, edited and stored. Text goes through Parse into an
 * SMyServerConf or ends in an SMyConfError whose text begins with file name and position. Most
 * tests are tables of cases run by one loop, with the offending input added to the failure
 * message. Edits made by WithValue are compared byte for byte and then parsed again, so a result
 * must be both exact and readable. Tests that need a disk use the folder fixture, where Read, Set
 * and EffectiveTlsMode see real files, folders and links.
 */
#include "store/CMyServerConf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The error's text, or "" when the text reads.
std::string Mistake(std::string_view text) {
    try {
        // Only SMyConfError is turned into text; any other exception passes through to the calling
        // test.
        CMyServerConf::Parse(text);
        return "";
    } catch (const SMyConfError& error) {
        return error.text;
    }
}

// The same key is reached through a table header, a dotted key and an inline table, and all three
// must give the same result. A mode that isn't written stays nullopt, which is not the same as
// off: EffectiveTlsMode decides that case from the files present. UTF-8 bytes in a path come out
// unchanged, and CRLF line ends don't leak into the value.
TEST(CMyServerConf, ReadsWhatTheFileSaysAndDefaultsTheRest) {
    struct {
        const char* text;
        std::optional<EMyTlsMode> mode;
        const char* certificate;
        const char* key;
    } cases[] = {
        {"", std::nullopt, "TLS/certificate.pem", "TLS/key.pem"},
        {"# only a comment\n\n", std::nullopt, "TLS/certificate.pem", "TLS/key.pem"},
        {"[tls]\n", std::nullopt, "TLS/certificate.pem", "TLS/key.pem"},
        {"[tls]\nmode = \"off\"\n", EMyTlsMode::off, "TLS/certificate.pem", "TLS/key.pem"},
        {"[tls]\nmode = 'on'\n", EMyTlsMode::on, "TLS/certificate.pem", "TLS/key.pem"},
        {"[tls]\nmode = \"required\"\ncertificate = \"/etc/c.pem\"\nkey = \"k.pem\"\n",
         EMyTlsMode::required, "/etc/c.pem", "k.pem"},
        {"tls.mode = \"on\"\n", EMyTlsMode::on, "TLS/certificate.pem", "TLS/key.pem"},
        {"tls = { key = \"a b/\xC3\xA9.pem\" }\n", std::nullopt, "TLS/certificate.pem",
         "a b/\xC3\xA9.pem"},
        {"[tls]\r\ncertificate = \"c.pem\" # the new one\r\n", std::nullopt, "c.pem",
         "TLS/key.pem"},
    };
    for (const auto& c : cases) {
        SMyServerConf conf;
        // The streamed part is evaluated only after a failure, so the second parse inside Mistake
        // costs nothing on a pass and adds the position and reason otherwise.
        ASSERT_NO_THROW(conf = CMyServerConf::Parse(c.text)) << c.text << Mistake(c.text);
        EXPECT_EQ(conf.tlsMode, c.mode) << c.text;
        EXPECT_EQ(conf.certificate, c.certificate) << c.text;
        EXPECT_EQ(conf.key, c.key) << c.text;
    }
}

TEST(CMyServerConf, RefusesMistakesByTheirLineAndColumn) {
    // Rows whose start ends after the line number leave the column open. An empty `says` is found
    // in any string, so those rows check the position alone.
    struct {
        const char* text;
        const char* start;  // the error's text begins with this
        const char* says;   // and holds this
    } cases[] = {
        {"[tls\nmode = \"on\"\n", "Server.conf:1:5: ", ""},                // syntax
        {"[tls]\nmode = \"on\n", "Server.conf:2:", ""},                    // open string
        {"[tls]\nmode = \"on\"\nmode = \"off\"\n", "Server.conf:3:", ""},  // redefined
        {"[tls]\nmode = \"yes\"\n", "Server.conf:2:8: ", "\"yes\""},       // not a mode
        {"[tls]\nmode = \"ON\"\n", "Server.conf:2:8: ", "\"off\", \"on\" or \"required\""},
        {"[tls]\nmode = true\n", "Server.conf:2:8: ", "tls.mode must be a string"},
        {"[tls]\n  certificate = 5\n", "Server.conf:2:17: ", "tls.certificate must be a string"},
        {"[tls]\nkey = [\"a\"]\n", "Server.conf:2:7: ", "tls.key must be a string"},
        {"[tls]\nkey = \"\"\n", "Server.conf:2:7: ", "tls.key must name a file"},
        {"[tls]\nkey = \"a\\u0000b\"\n", "Server.conf:2:7: ", "NUL"},
        {"[tls]\nmodes = \"on\"\n", "Server.conf:2:1: ", "unknown key tls.modes"},
        {"\n\n[tsl]\nmode = \"on\"\n", "Server.conf:3:2: ", "unknown table [tsl]"},
        {"mode = \"on\"\n", "Server.conf:1:1: ", "unknown key mode"},
        {"tls = \"on\"\n", "Server.conf:1:7: ", "tls must be a table"},
        {"[tls.extra]\n", "Server.conf:1:", "unknown key tls.extra"},
        // The first mistake in the text is named, whatever the keys' names.
        {"[tls]\nmode = \"x\"\ncertificate = 5\n", "Server.conf:2:8: ", "tls.mode"},
        {"[zz]\n[tls]\nkey = 5\n", "Server.conf:1:2: ", "unknown table [zz]"},
    };
    for (const auto& c : cases) {
        std::string mistake = Mistake(c.text);
        // Text that is wrongly accepted gives "", which can't begin with the expected position, so
        // acceptance fails here too.
        EXPECT_TRUE(mistake.starts_with(c.start)) << c.text << " gave " << mistake;
        EXPECT_NE(mistake.find(c.says), std::string::npos) << c.text << " gave " << mistake;
    }
}

// The metrics file and the trusted addresses: read, defaulted, refused.
TEST(CMyServerConf, ReadsTheMetricsFileAndTheTrustedAddresses) {
    // An empty metrics.file is allowed and equals the default, unlike an empty tls.key, which is
    // refused. The intervals 1 and 86400 are the accepted ends of the range; the second table
    // below tries 0 and 86401, one step outside each end.
    struct {
        const char* text;
        const char* file;
        uint32_t interval;
        std::vector<std::string> trusted;
    } cases[] = {
        {"", "", 15, {}},
        {"[metrics]\nfile = \"Metrics.prom\"\n", "Metrics.prom", 15, {}},
        {"[metrics]\nfile = \"\"\ninterval = 1\n", "", 1, {}},
        {"[metrics]\ninterval = 86400\nfile = \"/var/lib/x/cv.prom\"\n",
         "/var/lib/x/cv.prom",
         86400,
         {}},
        {"trusted = []\n", "", 15, {}},
        {"trusted = [\"127.0.0.1\", \"10.1.2.3\"]\n[tls]\nmode = \"off\"\n",
         "",
         15,
         {"127.0.0.1", "10.1.2.3"}},
    };
    for (const auto& c : cases) {
        SMyServerConf conf;
        ASSERT_NO_THROW(conf = CMyServerConf::Parse(c.text)) << c.text << Mistake(c.text);
        EXPECT_EQ(conf.metricsFile, c.file) << c.text;
        EXPECT_EQ(conf.metricsInterval, c.interval) << c.text;
        std::vector<uint32_t> expected;
        for (const std::string& address : c.trusted) {
            in_addr a{};
            ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &a), 1);
            expected.push_back(a.s_addr);  // network order, as the transport gives a peer's
        }
        // Vector equality also compares order, so the list must keep the order it has in the file.
        EXPECT_EQ(conf.trusted, expected) << c.text;
    }

    struct {
        const char* text;
        const char* start;
        const char* says;
    } mistakes[] = {
        {"[metrics]\ninterval = 0\n", "Server.conf:2:12: ", "from 1 to 86400"},
        {"[metrics]\ninterval = 86401\n", "Server.conf:2:12: ", "from 1 to 86400"},
        {"[metrics]\ninterval = 1.5\n", "Server.conf:2:12: ", "whole number of seconds"},
        {"[metrics]\ninterval = \"15\"\n", "Server.conf:2:12: ", "whole number"},
        {"[metrics]\nfile = 3\n", "Server.conf:2:8: ", "metrics.file must be a string"},
        {"[metrics]\npath = \"m\"\n", "Server.conf:2:1: ", "unknown key metrics.path"},
        {"metrics = 1\n", "Server.conf:1:11: ", "metrics must be a table"},
        {"trusted = \"127.0.0.1\"\n", "Server.conf:1:11: ", "trusted must be a list"},
        {"trusted = [\"127.0.0.1\", \"localhost\"]\n", "Server.conf:1:25: ", "\"localhost\""},
        {"trusted = [\"127.0.0.256\"]\n", "Server.conf:1:12: ", "not an IPv4 address"},
        {"trusted = [\"::1\"]\n", "Server.conf:1:12: ", "not an IPv4 address"},
        {"trusted = [7]\n", "Server.conf:1:12: ", "must be a string"},
        // Under a table it is that table's key, not the top-level list.
        {"[tls]\ntrusted = [\"127.0.0.1\"]\n", "Server.conf:2:1: ", "unknown key tls.trusted"},
    };
    for (const auto& c : mistakes) {
        std::string mistake = Mistake(c.text);
        EXPECT_TRUE(mistake.starts_with(c.start)) << c.text << " gave " << mistake;
        EXPECT_NE(mistake.find(c.says), std::string::npos) << c.text << " gave " << mistake;
    }
}

// Values arrive as text and are written by the key's type: 30 and false go in bare, file names in
// quotes. A number must be plain decimal, so "015" and "1e3" are refused although they could be
// taken as 15 and 1000. The comment after a replaced value stays where it was.
TEST(CMyServerConf, SetsTheMetricsAndWebKeysAsTheirTypesAndRefusesBadValues) {
    struct {
        const char* text;
        const char* key;
        const char* value;
        const char* expected;  // nullptr: refused
    } cases[] = {
        {"", "metrics.interval", "30", "[metrics]\ninterval = 30\n"},
        {"[metrics]\ninterval = 15 # often\n", "metrics.interval", "60",
         "[metrics]\ninterval = 60 # often\n"},
        {"trusted = [\"127.0.0.1\"]\n", "metrics.file", "Metrics.prom",
         "trusted = [\"127.0.0.1\"]\n\n[metrics]\nfile = \"Metrics.prom\"\n"},
        {"[metrics]\nfile = \"m.prom\"\n", "metrics.file", "", "[metrics]\nfile = \"\"\n"},
        {"", "metrics.interval", "0", nullptr},
        {"", "metrics.interval", "015", nullptr},
        {"", "metrics.interval", "86401", nullptr},
        {"", "metrics.interval", "1e3", nullptr},
        {"", "metrics.interval", "-5", nullptr},
        {"", "web.enabled", "false", "[web]\nenabled = false\n"},
        {"[web]\nenabled = true # served\n", "web.enabled", "false",
         "[web]\nenabled = false # served\n"},
        {"", "web.head-timeout", "300", "[web]\nhead-timeout = 300\n"},
        {"", "web.enabled", "yes", nullptr},
        {"", "web.head-timeout", "0", nullptr},
        {"", "web.head-timeout", "301", nullptr},
        {"", "trusted", "127.0.0.1", nullptr},  // a list: edited in the file
    };
    for (const auto& c : cases) {
        if (c.expected == nullptr) {
            // Problem judges from key and value alone, without the file's text. It has to agree
            // with WithValue, so that a caller asking first and a caller editing at once get the
            // same verdict.
            EXPECT_TRUE(CMyServerConf::Problem(c.key, c.value)) << c.key << " = " << c.value;
            EXPECT_THROW(CMyServerConf::WithValue(c.text, c.key, c.value), SMyConfError)
                << c.key << " = " << c.value;
            continue;
        }
        std::string result;
        ASSERT_NO_THROW(result = CMyServerConf::WithValue(c.text, c.key, c.value))
            << c.key << " = " << c.value;
        EXPECT_EQ(result, c.expected) << c.key;
        // Reading the edited text back must give the very characters passed in, also for numbers
        // and booleans, which ValueOf turns into text again.
        EXPECT_EQ(CMyServerConf::ValueOf(CMyServerConf::Parse(result), c.key), c.value);
    }
}

// A server folder of its own for each test.
class CMyServerConfFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvconf.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Set only once the folder exists, so TearDown removes nothing but a folder made here.
        folder_ = pattern;
    }
    // remove_all deletes a symbolic link itself and doesn't follow it.
    void TearDown() override { fs::remove_all(folder_); }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        // Makes the folders in between, so a test can write "TLS/key.pem" straight into an empty
        // server folder.
        fs::create_directories(fs::path(Path(name)).parent_path());
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the next call reads it. Writing a name again replaces the earlier text.
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    std::string Text(const std::string& name) const {
        // Binary mode keeps line ends as they are, for exact comparison. A file that can't be
        // opened gives "".
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Absolute and without a trailing slash; Path adds the slash.
    std::string folder_;
};

TEST_F(CMyServerConfFolder, AMissingFileIsEveryDefaultAndABadOneIsRefused) {
    SMyServerConf conf = CMyServerConf::Read(folder_);
    EXPECT_FALSE(conf.tlsMode);
    EXPECT_EQ(conf.certificate, "TLS/certificate.pem");
    Write("Server.conf", "[tls]\nmode = \"of\"\n");
    EXPECT_THROW(CMyServerConf::Read(folder_), SMyConfError);
    // The whole file is one long comment, which is valid syntax, so its size, one byte over the
    // limit, is the only reason to refuse it.
    Write("Server.conf", std::string(CMyServerConf::kMaxFileSize + 1, '#'));
    EXPECT_THROW(CMyServerConf::Read(folder_), SMyConfError);
    fs::remove(Path("Server.conf"));
    // Something that exists but can't be read as a file must be an error and not count as missing,
    // or the defaults would silently apply. The regular file has to go first, since a folder can't
    // be made under a name already taken.
    fs::create_directory(Path("Server.conf"));
    EXPECT_THROW(CMyServerConf::Read(folder_), SMyConfError);
}

// With no mode written, the result follows the disk: nothing gives off, the certificate alone
// still gives off, and certificate plus key gives on.
TEST_F(CMyServerConfFolder, TheModeIsOnOnlyWhenBothFilesExistAndNoneIsWritten) {
    SMyServerConf conf;
    EXPECT_EQ(CMyServerConf::EffectiveTlsMode(conf, folder_), EMyTlsMode::off);
    Write("TLS/certificate.pem", "c");
    EXPECT_EQ(CMyServerConf::EffectiveTlsMode(conf, folder_), EMyTlsMode::off);
    Write("TLS/key.pem", "k");
    EXPECT_EQ(CMyServerConf::EffectiveTlsMode(conf, folder_), EMyTlsMode::on);
    // Both files exist at this point, so off can only come from the written mode, which wins over
    // what is on disk.
    conf.tlsMode = EMyTlsMode::off;
    EXPECT_EQ(CMyServerConf::EffectiveTlsMode(conf, folder_), EMyTlsMode::off);
    // Starts from the defaults again, so the mode is once more derived from the files.
    conf = SMyServerConf{};
    conf.key = "elsewhere.pem";  // relative to the folder, and missing
    EXPECT_EQ(CMyServerConf::EffectiveTlsMode(conf, folder_), EMyTlsMode::off);
    conf.key = Path("TLS/key.pem");  // absolute
    EXPECT_EQ(CMyServerConf::EffectiveTlsMode(conf, folder_), EMyTlsMode::on);
    // A relative path is joined to the folder; an absolute one is returned as it stands, whatever
    // the folder is.
    EXPECT_EQ(CMyServerConf::Resolve("/srv/cv", "TLS/k.pem"), "/srv/cv/TLS/k.pem");
    EXPECT_EQ(CMyServerConf::Resolve("/srv/cv/", "/etc/k.pem"), "/etc/k.pem");
}

TEST(CMyServerConf, WithValueRewritesOneValueAndKeepsEveryOtherByte) {
    // The two-byte letters show whether positions are handled in bytes. The quoted key value is 11
    // characters but 13 bytes long, so a cut measured in characters would leave two bytes of the
    // old value behind.
    const std::string operatorText =
        "# Server.conf of the club\n"
        "[tls]   # \xC3\xA9ncrypted\n"
        "mode = \"off\"   # until the certificate comes\n"
        "key = \"\xC3\xA9t\xC3\xA9/k.pem\" # moved\n";
    // A new key goes directly under the table's header, ahead of the keys already there. Without a
    // [tls] table, one is appended after a blank line, and a last line without a line end gets one
    // first. Quotes and backslashes are escaped, so `a "b"\c` is written as `"a \"b\"\\c"`. A
    // value in triple quotes is replaced whole, across its two lines.
    struct {
        std::string text;
        const char* key;
        const char* value;
        std::string expected;
    } cases[] = {
        {operatorText, "tls.mode", "required",
         "# Server.conf of the club\n[tls]   # \xC3\xA9ncrypted\n"
         "mode = \"required\"   # until the certificate comes\n"
         "key = \"\xC3\xA9t\xC3\xA9/k.pem\" # moved\n"},
        {operatorText, "tls.key", "new.pem",
         "# Server.conf of the club\n[tls]   # \xC3\xA9ncrypted\n"
         "mode = \"off\"   # until the certificate comes\nkey = \"new.pem\" # moved\n"},
        {operatorText, "tls.certificate", "a \"b\"\\c",
         "# Server.conf of the club\n[tls]   # \xC3\xA9ncrypted\n"
         "certificate = \"a \\\"b\\\"\\\\c\"\n"
         "mode = \"off\"   # until the certificate comes\n"
         "key = \"\xC3\xA9t\xC3\xA9/k.pem\" # moved\n"},
        {"", "tls.mode", "on", "[tls]\nmode = \"on\"\n"},
        {"# a\n", "tls.mode", "on", "# a\n\n[tls]\nmode = \"on\"\n"},
        {"# nothing yet", "tls.key", "k.pem", "# nothing yet\n\n[tls]\nkey = \"k.pem\"\n"},
        {"[tls]\nkey = '''\nk.pem'''\n", "tls.key", "l.pem", "[tls]\nkey = \"l.pem\"\n"},
        {"[tls] # last line", "tls.key", "k.pem", "[tls] # last line\nkey = \"k.pem\"\n"},
        {"tls.mode = \"on\" # dotted\n", "tls.mode", "off", "tls.mode = \"off\" # dotted\n"},
        {"tls = { mode = \"on\" }\n", "tls.mode", "off", "tls = { mode = \"off\" }\n"},
    };
    for (const auto& c : cases) {
        std::string result;
        ASSERT_NO_THROW(result = CMyServerConf::WithValue(c.text, c.key, c.value)) << c.text;
        EXPECT_EQ(result, c.expected) << c.key;
        EXPECT_EQ(CMyServerConf::ValueOf(CMyServerConf::Parse(result), c.key), c.value);
    }
}

// The file is checked as well as the new value: a mistake already in the text is refused with its
// position, even when the key and value asked for are fine. The last two rows differ from the
// dotted and inline rows of the test before in one point: there the key existed and only its value
// was replaced, while here a key would have to be added.
TEST(CMyServerConf, WithValueRefusesWhatItCannotWriteSafely) {
    struct {
        const char* text;
        const char* key;
        const char* value;
        const char* says;
    } cases[] = {
        {"", "tls.cipher", "x", "unknown key tls.cipher"},
        {"", "mode", "on", "unknown key mode"},
        {"", "tls.mode", "always", "\"always\""},
        {"", "tls.key", "", "must name a file"},
        {"[tls\n", "tls.mode", "on", "Server.conf:1:"},                // the file is broken
        {"[tls]\ncolour = 1\n", "tls.mode", "on", "Server.conf:2:1"},  // so is this one
        // A table written inline, or by dotted keys, gets no new key from us.
        {"tls = { mode = \"on\" }\n", "tls.key", "k.pem", "by hand"},
        {"tls.mode = \"on\"\n", "tls.key", "k.pem", "by hand"},
    };
    for (const auto& c : cases) {
        try {
            CMyServerConf::WithValue(c.text, c.key, c.value);
            // Reached only when nothing was thrown. The failure isn't fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << c.key << " = " << c.value << " taken in " << c.text;
        } catch (const SMyConfError& error) {
            EXPECT_NE(error.text.find(c.says), std::string::npos) << c.text << ": " << error.text;
        }
    }
}

TEST_F(CMyServerConfFolder, SetReplacesTheFileKeepingItsModeAndLeavesNoTemporary) {
    CMyServerConf::Set(folder_, "tls.mode", "required");
    EXPECT_EQ(Text("Server.conf"), "[tls]\nmode = \"required\"\n");
    struct stat st;
    ASSERT_EQ(stat(Path("Server.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // 0640 differs from the 0644 a new file gets, so a mode that was kept can be told from one
    // that was set afresh.
    ASSERT_EQ(chmod(Path("Server.conf").c_str(), 0640), 0);
    CMyServerConf::Set(folder_, "tls.key", "/etc/corvane/key.pem");
    EXPECT_EQ(CMyServerConf::Read(folder_).key, "/etc/corvane/key.pem");
    ASSERT_EQ(stat(Path("Server.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_THROW(CMyServerConf::Set(folder_, "tls.mode", "maybe"), SMyConfError);
    // The value from the first Set must have survived both the edit of tls.key and the refused
    // edit just above.
    EXPECT_EQ(CMyServerConf::Read(folder_).tlsMode, EMyTlsMode::required);
    // Counted after two successful calls and a refused one, so a file left behind by either kind
    // would raise the count above 1.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++entries;
    EXPECT_EQ(entries, 1u) << "only Server.conf";
}

TEST_F(CMyServerConfFolder, SetWritesThroughALinkTheOperatorMade) {
    Write("etc/server.toml", "# shared\n");
    // Renaming a new file over Server.conf would replace the link with a regular file and leave
    // the target as it was. The two checks below catch both: the link is still a link, and the new
    // text is in the file it points to.
    fs::create_symlink(Path("etc/server.toml"), Path("Server.conf"));
    CMyServerConf::Set(folder_, "tls.mode", "off");
    EXPECT_TRUE(fs::is_symlink(Path("Server.conf")));
    EXPECT_EQ(Text("etc/server.toml"), "# shared\n\n[tls]\nmode = \"off\"\n");
}

}  // namespace
