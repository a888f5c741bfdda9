#include "server/core/CMyConfinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "store/CMyPrefs.h"

namespace {

namespace fs = std::filesystem;

std::vector<SMyListenerRow> RowsOnPort(uint16_t port) {
    SMySettings settings = CMyPrefs::Defaults();
    settings.serverPort = port;
    return CMyListeners::RowsFor(settings);
}

// Compares whole strings: a granted parent folder does not count for what lies below it, and a
// path spelled another way is not found.
bool Holds(const std::vector<std::string>& paths, const fs::path& path) {
    return std::find(paths.begin(), paths.end(), path.string()) != paths.end();
}

// The plan grants the targets of the operator's links that lead out of the
// folder, read-only below "Files" and read-write for an account folder that
// is itself a link; links inside the folder and dangling links add nothing.
TEST(CMyConfinement, PlanGrantsTheTargetsOfLinksThatLeaveTheFolder) {
    char pattern[] = "/tmp/cvconfine-plan-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    fs::path root = fs::canonical(pattern);
    const char* savedData = getenv("XDG_DATA_HOME");
    std::string saved = savedData ? savedData : "";
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

    fs::path folder = root / "server";
    for (const char* name :
         {"server/Files/deep", "server/Users", "outside/music", "outside/bob", "outside/deeper"})
        fs::create_directories(root / name);
    std::ofstream(root / "outside/file.txt") << "x";
    fs::create_directory_symlink(root / "outside/music", folder / "Files/music");
    fs::create_symlink(root / "outside/file.txt", folder / "Files/deep/file.txt");
    fs::create_directory_symlink(root / "outside/deeper", folder / "Files/deep/deeper");
    fs::create_directory_symlink(folder / "Files/deep", folder / "Files/inside.lnk");
    fs::create_symlink(root / "outside/missing", folder / "Files/dangling");
    fs::create_directory_symlink(root / "outside/bob", folder / "Users/bob.lnk");

    bool truncated = true;
    CMyConfinement::SPlan plan =
        CMyConfinement::PlanFor(folder.string(), RowsOnPort(6000), &truncated);
    EXPECT_FALSE(truncated);
    EXPECT_TRUE(Holds(plan.readWrite, folder));
    EXPECT_TRUE(Holds(plan.readWrite, root / "data/Trash")) << "the trash deletions go to";
    EXPECT_TRUE(Holds(plan.readWrite, root / "outside/bob")) << "an account folder kept elsewhere";
    for (const char* target : {"outside/music", "outside/file.txt", "outside/deeper"})
        EXPECT_TRUE(Holds(plan.readOnly, root / target)) << target;
    EXPECT_FALSE(Holds(plan.readOnly, root / "outside/bob"));
    EXPECT_FALSE(Holds(plan.readOnly, folder / "Files/deep")) << "inside the folder already";
    EXPECT_FALSE(Holds(plan.readOnly, root / "outside/missing"));
    EXPECT_TRUE(Holds(plan.readOnly, "/etc/resolv.conf"));
    EXPECT_TRUE(Holds(plan.readOnly, "/proc/self"));
    EXPECT_EQ(plan.bindPorts, (std::vector<uint16_t>{6000, 6001}));
    EXPECT_EQ(plan.connectPorts, (std::vector<uint16_t>{53}));

    if (savedData) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(root);
}

// The plan binds exactly the ports of the listener rows: a further listener
// is granted by its row alone, and a server listening nowhere binds nothing.
TEST(CMyConfinement, PlanBindsThePortsOfTheListenerRows) {
    char pattern[] = "/tmp/cvconfine-ports-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    std::vector<SMyListenerRow> three = RowsOnPort(7000);
    SMyListenerRow control;
    control.port = 7100;
    three.push_back(control);
    struct SCase {
        const char* what;
        std::vector<SMyListenerRow> rows;
        std::vector<uint16_t> ports;
    } cases[] = {
        {"the two of the settings", RowsOnPort(7000), {7000, 7001}},
        {"one more row", three, {7000, 7001, 7100}},
        {"none listening", {}, {}},
        {"on the last port, the transfer row has no port", RowsOnPort(0xFFFF), {0xFFFF}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CMyConfinement::PlanFor(pattern, c.rows).bindPorts, c.ports);
    }
    fs::remove_all(pattern);
}

// The rows asked for that do not listen are noted as failed, beyond the last
// port too; a row that listens is not.
TEST(CMyConfinement, TheRowsThatDoNotListenAreNotedAsFailed) {
    char pattern[] = "/tmp/cvconfine-failed-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    struct SCase {
        const char* what;
        std::vector<SMyListenerRow> listening;
        std::vector<SMyListenerRow> asked;
        std::vector<uint32_t> failed;
    } cases[] = {
        {"all listen", RowsOnPort(7000), RowsOnPort(7000), {}},
        {"none listens", {}, RowsOnPort(7000), {7000, 7001}},
        {"on the last port", {}, RowsOnPort(0xFFFF), {0xFFFF, 0x10000}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CMyConfinement::SPlan plan = CMyConfinement::PlanFor(pattern, c.listening);
        CMyConfinement::NoteFailedListeners(plan, c.asked);
        EXPECT_EQ(plan.failedPorts, c.failed);
    }
    fs::remove_all(pattern);
}

// Only a DISPLAY that names an X server over TCP gives a port to connect to.
TEST(CMyConfinement, XServerTcpPortIsThePortOfADisplayOverTcp) {
    // The port is 6000 plus the display number, and a screen number after the dot is dropped:
    // "localhost:10.0" gives 6010. Display 59535 gives 65535, the highest port; 59536 would give
    // 65536, which does not fit in 16 bits, so the answer is 0, meaning no port. In "[::1]:3" the
    // colons inside the brackets belong to the address.
    struct SCase {
        const char* display;
        uint16_t port;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {":0", 0},
        {":1.0", 0},
        {"unix:0", 0},
        {"unix/host:0", 0},
        {"/tmp/launch-x/org:0", 0},
        {"decnet::0", 0},
        {"localhost:10", 6010},
        {"localhost:10.0", 6010},
        {"10.1.2.3:0", 6000},
        {"tcp/host:2", 6002},
        {"[::1]:3", 6003},
        {"host:", 0},
        {"host:x", 0},
        {"host:59536", 0},
        {"host:59535", 65535},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CMyConfinement::XServerTcpPort(c.display), c.port)
            << (c.display ? c.display : "(none)");
}

// The windows' part adds to the headless plan and takes nothing from it: the
// system and the user's settings read-only, the runtime folder and the caches
// read-write, and the X server's port when DISPLAY names one over TCP.
TEST(CMyConfinement, WindowsPartAddsWhatQtNeedsToTheHeadlessPlan) {
    char pattern[] = "/tmp/cvconfine-win-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    fs::path root = fs::canonical(pattern);
    for (const char* name : {"server", "home/.config", "home/.cache/fontconfig", "run", "share"})
        fs::create_directories(root / name);
    // The fake environment, where a function without captures can see it.
    static std::string home, run, dataDirs;
    home = (root / "home").string();
    run = (root / "run").string();
    dataDirs = (root / "share").string() + ":relative:/usr/share";

    CMyConfinement::SPlan headless =
        CMyConfinement::PlanFor((root / "server").string(), RowsOnPort(5500));
    CMyConfinement::SPlan plan = headless;
    CMyConfinement::ForWindows(plan, [](const char* name) -> const char* {
        std::string_view n(name);
        if (n == "HOME") return home.c_str();
        if (n == "XDG_RUNTIME_DIR") return run.c_str();
        if (n == "XDG_DATA_DIRS") return dataDirs.c_str();
        if (n == "DISPLAY") return "localhost:11.0";
        return nullptr;
    });
    EXPECT_TRUE(plan.forWindows);
    EXPECT_FALSE(headless.forWindows);
    for (const std::string& path : headless.readWrite) EXPECT_TRUE(Holds(plan.readWrite, path));
    for (const std::string& path : headless.readOnly) EXPECT_TRUE(Holds(plan.readOnly, path));
    EXPECT_EQ(plan.bindPorts, headless.bindPorts) << "binds nothing more";
    EXPECT_EQ(plan.connectPorts, (std::vector<uint16_t>{53, 6011}));

    for (const char* path : {"/usr", "/etc"}) EXPECT_TRUE(Holds(plan.readOnly, path)) << path;
    EXPECT_TRUE(Holds(plan.readOnly, root / "home/.config")) << "XDG_CONFIG_HOME by default";
    EXPECT_TRUE(Holds(plan.readOnly, root / "share")) << "from XDG_DATA_DIRS";
    EXPECT_FALSE(Holds(plan.readOnly, "relative")) << "relative entries are ignored";
    EXPECT_FALSE(Holds(plan.readWrite, root / "home/.config")) << "settings are only read";
    EXPECT_FALSE(Holds(plan.readWrite, root / "home")) << "nor is the home writable";
    EXPECT_TRUE(Holds(plan.readWrite, root / "run"));
    EXPECT_TRUE(Holds(plan.readWrite, root / "home/.cache/fontconfig"));
    EXPECT_FALSE(Holds(plan.readWrite, root / "home/.cache")) << "only the caches Qt's parts use";
    EXPECT_TRUE(Holds(plan.readWrite, "/dev/null"));
    EXPECT_FALSE(Holds(plan.readWrite, "/dev")) << "devices one by one";

    // A local display adds no port.
    CMyConfinement::SPlan local = headless;
    CMyConfinement::ForWindows(local, [](const char* name) -> const char* {
        return std::string_view(name) == "DISPLAY" ? ":0" : nullptr;
    });
    EXPECT_EQ(local.connectPorts, headless.connectPorts);
    fs::remove_all(root);
}

}  // namespace
