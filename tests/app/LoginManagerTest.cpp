#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QMap>
#include <QTest>

#include "app/LoginManager.h"
#include "app/SiteRecords.h"
#include "app/SystemInfoManager.h"
#include "platform/NotificationCenter.h"
#include "tests/app/LibraryFixture.h"
#include "tests/support/DemoSite.h"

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

namespace {

constexpr int kWaitMs = 20000;
const QString kPassword = QStringLiteral("pw-Zq81");
const QString kNoUrl = LoginManager::NoLoginUrlMessage;
const QString kNotReached = LoginManager::ConnectionFailedMessage;

// The three requests of the login client, by the `login` value each puts on the wire.
enum class Call { Check, Play, Logout };
const char* loginValue(Call call) {
    return call == Call::Check ? "Y" : call == Call::Play ? "true" : "false";
}
const char* callName(Call call) {
    return call == Call::Check ? "checkLogin" : call == Call::Play ? "playCheck" : "logout";
}

// A login client against the demo site: the site's records stored as the launch road leaves
// them, the notifications of the default center and the site's record of login requests.
class LoginClientTest : public LoginManagerTest {
protected:
    struct Posted {
        QString name;
        const void* object;
        QVariantMap userInfo;
    };

    void SetUp() override {
        LoginManagerTest::SetUp();
        for (const QString& name : {LoginManager::LoginCheckCompleteNotification,
                                    LoginManager::DownloadPlayCheckNotification}) {
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [this](const Notification& n) {
                    posted_.push_back({n.name, n.object.get(), n.userInfo});
                }));
        }
    }
    void TearDown() override {
        for (const auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
        LoginManagerTest::TearDown();
    }

    // A demo site whose one user is test01 with kPassword, with `faults`.
    static QJsonObject siteConfig(const QString& method = "AES", const QJsonObject& faults = {}) {
        QJsonObject config = support::DemoSite::defaultConfig("DEMO1", method);
        config["users"] = QJsonArray{QJsonObject{{"userId", "test01"}, {"userPass", kPassword}}};
        config["faults"] = faults;
        return config;
    }
    // Stores `siteId`'s set-up and site-option records for `site`'s cipher and key.
    void storeSiteRecords(const support::DemoSite& site, const QString& siteId = "DEMO1") {
        const QJsonObject config = site.config();
        const QVariantMap secu{{"resultCode", "101"},
                               {"encryptMethod", config.value("encryptMethod").toString()}};
        ASSERT_TRUE(SiteRecords().saveSiteSecuInfo(
            QJsonDocument(QJsonObject::fromVariantMap(secu)).toJson(), siteId));
        const QVariantMap info{{"resultCode", "101"},
                               {"secretKey", config.value("secretKey").toString()},
                               {"loginUrl", loginUrl(site)}};
        ASSERT_TRUE(FileManager().saveDataToLibraryUsing(
            QJsonDocument(QJsonObject::fromVariantMap(info)).toJson(), "PravikPlayer/" + siteId,
            siteId + ".json", "AES"));
    }
    static QString loginUrl(const support::DemoSite& site) { return site.baseUrl() + "/login.php"; }
    // The caller's dictionary for test01 with the right password.
    static QVariantMap caller(const support::DemoSite& site, Call call) {
        QVariantMap info{{"siteId", "DEMO1"},
                         {"userId", "test01"},
                         {"userPass", kPassword},
                         {"loginUrl", loginUrl(site)}};
        if (call == Call::Check) info["login"] = loginValue(call);
        return info;
    }
    void run(Call call, const QVariantMap& info) {
        auto manager = std::make_shared<LoginManager>(store_);
        if (call == Call::Check) manager->checkLogin(info);
        if (call == Call::Play) manager->playCheck(info);
        if (call == Call::Logout) manager->logout(info);
    }
    // The deciphered login requests the site received.
    static std::vector<QJsonObject> requests(const support::DemoSite& site) {
        std::vector<QJsonObject> out;
        for (const auto& line : site.records("login")) out.push_back(line["request"].toObject());
        return out;
    }
    // Runs `call` and waits until its answer has been handled (the outcome is logged last).
    bool runAndWait(Call call, const QVariantMap& info, const LogCapture& log) {
        const qsizetype before = log.all().size();
        run(call, info);
        return QTest::qWaitFor(
            [&] {
                const QStringList lines = log.all().mid(before);
                return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
                    return line.contains(" result code : ") || line.startsWith("Error: ") ||
                           line.contains("does not decode");
                });
            },
            kWaitMs);
    }
    // Proves that nothing was sent before: one good play check must be the site's next login
    // request, after `expected` earlier ones.
    void expectNothingMoreSentThan(const support::DemoSite& site, size_t expected) {
        const size_t notices = posted_.size();
        run(Call::Play, caller(site, Call::Play));
        ASSERT_TRUE(QTest::qWaitFor([&] { return posted_.size() > notices; }, kWaitMs));
        EXPECT_EQ(site.records("login").size(), expected + 1);
    }
    void saveRecord(const QString& loginUrl, const QString& password = kPassword) {
        ASSERT_TRUE(login_.saveUserInfo({{"siteId", "DEMO1"},
                                         {"userId", "test01"},
                                         {"userPass", password},
                                         {"autoLogin", "true"},
                                         {"loginUrl", loginUrl}}));
    }
    bool hasRecord() const { return QFile::exists(optionPath("DEMO1")); }

    std::vector<NotificationCenter::Token> tokens_;
    std::vector<Posted> posted_;
};

