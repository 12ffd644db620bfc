#include <QProcess>

#include <gtest/gtest.h>

// The application quits while loads are in flight, over and over: every run ends normally
// and, in a sanitizer build, without a report.
TEST(QuitWithLoadsInFlightTest, EveryQuitIsClean) {
    const int runs = qEnvironmentVariableIntValue("ZUVO_QUIT_RUNS") > 0
                         ? qEnvironmentVariableIntValue("ZUVO_QUIT_RUNS")
                         : 200;
    for (int run = 0; run < runs; ++run) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(QUIT_IN_FLIGHT_BIN), {});
        ASSERT_TRUE(process.waitForFinished(60000)) << "run " << run;
        const QByteArray output = process.readAll();
        ASSERT_EQ(process.exitStatus(), QProcess::NormalExit) << "run " << run << output.data();
        ASSERT_EQ(process.exitCode(), 0) << "run " << run << output.data();
        ASSERT_FALSE(output.contains("Sanitizer")) << "run " << run << output.data();
    }
}
