#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QProcess;
class QTemporaryDir;

namespace support {

// The demo learning site (the zuvo-demosite program) run for one test.
//
// The site listens on 127.0.0.1 on a free port and speaks the player's whole protocol: the
// set-up service "/setup_mobile.php" ("AES" with the built-in password), the site option
// "/manager.php" (the site's cipher type, built-in password), and with the site's cipher type
// and secret key the course "/course.php", lecture list "/lecture.php", play log
// "/playlog.php" (preparation and running logs), bookmark "/bookmark.php", login "/login.php"
// and delete "/delete.php" endpoints; the images "/icon.png" and "/splash.png"; and the lecture
// media "/media/<file>" behind HTTP Basic with the media credential, with byte ranges. Every
// endpoint URL in its answers points at the site itself.
//
// It deciphers each request, checks that it carries exactly the keys the player sends to that
// endpoint, its "type" and the configured site id, and answers a request that fails any check
// with the refusal {"resultCode": "900", "errorMsg": "invalid request: ..."} (enciphered as the
// endpoint expects). The login endpoint accepts the configured "users" (a login check or play
// check with the user's password, a logout "false" with the user id alone) and refuses others
// with {"resultCode": "201", "errorMsg": "Unknown user or wrong password."}. Every request, good
// or bad, becomes one line of its record file:
//   {"seq": 0, "time": "<UTC ISO 8601>", "endpoint": "setup" | "manager" | "course" | "lecture" |
//    "playlog" | "bookmark" | "login" | "delete" | "icon" | "splash" | "large" | "media" |
//    "unknown",
//    "method": "POST", "path": "/setup_mobile.php",
//    "cipher": "AES" | "NONE", "key": "builtin" | "site",   (enciphered exchanges only)
//    "request": {...the deciphered JSON object...} | null,
//    "status": <HTTP status answered; 0 when the connection was dropped>,
//    "answer": "101" | "refused" | "array" | ...,            (the answer's resultCode)
//    "error": "missing keys: ..." ,                           (only when the request was bad)
//    "fault": "refuse 201" ,                                  (only when a fault was injected)
//    "note": "unknown course" | "the client left before the end",
//    "range": "bytes=0-", "authorized": true}                 (media only)
// Lines are in arrival order and flushed one by one. A client that resends a request whose
// connection was dropped (Qt does so once on a reused connection) is recorded per attempt.
//
// Configuration: a JSON object in the format of tools/demosite/catalogue.json (see
// tools/demosite/Catalogue.h for every key). defaultConfig() gives the bundled demo catalogue:
// site "DEMO1", cipher "AES", course "266" with the lectures "4501", "4502", "4503" (stream
// URLs "{BASE}/media/lecture1.mp4" ... ; "{BASE}" becomes the site's address), last position 2
// seconds for "4502", and the user "test01" with the password "demo". Change it before
// constructing, for instance:
//   QJsonObject config = support::DemoSite::defaultConfig("QXDE", "NONE");
//   config["faults"] = QJsonObject{{"setup", QJsonObject{{"refuse", QJsonObject{
//       {"resultCode", "301"}, {"errorMsg", "no such site"}}}}}};
//   config["mediaDir"] = support::DemoSite::clipsDir();   // to serve the sample clips
//   support::DemoSite site(config);
//   ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
// Other knobs for failure runs: "setupAnswer" and "siteOption" lay keys over those answers (a
// null value removes one: {"siteOption": {"lectureUrl": null}}, {"setupAnswer":
// {"encryptMethod": "DES"}}; a URL may point anywhere, {"siteIcon": "{BASE}/large.png"} names
// the oversized image of "largeImageBytes", default 11 MiB). Faults are keyed by endpoint name, or
// "playlog:<action>", "bookmark:<type>", "login:<value>", and a play log's also by its lecture id,
// "playlog:<action>:<lectureId>"; each is {"delayMs", "drop", "status",
// "garbage", "refuse", "after", "count"} (tools/demosite/FaultPlan.h).
//
// Running the player against it (the player keeps one instance a user over a socket in
// XDG_RUNTIME_DIR, so give every test its own, or parallel tests hand URLs to each other):
//   QTemporaryDir home;
//   ASSERT_TRUE(site.writePlayerSettings(home.filePath("config")));
//   QDir().mkpath(home.filePath("runtime"));  // mode 0700
//   QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
//   env.insert("XDG_CONFIG_HOME", home.filePath("config"));
//   env.insert("XDG_DATA_HOME", home.filePath("data"));
//   env.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
//   env.insert("QT_QPA_PLATFORM", "offscreen");
//   QProcess player;
//   player.setProcessEnvironment(env);
//   player.start(ZUVO_PLAYER_BIN, {support::DemoSite::launchUrl()});
//   // Wait until the lecture list has been asked for.
//   ASSERT_TRUE(site.waitForRecords([](const std::vector<QJsonObject>& lines) {
//       return std::any_of(lines.begin(), lines.end(), [](const QJsonObject& line) {
//           return line.value("endpoint") == "lecture"; }); }, 30000));
//
// Lifetime and threads: construct and use on one thread (the test's). The constructor starts
// the program and blocks until it prints its port (at most 10 s); the destructor stops it.
// The program also ends by itself when the test process dies (it watches its standard input).
// Build: available when the zuvo-demosite target exists (ZUVO_DEMOSITE_BIN); otherwise
// isRunning() is false with an explaining errorString().
class DemoSite {
public:
    // Runs the bundled demo catalogue, defaultConfig().
    DemoSite();
    explicit DemoSite(const QJsonObject& config);
    ~DemoSite();
    DemoSite(const DemoSite&) = delete;
    DemoSite& operator=(const DemoSite&) = delete;

