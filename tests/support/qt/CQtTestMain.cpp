// The main of the tests that drive windows: the queue served from Qt's loop
// (UQtLoop.h) on the offscreen platform unless another one is asked for,
// then every GoogleTest test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/ui/UQtLoop.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    UQtLoop::Begin(argc, argv);
    int status = RUN_ALL_TESTS();
    UQtLoop::End();
    return status;
}
