/*
 * Loads the demo site's JSON configuration, checks its required keys and types, and answers typed
 * questions about it. load reads and validates the file into root_ and remembers the file's
 * folder. setBaseUrl then rewrites every "{BASE}" in root_ and keeps the address for the answers
 * built later. setupAnswer and siteOptionAnswer start from built-in defaults, lay the file's
 * overlay objects on top and resolve "{BASE}" again, so they belong after setBaseUrl. The other
 * getters read root_ and fall back when a value is absent or ill-typed.
 */
#include "tools/demosite/Catalogue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace demosite {

namespace {

QJsonValue substitute(const QJsonValue& value, const QString& base) {
    if (value.isString()) {
        QString text = value.toString();
        return text.replace(QStringLiteral("{BASE}"), base);
    }
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& element : value.toArray()) {
            out.append(substitute(element, base));
        }
        return out;
    }
    if (value.isObject()) {
        QJsonObject out;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            out.insert(it.key(), substitute(it.value(), base));
        }
        return out;
    }
    return value;
}

// Lays the keys of overlay over base; a null value removes the key.
QJsonObject overlaid(QJsonObject base, const QJsonObject& overlay) {
    // base arrives by value, so the caller's defaults stay untouched; an overlay key replaces the
    // whole value, with no merge into nested objects.
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        if (it.value().isNull()) {
            base.remove(it.key());
        } else {
            base.insert(it.key(), it.value());
        }
    }
    return base;
}

// Any non-string value falls back too, so "playLogSave": true in the file yields the fallback "Y",
// not "true".
QString stringOr(const QJsonObject& object, const QString& key, const QString& fallback) {
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

}  // namespace

// error is written on every failure and dereferenced unchecked, so callers pass a valid pointer.
// Absent optional keys pass, only present ones are type-checked, and unknown keys are kept.
std::optional<Catalogue> Catalogue::load(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) {
        *error = QStringLiteral("%1 is not a JSON object: %2").arg(path, parseError.errorString());
        return std::nullopt;
    }
    Catalogue catalogue;
    // root_ is filled before the checks because encryptMethod() below reads it; on failure the
    // partly filled catalogue is discarded.
    catalogue.root_ = document.object();
    catalogue.folder_ = QFileInfo(path).absolutePath();
    const QJsonObject& root = catalogue.root_;
    if (!root.value("siteId").isString() || root.value("siteId").toString().isEmpty()) {
        *error = QStringLiteral("%1: \"siteId\" must be a non-empty string").arg(path);
        return std::nullopt;
    }
    const QString method = catalogue.encryptMethod();
    // An absent or non-string "encryptMethod" reads as "AES" and passes; only a string naming
    // neither method fails.
    if (method != "AES" && method != "NONE") {
        *error = QStringLiteral("%1: \"encryptMethod\" must be \"AES\" or \"NONE\"").arg(path);
        return std::nullopt;
    }
    for (const char* key : {"setupAnswer", "siteOption", "lastPositions", "faults"}) {
        if (root.contains(key) && !root.value(key).isObject()) {
            *error = QStringLiteral("%1: \"%2\" must be an object").arg(path, key);
            return std::nullopt;
        }
    }
    for (const char* key : {"courses", "users"}) {
        if (root.contains(key) && !root.value(key).isArray()) {
            *error = QStringLiteral("%1: \"%2\" must be an array").arg(path, key);
            return std::nullopt;
        }
    }
    // With "courses" absent the array is empty and the loop is skipped; a non-object element
    // becomes an empty object and fails the check.
    for (const QJsonValue& course : root.value("courses").toArray()) {
        const QJsonObject object = course.toObject();
        if (!object.value("courseId").isString() || !object.value("lectures").isArray()) {
            *error = QStringLiteral(
                         "%1: every course needs a string \"courseId\" and a \"lectures\" array")
                         .arg(path);
            return std::nullopt;
        }
    }
    return catalogue;
}

void Catalogue::setBaseUrl(const QString& baseUrl) {
    baseUrl_ = baseUrl;
    // After this the placeholders in root_ are gone, so a second call changes only baseUrl_, which
    // the answers use for their own default templates.
    root_ = substitute(root_, baseUrl).toObject();
}

QString Catalogue::siteId() const {
    return root_.value("siteId").toString();
}

QString Catalogue::encryptMethod() const {
    return stringOr(root_, "encryptMethod", "AES");
}

QString Catalogue::secretKey() const {
    return stringOr(root_, "secretKey", "demo-secret-key");
}

