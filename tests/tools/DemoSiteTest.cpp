// End-to-end tests of the demo site program: real requests over loopback, enciphered as the
// player enciphers them, and the record file it writes.

#include "crypto/QLCryptor.h"
#include "tests/support/DemoSite.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

// Readable failure messages.
void PrintTo(const QString& value, std::ostream* out) {
    *out << '"' << value.toStdString() << '"';
}
// Wraps the value in a one-element array because QJsonDocument holds only arrays or objects; for
// example, the string "101" prints as ["101"].
void PrintTo(const QJsonValue& value, std::ostream* out) {
    *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}
void PrintTo(const QJsonObject& value, std::ostream* out) {
    *out << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

using support::DemoSite;

// The site's default media credential, used as it stands: as the wrong credential for a site
// configured with another one, and as URL user info for ffprobe.
const QString kCredential = QStringLiteral("uzdztyLmmoox:Uy3gWe0CeQ3oGf8Q");

struct Reply {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Looks the name up in lowercase to match how `exchange` stores the headers, so
    // header("Content-Range") finds "content-range"; a missing header yields an empty array, which
    // the tests compare against "".
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    QHash<QByteArray, QByteArray> headers;
};

// One HTTP exchange through Qt, the event loop spun until it ends.
Reply exchange(const QString& method, const QString& url, const QByteArray& body = {},
               const QList<QPair<QByteArray, QByteArray>>& headers = {}) {
    // A single manager, created on the first call and shared by all exchanges, so later requests
    // can reuse open connections; the tests below allow for Qt resending a request on such a
    // connection.
    static QNetworkAccessManager* manager = new QNetworkAccessManager;
    QNetworkRequest request{QUrl(url)};
    // A 3xx answer then shows up as its status instead of being followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // POST bodies are form-encoded ("p=..."), so they declare that type; GET requests send none.
    if (method == "POST") {
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    }
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    QNetworkReply* reply = manager->sendCustomRequest(request, method.toLatin1(), body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Caps each exchange at 20 seconds. If `finished` never fires, the reply is read in whatever
    // state it has reached, which gives status 0 when no head arrived.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    Reply out;
    // Status is 0 when no HTTP answer came, for example on a dropped connection; the fault tests
    // rely on this.
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.error = reply->error();
    out.body = reply->readAll();
    // Keys are stored lowercase so lookups through `header` ignore case.
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        out.headers.insert(name.toLower(), value);
    }
    reply->deleteLater();
    return out;
}

// The request envelope as the player makes it: pretty JSON, enciphered, base64, field "p".
QByteArray envelope(const QJsonObject& body, const QString& type,
                    const std::optional<QString>& key = std::nullopt) {
    // Indented JSON, not compact, so the ciphered bytes match what the player sends.
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Indented);
    const QLCryptor cryptor;
    // Without a key, the two-argument call is used; the tests treat it as the built-in password,
    // as opposed to a site key.
    const std::optional<QByteArray> sealed = key ? cryptor.encryptToDataWithData(json, type, *key)
                                                 : cryptor.encryptToDataWithData(json, type);
    // Base64 output can contain '+', '/' and '=', which percent-encoding protects inside the form
    // body. If enciphering fails, the body is an empty "p=", which the site then refuses.
    return "p=" + sealed.value_or(QByteArray()).toBase64().toPercentEncoding();
}

// An answer opened as the player opens it: strict base64, deciphered, JSON.
std::optional<QJsonValue> openAnswer(const QByteArray& body, const QString& type,
                                     const std::optional<QString>& key = std::nullopt) {
    // Strict decoding rejects any character outside base64, line breaks included, so an answer
    // with stray characters reads as unreadable, just as the player would see it.
    const auto decoded =
        QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    const QLCryptor cryptor;
    const std::optional<QByteArray> plain =
        key ? cryptor.decryptToDataWithData(*decoded, type, *key)
            : cryptor.decryptToDataWithData(*decoded, type);
    if (!plain) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*plain);
    // Only arrays and objects count as answers; a scalar or invalid JSON gives nullopt.
    if (document.isArray()) return QJsonValue(document.array());
    if (document.isObject()) return QJsonValue(document.object());
    return std::nullopt;
}

// The site checks the exact key set, so the refusal cases below drop or add one key to this body
// to provoke "missing keys" or "extra keys".
QJsonObject setupRequest(const QString& siteId) {
    return {{"type", "siteInfo"},       {"siteId", siteId},         {"deviceId", "0f1e2d3c"},
            {"appVersion", "1.0.0"},    {"osVersion", "Debian 12"}, {"osType", "Mac"},
            {"lmsDomain", "127.0.0.1"}, {"extraId", "__0"}};
}

// The site option request is the set-up answer sent back with these fields added; the site can
// therefore tell when an echoed field, such as managerUrl, was changed.
QJsonObject siteOptionRequest(QJsonObject setupAnswer) {
    setupAnswer.insert("type", "boolOpt");
    setupAnswer.insert("osVersion", "Debian 12");
    setupAnswer.insert("osType", "Mac");
    setupAnswer.insert("lmsDomain", "127.0.0.1");
    setupAnswer.insert("extraId", "__0");
    return setupAnswer;
}

