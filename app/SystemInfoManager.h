#pragma once

#include <QString>

#include <optional>

// The device fields the request builders put into their bodies.
//
//   deviceId    getDeviceUniqueId(): HMAC-SHA256 keyed by the machine id (/etc/machine-id)
//               over a fixed application id, as 64 lower-case hex digits, so the machine id
//               itself never leaves the machine. With no machine id, a random id kept in the
//               file ".device-id" of the library root (mode 0600), made on first use.
//   deviceDesc  getDeviceDesc(): "Mac %@" of the hardware model
//               (/sys/class/dmi/id/product_name), "Just an Apple Computer" when there is none.
//   osVersion   getOsVersion(): the system's version string (QSysInfo).
//   osType      the constant OsType ("Mac"), put in by each builder.
//
// The strings "Mac", "Mac %@" and "Just an Apple Computer" are what the sites expect and stay.
// No state beyond the paths it reads: create one for each use. Thread: any.
class SystemInfoManager {
public:
    static inline const QString OsType = QStringLiteral("Mac");
    // The fixed application id the machine id is hashed over.
    static inline const QByteArray ApplicationId = QByteArrayLiteral("net.zuvo.ZuvoPlayer.device");

    // The default sources: /etc/machine-id, the DMI product name and the library root's
    // ".device-id" file.
    SystemInfoManager();
    // Explicit sources (tests): the machine-id file, the product-name file and the file that
    // keeps the random id. An empty `fallbackIdPath` means the library root's ".device-id".
    SystemInfoManager(QString machineIdPath, QString productNamePath, QString fallbackIdPath);

    // The device id, or none when there is no machine id and the random id can be neither
    // read nor kept.
    std::optional<QString> getDeviceUniqueId() const;
    // "Mac <model>" or "Just an Apple Computer".
    QString getDeviceDesc() const;
    // The operating system's version string.
    QString getOsVersion() const;
    // The application's bundle version ("CFBundleVersion").
    static QString appVersion();

private:
    QString machineIdPath_;
    QString productNamePath_;
    QString fallbackIdPath_;
};
