// The windows are a module the server loads only to show them: a server
// asked for windows ("-platform offscreen") whose folder holds no usable
// module says why in one line on standard error and runs headless (its log
// lines on standard output, clients served). The working module is shown by
// windowed_server_test.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"

namespace {

size_t CountOf(const std::string& text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(WindowsModule, AnUnusableModuleLeavesOneLineAndAHeadlessServer) {
    struct SCase {
        const char* what;
        std::string module;  // offered as corvane-windows.so; "" for none
        const char* reason;  // part of the line
    } cases[] = {
        {"no module", "", "No such file or directory"},
        {"not a library", CV_TEST_NOT_A_LIBRARY, "corvane-windows.so"},
        {"no entry point", CV_TEST_NO_ENTRY_MODULE, "not a windows module"},
        {"another build", CV_TEST_OTHER_BUILD_MODULE, "made by another build (0.9+anotherbuild"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CServerFolder server;
        server.arguments = {"-platform", "offscreen"};
        server.windowsModule = c.module;
        ASSERT_TRUE(server.Start()) << server.Problem() << server.ReadStderr();
        std::string said = server.ReadStderr();
        EXPECT_EQ(CountOf(said, "Corvane Server: no windows ("), 1u) << said;
        EXPECT_EQ(CountOf(said, "; running headless\n"), 1u) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_TRUE(server.WaitForLogLine("Corvane Server started"))
            << "headless, the log lines go to standard output";
        CTestClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        EXPECT_TRUE(client.Handshake()) << client.Problem();
        EXPECT_TRUE(server.Stop()) << server.Problem();
        EXPECT_EQ(server.ExitCode(), 0);
    }
}

}  // namespace
