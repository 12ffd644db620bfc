#pragma once

#include "player/PlayerSession.h"

#include <QStringList>

// A play list over fixed stream URLs for the engine's tests, wrapping at the end; its session
// record prepares nothing.
class ListSession final : public PlayerSession {
public:
    explicit ListSession(QStringList list) : urls(std::move(list)) {}
    void next() override { index = (index + 1) % quint64(urls.size()); }
    quint64 currentIndex() const override { return index; }
    std::optional<QString> currentURLStr() const override { return urls[qsizetype(index)]; }
    void reloadPlayLoginfo(qint64) override {}

    QStringList urls;
    quint64 index = 0;
};