class LoginWireTest : public LoginClientTest, public ::testing::WithParamInterface<const char*> {};

// The three requests as the site deciphers them: the caller's values, the login value of each
// call and the device fields, in the site's own cipher and key; the stored password stands in
// for an empty one of the same user at the same URL, also for the logout that removes it.
TEST_P(LoginWireTest, ThreeRequestsAsTheSiteDeciphersThem) {
    support::DemoSite site(siteConfig(GetParam()));
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    storeSiteRecords(site);
    LogCapture log;
    const SystemInfoManager device;
    const std::optional<QString> deviceId = device.getDeviceUniqueId();
    ASSERT_TRUE(deviceId);

    const Call calls[] = {Call::Check, Call::Play, Call::Logout};
    for (const Call call : calls) {
        QVariantMap info = caller(site, call);
        if (call != Call::Check) info["userPass"] = "";  // the kept one goes instead
        ASSERT_TRUE(runAndWait(call, info, log)) << callName(call);
    }
    const auto lines = site.records("login");
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(callName(calls[i]));
        EXPECT_EQ(lines[i]["cipher"].toString(), GetParam());
        EXPECT_EQ(lines[i]["key"].toString(), "site");
        EXPECT_FALSE(lines[i].contains("error")) << lines[i]["error"].toString().toStdString();
        EXPECT_EQ(lines[i]["answer"].toString(), "101");
        const QJsonObject expected{
            {"type", "login"},
            {"userId", "test01"},
            {"userPass", kPassword},
            {"siteId", "DEMO1"},
            {"deviceId", *deviceId},
            {"appVersion", SystemInfoManager::appVersion()},
            {"osVersion", device.getOsVersion()},
            {"osType", "Mac"},
            {"login", loginValue(calls[i])},
            {"deviceDesc", device.getDeviceDesc()},
        };
        EXPECT_EQ(lines[i]["request"].toObject(), expected);
    }
    EXPECT_FALSE(hasRecord());  // the logout removed it
    EXPECT_TRUE(store_->entries.isEmpty());
    EXPECT_TRUE(alerts().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ciphers, LoginWireTest, ::testing::Values("AES", "NONE"));

// An accepted check keeps the record with its flags and URL, the password only in the secret
// store (or nowhere when none is reachable), and posts the caller's dictionary without the
// password, with the manager as object.
TEST_F(LoginClientTest, AcceptedCheckStoresTheRecordAndPostsWithoutThePassword) {
    support::DemoSite site(siteConfig());
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    storeSiteRecords(site);
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable);
        store_->reachable = reachable;
        store_->entries.clear();
        posted_.clear();
        auto manager = std::make_shared<LoginManager>(store_);
        const QVariantMap info = caller(site, Call::Check);
        manager->checkLogin(info);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !posted_.empty(); }, kWaitMs));

        const QVariantMap expected{
            {"siteId", "DEMO1"},   {"userId", "test01"},        {"userPass", ""},
            {"autoLogin", "true"}, {"enableCellular", "false"}, {"loginUrl", loginUrl(site)}};
        EXPECT_EQ(readLibraryJson("PravikPlayer/DEMO1", "option.json").toMap(), expected);
        QFile raw(optionPath("DEMO1"));
        ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
        EXPECT_FALSE(raw.readAll().contains(kPassword.toUtf8()));
        EXPECT_EQ(store_->entries.value("DEMO1/test01"), reachable ? kPassword : QString());
        EXPECT_EQ(manager->checkUserInfo(info), reachable);

        ASSERT_EQ(posted_.size(), 1u);
        EXPECT_EQ(posted_[0].name, "loginCheckComplete");
        EXPECT_EQ(posted_[0].object, manager.get());
        QVariantMap withoutPassword = info;
        withoutPassword.remove("userPass");
        EXPECT_EQ(posted_[0].userInfo, withoutPassword);
        EXPECT_TRUE(alerts().isEmpty());
    }
}

