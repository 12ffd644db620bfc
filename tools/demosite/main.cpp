// zuvo-demosite: a local learning site for the player, on 127.0.0.1 only.
//
//   zuvo-demosite --config FILE --record FILE [--port N] [--media DIR]
//                 [--credential USER:PASSWORD] [--watch-stdin]
//
// Prints "PORT <n>" as its first line on stdout once it listens, then serves until SIGINT or
// SIGTERM (or, with --watch-stdin, until its standard input ends, so it never outlives the
// process that started it).

#include "crypto/QLCryptor.h"
#include "tools/demosite/SiteRequestHandlerFactory.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include <QString>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

namespace {

// Empty strings mean the option was not given; a port of 0 asks the system for any free port.
struct Options {
    QString config;
    QString record;
    int port = 0;
    QString media;
    QString credential;
    bool watchStdin = false;
};

// Returns 2, which main uses as the exit status for bad arguments, a config that fails to load and
// a record file that fails to open.
int usage(const char* message) {
    std::cerr << "zuvo-demosite: " << message << "\n"
              << "usage: zuvo-demosite --config FILE --record FILE [--port N] [--media DIR]\n"
              << "                     [--credential USER:PASSWORD] [--watch-stdin]\n";
    return 2;
}

// Returns nothing on an unknown argument, a value flag with no following argument, or a missing
// config or record; a repeated flag keeps its last value. For example, "--port 70000" and "--port
// abc" both fail.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Checked before any ++i, so a value flag given as the last argument falls through to the
        // final else and is rejected.
        const bool hasValue = i + 1 < argc;
        if (arg == "--watch-stdin") {
            options.watchStdin = true;
        } else if (arg == "--config" && hasValue) {
            options.config = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--record" && hasValue) {
            options.record = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--media" && hasValue) {
            options.media = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--credential" && hasValue) {
            options.credential = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--port" && hasValue) {
            bool ok = false;
            options.port = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            if (!ok || options.port < 0 || options.port > 65535) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (options.config.isEmpty() || options.record.isEmpty()) return std::nullopt;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        return usage("bad arguments");
    }
    QString error;
    std::optional<demosite::Catalogue> catalogue =
        demosite::Catalogue::load(options->config, &error);
    if (!catalogue) {
        return usage(error.toLocal8Bit().constData());
    }
    // Command-line settings are applied on top of the loaded config, before any handler can read
    // the catalogue.
    if (!options->media.isEmpty()) catalogue->setMediaDir(options->media);
    if (!options->credential.isEmpty()) catalogue->setMediaCredential(options->credential);
    if (!catalogue->builtinPassword().isEmpty())
        QLCryptor::setBuiltinPassword(catalogue->builtinPassword());

    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This must come before the thread pool and the stdin watcher start, because new threads
    // inherit this mask, which leaves sigwait as the only receiver.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client closing its connection mid-answer must not end the site.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        Poco::Net::ServerSocket socket(
            Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(options->port)));
        // Read back from the bound socket so that a requested port of 0 yields the real port.
        const int port = socket.address().port();
        catalogue->setBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));

        // The base URL is set before this line so the catalogue held in the state already has it.
        demosite::SiteState state{*catalogue, demosite::FaultPlan(catalogue->faults()), {}};
        if (!state.record.open(options->record, &error)) {
            return usage(error.toLocal8Bit().constData());
        }

        auto* params = new Poco::Net::HTTPServerParams;  // the server takes ownership
        params->setMaxThreads(32);
        params->setMaxQueued(128);
        params->setKeepAlive(true);
        params->setTimeout(Poco::Timespan(30, 0));
        Poco::ThreadPool pool(2, 32);
        Poco::Net::HTTPServer server(new demosite::SiteRequestHandlerFactory(state), pool, socket,
                                     params);
        server.start();

        // Printed only after start(), so a parent reading this first line can connect at once;
        // endl flushes it.
        std::cout << "PORT " << port << std::endl;

        if (options->watchStdin) {
            std::thread([] {
                char buffer[256];
                // A read of 0 (end of input) or -1 (error) ends the loop, and the SIGTERM it sends
                // reaches the sigwait below.
                while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
                }
                ::kill(::getpid(), SIGTERM);
            }).detach();
        }
        int received = 0;
        sigwait(&stopSignals, &received);
        // Aborts open connections, then joins the pool so no handler still uses state when it goes
        // out of scope.
        server.stopAll(true);
        pool.joinAll();
    } catch (const Poco::Exception& exception) {
        // For example, binding fails when the port is already in use; this path exits with status
        // 1.
        std::cerr << "zuvo-demosite: " << exception.displayText() << "\n";
        return 1;
    }
    return 0;
}
