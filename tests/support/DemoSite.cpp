/*
 * Runs the zuvo-demosite program for a test and reads what it records. The constructor writes the
 * JSON configuration into a private temporary folder and starts the program with that file, a
 * record path and --watch-stdin. It then reads the program's first stdout line to learn the port.
 * error_ keeps the first step that failed, and stop() then ends the process, so isRunning() needs
 * both a live process and a port other than 0. records() rereads the whole record file on each
 * call, and waitForRecords() polls it. The static helpers build configurations and launch URLs and
 * make the shared sample clips once per process.
 */
#include "tests/support/DemoSite.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <mutex>

#include <unistd.h>

namespace support {

namespace {

// The source tree, as the build names it (a compiler launcher may hand the compiler a relative
// path to this file, so its own name cannot be trusted to find the tree).
QString sourceRoot() { return QStringLiteral(ZUVO_SOURCE_DIR); }

}  // namespace

// When the catalogue is missing, unreadable or not a JSON object, the result holds only siteId and
// encryptMethod.
QJsonObject DemoSite::defaultConfig(const QString& siteId, const QString& encryptMethod) {
    QFile file(sourceRoot() + QStringLiteral("/tools/demosite/catalogue.json"));
    QJsonObject config;
    if (file.open(QIODevice::ReadOnly)) {
        config = QJsonDocument::fromJson(file.readAll()).object();
    }
    config.insert("siteId", siteId);
    config.insert("encryptMethod", encryptMethod);
    return config;
}

QJsonObject DemoSite::longListConfig(qsizetype count, qsizetype launchedAt) {
    QJsonArray lectures;
    const QJsonObject small{{"i", 1}};
    // Example: count 5 with launchedAt 3 gives L0 (0 % 50 is 0), then small records at 1 and 2,
    // lecture 4502 at 3 and a small record at 4. The launchedAt test comes first, so it wins over
    // a multiple of 50. A launchedAt outside 0..count-1 leaves 4502 out.
    for (qsizetype i = 0; i < count; ++i) {
        if (i == launchedAt) {
            lectures.append(QJsonObject{{"lectureId", "4502"},
                                        {"lectureName", "Lecture 2: middle tone"},
                                        {"streamUrl", "{BASE}/media/lecture2.mp4"}});
        } else if (i % 50 == 0) {
            const QString id = QString::number(i);
            lectures.append(QJsonObject{{"lectureId", "L" + id},
                                        {"lectureName", "Lecture " + id},
                                        {"streamUrl", "{BASE}/media/lecture1.mp4"}});
        } else {
            lectures.append(small);
        }
    }
    QJsonObject config = defaultConfig();
    // Only the first course is replaced; the catalogue's other courses and keys stay as they were.
    QJsonArray courses = config.value("courses").toArray();
    QJsonObject course = courses.at(0).toObject();
    course.insert("lectures", lectures);
    courses.replace(0, course);
    config.insert("courses", courses);
    return config;
}

QString DemoSite::clipsDir() {
    // The mutex makes concurrent first calls run the script once. A failed run leaves made empty,
    // so a later call tries again.
    static std::mutex mutex;
    static QString made;
    std::lock_guard lock(mutex);
    if (!made.isEmpty()) {
        return made;
    }
    const QString dir = QDir::temp().absoluteFilePath(
        QStringLiteral("zuvo-demosite-clips-%1").arg(QString::number(getuid())));
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(QStringLiteral("bash"),
                 {sourceRoot() + QStringLiteral("/tools/make-clips.sh"), dir});
    // The script gets two minutes. A timeout, crash or nonzero exit leaves the result empty.
    if (script.waitForFinished(120000) && script.exitStatus() == QProcess::NormalExit &&
        script.exitCode() == 0) {
        made = dir;
    }
    return made;
}

QString DemoSite::launchUrl(const QString& siteId, const QString& lectureId) {
    // arg(siteId, lectureId) fills %1 and %2 in one pass, so a "%2" inside siteId is not
    // substituted again.
    return QStringLiteral(
               "zuvoplayer://127.0.0.1?s=%1&u=test01&c=266&p=110053&t=stream&l=%2&sid=high&e=__0")
        .arg(siteId, lectureId);
}

DemoSite::DemoSite() : DemoSite(defaultConfig()) {}

DemoSite::DemoSite(const QJsonObject& config)
    : dir_(std::make_unique<QTemporaryDir>()), config_(config) {
#ifndef ZUVO_DEMOSITE_BIN
    // Without the binary no process is made, so isRunning() stays false and errorString() says
    // why.
    error_ = QStringLiteral("zuvo-demosite was not built");
    return;
#else
    if (!dir_->isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    QFile file(configPath());
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(config).toJson(QJsonDocument::Compact)) < 0) {
        error_ = QStringLiteral("cannot write %1").arg(configPath());
        return;
    }
    // The file is closed, and so flushed, before the program that reads it starts.
    file.close();
    process_ = std::make_unique<QProcess>();
    process_->setProgram(QStringLiteral(ZUVO_DEMOSITE_BIN));
    // With --watch-stdin the child's standard input is this QProcess's write channel; the header
    // says the program ends when its standard input closes.
    process_->setArguments({"--config", configPath(), "--record", recordPath(), "--watch-stdin"});
    process_->start();
    if (!process_->waitForStarted(10000)) {
        error_ = QStringLiteral("zuvo-demosite did not start: %1").arg(process_->errorString());
        return;
    }
    // Generous: a site serving a million lectures reads its catalogue first, and a sanitizer
    // build on a busy machine takes many times as long as a plain one.
    QDeadlineTimer deadline(60000);
    QByteArray output;
    // The loop stops once a newline has arrived, the deadline has passed or the program has
    // exited. Each wait is bounded by the time left, and never less than 1 ms so that it does not
    // become an unbounded wait.
    while (!output.contains('\n') && !deadline.hasExpired() &&
           process_->state() == QProcess::Running) {
        process_->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        output += process_->readAllStandardOutput();
    }
    // If no newline came, indexOf gives -1 and left(-1) takes all the output. Example: "PORT
    // 41234\n" gives 41234, while any other first line leaves port_ at 0.
    const QByteArray first = output.left(output.indexOf('\n')).trimmed();
    if (first.startsWith("PORT ")) {
        port_ = quint16(first.mid(5).toUInt());
    }
    if (port_ == 0) {
        error_ = QStringLiteral("zuvo-demosite gave no port: %1 %2")
                     .arg(QString::fromUtf8(output),
                          QString::fromUtf8(process_->readAllStandardError()));
        // Ending the program here keeps a site that gave no port from lingering; resetting
        // process_ makes isRunning() false.
        stop();
    }
#endif
}

