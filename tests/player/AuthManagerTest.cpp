#include "native/ZuvoPlayerUtil.h"
#include "player/AuthManager.h"
#include "tests/support/QtPrinters.h"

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

}  // namespace