// Refusals: the site's own refusal of a wrong password, and an injected one for each call.
TEST_F(LoginClientTest, RefusedAnswers) {
    const QJsonObject refusal{{"resultCode", "301"}, {"errorMsg", "closed for maintenance"}};
    support::DemoSite site(siteConfig("AES", {{"login:Y", QJsonObject{{"refuse", refusal}}},
                                              {"login:true", QJsonObject{{"refuse", refusal}}},
                                              {"login:false", QJsonObject{{"refuse", refusal}}}}));
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    storeSiteRecords(site);
    struct Case {
        Call call;
        QString login;  // for the check: the login value (faults are keyed by it)
        QString password;
        QStringList alerts;
        bool recordKept;
    };
    const Case cases[] = {
        {Call::Check, "N", "wrong", {"Unknown user or wrong password."}, false},
        {Call::Check, "Y", kPassword, {"closed for maintenance"}, false},
        {Call::Play, "", kPassword, {"closed for maintenance"}, true},
        {Call::Logout, "", kPassword, {}, false},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(callName(c.call));
        saveRecord(loginUrl(site));
        presenter_->shown.clear();
        posted_.clear();
        QVariantMap info = caller(site, c.call);
        info["userPass"] = c.password;
        if (c.call == Call::Check) info["login"] = c.login;
        ASSERT_TRUE(runAndWait(c.call, info, log));
        EXPECT_EQ(alerts(), c.alerts);
        EXPECT_EQ(hasRecord(), c.recordKept);
        EXPECT_EQ(store_->entries.contains("DEMO1/test01"), c.recordKept);
        EXPECT_TRUE(posted_.empty());
    }
    EXPECT_EQ(site.records("login").size(), std::size(cases));
}

// Not reached (a status outside 2xx, a wrong path) or an answer that is not the envelope:
// the check and the play check show the connection alert and change nothing; the logout only
// logs.
TEST_F(LoginClientTest, ConnectionFailures) {
    struct Case {
        const char* what;
        QJsonObject fault;
        QString path;
        const char* logged;
    };
    const Case cases[] = {
        {"status 500", QJsonObject{{"status", 500}}, "/login.php", "Error: "},
        {"no such path", QJsonObject{}, "/nowhere.php", "Error: "},
        {"not base64", QJsonObject{{"garbage", "<html>oops</html>"}}, "/login.php",
         "does not decode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject faults;
        if (!c.fault.isEmpty()) {
            for (const Call call : {Call::Check, Call::Play, Call::Logout})
                faults[QString("login:") + loginValue(call)] = c.fault;
        }
        support::DemoSite site(siteConfig("AES", faults));
        ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
        storeSiteRecords(site);
        LogCapture log;
        for (const Call call : {Call::Check, Call::Play, Call::Logout}) {
            SCOPED_TRACE(callName(call));
            saveRecord(site.baseUrl() + c.path);
            presenter_->shown.clear();
            posted_.clear();
            QVariantMap info = caller(site, call);
            info["loginUrl"] = site.baseUrl() + c.path;
            const qsizetype before = log.all().size();
            ASSERT_TRUE(runAndWait(call, info, log));
            EXPECT_TRUE(log.all().mid(before).join('\n').contains(c.logged));
            EXPECT_EQ(alerts(), call == Call::Logout ? QStringList() : QStringList{kNotReached});
            EXPECT_EQ(hasRecord(), call != Call::Logout);
            EXPECT_TRUE(posted_.empty());
        }
    }
}

// A play check without a user reports at once and sends nothing, with or without a URL.
TEST_F(LoginClientTest, PlayCheckWithoutUserPostsAtOnce) {
    support::DemoSite site(siteConfig());
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    storeSiteRecords(site);
    const QVariant noValue;
    for (const QVariant& user : {QVariant(QString()), noValue}) {
        for (const bool withUrl : {true, false}) {
            posted_.clear();
            QVariantMap info = caller(site, Call::Play);
            info.remove("userId");
            if (user.isValid()) info["userId"] = user;
            if (!withUrl) info.remove("loginUrl");
            LoginManager(store_).playCheck(info);
            ASSERT_EQ(posted_.size(), 1u);  // posted before the call returns
            EXPECT_EQ(posted_[0].name, "downloadPlayCheck");
            EXPECT_EQ(posted_[0].object, nullptr);
            EXPECT_TRUE(posted_[0].userInfo.isEmpty());
        }
    }
    EXPECT_TRUE(alerts().isEmpty());
    expectNothingMoreSentThan(site, 0);
    ASSERT_EQ(posted_.size(), 2u);
    EXPECT_EQ(posted_[1].name, "downloadPlayCheck");  // the accepted play check
}

// A kept password is sent only for the same user of the same site, and only to the URL it was
// stored with; anything else sends what the caller gave (an empty password when none).
TEST_F(LoginClientTest, KeptPasswordOnlyForItsUserSiteAndUrl) {
    support::DemoSite site(siteConfig());
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    storeSiteRecords(site);
    storeSiteRecords(site, "OTHER");
    LogCapture log;
    struct Case {
        const char* what;
        QVariantMap overrides;
        bool dropPassword;
        QString sent;
    };
    const Case cases[] = {
        {"same user, site and URL", {{"userPass", ""}}, false, "kept-pw"},
        {"no password given", {}, true, "kept-pw"},
        {"a password given", {{"userPass", "given"}}, false, "given"},
        {"another user", {{"userPass", ""}, {"userId", "test02"}}, false, ""},
        {"another site", {{"userPass", ""}, {"siteId", "OTHER"}}, false, ""},
        {"another URL", {{"userPass", ""}, {"loginUrl", loginUrl(site) + "?next"}}, false, ""},
    };
    for (const Call call : {Call::Check, Call::Play}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(callName(call)) + ": " + c.what);
            // A refused check removes the record; each case starts from the same one.
            saveRecord(loginUrl(site), "kept-pw");
            QVariantMap info = caller(site, call);
            if (c.dropPassword) info.remove("userPass");
            for (auto it = c.overrides.begin(); it != c.overrides.end(); ++it)
                info[it.key()] = it.value();
            const size_t before = site.records("login").size();
            ASSERT_TRUE(runAndWait(call, info, log));
            ASSERT_EQ(site.records("login").size(), before + 1);
            EXPECT_EQ(requests(site).back()["userPass"].toString(), c.sent);
        }
    }
}

