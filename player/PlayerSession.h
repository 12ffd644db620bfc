#pragma once

#include <QString>

#include <optional>

// What the player engine asks of the play list and the session record when continuous play
// moves to the next lecture. The program wires in the real play list and session record; tests
// script it. Thread: GUI thread.
class PlayerSession {
public:
    virtual ~PlayerSession() = default;

    // Moves the play list to its next lecture, wrapping from the last to the first.
    virtual void next() = 0;
    // The play list's current index (no lecture: a value past any list).
    virtual quint64 currentIndex() const = 0;
    // The current lecture's stream URL, none when there is no current lecture.
    virtual std::optional<QString> currentURLStr() const = 0;
    // Makes lecture `index` the session's launched lecture and sends its play-log preparation.
    virtual void reloadPlayLoginfo(qint64 index) = 0;
};
