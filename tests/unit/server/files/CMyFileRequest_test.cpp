// What a file request names: hostile paths and names sent with every request
// that acts on an item never reach outside the files root (and the server
// goes on answering), and the drop-box rule by name.
#include "server/files/CMyFileRequest.h"

#include "tests/unit/server/files/CFilesTestServer.h"

namespace {

using std::string;
using std::vector;
using namespace std::string_literals;

TEST(CMyFileRequestDropBox, AFolderIsADropBoxWhenItsNameHoldsDropBoxInAnyCase) {
    const struct {
        const char* name;
        bool dropBox;
    } cases[] = {
        {"Drop Box", true},
        {"Drop Box for Uploads", true},
        {"my DROP BOXES", true},
        {"dropbox", false},
        {"drop  box", false},
        {"Drop_Box", false},
        {"", false},
        {"drop bo", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsDropBoxName(c.name), c.dropBox) << c.name;
}

class CMyFileRequestTest : public CFilesTest {};

TEST_F(CMyFileRequestTest, HostilePathsAndNamesStayInsideTheRoot) {
    // What a way out of the root would find: a file beside "Files", the
    // accounts, and a folder "Files" can reach by name only from outside.
    std::ofstream(Folder() / "outside.txt") << "outside";
    MakeFile("Sub/inside.txt", "inside");
    auto client = User("all");
    const struct {
        vector<string> path;
        string name;
    } hostile[] = {
        {{".."}, "outside.txt"},
        {{}, "../outside.txt"},
        {{}, ".."},
        {{"Sub", ".."}, "outside.txt"},
        {{"Sub/../.."}, "outside.txt"},
        {{"..", "Users"}, "all"},
        {{}, "/etc/passwd"},
        {{}, "..\\outside.txt"},
        {{}, "outside.txt\0/x"s},
        {{"Sub\0"s}, "inside.txt"},
        {{}, "\0"s},
        {{".."}, "Users"},
    };
    const uint16_t requests[] = {tran_DeleteFile,    tran_SetFileInfo, tran_MoveFile,
                                 tran_MakeFileAlias, tran_GetFileInfo, tran_NewFolder};
    for (const auto& h : hostile) {
        for (uint16_t type : requests) {
            CTestFields fields = Names(h.path, h.name);
            fields.AddText(field_FileNewName, "renamed");
            fields.AddBytes(field_FileNewPath, PathField({"Sub"}));
            auto reply = Ask(*client, type, fields);
            ASSERT_TRUE(reply) << type;
            EXPECT_EQ(reply->error, 1u) << type << " " << h.name;
        }
        // The hostile part as the destination of a move or an alias.
        for (uint16_t type : {tran_MoveFile, tran_MakeFileAlias}) {
            CTestFields fields = Names(vector<string>{"Sub"}, "inside.txt");
            vector<string> destination = h.path;
            destination.push_back(h.name);
            fields.AddBytes(field_FileNewPath, PathField(destination));
            auto reply = Ask(*client, type, fields);
            ASSERT_TRUE(reply) << type;
            EXPECT_EQ(reply->error, 1u) << type << " to " << h.name;
        }
    }
    EXPECT_EQ(Content("../outside.txt"), "outside");
    EXPECT_TRUE(std::filesystem::exists(Folder() / "Users" / "all"));
    EXPECT_FALSE(std::filesystem::exists(Folder() / "renamed"));
    EXPECT_EQ(Content("Sub/inside.txt"), "inside");
    EXPECT_EQ(Listed(*client, std::nullopt), vector<string>{"Sub"}) << "nothing new in the root";
    EXPECT_EQ(Listed(*client, vector<string>{"Sub"}), vector<string>{"inside.txt"});
    EXPECT_EQ(server.App().GetErrorCount(), 0) << "refused, not raised";
}

}  // namespace
