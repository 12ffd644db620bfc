/*
 * Launches the player program in isolation for end-to-end tests. The constructor lays out config,
 * data and runtime folders under a temporary home and writes the settings file there. start points
 * the XDG variables at those folders and launches the binary. Processes and their accumulated logs
 * live in parallel vectors indexed by start's return value.
 */
#include "tests/support/PlayerRun.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTest>

#ifndef ZUVO_PLAYER_BIN
#define ZUVO_PLAYER_BIN ""
#endif

namespace support {

PlayerRun::PlayerRun(const QString& setupUrl, const QVariantMap& moreSettings) {
    QDir(home_.path()).mkpath("config/ZuvoPlayer");
    QDir(home_.path()).mkpath("data");
    QDir(home_.path()).mkpath("runtime");
    // The runtime folder is restricted to its owner (0700), as the XDG runtime directory
    // convention expects.
    QFile::setPermissions(runtimeDir(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The file sits under home/config, which is where start points XDG_CONFIG_HOME.
    QSettings settings(home_.path() + "/config/ZuvoPlayer/ZuvoPlayer.conf", QSettings::IniFormat);
    settings.setValue("APP_INFO_KEY_SETUP_URL", setupUrl);
    // These keys are written after the setup URL, so a key with the same name replaces it.
    for (auto it = moreSettings.begin(); it != moreSettings.end(); ++it)
        settings.setValue(it.key(), it.value());
}

PlayerRun::~PlayerRun() {
    for (auto& process : processes_) {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            // Waits 5 s after terminate before killing, then waits again so the process is reaped
            // before its QProcess is destroyed.
            if (!process->waitForFinished(5000)) process->kill();
            process->waitForFinished(2000);
        }
    }
}

QString PlayerRun::libraryRoot() const {
    return home_.path() + "/data/PravikPlayer";
}

QString PlayerRun::runtimeDir() const {
    return home_.path() + "/runtime";
}

QString PlayerRun::socketPath() const {
    return runtimeDir() + "/zuvoplayer.socket";
}

int PlayerRun::start(const QString& url, bool answerAlerts) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home_.path() + "/config");
    env.insert("XDG_DATA_HOME", home_.path() + "/data");
    env.insert("XDG_RUNTIME_DIR", runtimeDir());
    // The variable is removed otherwise, so a value in the test's own environment cannot leak into
    // the child.
    if (answerAlerts)
        env.insert("ZUVOPLAYER_ALERT_ANSWER", "1");
    else
        env.remove("ZUVOPLAYER_ALERT_ANSWER");
    // Without X11 or Wayland the program falls back to the offscreen platform, so it can still
    // start.
    if (env.value("DISPLAY").isEmpty() && env.value("WAYLAND_DISPLAY").isEmpty())
        env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_LOGGING_RULES", "zuvo.*.debug=true");  // the traces tests wait for
    // Overrides apply last and in the order they were set, so a later call for the same name wins,
    // and a null value can remove even the defaults above, such as QT_LOGGING_RULES.
    for (const auto& [name, value] : environment_) {
        if (value.isNull())
            env.remove(name);
        else
            env.insert(name, value);
    }
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(QStringLiteral(ZUVO_PLAYER_BIN),
                   url.isEmpty() ? QStringList() : QStringList{url});
    EXPECT_TRUE(process->waitForStarted(5000));
    processes_.push_back(std::move(process));
    logs_.emplace_back();
    // logs_ grows alongside processes_, so the first start returns 0 and each later one returns
    // the next index.
    return static_cast<int>(processes_.size()) - 1;
}

void PlayerRun::setEnvironment(const QString& name, const QString& value) {
    environment_.emplace_back(name, value);
}

QString PlayerRun::log(int index) {
    // readAll drains the process buffer, so the new output is appended to what earlier calls kept.
    logs_[index] += QString::fromUtf8(processes_[index]->readAll());
    return logs_[index];
}

bool PlayerRun::waitForLog(const QString& text, int index, int timeoutMs) {
    // Each poll goes through log(), so waiting also collects the output.
    return QTest::qWaitFor([&] { return log(index).contains(text); }, timeoutMs);
}

bool PlayerRun::waitForExit(int index, int timeoutMs) {
    return QTest::qWaitFor([&] { return processes_[index]->state() == QProcess::NotRunning; },
                           timeoutMs);
}

int PlayerRun::exitCode(int index) const {
    return processes_[index]->exitCode();
}

bool PlayerRun::isRunning(int index) const {
    return processes_[index]->state() == QProcess::Running;
}

qint64 PlayerRun::pid(int index) const {
    return processes_[index]->processId();
}

}  // namespace support
