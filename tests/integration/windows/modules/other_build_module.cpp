// A windows module made by another build: the right entry point, another
// build's stamp, and nothing the server could call.
#include "server/admin/CMyWindowsModule.h"

namespace {
const SMyWindowsEntry kEntry = {.build = "0.9+anotherbuild",
                                .begin = nullptr,
                                .end = nullptr,
                                .isActive = nullptr,
                                .run = nullptr,
                                .showAlertAndWait = nullptr,
                                .makeView = nullptr};
}

extern "C" const SMyWindowsEntry* CorvaneWindowsEntry() {
    return &kEntry;
}