// Without the site's stored records (or with records that name no usable cipher) nothing is
// sent, in any form, and the caller sees the connection alert; only the logout's removal
// changes what is stored.
TEST_F(LoginClientTest, NoSiteRecordsNothingSent) {
    support::DemoSite site(siteConfig());
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    struct Case {
        const char* what;
        std::optional<QString> method;  // none: no records at all
        QString key;
    };
    const Case cases[] = {
        {"no records", std::nullopt, ""},
        {"unknown cipher type", QString("DES"), "k"},
        {"AES without a key", QString("AES"), ""},
    };
    for (const Case& c : cases) {
        FileManager().deleteFolderAtPath("PravikPlayer/DEMO1");
        if (c.method) {
            ASSERT_TRUE(SiteRecords().saveSiteSecuInfo(
                QJsonDocument(QJsonObject{{"encryptMethod", *c.method}}).toJson(), "DEMO1"));
            ASSERT_TRUE(FileManager().saveDataToLibraryUsing(
                QJsonDocument(QJsonObject{{"secretKey", c.key}}).toJson(), "PravikPlayer/DEMO1",
                "DEMO1.json", "AES"));
        }
        for (const Call call : {Call::Check, Call::Play, Call::Logout}) {
            SCOPED_TRACE(std::string(c.what) + ", " + callName(call));
            saveRecord(loginUrl(site));
            presenter_->shown.clear();
            run(call, caller(site, call));
            EXPECT_EQ(alerts(), QStringList{kNotReached});
            EXPECT_EQ(hasRecord(), call != Call::Logout);
        }
    }
    storeSiteRecords(site);
    expectNothingMoreSentThan(site, 0);
}

