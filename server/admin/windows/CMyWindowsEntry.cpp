// The entry point of the windows module (server/admin/CMyWindowsModule.h):
// what the server's start-up needs of Qt's loop and of the windows' view.
#include "cv_build_stamp.h"
#include "framework/ui/UQtLoop.h"
#include "server/admin/CMyWindowsModule.h"
#include "server/admin/windows/CMyWindowsView.h"

namespace {

std::unique_ptr<CMyOperatorView> MakeView() {
    return std::make_unique<CMyWindowsView>();
}

// The stamp is this module's own, compiled in: CMyWindowsModule::kBuild would
// name the executable's, whichever build made it.
constexpr SMyWindowsEntry kEntry = {
    .build = CV_BUILD_STAMP,
    .begin = UQtLoop::Begin,
    .end = UQtLoop::End,
    .isActive = UQtLoop::IsActive,
    .run = UQtLoop::Run,
    .showAlertAndWait = UQtLoop::ShowAlertAndWait,
    .makeView = MakeView,
};

}  // namespace

extern "C" const SMyWindowsEntry* CorvaneWindowsEntry() {
    return &kEntry;
}
