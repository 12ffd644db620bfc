#include <QApplication>

#include <gtest/gtest.h>

#include "platform/CryptoLibrary.h"

// Test main for widgets: runs on the caller's display (Xvfb in CI) or, with none, offscreen.
int main(int argc, char** argv) {
    CryptoLibrary::initialize();
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the program prepares its application for video views (MpvRenderWidget): GL contexts
    // share one global context, so a view moved to another window keeps its own.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
