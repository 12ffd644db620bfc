#pragma once

#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>
#include <optional>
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

// An alert presenter that records each alert and answers from a script. While an alert is
// "open", `duringAlert` runs (to model what arrives while the nested loop spins).
class ScriptedPresenter final : public AlertPresenter {
public:
    struct Shown {
        QString message;
        QStringList buttons;
    };
    std::vector<Shown> shown;
    int answer = 0;
    std::function<void()> duringAlert;

    int runModal(const QString& message, const QStringList& buttons) override {
        shown.push_back({message, buttons});
        if (duringAlert) {
            auto action = std::move(duringAlert);
            duringAlert = nullptr;
            action();
        }
        return answer;
    }
};

// An alert presenter that keeps each alert open the way a modal dialog does, spinning a nested
// event loop, until `closeWhen` holds or `limitMs` passes; `whenOpen` runs once the first alert
// is open. Records each message and whether `closeWhen` closed it.
class SpinningPresenter final : public AlertPresenter {
public:
    std::vector<QString> shown;
    std::vector<bool> closedByCondition;
    std::function<bool()> closeWhen = [] { return true; };
    std::function<void()> whenOpen;
    int limitMs = 20000;
    int answer = 0;

    int runModal(const QString& message, const QStringList&) override {
        shown.push_back(message);
        if (whenOpen) {
            auto action = std::move(whenOpen);
            whenOpen = nullptr;
            action();
        }
        closedByCondition.push_back(QTest::qWaitFor(closeWhen, limitMs));
        return answer;
    }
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