QJsonObject courseRequest(const QString& siteId) {
    return {{"type", "courseInfo"}, {"siteId", siteId},   {"courseId", "266"},
            {"payId", "110053"},    {"userId", "test01"}, {"deviceId", "0f1e2d3c"},
            {"saleId", "high"},     {"extraId", "__0"}};
}

QJsonObject lectureRequest(const QString& siteId) {
    return {{"type", "lectureInfo"},  {"siteId", siteId},         {"payId", "110053"},
            {"courseId", "266"},      {"lectureId", "4502"},      {"userId", "test01"},
            {"deviceId", "0f1e2d3c"}, {"saleId", "high"},         {"deviceDesc", "Mac PC"},
            {"subtitleType", "N"},    {"enableOffline", "false"}, {"extraId", "__0"}};
}

QJsonObject playLogRequest(const QString& siteId, const QString& action) {
    QJsonObject log{{"type", "playLog"},   {"userId", "test01"},    {"deviceId", "0f1e2d3c"},
                    {"playedTime", 0},     {"playedMediaTime", 0},  {"finalMediaTime", 0},
                    {"lastMediaTime", 0},  {"playLog", "play log"}, {"remainedTime", 0},
                    {"payId", "110053"},   {"courseId", "266"},     {"lectureId", "4502"},
                    {"studyId", "none"},   {"action", action},      {"version", "0.1"},
                    {"playerInfo", "mxs"}, {"siteId", siteId},      {"deviceDesc", "Mac PC"},
                    {"playLogSave", "Y"},  {"overlapType", "N"},    {"subtitleType", "N"},
                    {"extraId", "__0"}};
    // Only "prepare" leaves out osType and keeps studyId "none" and zero played time. Any other
    // action ("start", "update") adds them, so a running play log that lacks osType is refused.
    if (action != "prepare") {
        log.insert("osType", "Mac");
        log.insert("studyId", "0123456789abcdef0123456789abcdef");
        log.insert("playedTime", 1.5);
    }
    return log;
}

QJsonObject bookmarkRequest(const QString& siteId) {
    return {{"siteId", siteId},         {"type", "bookMark"},  {"payId", "110053"},
            {"courseId", "266"},        {"lectureId", "4502"}, {"saleId", "high"},
            {"bookmarkType", "delete"}, {"marktime", "0"},     {"userId", "test01"},
            {"deviceId", "0f1e2d3c"},   {"playerInfo", "mxs"}};
}

QJsonObject loginRequest(const QString& siteId, const QString& password, const QString& login) {
    return {{"type", "login"},          {"userId", "test01"},     {"userPass", password},
            {"siteId", siteId},         {"deviceId", "0f1e2d3c"}, {"appVersion", "1.0.0"},
            {"osVersion", "Debian 12"}, {"osType", "Mac"},        {"login", login},
            {"deviceDesc", "Mac PC"}};
}

// Unlike the other requests, lectureId here is an array of two ids.
QJsonObject deleteRequest(const QString& siteId) {
    return {{"type", "deleteFile"}, {"payId", "110053"},
            {"courseId", "266"},    {"lectureId", QJsonArray{"4501", "4502"}},
            {"userId", "test01"},   {"deviceId", "0f1e2d3c"},
            {"siteId", siteId}};
}

// Folds an unreadable answer into "<unreadable>", so a comparison with a code fails with a visible
// reason instead of reading an empty optional.
QString resultCode(const std::optional<QJsonValue>& answer) {
    return answer ? answer->toObject().value("resultCode").toString()
                  : QStringLiteral("<unreadable>");
}

// The set-up answer of a running site, fetched as the player fetches it.
QJsonObject fetchSetupAnswer(const DemoSite& site, const QString& siteId) {
    const Reply reply = exchange("POST", site.setupUrl(), envelope(setupRequest(siteId), "AES"));
    // A failed exchange yields an empty object, so the callers' value checks fail rather than
    // crash.
    return openAnswer(reply.body, "AES").value_or(QJsonValue()).toObject();
}

TEST(DemoSiteExchange, SetUpAnswerDeciphersWithTheBuiltInPasswordAndIsRecorded) {
    DemoSite site;
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();

    const Reply reply = exchange("POST", site.setupUrl(), envelope(setupRequest("DEMO1"), "AES"));
    ASSERT_EQ(reply.status, 200);
    // The player's strict base64 decoding rejects line breaks, so the site must send unbroken
    // base64.
    EXPECT_FALSE(reply.body.contains('\n'));  // the player's base64 decoding takes no line breaks
    const std::optional<QJsonValue> answer = openAnswer(reply.body, "AES");
    ASSERT_TRUE(answer && answer->isObject()) << reply.body.toStdString();
    const QJsonObject record = answer->toObject();
    // "101" is the result code the site returns for every accepted exchange in these tests.
    EXPECT_EQ(record.value("resultCode"), "101");
    EXPECT_EQ(record.value("managerUrl"), site.baseUrl() + "/manager.php");
    EXPECT_EQ(record.value("encryptMethod"), "AES");
    EXPECT_EQ(record.value("subtitleType"), "N");
    EXPECT_EQ(record.value("enableOffline"), "false");
    // Only the built-in password opens it.
    EXPECT_FALSE(openAnswer(reply.body, "AES", QStringLiteral("demo-site-secret-key-2026")));

    // One record line per exchange, read back from the file the site writes.
    const std::vector<QJsonObject> lines = site.records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("endpoint"), "setup");
    EXPECT_EQ(lines[0].value("method"), "POST");
    EXPECT_EQ(lines[0].value("cipher"), "AES");
    EXPECT_EQ(lines[0].value("key"), "builtin");
    EXPECT_EQ(lines[0].value("request").toObject(), setupRequest("DEMO1"));
    EXPECT_EQ(lines[0].value("status"), 200);
    EXPECT_FALSE(lines[0].contains("error"));
    // The timestamp is in UTC, ending in 'Z'.
    EXPECT_TRUE(lines[0].value("time").toString().endsWith('Z'));
}

