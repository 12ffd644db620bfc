#include "player/AppDataManager.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

class AppDataManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        qputenv("XDG_CONFIG_HOME", home_.path().toUtf8());
    }
    std::unique_ptr<QSettings> file() const {
        return std::make_unique<QSettings>(home_.filePath("ZuvoPlayer/ZuvoPlayer.conf"),
                                           QSettings::IniFormat);
    }
    QTemporaryDir home_;
};

TEST_F(AppDataManagerTest, FirstRunWritesTheDefaultsIntoTheSettingsFile) {
    AppDataManager& preferences = AppDataManager::instance();
    preferences.appDefaultDataSet();
    EXPECT_EQ(AppDataManager::settingsFilePath(), home_.filePath("ZuvoPlayer/ZuvoPlayer.conf"));
    EXPECT_FLOAT_EQ(preferences.playerVolume(), 0.5f);
    EXPECT_EQ(preferences.playerLoopMode(), 2);
    EXPECT_FALSE(preferences.playerRepeat());
    const auto settings = file();
    EXPECT_EQ(settings->value("APP_INFO_KEY_PLAYER_VOLUME").toString(), "0.5");
    EXPECT_EQ(settings->value("APP_INFO_KEY_PLAYER_LOOPMODE").toInt(), 2);
    EXPECT_FALSE(settings->contains("APP_INFO_KEY_PLAYER_REPEAT"));
}

TEST_F(AppDataManagerTest, PresentValuesAreKeptAndReadAsTheyStand) {
    struct Case {
        QString volume;
        QString loopMode;
        float readVolume;
        int readLoopMode;
    };
    const Case cases[] = {
        {"0.8", "1", 0.8f, 1},
        {"quiet", "off", 0.0f, 0},       // present: not rewritten, read as 0
        {"1.7", "4294967297", 1.0f, 1},  // the loop mode is cut to 32 bits
        {"-3", "-1", 0.0f, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume.toStdString());
        {
            const auto settings = file();
            settings->setValue("APP_INFO_KEY_PLAYER_VOLUME", c.volume);
            settings->setValue("APP_INFO_KEY_PLAYER_LOOPMODE", c.loopMode);
        }
        AppDataManager::instance().appDefaultDataSet();
        EXPECT_FLOAT_EQ(AppDataManager::instance().playerVolume(), c.readVolume);
        EXPECT_EQ(AppDataManager::instance().playerLoopMode(), c.readLoopMode);
        EXPECT_EQ(file()->value("APP_INFO_KEY_PLAYER_VOLUME").toString(), c.volume);
    }
}

TEST_F(AppDataManagerTest, SettersSaveAtOnce) {
    AppDataManager& preferences = AppDataManager::instance();
    preferences.playerVolumeSet(0.25f);
    preferences.playerLoopModeSet(1);
    preferences.playerRepeatSet(true);
    const auto settings = file();
    EXPECT_EQ(settings->value("APP_INFO_KEY_PLAYER_VOLUME").toString(), "0.250000");
    EXPECT_EQ(settings->value("APP_INFO_KEY_PLAYER_LOOPMODE").toInt(), 1);
    EXPECT_TRUE(settings->value("APP_INFO_KEY_PLAYER_REPEAT").toBool());
    EXPECT_FLOAT_EQ(preferences.playerVolume(), 0.25f);
    EXPECT_EQ(preferences.playerLoopMode(), 1);
    EXPECT_TRUE(preferences.playerRepeat());
}

}  // namespace
