#include <gtest/gtest.h>

#include <QFile>
#include <QMap>

#include "app/LoginManager.h"
#include "tests/app/LibraryFixture.h"

namespace {

// A secret store in memory; `reachable` false models a desktop without one.
class FakeSecretStore final : public SecretStore {
public:
    bool reachable = true;
    QMap<QString, QString> entries;

    bool writePassword(const QString& siteId, const QString& userId,
                       const QString& password) override {
        if (!reachable) return false;
        entries[entryName(siteId, userId)] = password;
        return true;
    }
    std::optional<QString> readPassword(const QString& siteId, const QString& userId) override {
        if (!reachable || !entries.contains(entryName(siteId, userId))) return std::nullopt;
        return entries[entryName(siteId, userId)];
    }
    bool deletePassword(const QString& siteId, const QString& userId) override {
        if (!reachable) return false;
        entries.remove(entryName(siteId, userId));
        return true;
    }
};

class LoginManagerTest : public LibraryTest {
protected:
    std::shared_ptr<FakeSecretStore> store_ = std::make_shared<FakeSecretStore>();
    LoginManager login_{store_};

    QString optionPath(const QString& site) const {
        return rootPath() + "/" + site + "/option.json";
    }
};

TEST_F(LoginManagerTest, DefaultsWithoutARecord) {
    const QVariantMap expected{{"siteId", "S1"},           {"userId", ""},
                               {"userPass", ""},           {"autoLogin", "true"},
                               {"enableCellular", "true"}, {"loginUrl", ""}};
    EXPECT_EQ(login_.getUserInfo("S1"), expected);
}

TEST_F(LoginManagerTest, SavedRecordKeepsSixFieldsAndThePasswordOnlyInTheStore) {
    ASSERT_TRUE(login_.saveUserInfo({{"siteId", "S1"},
                                     {"userId", "u1"},
                                     {"userPass", "secret-pw"},
                                     {"loginUrl", "http://h/login"},
                                     {"extra", "dropped"}}));
    // The file deciphers to the six fields, userPass empty, missing flags "false".
    const QVariantMap file = readLibraryJson("PravikPlayer/S1", "option.json").toMap();
    const QVariantMap expected{{"siteId", "S1"},
                               {"userId", "u1"},
                               {"userPass", ""},
                               {"autoLogin", "false"},
                               {"enableCellular", "false"},
                               {"loginUrl", "http://h/login"}};
    EXPECT_EQ(file, expected);
    QFile raw(optionPath("S1"));
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains("secret-pw"));
    EXPECT_EQ(store_->entries.value("S1/u1"), "secret-pw");

    // Read back with the password from the store.
    QVariantMap withPassword = expected;
    withPassword["userPass"] = "secret-pw";
    EXPECT_EQ(login_.getUserInfo("S1"), withPassword);
}

TEST_F(LoginManagerTest, NoStoreReachableMeansThePasswordIsNotKept) {
    store_->reachable = false;
    ASSERT_TRUE(login_.saveUserInfo(
        {{"siteId", "S1"}, {"userId", "u1"}, {"userPass", "pw"}, {"autoLogin", "true"}}));
    EXPECT_TRUE(store_->entries.isEmpty());
    EXPECT_EQ(login_.getUserInfo("S1").value("userPass").toString(), "");
    EXPECT_FALSE(login_.checkUserInfo({{"siteId", "S1"}, {"userId", "u1"}}));
    QFile raw(optionPath("S1"));
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains("pw\""));
}

TEST_F(LoginManagerTest, CheckTable) {
    struct Case {
        QVariantMap saved;
        QString askedUser;
        bool expected;
    };
    const Case cases[] = {
        {{{"userId", "u1"}, {"userPass", "pw"}, {"autoLogin", "true"}}, "u1", true},
        {{{"userId", "u1"}, {"userPass", "pw"}, {"autoLogin", "false"}}, "u1", false},
        {{{"userId", "u1"}, {"userPass", ""}, {"autoLogin", "true"}}, "u1", false},
        {{{"userId", "u1"}, {"userPass", "pw"}, {"autoLogin", "true"}}, "u2", false},
        {{{"userId", "u1"}, {"autoLogin", "true"}}, "u1", false},
    };
    for (const Case& c : cases) {
        QVariantMap saved = c.saved;
        saved["siteId"] = "S1";
        ASSERT_TRUE(login_.saveUserInfo(saved));
        EXPECT_EQ(login_.checkUserInfo({{"siteId", "S1"}, {"userId", c.askedUser}}), c.expected)
            << saved.value("autoLogin").toString().toStdString() << " "
            << c.askedUser.toStdString();
    }
    EXPECT_FALSE(login_.checkUserInfo({{"siteId", "S2"}, {"userId", "u1"}}));  // no record
}

TEST_F(LoginManagerTest, RefusalsAndRemoval) {
    EXPECT_FALSE(login_.saveUserInfo({{"userId", "u1"}}));
    EXPECT_FALSE(login_.saveUserInfo({{"siteId", "S1"}}));
    EXPECT_FALSE(login_.saveUserInfo({{"siteId", "../S1"}, {"userId", "u1"}}));
    EXPECT_FALSE(QFile::exists(rootPath()));

    ASSERT_TRUE(login_.saveUserInfo({{"siteId", "S1"}, {"userId", "u1"}, {"userPass", "pw"}}));
    // Another user of the same site: the former user's password goes.
    ASSERT_TRUE(login_.saveUserInfo({{"siteId", "S1"}, {"userId", "u2"}, {"userPass", "pw2"}}));
    EXPECT_FALSE(store_->entries.contains("S1/u1"));
    login_.deleteUserInfoWithSiteId("S1");
    EXPECT_FALSE(QFile::exists(optionPath("S1")));
    EXPECT_TRUE(store_->entries.isEmpty());
    EXPECT_EQ(login_.getUserInfo("S1").value("autoLogin").toString(), "true");
}

}  // namespace

#include "app/KeychainSecretStore.h"

namespace {

// The desktop store with no session bus to reach: nothing is kept, nothing is read back.
TEST_F(LoginManagerTest, DesktopStoreUnreachableKeepsNothing) {
    const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() + "/no-bus").toUtf8());
    auto desktop = std::make_shared<KeychainSecretStore>();
    EXPECT_FALSE(desktop->writePassword("S1", "u1", "pw"));
    EXPECT_FALSE(desktop->readPassword("S1", "u1"));
    LoginManager login(desktop);
    ASSERT_TRUE(login.saveUserInfo({{"siteId", "S1"}, {"userId", "u1"}, {"userPass", "pw"}}));
    EXPECT_EQ(login.getUserInfo("S1").value("userPass").toString(), "");
    if (previous.isNull()) {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
        qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
    }
}

}  // namespace
