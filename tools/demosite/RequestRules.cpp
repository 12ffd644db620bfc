/*
 * Maps request paths to endpoints and checks deciphered requests against what each endpoint
 * expects. One table, kRules, gives each endpoint its record name, its path and the value its
 * "type" key must have; a null type marks the image and media endpoints, which take no enciphered
 * body. endpointForPath, name and isExchange all read that table. check builds the exact key set
 * for the endpoint (the Manager set depends on the catalogue's set-up answer, the play-log set on
 * the action), compares it with the request's keys, then tests values in a fixed order and returns
 * the first failure.
 */
#include "tools/demosite/RequestRules.h"

#include <QSet>
#include <QStringList>

namespace demosite {

namespace {

// One row per endpoint; path is matched exactly, except for Media, where it is a prefix.
struct Rule {
    Endpoint endpoint;
    const char* name;
    const char* path;
    const char* type;
};

const Rule kRules[] = {
    {Endpoint::Setup, "setup", "/setup_mobile.php", "siteInfo"},
    {Endpoint::Manager, "manager", "/manager.php", "boolOpt"},
    {Endpoint::Course, "course", "/course.php", "courseInfo"},
    {Endpoint::Lecture, "lecture", "/lecture.php", "lectureInfo"},
    {Endpoint::PlayLog, "playlog", "/playlog.php", "playLog"},
    {Endpoint::BookMark, "bookmark", "/bookmark.php", "bookMark"},
    {Endpoint::Login, "login", "/login.php", "login"},
    {Endpoint::Delete, "delete", "/delete.php", "deleteFile"},
    {Endpoint::Icon, "icon", "/icon.png", nullptr},
    {Endpoint::Splash, "splash", "/splash.png", nullptr},
    {Endpoint::LargeImage, "large", "/large.png", nullptr},
    {Endpoint::Media, "media", "/media/", nullptr},
};

// Each of the twelve Endpoint values has a row, so the fallback to the first row is reached only
// by a value that has none.
const Rule& ruleOf(Endpoint endpoint) {
    for (const Rule& rule : kRules) {
        if (rule.endpoint == endpoint) {
            return rule;
        }
    }
    return kRules[0];
}

// Keys every play-log action carries; expectedKeys adds "osType" for all actions but "prepare".
const QStringList kPlayLogKeys = {
    "type",           "userId",        "deviceId",   "playedTime",   "playedMediaTime",
    "finalMediaTime", "lastMediaTime", "playLog",    "remainedTime", "payId",
    "courseId",       "lectureId",     "studyId",    "action",       "version",
    "playerInfo",     "siteId",        "deviceDesc", "playLogSave",  "overlapType",
    "subtitleType",   "extraId"};

// The Manager set is five fixed keys plus every key of the set-up answer, which the player echoes
// back; a key in both appears once. Image and media endpoints get an empty set.
QSet<QString> expectedKeys(Endpoint endpoint, const QJsonObject& request,
                           const Catalogue& catalogue) {
    switch (endpoint) {
        case Endpoint::Setup:
            return {"type",      "siteId", "deviceId",  "appVersion",
                    "osVersion", "osType", "lmsDomain", "extraId"};
        case Endpoint::Manager: {
            QSet<QString> keys{"type", "osVersion", "osType", "lmsDomain", "extraId"};
            for (const QString& key : catalogue.setupAnswer().keys()) keys.insert(key);
            return keys;
        }
        case Endpoint::Course:
            return {"type",   "siteId",   "courseId", "payId",
                    "userId", "deviceId", "saleId",   "extraId"};
        case Endpoint::Lecture:
            return {"type",     "siteId", "payId",      "courseId",     "lectureId",     "userId",
                    "deviceId", "saleId", "deviceDesc", "subtitleType", "enableOffline", "extraId"};
        case Endpoint::PlayLog: {
            QSet<QString> keys(kPlayLogKeys.begin(), kPlayLogKeys.end());
            // The running logs ("start", "update", "finish") also carry the OS type.
            if (request.value("action").toString() != "prepare") keys.insert("osType");
            return keys;
        }
        case Endpoint::BookMark:
            return {"siteId",       "type",     "payId",  "courseId", "lectureId", "saleId",
                    "bookmarkType", "marktime", "userId", "deviceId", "playerInfo"};
        case Endpoint::Login:
            return {"type",       "userId",    "userPass", "siteId", "deviceId",
                    "appVersion", "osVersion", "osType",   "login",  "deviceDesc"};
        case Endpoint::Delete:
            return {"type", "payId", "courseId", "lectureId", "userId", "deviceId", "siteId"};
        default:
            return {};
    }
}

// Sorted because QSet iteration order is unspecified; {"userId", "siteId"} always reads "siteId,
// userId".
QString sortedList(QSet<QString> keys) {
    QStringList list(keys.begin(), keys.end());
    list.sort();
    return list.join(", ");
}

}  // namespace

// Media matches any path that starts with "/media/" and is longer than it, so "/media/" alone is
// unknown, while "/media/a.mp4" and "/media/x/a.mp4" both match; other rows need the whole path to
// be equal.
std::optional<Endpoint> RequestRules::endpointForPath(const QString& path) {
    for (const Rule& rule : kRules) {
        if (rule.endpoint == Endpoint::Media) {
            if (path.startsWith(QLatin1String(rule.path)) &&
                path.size() > int(qstrlen(rule.path))) {
                return rule.endpoint;
            }
        } else if (path == QLatin1String(rule.path)) {
            return rule.endpoint;
        }
    }
    return std::nullopt;
}

QString RequestRules::name(Endpoint endpoint) {
    return QString::fromLatin1(ruleOf(endpoint).name);
}

bool RequestRules::isExchange(Endpoint endpoint) {
    return ruleOf(endpoint).type != nullptr;
}

// Keys are checked before any value, so the later checks can count on "type", "siteId" and
// "action" being present. Missing and extra keys are reported together, e.g. "missing keys: payId;
// extra keys: foo".
std::optional<QString> RequestRules::check(Endpoint endpoint, const QJsonObject& request,
                                           const Catalogue& catalogue) {
    const QSet<QString> expected = expectedKeys(endpoint, request, catalogue);
    const QStringList present = request.keys();
    const QSet<QString> got(present.begin(), present.end());
    const QSet<QString> missing = expected - got;
    const QSet<QString> extra = got - expected;
    if (!missing.isEmpty() || !extra.isEmpty()) {
        QStringList parts;
        if (!missing.isEmpty()) parts << "missing keys: " + sortedList(missing);
        if (!extra.isEmpty()) parts << "extra keys: " + sortedList(extra);
        return parts.join("; ");
    }
    const QString type = QString::fromLatin1(ruleOf(endpoint).type);
    // QJsonValue equality compares JSON types too, so a number that would print the same as the
    // expected string still fails.
    if (request.value("type") != QJsonValue(type)) {
        return QStringLiteral("\"type\" is not \"%1\"").arg(type);
    }
    if (request.value("siteId") != QJsonValue(catalogue.siteId())) {
        return QStringLiteral("unknown site");
    }
    if (endpoint == Endpoint::Manager) {
        const QJsonObject setup = catalogue.setupAnswer();
        // These five keys are the request's own fields in the Manager set, so a set-up answer key
        // among them may differ; every other set-up key must come back with an equal JSON value.
        const QSet<QString> overwritten{"type", "osVersion", "osType", "lmsDomain", "extraId"};
        for (auto it = setup.begin(); it != setup.end(); ++it) {
            if (!overwritten.contains(it.key()) && request.value(it.key()) != it.value()) {
                return QStringLiteral("set-up answer key \"%1\" not sent back unchanged")
                    .arg(it.key());
            }
        }
    }
    if (endpoint == Endpoint::PlayLog) {
        const QString action = request.value("action").toString();
        // A non-string action reads as empty and fails here, as does any value outside the four
        // actions.
        if (action != "prepare" && action != "start" && action != "update" && action != "finish") {
            return QStringLiteral("unknown play-log action");
        }
    }
    return std::nullopt;
}

// Non-string values read as empty.
QString RequestRules::detail(Endpoint endpoint, const QJsonObject& request) {
    switch (endpoint) {
        case Endpoint::PlayLog:
            return request.value("action").toString();
        case Endpoint::BookMark:
            return request.value("bookmarkType").toString();
        case Endpoint::Login:
            return request.value("login").toString();
        default:
            return QString();
    }
}

QString RequestRules::subject(Endpoint endpoint, const QJsonObject& request) {
    return endpoint == Endpoint::PlayLog ? request.value("lectureId").toString() : QString();
}

}  // namespace demosite
