/*
 * Reads and writes the player's preferences through a QSettings object in INI format that is
 * opened afresh on each call, so no value is held between calls. The shared instance writes the
 * absent defaults once. Getters then check what a hand-edited file may hold, and setters call
 * sync() at once.
 */
#include "player/AppDataManager.h"

#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

std::unique_ptr<QSettings> openSettings() {
    return std::make_unique<QSettings>(AppDataManager::settingsFilePath(), QSettings::IniFormat);
}

}  // namespace

QString AppDataManager::settingsFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/ZuvoPlayer/ZuvoPlayer.conf");
}

AppDataManager& AppDataManager::instance() {
    // The lambda runs once, under C++'s thread-safe static initialisation, so the defaults are
    // written only on the first call.
    static AppDataManager* const shared = [] {
        static AppDataManager manager;
        manager.appDefaultDataSet();
        return &manager;
    }();
    return *shared;
}

void AppDataManager::appDefaultDataSet() {
    const auto settings = openSettings();
    if (!settings->contains(PlayerVolumeKey))
        settings->setValue(PlayerVolumeKey, QStringLiteral("0.5"));
    if (!settings->contains(PlayerLoopModeKey)) settings->setValue(PlayerLoopModeKey, 2);
}

float AppDataManager::playerVolume() const {
    bool ok = false;
    // Read as text because the volume is stored as text; for example "abc" fails and gives 0.0,
    // and "1.7" is clamped to 1.0.
    const float volume = openSettings()->value(PlayerVolumeKey).toString().toFloat(&ok);
    // A hand-edited file may hold anything: the player only takes 0..1.
    if (!ok || std::isnan(volume)) return 0.0f;
    return std::clamp(volume, 0.0f, 1.0f);
}

void AppDataManager::playerVolumeSet(float volume) {
    const auto settings = openSettings();
    settings->setValue(PlayerVolumeKey, QString::number(volume, 'f', 6));
    settings->sync();
}

int AppDataManager::playerLoopMode() const {
    bool ok = false;
    const qlonglong mode = openSettings()->value(PlayerLoopModeKey).toString().toLongLong(&ok);
    // Keeps the low 32 bits; for example 4294967298 (2^32 + 2) becomes 2, and -1 stays -1.
    return ok ? int(qint32(quint32(quint64(mode)))) : 0;
}

void AppDataManager::playerLoopModeSet(int loopMode) {
    const auto settings = openSettings();
    settings->setValue(PlayerLoopModeKey, loopMode);
    settings->sync();
}

bool AppDataManager::playerRepeat() const {
    return openSettings()->value(PlayerRepeatKey, false).toBool();
}

void AppDataManager::playerRepeatSet(bool repeat) {
    const auto settings = openSettings();
    settings->setValue(PlayerRepeatKey, repeat);
    settings->sync();
}
