/*
 * Runs one enciphered site request and reports it exactly once on the GUI thread.
 * readSiteRecords() reads the site options and cipher on a global queue and queues them back to
 * the application object. send() starts a single-shot timer and the exchange side by side, and a
 * shared Pending lets only the first of the two report.
 */
#include "app/SiteRequest.h"

#include "app/PayloadTransport.h"
#include "app/SiteCipher.h"
#include "app/SiteRecords.h"
#include "platform/DispatchQueue.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace {

int& timeLimit() {
    static int ms = SiteRequest::DefaultTimeLimitMs;
    return ms;
}

}  // namespace

int SiteRequest::timeLimitMs() {
    return timeLimit();
}

void SiteRequest::setTimeLimitMs(int ms) {
    // Zero or a negative value, say -5, sets 60000 again, not a timer that fires at once.
    timeLimit() = ms < 1 ? DefaultTimeLimitMs : ms;
}

void SiteRequest::require(QVariantMap& body, const QString& key, const QVariant& value,
                          QStringList& missing) {
    // Both an invalid QVariant (a key absent from the source map) and a null one count as missing.
    if (!value.isValid() || value.isNull()) {
        missing.append(key);
        return;
    }
    body.insert(key, value);
}

void SiteRequest::readSiteRecords(const QString& siteId, bool withSiteInfo, SiteRecordsRead then) {
    DispatchQueue::globalQueue()->async([siteId, withSiteInfo, then = std::move(then)] {
        SiteRecords records;
        // The leading :: names the library class of the same name, not the nested struct being
        // filled here.
        if (withSiteInfo) records.siteInfo = ::SiteRecords().getSiteInfo(siteId).toMap();
        records.cipher = SiteCipher::forSite(siteId);
        // Queued to the application object so `then` runs on the GUI thread, after this worker
        // task has ended.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [then, records] { then(records); }, Qt::QueuedConnection);
    });
}

void SiteRequest::requireAll(QVariantMap& body, std::initializer_list<const char*> keys,
                             const QVariantMap& source, QStringList& missing) {
    for (const char* key : keys) {
        const QString name = QString::fromLatin1(key);
        require(body, name, source.value(name), missing);
    }
}

void SiteRequest::send(const QString& url, const QVariantMap& body,
                       const EncryptedPayload::Cipher& cipher, Done done) {
    send(PayloadTransport::reserve(), url, body, cipher, std::move(done));
}

void SiteRequest::send(PayloadTransport::Turn turn, const QString& url, const QVariantMap& body,
                       const EncryptedPayload::Cipher& cipher, Done done) {
    // Shared by the answer and the time limit; whichever comes first reports.
    struct Pending {
        Done done;
        bool finished = false;
        void finish(const Result& result) {
            if (finished) return;
            finished = true;
            // Moved out before the call, so the callback and its captures are released once it
            // returns, although Pending lives on in the other lambda.
            Done report = std::move(done);
            report(result);
        }
    };
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    // The timer is not stopped when the answer comes; it keeps Pending alive until it fires, and
    // finish() then does nothing.
    QTimer::singleShot(timeLimitMs(), QCoreApplication::instance(), [pending] {
        pending->finish(Result{Outcome::TimedOut, {}, {}, std::nullopt});
    });
    PayloadTransport::exchange(
        turn, url, body, cipher, [pending](const PayloadTransport::ExchangeResult& exchange) {
            Result result;
            if (!exchange.sent) {
                result.outcome = Outcome::NotSent;
            } else if (exchange.error) {
                result.outcome = Outcome::Failed;
                result.error = exchange.error;
            } else if (const std::optional<QVariantMap> answer =
                           exchange.plain ? EncryptedPayload::parseObject(*exchange.plain)
                                          : std::nullopt) {
                result.outcome =
                    EncryptedPayload::isSuccess(*answer) ? Outcome::Accepted : Outcome::Refused;
                result.answer = *answer;
                result.plain = *exchange.plain;
            } else {
                result.outcome = Outcome::Unreadable;
            }
            pending->finish(result);
        });
}
