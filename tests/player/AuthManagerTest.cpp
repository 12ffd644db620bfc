#include "app/LectureList.h"
#include "app/PlayDataManager.h"
#include "native/ZuvoPlayerUtil.h"
#include "player/AppDataManager.h"
#include "player/AuthManager.h"
#include "player/MpvPlayer.h"
#include "player/PlayerManager.h"
#include "tests/support/ClipMaker.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/QtPrinters.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const QString credential = QStringLiteral("lectureuser1:Pass0word1234567");

TEST(AuthManagerTest, MediaUrlKeepsPortAndQueryAndEncodesOnce) {
    struct Case {
        QString stream;
        QString media;  // with C for the credential
    };
    const Case cases[] = {
        {"http://media.example:8080/v/a.mp4?token=x&y=1#t=30",
         "http://C@media.example:8080/v/a.mp4?token=x&y=1"},
        {"https://media.example/a.mp4", "https://C@media.example/a.mp4"},
        {"HTTPS://Media.Example/A.mp4", "https://C@media.example/A.mp4"},
        {"http://media.example", "http://C@media.example/"},
        {"http://media.example?x=1", "http://C@media.example/?x=1"},
        {"http://media.example:/a.mp4", "http://C@media.example/a.mp4"},
        {"http://media.example/v/lecture%203.mp4", "http://C@media.example/v/lecture%203.mp4"},
        {"http://media.example/v/my lecture.mp4", "http://C@media.example/v/my%20lecture.mp4"},
        {QString::fromUtf8("http://media.example/v/강의.mp4"),
         "http://C@media.example/v/%EA%B0%95%EC%9D%98.mp4"},
        {"http://media.example/v/100%.mp4", "http://C@media.example/v/100%25.mp4"},
        {"http://media.example/v/a%2g.mp4", "http://C@media.example/v/a%252g.mp4"},
        {"http://media.example/a.mp4?q=a b&r=%41&s=%zz",
         "http://C@media.example/a.mp4?q=a%20b&r=%41&s=%25zz"},
        {"http://media.example/a\"<>\\^`{|}.mp4",
         "http://C@media.example/a%22%3C%3E%5C%5E%60%7B%7C%7D.mp4"},
        {"http://old:secret@media.example/a.mp4", "http://C@media.example/a.mp4"},
        {"http://media.example/a@b:c.mp4?x=y?z", "http://C@media.example/a@b:c.mp4?x=y?z"},
        {"http://127.0.0.1:8765//media/a.mp4", "http://C@127.0.0.1:8765//media/a.mp4"},
        {"http://[::1]:8080/a.mp4", "http://C@[::1]:8080/a.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream.toStdString());
        QString expected = c.media;
        expected.replace(QStringLiteral("://C@"), "://" + credential + "@");
        EXPECT_EQ(AuthManager::instance().authUrlStr(c.stream, credential), expected);
    }
}

TEST(AuthManagerTest, StreamUrlsWithoutHttpSchemeOrHostLoadNothing) {
    const QString urls[] = {"",
                            "media.example/a.mp4",
                            "//media.example/a.mp4",
                            "ftp://media.example/a.mp4",
                            "file:///etc/passwd",
                            "rtmp://media.example/live",
                            "http:///a.mp4",
                            "http://:8080/a.mp4",
                            "http://user@/a.mp4",
                            "http://media.example:99999/a.mp4",
                            "http://media.example:80a/a.mp4",
                            "http://media.example:+80/a.mp4",
                            "http://[zz]/a.mp4",
                            "http://[:1:]/a.mp4",
                            "http://[::1\r]/a.mp4",
                            "http://media.example:80\n/a.mp4",
                            "http://media.example: 80/a.mp4",
                            QStringLiteral("http://media.example:80") + QChar(0) + "x/a.mp4",
                            " http://media.example/a.mp4",
                            "http:/media.example/a.mp4"};
    for (const QString& url : urls) {
        SCOPED_TRACE(url.toStdString());
        EXPECT_EQ(AuthManager::instance().authUrlStr(url, credential), std::nullopt);
    }
}

// Stream URLs as sites write them: characters a strict URL parser refuses play, encoded as the
// media URL encodes every character outside its set; only what cannot be a web URL is refused.
// The play list takes a lecture as the player does.
TEST(AuthManagerTest, StreamUrlsAsSitesWriteThemPlayAndOnlyNonWebUrlsAreRefused) {
    struct Case {
        QString stream;
        std::optional<QString> media;  // with C for the credential; none: refused
    };
    const Case cases[] = {
        {"http://media.example/media/강의 1.mp4",
         "http://C@media.example/media/%EA%B0%95%EC%9D%98%201.mp4"},
        {"http://media.example/a|b.mp4", "http://C@media.example/a%7Cb.mp4"},
        {"http://media.example/a^b.mp4", "http://C@media.example/a%5Eb.mp4"},
        {"http://media.example/{a}.mp4", "http://C@media.example/%7Ba%7D.mp4"},
        {"https://media.example/v/1.mp4?name=강의 1|2&range={0^9}",
         "https://C@media.example/v/1.mp4?name=%EA%B0%95%EC%9D%98%201%7C2&range=%7B0%5E9%7D"},
        {"http://media.example:8080/ 강의/a b.mp4?x= |",
         "http://C@media.example:8080/%20%EA%B0%95%EC%9D%98/a%20b.mp4?x=%20%7C"},
        {"http://media.example/a\tb\nc.mp4", "http://C@media.example/a%09b%0Ac.mp4"},
        {"HTTP://MEDIA.example/강의.mp4", "http://C@media.example/%EA%B0%95%EC%9D%98.mp4"},
        {"http://강의.example/a.mp4", "http://C@xn--939a003c.example/a.mp4"},
        // Not a web URL.
        {"ftp://media.example/a b.mp4", std::nullopt},
        {"file:///media/강의 1.mp4", std::nullopt},
        {"javascript://media.example/%0Aalert(1)", std::nullopt},
        {"media.example/강의 1.mp4", std::nullopt},
        {"http:///강의 1.mp4", std::nullopt},
        {"http://?a b", std::nullopt},
        {"http://user:pw@/a.mp4", std::nullopt},
        {"http://media example/a.mp4", std::nullopt},
        {"http://media.example:8 0/a.mp4", std::nullopt},
    };
    for (const Case& c : cases) {
        const QString& stream = c.stream;
        SCOPED_TRACE(stream.toStdString());
        std::optional<QString> expected = c.media;
        if (expected) expected->replace(QStringLiteral("://C@"), "://" + credential + "@");
        EXPECT_EQ(AuthManager::instance().authUrlStr(stream, credential), expected);
        EXPECT_EQ(AuthManager::isStreamUrl(stream), c.media.has_value());

        // The play list keeps the stream URL as written for the player, or an empty place.
        const QJsonArray lectures{
            QJsonObject{{"lectureId", "1"}, {"lectureName", "강의 1"}, {"streamUrl", stream}}};
        const auto list = LectureList::read(QJsonDocument(lectures).toJson(), QStringLiteral("1"));
        ASSERT_EQ(list->size(), 1);
        EXPECT_EQ(list->url(0), c.media ? stream : QString());
    }
}

TEST(AuthManagerTest, CredentialIsUserInformationEncodedAsSuch) {
    struct Case {
        QString credential;
        QString media;
    };
    const Case cases[] = {
        {"", "http://media.example/a.mp4"},
        {"user:p@ss/w:rd%", "http://user:p%40ss%2Fw%3Ard%25@media.example/a.mp4"},
        {"us er", "http://us%20er@media.example/a.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credential.toStdString());
        EXPECT_EQ(AuthManager::instance().authUrlStr("http://media.example/a.mp4", c.credential),
                  c.media);
    }
    // Without a credential named, the configured one.
    ZuvoPlayerUtil::setCredential(credential);
    EXPECT_EQ(AuthManager::instance().authUrlStr("http://media.example/a.mp4"),
              "http://" + credential + "@media.example/a.mp4");
}

// A lecture whose stream URL holds a raw space, "|", "{", "}", "^" and Hangul, from a lecture
// answer through the play list into libmpv: the server is asked for the encoded path and query,
// and the lecture plays to its end.
TEST(AuthManagerTest, AStreamUrlAsSitesWriteItLoadsAndPlaysInLibmpv) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    qputenv("XDG_CONFIG_HOME", folder.filePath("config").toUtf8());
    AppDataManager::instance().appDefaultDataSet();
    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeOff);
    const QString clipPath = folder.filePath("clip.mp4");
    const QString error = support::ClipMaker::make(clipPath, 1, 160, 90);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    QFile clipFile(clipPath);
    ASSERT_TRUE(clipFile.open(QIODevice::ReadOnly));
    const QByteArray clip = clipFile.readAll();

    const QByteArray encodedTarget = "/media/%EA%B0%95%EC%9D%98%201%7C%7Ba%7D%5E.mp4?t=a%20b%7Cc";
    const QByteArray authorization = "Basic " + credential.toUtf8().toBase64();
    support::LoopbackServer server([&](const support::HttpRequestRecord& request) {
        if (request.target != encodedTarget)
            return support::typedReply("no such file", "text/plain", 404);
        if (request.header("Authorization") != authorization) {
            support::HttpReply challenge = support::typedReply("", "text/plain", 401);
            challenge.headers.append(
                qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"media\"")));
            return challenge;
        }
        return support::typedReply(clip, "video/mp4");
    });
    const QString stream = server.baseUrl() + "/media/강의 1|{a}^.mp4?t=a b|c";

    const QJsonArray lectures{
        QJsonObject{{"lectureId", "1"}, {"lectureName", "강의 1"}, {"streamUrl", stream}}};
    PlayDataManager playData;
    playData.setupWithUrlList(
        LectureList::read(QJsonDocument(lectures).toJson(), QStringLiteral("1")));
    playData.current(0);
    ASSERT_EQ(playData.currentURLStr(), stream);

    class Actions final : public PlayLogSink {
    public:
        void sendPlayerLogWithAction(const QString& action, const QString&,
                                     const PlayLogTimes&) override {
            list << action;
        }
        QStringList list;
    };
    const auto actions = std::make_shared<Actions>();
    ZuvoPlayerUtil::setCredential(credential);
    const std::unique_ptr<PlayerManager> engine = PlayerManager::create(
        [] {
            return std::make_unique<MpvPlayer>(MpvPlayer::Options{.video = false, .audio = false});
        },
        PlayerManager::Timers::Off);
    engine->setPlayLogSink(actions);
    engine->reloadPlayerWithUrlStr(*playData.currentURLStr());
    engine->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return actions->list.size() >= 2; }, 60000))
        << actions->list.join(',').toStdString();
    EXPECT_EQ(actions->list, (QStringList{"start", "finish"}));
    EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusPaused);
    const std::vector<support::HttpRequestRecord> requests = server.requests();
    ASSERT_FALSE(requests.empty());
    for (const support::HttpRequestRecord& request : requests)
        EXPECT_EQ(request.target, encodedTarget);
    EXPECT_EQ(requests.back().header("Authorization"), authorization);
}

}  // namespace