    // The bundled demo catalogue with the given site id and cipher type ("AES" or "NONE").
    static QJsonObject defaultConfig(const QString& siteId = QStringLiteral("DEMO1"),
                                     const QString& encryptMethod = QStringLiteral("AES"));

    // The bundled demo catalogue whose course "266" has `count` lectures, small enough for the
    // player's 16 MiB answer cap up to a few million: the record at `launchedAt` is the
    // catalogue's lecture "4502" (stream URL "{BASE}/media/lecture2.mp4"); every 50th other one
    // a whole record (lectureId "L<position>", a name, stream URL "{BASE}/media/lecture1.mp4");
    // the rest the small record {"i": 1}, which keeps its place in the play list empty.
    static QJsonObject longListConfig(qsizetype count, qsizetype launchedAt);

    // The folder of the sample clips "lecture1.mp4", "lecture2.mp4" and "lecture3.mp4"
    // (4-second 320x240 H.264/AAC), made by tools/make-clips.sh on first use and shared by
    // every test of the machine; empty when they cannot be made.
    static QString clipsDir();

    // A launch URL for this site's default catalogue:
    // "zuvoplayer://127.0.0.1?s=<siteId>&u=test01&c=266&p=110053&t=stream&l=<lectureId>&sid=high&e=__0".
    static QString launchUrl(const QString& siteId = QStringLiteral("DEMO1"),
                             const QString& lectureId = QStringLiteral("4502"));

    bool isRunning() const;
    QString errorString() const;  // why the site is not running, and its stderr

    quint16 port() const;
    QString baseUrl() const;   // "http://127.0.0.1:<port>"
    QString setupUrl() const;  // "http://127.0.0.1:<port>/setup_mobile.php"
    QString recordPath() const;
    QString configPath() const;
    // The configuration as given (before "{BASE}" is replaced).
    QJsonObject config() const;

    // Points the player at this site: writes "APP_INFO_KEY_SETUP_URL" = setupUrl() (and, when
    // the configuration names them, "APP_INFO_KEY_BUILTIN_PASSWORD" and
    // "APP_INFO_KEY_MEDIA_CREDENTIAL") into "<configHome>/ZuvoPlayer/ZuvoPlayer.conf", keeping the
    // file's other keys. Start the player with XDG_CONFIG_HOME=configHome (and a private
    // XDG_DATA_HOME for its library). False when the file cannot be written.
    bool writePlayerSettings(const QString& configHome) const;

    // The record file's lines, parsed, in order (a line still being written is left out).
    std::vector<QJsonObject> records() const;
    // Only the lines of one endpoint ("setup", "manager", ...).
    std::vector<QJsonObject> records(const QString& endpoint) const;

    // Waits until `done` holds for the records, or timeoutMs passes; returns whether it held.
    // Spins the Qt event loop while waiting when there is an application object, so clients
    // driven by the loop keep running.
    bool waitForRecords(const std::function<bool(const std::vector<QJsonObject>&)>& done,
                        int timeoutMs) const;
    // Waits for at least `count` lines.
    bool waitForRecordCount(size_t count, int timeoutMs) const;

    // Stops the program (also done by the destructor).
    void stop();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    QJsonObject config_;
    quint16 port_ = 0;
    QString error_;
};

}  // namespace support
