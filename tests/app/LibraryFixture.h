#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>

#include <memory>

#include "app/AppSettings.h"
#include "app/FileManager.h"
#include "app/SessionRequests.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "crypto/QLCryptor.h"
#include "platform/WorkerPool.h"
#include "tests/app/AppFakes.h"

// Every message the process logs while a LogCapture lives, its traces (debug messages) too.
class LogCapture {
public:
    LogCapture() {
        QMutexLocker lock(&mutex());
        lines().clear();
        previous() = qInstallMessageHandler(&LogCapture::handle);
        QLoggingCategory::setFilterRules(QStringLiteral("zuvo.*.debug=true"));
    }
    ~LogCapture() {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous());
    }
    QStringList all() const {
        QMutexLocker lock(&mutex());
        return lines();
    }
    QString joined() const { return all().join(QLatin1Char('\n')); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        {
            QMutexLocker lock(&mutex());
            lines().append(text);
        }
        if (previous()) previous()(type, context, text);
    }
    static QMutex& mutex() {
        static QMutex m;
        return m;
    }
    static QStringList& lines() {
        static QStringList l;
        return l;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler h = nullptr;
        return h;
    }
};

// A test with its own library and settings: $XDG_DATA_HOME and $XDG_CONFIG_HOME point into a
// temporary folder, the session record starts empty, alerts are recorded instead of shown.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        qputenv("XDG_DATA_HOME", (home_.path() + "/data").toUtf8());
        qputenv("XDG_CONFIG_HOME", (home_.path() + "/config").toUtf8());
        presenter_ = std::make_shared<ScriptedPresenter>();
        ViewControllerManager::setPresenter(presenter_);
        playLogs_ = std::make_shared<RecordingPlayLogRequests>();
        SiteManager::instance()->reset();
        SessionRequests::install();
        SiteManager::instance()->setPlayLogRequests(playLogs_);
    }
    void TearDown() override {
        ViewControllerManager::setPresenter(nullptr);
        SiteManager::instance()->reset();
    }

    QString dataPath() const { return home_.path() + "/data"; }
    // Waits until the work handed to worker threads (library writes among it) has ended.
    static bool waitForWorkers() {
        return QTest::qWaitFor(
            [] {
                if (WorkerPool::pending() != 0) return false;
                // Results handed back to this thread may start more work.
                QCoreApplication::processEvents();
                return WorkerPool::pending() == 0;
            },
            20000);
    }
    QString rootPath() const { return dataPath() + "/PravikPlayer"; }
    void setSetupUrl(const QString& url) {
        AppSettings::settings()->setValue(AppSettings::SetupUrlKey, url);
    }
    QStringList alerts() const {
        QStringList texts;
        for (const auto& shown : presenter_->shown) texts << shown.message;
        return texts;
    }

    // The envelope of `value`: JSON, enciphered with `type` and `key` (none: the built-in
    // password), base64.
    static QByteArray seal(const QJsonDocument& value, const QString& type,
                           const std::optional<QString>& key = std::nullopt) {
        const QByteArray json = value.toJson(QJsonDocument::Compact);
        const auto sealed = key ? QLCryptor().encryptToDataWithData(json, type, key)
                                : QLCryptor().encryptToDataWithData(json, type);
        return sealed ? sealed->toBase64() : QByteArray();
    }
    static QByteArray seal(const QVariantMap& value, const QString& type,
                           const std::optional<QString>& key = std::nullopt) {
        return seal(QJsonDocument(QJsonObject::fromVariantMap(value)), type, key);
    }
    // The deciphered JSON object of a request body "p=<form-encoded base64>".
    static QVariantMap open(const QByteArray& body, const QString& type,
                            const std::optional<QString>& key = std::nullopt) {
        if (!body.startsWith("p=")) return {};
        const QByteArray text = QByteArray::fromPercentEncoding(body.mid(2));
        const QByteArray raw = QByteArray::fromBase64(text);
        const auto plain = key ? QLCryptor().decryptToDataWithData(raw, type, key)
                               : QLCryptor().decryptToDataWithData(raw, type);
        if (!plain) return {};
        return QJsonDocument::fromJson(*plain).object().toVariantMap();
    }
    // A library file deciphered with the built-in password.
    QVariant readLibraryJson(const QString& relativeFolder, const QString& file) const {
        return FileManager().getJsonFromLibrary(relativeFolder, file, QStringLiteral("AES"));
    }

    QTemporaryDir home_;
    std::shared_ptr<ScriptedPresenter> presenter_;
    std::shared_ptr<RecordingPlayLogRequests> playLogs_;
};
