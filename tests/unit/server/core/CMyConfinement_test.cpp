#include "server/core/CMyConfinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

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
    CMyConfinement::SPlan plan = CMyConfinement::PlanFor(folder.string(), 6000, &truncated);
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

}  // namespace