// The whole protocol against one site, for both cipher types: the site option with the
// built-in password, every later exchange with the site's key.
TEST(DemoSiteExchange, EveryEndpointAnswersInTheSiteCipher) {
    // Each cipher type gets a fresh site, so its record sequence starts again at 0.
    for (const QString type : {"AES", "NONE"}) {
        SCOPED_TRACE(type.toStdString());
        DemoSite site(DemoSite::defaultConfig("QXDE", type));
        ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
        const QJsonObject setup = fetchSetupAnswer(site, "QXDE");
        // The set-up exchange itself is always AES with the built-in password; its encryptMethod
        // names the cipher of every later exchange.
        ASSERT_EQ(setup.value("encryptMethod"), type);

        // Uses the managerUrl from the answer, not a built URL, to check that the address the site
        // advertises works.
        const Reply option = exchange("POST", setup.value("managerUrl").toString(),
                                      envelope(siteOptionRequest(setup), type));
        const QJsonObject siteInfo =
            openAnswer(option.body, type).value_or(QJsonValue()).toObject();
        ASSERT_EQ(siteInfo.value("resultCode"), "101") << option.body.toStdString();
        const QString key = siteInfo.value("secretKey").toString();
        ASSERT_FALSE(key.isEmpty());
        // Every advertised address, the images included, must lie under this site's base URL.
        for (const char* url : {"courseUrl", "lectureUrl", "loginUrl", "bookMarkUrl", "playLogUrl",
                                "fileDeleteUrl", "siteIcon", "siteSplash"}) {
            EXPECT_TRUE(siteInfo.value(url).toString().startsWith(site.baseUrl() + "/")) << url;
        }
        // In this case the response lacks the escape for line breaks.
        if (type == "NONE") {
            // "NONE" leaves the JSON as it is: the answer is base64 of plain JSON.
            EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromBase64(option.body)).isObject());
        }

        // Every exchange after the site option uses the site's key. The status is checked here,
        // and the answer is nullopt when it does not open with that key.
        const auto ask = [&](const char* urlKey, const QJsonObject& body) {
            const Reply reply =
                exchange("POST", siteInfo.value(urlKey).toString(), envelope(body, type, key));
            EXPECT_EQ(reply.status, 200);
            return openAnswer(reply.body, type, key);
        };
        const std::optional<QJsonValue> course = ask("courseUrl", courseRequest("QXDE"));
        ASSERT_TRUE(course);
        EXPECT_EQ(course->toObject().value("courseId"), "266");
        EXPECT_FALSE(course->toObject().value("courseName").toString().isEmpty());

        const std::optional<QJsonValue> lectures = ask("lectureUrl", lectureRequest("QXDE"));
        ASSERT_TRUE(lectures && lectures->isArray());
        ASSERT_EQ(lectures->toArray().size(), 3);
        const QJsonObject first = lectures->toArray().at(0).toObject();
        EXPECT_EQ(first.value("lectureId"), "4501");
        EXPECT_EQ(first.value("streamUrl"), site.baseUrl() + "/media/lecture1.mp4");
        EXPECT_FALSE(first.value("lectureName").toString().isEmpty());

        const std::optional<QJsonValue> prepared =
            ask("playLogUrl", playLogRequest("QXDE", "prepare"));
        EXPECT_EQ(resultCode(prepared), "101");
        // The prepare answer carries the site's last position, 2.0 in the default configuration.
        EXPECT_EQ(prepared.value_or(QJsonValue()).toObject().value("movieLastTime").toDouble(),
                  2.0);
        EXPECT_EQ(resultCode(ask("playLogUrl", playLogRequest("QXDE", "start"))), "101");
        EXPECT_EQ(resultCode(ask("bookMarkUrl", bookmarkRequest("QXDE"))), "101");
        EXPECT_EQ(resultCode(ask("loginUrl", loginRequest("QXDE", "demo", "true"))), "101");
        const std::optional<QJsonValue> wrongPassword =
            ask("loginUrl", loginRequest("QXDE", "nope", "true"));
        EXPECT_EQ(resultCode(wrongPassword), "201");
        EXPECT_FALSE(
            wrongPassword.value_or(QJsonValue()).toObject().value("errorMsg").toString().isEmpty());
        // Logging out is a login request with an empty password and login "false".
        EXPECT_EQ(resultCode(ask("loginUrl", loginRequest("QXDE", "", "false"))), "101");  // logout
        EXPECT_EQ(resultCode(ask("fileDeleteUrl", deleteRequest("QXDE"))), "101");

        struct Expected {
            const char* endpoint;
            const char* key;
        };
        // The records must list exactly the eleven exchanges above, in order. The first two use
        // the built-in password, the rest the site key; the play log, login and bookmark endpoints
        // appear once per call.
        const Expected expected[] = {
            {"setup", "builtin"}, {"manager", "builtin"}, {"course", "site"},   {"lecture", "site"},
            {"playlog", "site"},  {"playlog", "site"},    {"bookmark", "site"}, {"login", "site"},
            {"login", "site"},    {"login", "site"},      {"delete", "site"}};
        const std::vector<QJsonObject> lines = site.records();
        ASSERT_EQ(lines.size(), std::size(expected));
        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(lines[i].value("endpoint"), expected[i].endpoint);
            EXPECT_EQ(lines[i].value("key"), expected[i].key);
            // The set-up line is AES even in the "NONE" run, because the set-up request is always
            // sent as "AES".
            EXPECT_EQ(lines[i].value("cipher"), i == 0 ? QStringLiteral("AES") : type);
            // seq counts exchanges from 0 within one site.
            EXPECT_EQ(lines[i].value("seq"), int(i));
            EXPECT_FALSE(lines[i].contains("error"))
                << lines[i].value("error").toString().toStdString();
        }
        // Index 2 is the course exchange and index 4 the prepare play log, according to the order
        // above.
        EXPECT_EQ(lines[2].value("request").toObject(), courseRequest("QXDE"));
        EXPECT_EQ(lines[4].value("request").toObject().value("action"), "prepare");
    }
}

