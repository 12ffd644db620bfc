#include <QApplication>

#include <gtest/gtest.h>

#include "platform/CryptoLibrary.h"

// Test main for widgets: runs on the caller's display (Xvfb in CI) or, with none, offscreen.
int main(int argc, char** argv) {
    CryptoLibrary::initialize();
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
