// The administration windows as a module of their own, "corvane-windows.so"
// beside the server's executable, loaded only when the server will show
// windows: a headless server never maps Qt or any library of the windows.
//
// The module and the executable come from one build. The module binds to the
// executable's own symbols (the executable exports them): the windows call
// the application, the store and the framework directly, and they must use
// the one queue, application and framework state of the running server, not
// copies. Every such reference is resolved when the module is loaded, so a
// module that needs something this executable lacks is refused then, never
// half-run. The module's one entry point, kEntryName (extern "C", taking no
// arguments), hands back SMyWindowsEntry: the build it was made by and what
// start-up needs of the windows. A module made by any other build is refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class CMyOperatorView;

// What start-up calls of the windows (UQtLoop.h and CMyWindowsView.h say what
// each one does). Valid while the process runs: a loaded module is never
// unloaded.
struct SMyWindowsEntry {
    const char* build;  // equal to CMyWindowsModule::kBuild of the build that made it
    void (*begin)(int& argc, char** argv);
    void (*end)();
    bool (*isActive)();
    void (*run)();
    void (*showAlertAndWait)(std::string_view title, std::string_view text);
    std::unique_ptr<CMyOperatorView> (*makeView)();
};

namespace CMyWindowsModule {

constexpr const char* kFileName = "corvane-windows.so";
constexpr const char* kEntryName = "CorvaneWindowsEntry";
// The build that made this executable: its version and a digest of the
// sources it was made from (and the module, which compiles the same stamp in).
extern const char* const kBuild;

using TEntryFunction = const SMyWindowsEntry* (*)();

// Loads kFileName from the folder and checks its entry point and build. Null
// when it cannot be used, with the reason, in one line, in *problem: the file
// is missing, the loader refused it (in the loader's words, which name the
// first missing symbol or library), it has no entry point, or another build
// made it. Never raises.
const SMyWindowsEntry* Load(const std::string& folder, std::string* problem);

}  // namespace CMyWindowsModule
