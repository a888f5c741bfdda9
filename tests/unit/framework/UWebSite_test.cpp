// What a request target names under the web folder, and the types and the
// upgrade answer the site gives.
#include "framework/UWebSite.h"

#include <gtest/gtest.h>

namespace {

// The escaped rows show that percent escapes are decoded before the checks: %C3%A9 becomes two
// bytes of the path, while %2e%2e is refused just as a plain ".." is.
TEST(UWebSite, TargetsNameOnlyVisibleFilesUnderTheFolder) {
    struct {
        const char* target;
        const char* path;  // "" names nothing
    } cases[] = {
        {"/", "index.html"},
        {"/index.html?v=2", "index.html"},
        {"/js/app.js", "js/app.js"},
        {"/caf%C3%A9.css", "caf\xC3\xA9.css"},
        {"/../etc/passwd", ""},
        {"/js/../../x", ""},
        {"/%2e%2e/x", ""},
        {"/.git/config", ""},
        {"/js/.hidden", ""},
        {"/js//app.js", ""},
        {"/js/", ""},
        {"/a%00b", ""},
        {"/a%5Cb", ""},
        {"/bad%zz", ""},
        {"relative", ""},
        {"", ""},
    };
    // EXPECT_EQ lets the loop go on after a failure, so the target is printed to tell which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(UWebSite::FilePathOf(c.target), c.path) << c.target;
}

TEST(UWebSite, ContentTypesByExtension) {
    EXPECT_EQ(UWebSite::ContentTypeOf("a/index.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(UWebSite::ContentTypeOf("m.mjs"), "text/javascript; charset=utf-8");
    EXPECT_EQ(UWebSite::ContentTypeOf("s.css"), "text/css; charset=utf-8");
    // The dot belongs to a folder, so ".js" is not taken as the extension of "file" and the
    // general binary type is the answer.
    EXPECT_EQ(UWebSite::ContentTypeOf("dir.js/file"), "application/octet-stream");
    EXPECT_EQ(UWebSite::ContentTypeOf("noextension"), "application/octet-stream");
}

TEST(UWebSite, UpgradeAnswerAndHostsRepeatedInHeaders) {
    // The example of the WebSocket protocol's own definition.
    EXPECT_EQ(UWebSite::WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(UWebSite::IsHostText("127.0.0.1:5500"));
    EXPECT_TRUE(UWebSite::IsHostText("[::1]:5500"));
    // A semicolon ends a directive in a content security policy, so this text would add a
    // script-src of its own.
    EXPECT_FALSE(UWebSite::IsHostText("a; script-src *"));
    // CR LF ends a header line, so the rest would become a separate header.
    EXPECT_FALSE(UWebSite::IsHostText("a\r\nX: y"));
    EXPECT_FALSE(UWebSite::IsHostText(""));
    std::string head = UWebSite::ResponseHead(200, "", "a; b", false, true);
    EXPECT_EQ(head.find("a; b"), std::string::npos) << "a host that could end the policy";
}

}  // namespace