TEST(DemoSiteExchange, RefusesAndRecordsRequestsThatBreakTheProtocol) {
    DemoSite site;
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    // The key the tests use as the default site's secret key; refusals from site endpoints are
    // opened with it.
    const QString key = QStringLiteral("demo-site-secret-key-2026");
    // Fetched first, so `changedAnswer` below starts from a real set-up answer; this adds one
    // record, and the loop counts from there.
    const QJsonObject setupAnswer = fetchSetupAnswer(site, "DEMO1");

    QJsonObject missing = setupRequest("DEMO1");
    missing.remove("extraId");
    QJsonObject extra = setupRequest("DEMO1");
    extra.insert("userId", "test01");
    QJsonObject wrongType = setupRequest("DEMO1");
    wrongType.insert("type", "boolOpt");
    // Each of these bodies breaks exactly one rule: a key dropped, a key added, a wrong type, or
    // an echoed field altered.
    QJsonObject changedAnswer = siteOptionRequest(setupAnswer);
    changedAnswer.insert("managerUrl", "http://elsewhere.example/manager.php");

    struct Case {
        const char* name;
        const char* path;
        QByteArray body;
        const char* error;     // part of the recorded error
        QString answerCipher;  // the cipher the refusal comes in
        std::optional<QString> answerKey;
    };
    // Every case expects HTTP 200 with result code "900" in the given cipher and key, plus a new
    // record whose error contains the given text. Refusals from site endpoints come under the site
    // key even when the request used the built-in password.
    const Case cases[] = {
        {"missing key",
         "/setup_mobile.php",
         envelope(missing, "AES"),
         "missing keys: extraId",
         "AES",
         {}},
        {"extra key", "/setup_mobile.php", envelope(extra, "AES"), "extra keys: userId", "AES", {}},
        {"wrong type", "/setup_mobile.php", envelope(wrongType, "AES"), "\"type\"", "AES", {}},
        {"set-up with the site key",
         "/setup_mobile.php",
         envelope(setupRequest("DEMO1"), "AES", key),
         "does not decipher",
         "AES",
         {}},
        {"unknown site",
         "/setup_mobile.php",
         envelope(setupRequest("OTHER"), "AES"),
         "unknown site",
         "AES",
         {}},
        {"set-up answer changed",
         "/manager.php",
         envelope(changedAnswer, "AES"),
         "managerUrl",
         "AES",
         {}},
        {"course with the built-in password", "/course.php",
         envelope(courseRequest("DEMO1"), "AES"), "does not decipher", "AES", key},
        {"course in plain JSON", "/course.php", envelope(courseRequest("DEMO1"), "NONE"),
         "does not decipher", "AES", key},
        {"not base64", "/lecture.php", "p=%40%40%40%40", "not base64", "AES", key},
        {"two form fields", "/lecture.php", envelope(lectureRequest("DEMO1"), "AES", key) + "&q=1",
         "single form field", "AES", key},
        {"running play log without osType", "/playlog.php",
         [&] {
             // "update" brings osType in, so removing it breaks only the osType rule.
             QJsonObject log = playLogRequest("DEMO1", "update");
             log.remove("osType");
             return envelope(log, "AES", key);
         }(),
         "missing keys: osType", "AES", key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting beforehand checks that each refused request adds exactly one line.
        const size_t before = site.records().size();
        const Reply reply = exchange("POST", site.baseUrl() + c.path, c.body);
        EXPECT_EQ(reply.status, 200);
        const std::optional<QJsonValue> answer =
            openAnswer(reply.body, c.answerCipher, c.answerKey);
        EXPECT_EQ(resultCode(answer), "900");
        const std::vector<QJsonObject> lines = site.records();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back().value("answer"), "refused");
        EXPECT_TRUE(lines.back().value("error").toString().contains(c.error))
            << lines.back().value("error").toString().toStdString();
    }

    // Wrong method and unknown path: HTTP errors, recorded too.
    EXPECT_EQ(exchange("GET", site.setupUrl()).status, 405);
    // Both GETs are recorded in order, which is why the second-to-last line holds the method error
    // and the last one the unknown path.
    EXPECT_EQ(exchange("GET", site.baseUrl() + "/nothing.php").status, 404);
    const std::vector<QJsonObject> lines = site.records();
    EXPECT_EQ(lines[lines.size() - 2].value("error"), "method not allowed");
    EXPECT_EQ(lines.back().value("endpoint"), "unknown");
}

