// Starts loads against a server that never answers in time and quits the application while
// they are in flight: the network thread must shut down with them and with connections that
// are dropped before, during and after the shutdown, without touching freed memory. Exits 0
// when the run ended normally; the sanitizers report anything else.
#include "http/BVURLConnectionOperation.h"
#include "platform/URLConnection.h"
#include "tests/support/LoopbackServer.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

class Quiet : public URLConnectionDelegate {};

}  // namespace

int main(int argc, char** argv) {
    support::LoopbackServer server([](const support::HttpRequestRecord& request) {
        support::HttpReply reply;
        reply.body = "late";
        // Some answer at once, some trickle, most come too late.
        if (request.target.endsWith("/0")) return reply;
        reply.stallMs = request.target.endsWith("/1") ? 5 : 0;
        reply.delayMs = 10000;
        return reply;
    });
    std::vector<std::shared_ptr<BVURLConnectionOperation>> keptOperations;
    std::vector<std::shared_ptr<URLConnection>> keptConnections;
    {
        QCoreApplication app(argc, argv);
        constexpr int kLoads = 12;
        for (int i = 0; i < kLoads; ++i) {
            const URLRequest request(QUrl(server.baseUrl() + "/load/" + QString::number(i)));
            auto operation = BVURLConnectionOperation::initWithRequest(request);
            if (i % 4 == 1) operation->setCompletionBlock([] {});
            operation->start();
            if (i % 2 == 0) keptOperations.push_back(operation);
            auto connection =
                URLConnection::initWithRequest(request, std::make_shared<Quiet>(), true);
            if (i % 3 == 0) keptConnections.push_back(connection);
        }
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &app, [&] {
            // Qt opens at most six connections to one host; the rest wait in its queue.
            if (server.requests().size() >= 6) app.quit();
        });
        poll.start(1);
        QTimer::singleShot(5000, &app, &QCoreApplication::quit);
        app.exec();
        // One more load queued while the application goes away.
        keptConnections.push_back(URLConnection::initWithRequest(
            URLRequest(QUrl(server.baseUrl() + "/late")), std::make_shared<Quiet>(), true));
    }
    // Dropped after the shutdown.
    keptOperations.clear();
    keptConnections.clear();
    return 0;
}
