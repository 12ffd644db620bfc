#pragma once

#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/AlertPresenter.h"
#include "app/PlayLogRequests.h"
#include "app/PlayerEngine.h"

// A player that records every call, in order, as text ("load <url>", "load (none)",
// "seek <seconds>", "play").
class RecordingPlayer final : public PlayerEngine {
public:
    std::vector<QString> calls;
    std::vector<float> seeks;

    void reloadPlayerWithUrlStr(const std::optional<QString>& urlString) override {
        calls.push_back(QStringLiteral("load ") +
                        (urlString ? *urlString : QStringLiteral("(none)")));
    }
    void changeCurrentTime(float seconds) override {
        seeks.push_back(seconds);
        calls.push_back(QStringLiteral("seek"));
    }
    void play() override { calls.push_back(QStringLiteral("play")); }
};

// An alert presenter that records each alert and answers from a script: at once with
// `answer`, or, with `holdOpen`, only when the test calls press(). `duringAlert` runs once when
// the next alert shows (to look at what holds at that moment).
class ScriptedPresenter final : public AlertPresenter {
public:
    struct Shown {
        QString message;
        QStringList buttons;
        bool closedUnanswered = false;  // closed by the program, not answered
    };
    std::vector<Shown> shown;
    int answer = 0;
    bool holdOpen = false;
    std::function<void()> duringAlert;

    void show(const QString& message, const QStringList& buttons, Answered answered) override {
        shown.push_back({message, buttons});
        pending_ = std::move(answered);
        if (duringAlert) {
            auto action = std::move(duringAlert);
            duringAlert = nullptr;
            action();
        }
        if (!holdOpen) press(answer);
    }
    void close() override {
        if (!pending_) return;
        pending_ = nullptr;
        if (!shown.empty()) shown.back().closedUnanswered = true;
    }

    // Whether the alert shown last waits for an answer.
    bool isOpen() const { return bool(pending_); }
    // Presses button `index` of the open alert (nothing when none is open).
    void press(int index) {
        if (auto answered = std::exchange(pending_, nullptr)) answered(index);
    }

private:
    Answered pending_;
};

// Records the play-log preparation and bookmark calls.
class RecordingPlayLogRequests final : public PlayLogRequests {
public:
    std::vector<QVariantMap> prepares;
    std::vector<std::pair<float, QString>> bookmarks;

    void sendPrepareLog(const QVariantMap& launchParameters) override {
        prepares.push_back(launchParameters);
    }
    void bookMark(float time, const QString& type) override { bookmarks.emplace_back(time, type); }
};