TEST(DemoSiteFaults, InjectsTheConfiguredFaultPerEndpoint) {
    // Fault keys narrow from an endpoint ("playlog") to an endpoint and action ("playlog:prepare")
    // to a single lecture ("playlog:start:4503"). "after" 1 with "count" 1 lets one set-up pass,
    // refuses the next, then stops.
    QJsonObject config = DemoSite::defaultConfig();
    config.insert(
        "faults",
        QJsonObject{
            {"setup", QJsonObject{{"refuse", QJsonObject{{"resultCode", "301"},
                                                         {"errorMsg", "폐쇄된 사이트"}}},
                                  {"after", 1},
                                  {"count", 1}}},
            {"course", QJsonObject{{"garbage", true}}},
            {"lecture", QJsonObject{{"status", 503}}},
            {"playlog:prepare", QJsonObject{{"drop", true}}},
            {"playlog:start:4503", QJsonObject{{"refuse", QJsonObject{{"resultCode", "202"}}}}},
            {"bookmark", QJsonObject{{"delayMs", 200}}},
            {"splash", QJsonObject{{"status", 404}}},
        });
    DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    const QString key = QStringLiteral("demo-site-secret-key-2026");

    // The set-up fault skips one request, refuses one, then lets the rest through.
    EXPECT_EQ(fetchSetupAnswer(site, "DEMO1").value("resultCode"), "101");
    const QJsonObject refused = fetchSetupAnswer(site, "DEMO1");
    EXPECT_EQ(refused.value("resultCode"), "301");
    EXPECT_EQ(refused.value("errorMsg"), "폐쇄된 사이트");
    EXPECT_EQ(fetchSetupAnswer(site, "DEMO1").value("resultCode"), "101");

    const Reply garbage = exchange("POST", site.baseUrl() + "/course.php",
                                   envelope(courseRequest("DEMO1"), "AES", key));
    EXPECT_EQ(garbage.status, 200);
    // A garbage answer still comes with status 200, but its body fails strict base64 decoding, so
    // the player cannot read it.
    EXPECT_FALSE(
        QByteArray::fromBase64Encoding(garbage.body, QByteArray::AbortOnBase64DecodingErrors));

    EXPECT_EQ(exchange("POST", site.baseUrl() + "/lecture.php",
                       envelope(lectureRequest("DEMO1"), "AES", key))
                  .status,
              503);

    const Reply dropped = exchange("POST", site.baseUrl() + "/playlog.php",
                                   envelope(playLogRequest("DEMO1", "prepare"), "AES", key));
    // A drop closes the connection with no answer, so Qt reports an error and no status.
    EXPECT_NE(dropped.error, QNetworkReply::NoError);
    EXPECT_EQ(dropped.status, 0);
    // The narrow key leaves the other play logs alone.
    const Reply running = exchange("POST", site.baseUrl() + "/playlog.php",
                                   envelope(playLogRequest("DEMO1", "start"), "AES", key));
    EXPECT_EQ(resultCode(openAnswer(running.body, "AES", key)), "101");
    // The narrowest key, with a lecture id, singles out that lecture's play logs.
    QJsonObject otherLecture = playLogRequest("DEMO1", "start");
    otherLecture.insert("lectureId", "4503");
    const Reply singledOut =
        exchange("POST", site.baseUrl() + "/playlog.php", envelope(otherLecture, "AES", key));
    EXPECT_EQ(resultCode(openAnswer(singledOut.body, "AES", key)), "202");

    const Reply delayed = exchange("POST", site.baseUrl() + "/bookmark.php",
                                   envelope(bookmarkRequest("DEMO1"), "AES", key));
    EXPECT_EQ(resultCode(openAnswer(delayed.body, "AES", key)), "101");

    // Only the splash image is faulted; the icon is served normally and is the last exchange
    // recorded.
    EXPECT_EQ(exchange("GET", site.baseUrl() + "/splash.png").status, 404);
    const Reply icon = exchange("GET", site.baseUrl() + "/icon.png");
    EXPECT_EQ(icon.status, 200);
    EXPECT_TRUE(icon.body.startsWith("\x89PNG\r\n\x1a\n"));

    struct Expected {
        const char* endpoint;
        const char* fault;  // empty: none
        int status;
    };
    // One record per exchange above, in order, with the fault as the site describes it.
    const Expected expected[] = {{"setup", "", 200},
                                 {"setup", "refuse 301", 200},
                                 {"setup", "", 200},
                                 {"course", "garbage", 200},
                                 {"lecture", "status 503", 503},
                                 {"playlog", "drop", 0},
                                 {"playlog", "", 200},
                                 {"playlog", "refuse 202", 200},
                                 {"bookmark", "delay 200 ms", 200},
                                 {"splash", "status 404", 404},
                                 {"icon", "", 200}};
    // A file's line is written once it has been sent: the client can hold the file first.
    ASSERT_TRUE(site.waitForRecords(
        [](const std::vector<QJsonObject>& lines) {
            // The icon is the last request, so its line means all earlier lines are in place.
            return !lines.empty() && lines.back().value("endpoint") == "icon";
        },
        60000));
    // Qt resends a request once when a reused connection closes without an answer, so a
    // dropped request may arrive more than once: count it once.
    std::vector<QJsonObject> lines;
    // Skips a drop line that directly follows another drop line; for example, records ending in
    // "drop, drop, ''" keep one drop.
    for (const QJsonObject& line : site.records()) {
        if (!lines.empty() && line.value("fault") == "drop" &&
            lines.back().value("fault") == "drop")
            continue;
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].value("endpoint"), expected[i].endpoint);
        EXPECT_EQ(lines[i].value("fault").toString(), QString(expected[i].fault));
        EXPECT_EQ(lines[i].value("status"), expected[i].status);
    }
}