// A dictionary without a usable site, user, login value or http(s) login URL sends nothing:
// a bad URL shows its alert, the other keys are logged; only the logout removes the record.
TEST_F(LoginClientTest, IncompleteDictionariesSendNothing) {
    support::DemoSite site(siteConfig());
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    storeSiteRecords(site);
    const QVariant absent;
    struct Case {
        const char* key;
        QVariant value;  // invalid: the key is removed
        bool urlAlert;
        QString logged;
        bool siteUsable;
    };
    const Case cases[] = {
        {"loginUrl", absent, true, "loginUrl", true},
        {"loginUrl", "", true, "loginUrl", true},
        {"loginUrl", "ftp://127.0.0.1/login.php", true, "loginUrl", true},
        {"loginUrl", "file:///etc/passwd", true, "loginUrl", true},
        {"loginUrl", "login.php", true, "loginUrl", true},
        {"siteId", absent, false, "siteId", false},
        {"siteId", "../DEMO1", false, "siteId", false},
        {"userId", absent, false, "userId", true},
        {"userId", "", false, "userId", true},
        {"login", absent, false, "login", true},
    };
    LogCapture log;
    for (const Call call : {Call::Check, Call::Play, Call::Logout}) {
        for (const Case& c : cases) {
            // A play check without a user reports at once (tested above); `login` is the
            // check's alone.
            if (call == Call::Play && QString(c.key) == "userId") continue;
            if (call != Call::Check && QString(c.key) == "login") continue;
            SCOPED_TRACE(std::string(callName(call)) + ": " + c.key + "=" +
                         c.value.toString().toStdString());
            saveRecord(loginUrl(site));
            presenter_->shown.clear();
            const qsizetype before = log.all().size();
            QVariantMap info = caller(site, call);
            info.remove(c.key);
            if (c.value.isValid()) info[c.key] = c.value;
            run(call, info);
            EXPECT_EQ(alerts(), c.urlAlert ? QStringList{kNoUrl} : QStringList());
            const QString logged = log.all().mid(before).join('\n');
            EXPECT_TRUE(logged.contains("not sent")) << logged.toStdString();
            EXPECT_TRUE(logged.contains(c.logged)) << logged.toStdString();
            EXPECT_EQ(hasRecord(), !(call == Call::Logout && c.siteUsable));
        }
    }
    EXPECT_TRUE(posted_.empty());
    expectNothingMoreSentThan(site, 0);
}

// The logout removes the record before it shows the alert of a missing URL.
TEST_F(LoginClientTest, LogoutWithoutUrlRemovesTheRecordFirst) {
    saveRecord("http://127.0.0.1:9/login.php");
    bool goneAtAlert = false;
    presenter_->duringAlert = [&] { goneAtAlert = !hasRecord() && store_->entries.isEmpty(); };
    LoginManager(store_).logout({{"siteId", "DEMO1"}, {"userId", "test01"}, {"userPass", ""}});
    EXPECT_EQ(alerts(), QStringList{kNoUrl});
    EXPECT_TRUE(goneAtAlert);
}

// Logs carry outcomes and result codes: no password (given or kept), no request and no answer,
// whether accepted, refused, undecodable or not reached.
TEST_F(LoginClientTest, LogsHoldNoPasswordRequestOrAnswer) {
    const QJsonObject refusal{{"resultCode", "301"}, {"errorMsg", "closed for maintenance"}};
    support::DemoSite site(
        siteConfig("AES", {{"login:true", QJsonObject{{"refuse", refusal}}},
                           {"login:G", QJsonObject{{"garbage", "<p>answer-body-Kx3</p>"}}},
                           {"login:false", QJsonObject{{"status", 500}}}}));
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    storeSiteRecords(site);
    LogCapture log;
    ASSERT_TRUE(runAndWait(Call::Check, caller(site, Call::Check), log));
    QVariantMap kept = caller(site, Call::Play);
    kept["userPass"] = "";
    ASSERT_TRUE(runAndWait(Call::Play, kept, log));
    QVariantMap garbled = caller(site, Call::Check);
    garbled["login"] = "G";
    ASSERT_TRUE(runAndWait(Call::Check, garbled, log));
    ASSERT_TRUE(runAndWait(Call::Logout, kept, log));
    ASSERT_EQ(site.records("login").size(), 4u);

    const std::optional<QString> deviceId = SystemInfoManager().getDeviceUniqueId();
    ASSERT_TRUE(deviceId);
    const QStringList lines = log.all();
    EXPECT_EQ(lines.filter(" result code : ").size(), 2);
    EXPECT_EQ(lines.filter("does not decode").size(), 1);
    EXPECT_EQ(lines.filter("Error: ").size(), 1);
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains("answer-body")) << line.toStdString();
        EXPECT_FALSE(line.contains("fault injected")) << line.toStdString();
        EXPECT_FALSE(line.contains(kPassword)) << line.toStdString();
        EXPECT_FALSE(line.contains(*deviceId)) << line.toStdString();
        EXPECT_FALSE(line.contains("userPass")) << line.toStdString();
        EXPECT_FALSE(line.contains("resultCode")) << line.toStdString();
        if (!line.startsWith("Alert")) {
            EXPECT_FALSE(line.contains("maintenance")) << line.toStdString();
        }
    }
}

}  // namespace