QString Catalogue::builtinPassword() const {
    return stringOr(root_, "builtinPassword", QString());
}

QString Catalogue::mediaCredential() const {
    return stringOr(root_, "mediaCredential", QStringLiteral("uzdztyLmmoox:Uy3gWe0CeQ3oGf8Q"));
}

QString Catalogue::mediaDir() const {
    const QString dir = stringOr(root_, "mediaDir", QString());
    // A relative entry resolves against the catalogue file's folder, not the working directory:
    // "media" next to /srv/site.json gives /srv/media.
    return dir.isEmpty() ? dir : QDir(folder_).absoluteFilePath(dir);
}

void Catalogue::setMediaCredential(const QString& credential) {
    root_.insert("mediaCredential", credential);
}

void Catalogue::setMediaDir(const QString& dir) {
    // Stores a path made absolute against the current directory, so mediaDir() later returns it
    // unchanged.
    root_.insert("mediaDir", QDir(dir).absolutePath());
}

QJsonObject Catalogue::setupAnswer() const {
    QJsonObject answer{
        {"resultCode", "101"},
        {"errorMsg", ""},
        {"siteId", siteId()},
        {"managerUrl", "{BASE}/manager.php"},
        {"encryptMethod", encryptMethod()},
        {"subtitleType", stringOr(root_, "subtitleType", "N")},
        {"enableOffline", stringOr(root_, "enableOffline", "false")},
    };
    // Keys of the file's "setupAnswer" object replace the defaults or, when null, remove them;
    // substitution runs after the overlay so "{BASE}" in both resolves to baseUrl_.
    return substitute(overlaid(answer, root_.value("setupAnswer").toObject()), baseUrl_).toObject();
}

QJsonObject Catalogue::siteOptionAnswer() const {
    QJsonObject answer{
        {"resultCode", "101"},
        {"errorMsg", ""},
        {"siteId", siteId()},
        {"siteName", stringOr(root_, "siteName", "Demo site")},
        {"secretKey", secretKey()},
        {"courseUrl", "{BASE}/course.php"},
        {"lectureUrl", "{BASE}/lecture.php"},
        {"loginUrl", "{BASE}/login.php"},
        {"bookMarkUrl", "{BASE}/bookmark.php"},
        {"playLogUrl", "{BASE}/playlog.php"},
        {"fileDeleteUrl", "{BASE}/delete.php"},
        {"siteIcon", "{BASE}/icon.png"},
        {"siteSplash", "{BASE}/splash.png"},
        {"subtitleType", stringOr(root_, "subtitleType", "N")},
        {"enableOffline", stringOr(root_, "enableOffline", "false")},
        {"playLogSave", stringOr(root_, "playLogSave", "Y")},
        {"overlapType", stringOr(root_, "overlapType", "N")},
    };
    return substitute(overlaid(answer, root_.value("siteOption").toObject()), baseUrl_).toObject();
}

std::optional<CourseEntry> Catalogue::course(const QString& courseId) const {
    for (const QJsonValue& value : root_.value("courses").toArray()) {
        const QJsonObject object = value.toObject();
        // The first course with a matching id wins; a missing "info" yields an empty object.
        if (object.value("courseId").toString() == courseId) {
            return CourseEntry{courseId, object.value("info").toObject(),
                               object.value("lectures").toArray()};
        }
    }
    return std::nullopt;
}

QJsonValue Catalogue::lastPosition(const QString& lectureId) const {
    const QJsonValue value = root_.value("lastPositions").toObject().value(lectureId);
    // Only an absent key gives 0; an explicit null or any other value is returned as configured.
    return value.isUndefined() ? QJsonValue(0) : value;
}

bool Catalogue::acceptsUser(const QString& userId, const QString& userPass,
                            bool checkPassword) const {
    const QJsonArray users = root_.value("users").toArray();
    // An empty or absent list accepts every user, whatever the password.
    if (users.isEmpty()) {
        return true;
    }
    for (const QJsonValue& value : users) {
        const QJsonObject user = value.toObject();
        if (user.value("userId").toString() == userId &&
            (!checkPassword || user.value("userPass").toString() == userPass)) {
            return true;
        }
    }
    return false;
}

qint64 Catalogue::largeImageBytes() const {
    // An absent or non-numeric value gives 11 MiB, 11534336 bytes; a fractional count is
    // truncated.
    return qint64(root_.value("largeImageBytes").toDouble(11.0 * 1024 * 1024));
}

QJsonObject Catalogue::faults() const {
    return root_.value("faults").toObject();
}

}  // namespace demosite