// Failure runs shape the answers through the configuration.
TEST(DemoSiteExchange, ConfiguredOverlaysShapeTheAnswers) {
    QJsonObject config = DemoSite::defaultConfig();
    // The setupAnswer overlay replaces or adds fields of the set-up answer as sent.
    config.insert("setupAnswer", QJsonObject{{"encryptMethod", "DES"}, {"notice", "maintenance"}});
    // In the siteOption overlay, null removes a key, and "{BASE}" is replaced by the site's base
    // URL, as the checks below show.
    config.insert("siteOption",
                  QJsonObject{{"lectureUrl", QJsonValue::Null}, {"siteIcon", "{BASE}/large.png"}});
    // Size of the generated large image, checked at 300000 bytes below.
    config.insert("largeImageBytes", 300000);
    DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();

    const QJsonObject setup = fetchSetupAnswer(site, "DEMO1");
    EXPECT_EQ(setup.value("encryptMethod"), "DES");
    EXPECT_EQ(setup.value("notice"), "maintenance");
    // The site still ciphers as configured ("AES"); the site option carries the overlay back.
    const Reply option = exchange("POST", site.baseUrl() + "/manager.php",
                                  envelope(siteOptionRequest(setup), "AES"));
    const QJsonObject siteInfo = openAnswer(option.body, "AES").value_or(QJsonValue()).toObject();
    EXPECT_EQ(siteInfo.value("resultCode"), "101");
    EXPECT_FALSE(siteInfo.contains("lectureUrl"));
    EXPECT_EQ(siteInfo.value("courseUrl"), site.baseUrl() + "/course.php");
    ASSERT_EQ(siteInfo.value("siteIcon"), site.baseUrl() + "/large.png");

    const Reply large = exchange("GET", siteInfo.value("siteIcon").toString());
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.body.size(), 300000);
    EXPECT_TRUE(large.body.startsWith("\x89PNG\r\n\x1a\n"));
    // Its line is written once it has been sent: the client can hold the image first.
    EXPECT_TRUE(site.waitForRecords(
        [](const std::vector<QJsonObject>& lines) {
            return !lines.empty() && lines.back().value("endpoint") == "large";
        },
        60000));
}

class DemoSiteMedia : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(media_.isValid());
        // 1000 bytes of i*7 mod 251, so neighbouring bytes differ and any misplaced range shows up
        // as a mismatch; for example, byte 40 is 280 mod 251 = 29.
        for (int i = 0; i < 1000; ++i) content_ += char(i * 7 % 251);
        QFile file(media_.filePath("lecture1.mp4"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content_);
    }
    QTemporaryDir media_;
    QByteArray content_;
};

