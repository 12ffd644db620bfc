#include <QCoreApplication>

#include <gtest/gtest.h>

#include "platform/CryptoLibrary.h"

// Test main for code that needs an event loop but no windows.
int main(int argc, char** argv) {
    CryptoLibrary::initialize();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