DemoSite::~DemoSite() {
    stop();
}

void DemoSite::stop() {
    if (!process_) {
        return;
    }
    // terminate() sends SIGTERM, and after 5 s without an exit kill() sends SIGKILL. Because
    // process_ is reset at the end, a second call returns at once.
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
}

bool DemoSite::isRunning() const {
    return process_ && process_->state() == QProcess::Running && port_ != 0;
}

QString DemoSite::errorString() const {
    return error_;
}

quint16 DemoSite::port() const {
    return port_;
}

QString DemoSite::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

QString DemoSite::setupUrl() const {
    return baseUrl() + QStringLiteral("/setup_mobile.php");
}

QString DemoSite::recordPath() const {
    return dir_->filePath(QStringLiteral("record.jsonl"));
}

QString DemoSite::configPath() const {
    return dir_->filePath(QStringLiteral("site.json"));
}

QJsonObject DemoSite::config() const {
    return config_;
}

bool DemoSite::writePlayerSettings(const QString& configHome) const {
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(configHome + QStringLiteral("/ZuvoPlayer"))) {
        return false;
    }
    // QSettings opens the existing file, so keys other than those set below are kept.
    QSettings settings(configHome + QStringLiteral("/ZuvoPlayer/ZuvoPlayer.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("APP_INFO_KEY_SETUP_URL"), setupUrl());
    // Only string values are written. A missing or non-string key leaves any value already in the
    // file untouched.
    if (config_.value("builtinPassword").isString()) {
        settings.setValue(QStringLiteral("APP_INFO_KEY_BUILTIN_PASSWORD"),
                          config_.value("builtinPassword").toString());
    }
    if (config_.value("mediaCredential").isString()) {
        settings.setValue(QStringLiteral("APP_INFO_KEY_MEDIA_CREDENTIAL"),
                          config_.value("mediaCredential").toString());
    }
    // sync() writes now, so status() reports write errors before a player process reads the file.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

std::vector<QJsonObject> DemoSite::records() const {
    std::vector<QJsonObject> lines;
    QFile file(recordPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return lines;
    }
    // Example: "a\nb\nc" keeps "a\nb\n", and split gives "a", "b" and "", with the empty part
    // skipped. With no newline at all nothing is kept. A line that is not a JSON object still adds
    // an empty object, so counts match the lines.
    const QByteArray content = file.readAll();
    // Only whole lines: the last one may still be being written.
    const QList<QByteArray> parts = content.left(content.lastIndexOf('\n') + 1).split('\n');
    for (const QByteArray& part : parts) {
        if (!part.isEmpty()) {
            lines.push_back(QJsonDocument::fromJson(part).object());
        }
    }
    return lines;
}

std::vector<QJsonObject> DemoSite::records(const QString& endpoint) const {
    std::vector<QJsonObject> lines;
    for (const QJsonObject& line : records()) {
        if (line.value("endpoint").toString() == endpoint) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool DemoSite::waitForRecords(const std::function<bool(const std::vector<QJsonObject>&)>& done,
                              int timeoutMs) const {
    // The condition is checked before the deadline, so one met right at timeout still counts; a
    // timeoutMs of 0 gives exactly one check.
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        if (done(records())) {
            return true;
        }
        if (deadline.hasExpired()) {
            return false;
        }
        // Each round handles pending events for at most 20 ms and then sleeps 10 ms. Without an
        // application object only the sleep runs.
        if (QCoreApplication::instance()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        QThread::msleep(10);
    }
}

bool DemoSite::waitForRecordCount(size_t count, int timeoutMs) const {
    return waitForRecords(
        [count](const std::vector<QJsonObject>& lines) { return lines.size() >= count; },
        timeoutMs);
}

}  // namespace support
