#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace demosite {

// One course of the catalogue: its course record and its lecture list, as the site sends them.
struct CourseEntry {
    QString courseId;
    QJsonObject info;
    QJsonArray lectures;
};

// The demo site's configuration: who the site is, how it ciphers, what it teaches and which
// faults it injects. Read once from a JSON file at start; read-only afterwards, so any thread
// may read it.
//
// The file is one JSON object:
//   "siteId"          the site id the site answers for (required)
//   "encryptMethod"   "AES" or "NONE" (default "AES"): the cipher of the site-option and later
//                     exchanges; the set-up exchange is always "AES"
//   "secretKey"       the key of the later exchanges (default "demo-secret-key")
//   "builtinPassword" the built-in password (default: the player's built-in password)
//   "mediaCredential" "user:password" the media requires by HTTP Basic
//   "mediaDir"        folder of the lecture media (relative to the file's folder)
//   "subtitleType", "enableOffline", "playLogSave", "overlapType"  the site's flags (strings)
//   "setupAnswer"     keys laid over the set-up answer (a null value removes the key)
//   "siteOption"      keys laid over the site-option answer (a null value removes the key)
//   "courses"         [{"courseId", "info": {...course record...}, "lectures": [...]}]
//   "lastPositions"   {"<lectureId>": seconds} answered as "movieLastTime" by the preparation
//   "users"           [{"userId", "userPass"}] the login accepts (empty or absent: anyone)
//   "largeImageBytes" size of the oversized image "/large.png" (default 11 MiB)
//   "faults"          per endpoint, see FaultPlan
// Every "{BASE}" in a string value becomes the site's own address "http://127.0.0.1:<port>".
class Catalogue {
public:
    // Reads and checks the file; nullopt and *error on a missing file, bad JSON or a missing
    // or ill-typed field.
    static std::optional<Catalogue> load(const QString& path, QString* error);

    // Replaces every "{BASE}" in the configuration with baseUrl. Call once, before serving.
    void setBaseUrl(const QString& baseUrl);

    QString siteId() const;
    QString encryptMethod() const;
    QString secretKey() const;
    QString builtinPassword() const;  // empty when the file names none
    QString mediaCredential() const;
    QString mediaDir() const;  // absolute; empty when none is configured
    void setMediaCredential(const QString& credential);
    void setMediaDir(const QString& dir);

    // The set-up answer (resultCode "101" and the site's security settings).
    QJsonObject setupAnswer() const;
    // The site-option answer (resultCode "101", endpoints, key and flags).
    QJsonObject siteOptionAnswer() const;
    // The course of that id, or nullopt.
    std::optional<CourseEntry> course(const QString& courseId) const;
    // The last position of a lecture for the preparation answer (0 when none is configured).
    QJsonValue lastPosition(const QString& lectureId) const;
    // Whether the login accepts this user; checkPassword false accepts any password.
    bool acceptsUser(const QString& userId, const QString& userPass, bool checkPassword) const;
    // The size of the oversized image, for clients that must cap what they download.
    qint64 largeImageBytes() const;
    // The "faults" object of the file.
    QJsonObject faults() const;

private:
    QJsonObject root_;
    QString folder_;
    QString baseUrl_;
};

}  // namespace demosite
