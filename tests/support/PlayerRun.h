#pragma once
// One run of the zuvoplayer program for end-to-end tests, with private settings, library and
// socket folders. Used on the test's thread only; its waits spin that thread's event loop.
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>
#include <utility>
#include <vector>

namespace support {

class PlayerRun {
public:
    // The default bound of a wait for something the program does: generous, as a loaded
    // machine starts the program, its player and its worker threads late; a wait that sees
    // its event ends at once.
    static constexpr int kDefaultWaitMs = 60000;

    // Writes the settings file: the setup URL and then `moreSettings` by key.
    explicit PlayerRun(const QString& setupUrl, const QVariantMap& moreSettings = {});
    // Ends every process still running: terminate, then kill.
    ~PlayerRun();
    PlayerRun(const PlayerRun&) = delete;
    PlayerRun& operator=(const PlayerRun&) = delete;

    QString libraryRoot() const;
    QString runtimeDir() const;
    // The socket the running program takes launch URLs on.
    QString socketPath() const;

    // Starts one zuvoplayer process with `url` (none when empty); returns its index. Its
    // alerts are answered at once with their first button, or, without `answerAlerts`, shown
    // and left open. Its trace messages are on (QT_LOGGING_RULES "zuvo.*.debug=true") unless
    // setEnvironment says otherwise.
    int start(const QString& url, bool answerAlerts = true);
    // Sets `name` to `value` in the environment of the processes started from now on; a null
    // `value` removes it from their environment.
    void setEnvironment(const QString& name, const QString& value);

    // Everything process `index` logged so far (output and errors merged).
    QString log(int index = 0);
    // Spins the loop until process `index` logged `text` (true) or the time ran out.
    bool waitForLog(const QString& text, int index = 0, int timeoutMs = kDefaultWaitMs);
    bool waitForExit(int index, int timeoutMs = kDefaultWaitMs);
    int exitCode(int index) const;
    bool isRunning(int index) const;
    qint64 pid(int index) const;

private:
    QTemporaryDir home_;
    std::vector<std::unique_ptr<QProcess>> processes_;
    std::vector<QString> logs_;
    std::vector<std::pair<QString, QString>> environment_;
};

}  // namespace support
