#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

// The program's settings: an INI file "$XDG_CONFIG_HOME/ZuvoPlayer/ZuvoPlayer.conf".
//
// Keys read here (besides those of the player preferences, kept in the same file):
//   "APP_INFO_KEY_SETUP_URL"         the set-up service's full URL ending in "/setup_mobile.php"
//                                    (default: the demo site on 127.0.0.1, defaultSetupUrl)
//   "APP_INFO_KEY_BUILTIN_PASSWORD"  the payload cipher's built-in password
//                                    (default: QLCryptor::QLCryptorBuiltinPassword)
//   "APP_INFO_KEY_MEDIA_CREDENTIAL"  the media credential (default: the built-in value)
// Thread: any; each call opens the file afresh (QSettings is re-entrant, not shared).
class AppSettings {
public:
    static inline const QString SetupUrlKey = QStringLiteral("APP_INFO_KEY_SETUP_URL");
    static inline const QString BuiltinPasswordKey =
        QStringLiteral("APP_INFO_KEY_BUILTIN_PASSWORD");
    static inline const QString MediaCredentialKey =
        QStringLiteral("APP_INFO_KEY_MEDIA_CREDENTIAL");
    // The demo site's set-up service on this machine.
    static inline const QString defaultSetupUrl =
        QStringLiteral("http://127.0.0.1:8765/setup_mobile.php");

    // The settings file's full path (folders are not created).
    static QString filePath();
    // A QSettings object on that file, owned by the caller.
    static std::unique_ptr<QSettings> settings();

    // The value stored under `key`, or `defaultValue` when absent.
    static QVariant value(const QString& key, const QVariant& defaultValue = {});

    // The set-up service's URL.
    static QString setupUrl();
    // The stored built-in password, empty when none is set (the cipher's default stays).
    static QString builtinPassword();
    // The media credential, empty when none is set (the default value stays in force).
    static QString mediaCredential();
};