TEST_F(DemoSiteMedia, ServesMediaBehindBasicAuthWithByteRanges) {
    QJsonObject config = DemoSite::defaultConfig();
    config.insert("mediaDir", media_.path());
    config.insert("mediaCredential", "lecturer:s3cret");
    DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    const QByteArray good = "Basic " + QByteArray("lecturer:s3cret").toBase64();
    const QByteArray bad =
        "Basic " + kCredential.toUtf8().toBase64();  // the default, not this site's

    struct Case {
        const char* name;
        const char* path;
        QByteArray authorization;
        QByteArray range;
        int status;
        QByteArray contentRange;
        QByteArray body;
    };
    const Case cases[] = {
        {"no credential", "/media/lecture1.mp4", "", "", 401, "", ""},
        {"wrong credential", "/media/lecture1.mp4", bad, "", 401, "", ""},
        {"whole file", "/media/lecture1.mp4", good, "", 200, "", content_},
        {"closed range", "/media/lecture1.mp4", good, "bytes=10-19", 206, "bytes 10-19/1000",
         content_.mid(10, 10)},
        {"open range", "/media/lecture1.mp4", good, "bytes=990-", 206, "bytes 990-999/1000",
         content_.mid(990)},
        {"suffix range", "/media/lecture1.mp4", good, "bytes=-5", 206, "bytes 995-999/1000",
         content_.right(5)},
        {"range past the end", "/media/lecture1.mp4", good, "bytes=1000-", 416, "bytes */1000", ""},
        {"two slashes before the path", "//media/lecture1.mp4", good, "bytes=0-3", 206,
         "bytes 0-3/1000", content_.left(4)},
        {"escaping the folder", "/media/..%2Fsite.json", good, "", 404, "", ""},
        {"missing file", "/media/lecture9.mp4", good, "", 404, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QPair<QByteArray, QByteArray>> headers;
        // Empty fields send no header at all, which is how the "no credential" and plain requests
        // are formed.
        if (!c.authorization.isEmpty()) headers.append({"Authorization", c.authorization});
        if (!c.range.isEmpty()) headers.append({"Range", c.range});
        const Reply reply = exchange("GET", site.baseUrl() + c.path, {}, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(reply.body, c.body);
            EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
            EXPECT_EQ(reply.header("Content-Type"), "video/mp4");
        }
        if (c.status == 401) {
            EXPECT_TRUE(reply.header("WWW-Authenticate").startsWith("Basic "));
        }
    }
    // A media line is written once the answer has been sent: the client can hold it first.
    ASSERT_TRUE(site.waitForRecords(
        [&](const std::vector<QJsonObject>&) {
            // Waits on the count of media lines, because each line is written only after its
            // answer has gone out.
            return site.records("media").size() >= std::size(cases);
        },
        60000));
    const std::vector<QJsonObject> lines = site.records("media");
    ASSERT_EQ(lines.size(), std::size(cases));
    EXPECT_FALSE(lines[0].value("authorized").toBool());
    EXPECT_TRUE(lines[3].value("authorized").toBool());
    EXPECT_EQ(lines[3].value("range"), "bytes=10-19");
}

TEST_F(DemoSiteMedia, MediaFaultsCutTheBodyForGoodOrDripTheHead) {
    for (const char* name : {"lecture2.mp4", "lecture3.mp4", "lecture4.webm"}) {
        QFile file(media_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content_);
    }
    QJsonObject config = DemoSite::defaultConfig();
    config.insert("mediaDir", media_.path());
    config.insert("mediaCredential", "lecturer:s3cret");
    // cutAtFraction 0.4 of the 1000-byte file cuts the file after byte 400 and drops every later
    // request for it; dripHeadMs sends the head slowly and then no body.
    config.insert("faults", QJsonObject{
                                {"media:lecture1.mp4", QJsonObject{{"cutAtFraction", 0.4}}},
                                {"media:lecture3.mp4", QJsonObject{{"dripHeadMs", 5}}},
                                {"media:lecture4.webm", QJsonObject{{"dripHeadMs", 5}}},
                            });
    DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    const QByteArray good = "Basic " + QByteArray("lecturer:s3cret").toBase64();

    struct Case {
        const char* name;
        const char* path;
        QByteArray authorization;
        QByteArray range;
        int status;  // 0: dropped unanswered
        QByteArray body;
        const char* fault;  // as recorded
        const char* note;   // as recorded
        QByteArray contentType;
        QByteArray contentRange;
    };
    // The first authorized request to lecture1 gets 206 with Content-Length 900 but only bytes 100
    // to 399, 300 in all, before the cut. After that, every request for that file is dropped
    // unanswered.
    const Case cases[] = {
        // The challenge is answered as ever, and does not count as the cut.
        {"no credential", "/media/lecture1.mp4", "", "", 401, "authentication required\n",
         "cut at 0.4", "", "text/plain; charset=utf-8", ""},
        {"a range that starts before the cut", "/media/lecture1.mp4", good, "bytes=100-", 206,
         content_.mid(100, 300), "cut at 0.4", "cut after 400 of 1000 bytes", "video/mp4",
         "bytes 100-999/1000"},
        {"from the start after the cut", "/media/lecture1.mp4", good, "bytes=0-", 0, "", "drop", "",
         "", ""},
        {"a range after the cut", "/media/lecture1.mp4", good, "bytes=0-9", 0, "", "drop", "", "",
         ""},
        {"another file", "/media/lecture2.mp4", good, "", 200, content_, "", "", "video/mp4", ""},
        // A dripped head is the head of the answer the request would have had.
        {"a dripped head", "/media/lecture3.mp4", good, "", 200, "", "drip head 5 ms",
         "head dripped, no body", "video/mp4", ""},
        {"a dripped head of a range", "/media/lecture3.mp4", good, "bytes=100-", 206, "",
         "drip head 5 ms", "head dripped, no body", "video/mp4", "bytes 100-999/1000"},
        {"a dripped head of another type", "/media/lecture4.webm", good, "", 200, "",
         "drip head 5 ms", "head dripped, no body", "application/octet-stream", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection of its own for each request, so no request meets the end of another's.
        QList<QPair<QByteArray, QByteArray>> headers{{"Connection", "close"}};
        if (!c.authorization.isEmpty()) headers.append({"Authorization", c.authorization});
        if (!c.range.isEmpty()) headers.append({"Range", c.range});
        const Reply reply = exchange("GET", site.baseUrl() + c.path, {}, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Only full-body cases must end without a network error; cut and dripped answers end early
        // by design.
        if (c.body == content_) {
            EXPECT_EQ(reply.error, QNetworkReply::NoError);
        }
        if (c.status == 200 || c.status == 206) {
            // Content-Length announces the full answer even when the body is cut or never sent:
            // 900 for the range starting at 100, 1000 for the whole file.
            EXPECT_EQ(reply.header("Content-Length"),
                      QByteArray::number(c.status == 206 ? 900 : 1000));
            EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
        }
        if (c.status != 0) {
            EXPECT_EQ(reply.header("Content-Type"), c.contentType);
            EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
        }
    }
    // The webm case comes last, so its line means all earlier media lines exist.
    ASSERT_TRUE(site.waitForRecords(
        [&](const std::vector<QJsonObject>&) {
            const auto lines = site.records("media");
            return std::any_of(lines.begin(), lines.end(), [](const QJsonObject& line) {
                return line.value("path") == "/media/lecture4.webm";
            });
        },
        60000));
    // Qt may send a request once more, even late, when its connection closes early: a dropped
    // request that repeats an earlier one (each case asks for its own file and range) is not
    // counted again.
    std::vector<QJsonObject> lines;
    // Keys each line by path and range. A drop line whose key was already seen is skipped, while
    // the first line for each key is kept.
    QSet<QString> asked;
    for (const QJsonObject& line : site.records("media")) {
        const QString request =
            line.value("path").toString() + ' ' + line.value("range").toString();
        if (line.value("fault") == "drop" && asked.contains(request)) continue;
        asked.insert(request);
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(lines[i].value("status").toInt(), cases[i].status);
        EXPECT_EQ(lines[i].value("fault").toString(), QString(cases[i].fault));
        EXPECT_EQ(lines[i].value("note").toString(), QString(cases[i].note));
    }
}

// The sample clips play through the same HTTP client libmpv uses (FFmpeg's), which answers
// the Basic challenge from the URL's user information and seeks with ranges.
TEST(DemoSiteClips, SampleLecturesAreServedToFfmpegWithTheMediaCredential) {
    const QString clips = DemoSite::clipsDir();
    ASSERT_FALSE(clips.isEmpty());
    QJsonObject config = DemoSite::defaultConfig();
    config.insert("mediaDir", clips);
    DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();

    QProcess probe;
    // Reading half a second from 3 s into the clip forces a ranged seek. The credential in the
    // URL's user info lets FFmpeg answer the Basic challenge; compact output prints the codec
    // names and the duration.
    probe.start("ffprobe", {"-v", "error", "-read_intervals", "3%+0.5", "-show_entries",
                            "format=duration:stream=codec_name", "-of", "compact",
                            QStringLiteral("http://%1@127.0.0.1:%2/media/lecture2.mp4")
                                .arg(kCredential)
                                .arg(site.port())});
    // Gives ffprobe 30 seconds before the test fails.
    ASSERT_TRUE(probe.waitForFinished(30000));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains("codec_name=h264")) << out.toStdString();
    EXPECT_TRUE(out.contains("codec_name=aac")) << out.toStdString();
    EXPECT_TRUE(out.contains("duration=4.0")) << out.toStdString();

    // A media line is written once its answer has been sent or the client has left.
    const auto authorized = [&] {
        // Any 2xx line, 200 or 206, means the credential was accepted at least once.
        for (const QJsonObject& line : site.records("media"))
            if (line.value("status").toInt() / 100 == 2) return true;
        return false;
    };
    EXPECT_TRUE(
        site.waitForRecords([&](const std::vector<QJsonObject>&) { return authorized(); }, 60000));
    const std::vector<QJsonObject> lines = site.records("media");
    ASSERT_FALSE(lines.empty());
    // FFmpeg sends the credential only after a 401 challenge, so the first media line is the
    // challenge.
    EXPECT_EQ(lines.front().value("status"), 401);  // the challenge first
}

TEST(DemoSiteFixture, ReportsABadConfigurationInsteadOfRunning) {
    QJsonObject config = DemoSite::defaultConfig();
    // Lowercase "aes" is not an accepted encryptMethod, so the site refuses to start and names the
    // key in its error.
    config.insert("encryptMethod", "aes");
    DemoSite site(config);
    EXPECT_FALSE(site.isRunning());
    EXPECT_TRUE(site.errorString().contains("encryptMethod")) << site.errorString().toStdString();
}

}  // namespace

namespace {

TEST(DemoSiteFixture, PointsThePlayerSettingsAtTheSiteKeepingOtherKeys) {
    QJsonObject config = DemoSite::defaultConfig();
    config.insert("mediaCredential", "lecturer:s3cret");
    DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    QTemporaryDir home;
    // The settings file that writePlayerSettings is expected to update under the given home
    // folder.
    const QString file = home.filePath("ZuvoPlayer/ZuvoPlayer.conf");
    {
        ASSERT_TRUE(QDir().mkpath(home.filePath("ZuvoPlayer")));
        // Scoped so this QSettings writes its value and closes the file before the site rewrites
        // it.
        QSettings before(file, QSettings::IniFormat);
        before.setValue("APP_INFO_KEY_PLAYER_VOLUME", "0.250000");
    }
    ASSERT_TRUE(site.writePlayerSettings(home.path()));
    QSettings after(file, QSettings::IniFormat);
    EXPECT_EQ(after.value("APP_INFO_KEY_SETUP_URL").toString(), site.setupUrl());
    EXPECT_EQ(after.value("APP_INFO_KEY_MEDIA_CREDENTIAL").toString(), "lecturer:s3cret");
    // The site's settings must not include a built-in password key, while keys it does not own,
    // such as the volume, survive.
    EXPECT_FALSE(after.contains("APP_INFO_KEY_BUILTIN_PASSWORD"));
    EXPECT_EQ(after.value("APP_INFO_KEY_PLAYER_VOLUME").toString(), "0.250000");
}

}  // namespace
