/*
 * Reads the program settings from one INI file under the user's generic config folder. Every read
 * opens a new QSettings, so no object is shared between calls.
 */
#include "app/AppSettings.h"

#include <QDir>
#include <QStandardPaths>

QString AppSettings::filePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/ZuvoPlayer/ZuvoPlayer.conf");
}

std::unique_ptr<QSettings> AppSettings::settings() {
    return std::make_unique<QSettings>(filePath(), QSettings::IniFormat);
}

QVariant AppSettings::value(const QString& key, const QVariant& defaultValue) {
    return settings()->value(key, defaultValue);
}

QString AppSettings::setupUrl() {
    const QString url = value(SetupUrlKey).toString();
    // An absent stored URL and an empty one both fall back to defaultSetupUrl.
    return url.isEmpty() ? defaultSetupUrl : url;
}

QString AppSettings::builtinPassword() {
    return value(BuiltinPasswordKey).toString();
}

QString AppSettings::mediaCredential() {
    return value(MediaCredentialKey).toString();
}
