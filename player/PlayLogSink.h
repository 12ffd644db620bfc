#pragma once

#include <QString>

// The engine's times as one running play log reports them, read when the log is asked for.
struct PlayLogTimes {
    float playedTime = 0.0f;       // played time of the item, weighted by the chosen rate
    float playedMediaTime = 0.0f;  // 0.5 s for every info tick spent playing
    float finalMediaTime = 0.0f;   // the furthest position seen
    float currentTime = 0.0f;      // the position at the last info tick
};

// Where the player engine sends its running play logs ("start", "update", "finish").
// The engine does not know the site: the implementation (the play-log client, wired in by the
// program) builds and sends the request. Thread: GUI thread; must not block.
class PlayLogSink {
public:
    virtual ~PlayLogSink() = default;

    // Asks for the running play log `action` of the item named by `studyId`, with the engine's
    // times as they are at this call.
    virtual void sendPlayerLogWithAction(const QString& action, const QString& studyId,
                                         const PlayLogTimes& times) = 0;
};
