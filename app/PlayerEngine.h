#pragma once

#include <QString>

#include <memory>
#include <optional>

// What the start of playback asks of the player engine. Thread: GUI thread.
class PlayerEngine {
public:
    virtual ~PlayerEngine() = default;

    // Loads the lecture at `urlString` into the player (nullopt: no lecture, an empty list).
    virtual void reloadPlayerWithUrlStr(const std::optional<QString>& urlString) = 0;
    // Seeks to `seconds`.
    virtual void changeCurrentTime(float seconds) = 0;
    // Starts playback.
    virtual void play() = 0;

    // An engine that plays nothing and only logs each call (until the real one is wired in).
    static std::shared_ptr<PlayerEngine> loggingOnly();

    // A lecture URL as engines log it: without user information, query or fragment (a query
    // may carry a token). Thread: any.
    static QString urlForLog(const QString& urlString);
};
