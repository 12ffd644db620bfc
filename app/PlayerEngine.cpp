#include "app/PlayerEngine.h"

#include <QDebug>

namespace {

class LoggingPlayerEngine final : public PlayerEngine {
public:
    void reloadPlayerWithUrlStr(const std::optional<QString>& urlString) override {
        qInfo().noquote() << "Player: load" << (urlString ? *urlString : QStringLiteral("(none)"));
    }
    void changeCurrentTime(float seconds) override {
        qInfo().noquote() << "Player: seek to" << seconds;
    }
    void play() override { qInfo().noquote() << "Player: play"; }
};

}  // namespace

std::shared_ptr<PlayerEngine> PlayerEngine::loggingOnly() {
    return std::make_shared<LoggingPlayerEngine>();
}
