#pragma once

#include <QString>

// The player's saved preferences, in the program's settings file
// ("$XDG_CONFIG_HOME/ZuvoPlayer/ZuvoPlayer.conf", section [General]):
//   "APP_INFO_KEY_PLAYER_VOLUME"    the volume as text with six decimals ("0.500000"),
//                                   default "0.5"
//   "APP_INFO_KEY_PLAYER_LOOPMODE"  a loop-mode code (1 continuous play, 2 off), default 2
//   "APP_INFO_KEY_PLAYER_REPEAT"    a flag that nothing reads, false when absent
// It keeps no state: every call opens the file afresh, so a value saved by one run is read by
// the next. Thread: any (calls on different threads do not see each other's unsaved writes;
// every setter saves at once).
class AppDataManager {
public:
    static inline const QString PlayerVolumeKey = QStringLiteral("APP_INFO_KEY_PLAYER_VOLUME");
    static inline const QString PlayerLoopModeKey = QStringLiteral("APP_INFO_KEY_PLAYER_LOOPMODE");
    static inline const QString PlayerRepeatKey = QStringLiteral("APP_INFO_KEY_PLAYER_REPEAT");

    // The shared object; the first call writes the defaults that are absent
    // (appDefaultDataSet()).
    static AppDataManager& instance();

    // Writes "0.5" under the volume key and 2 under the loop-mode key, each only when absent.
    void appDefaultDataSet();

    // The saved volume clamped to 0.0..1.0; 0.0 when absent or not a number.
    float playerVolume() const;
    // Saves `volume` as text with six decimals.
    void playerVolumeSet(float volume);
    // The saved loop mode cut to 32 bits; 0 when absent or not an integer.
    int playerLoopMode() const;
    void playerLoopModeSet(int loopMode);
    // The repeat flag; false when absent.
    bool playerRepeat() const;
    void playerRepeatSet(bool repeat);

    // The settings file's path.
    static QString settingsFilePath();

private:
    AppDataManager() = default;
};
