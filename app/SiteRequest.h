#pragma once

#include "app/EncryptedPayload.h"
#include "app/PayloadTransport.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <initializer_list>
#include <optional>

// One request of the play-log and bookmark clients: a PayloadTransport::exchange bounded by a
// total time limit, its answer read as a JSON object and judged by the result convention.
// Whatever happens, `done` is called exactly once, on the GUI thread: an answer that arrives
// after the time limit ran out is dropped.
//
// Stateless apart from the process-wide time limit. Thread: GUI thread (readSiteRecords()
// does its reading on a worker thread).
class SiteRequest {
public:
    enum class Outcome {
        Accepted,    // `resultCode` "101"
        Refused,     // any other `resultCode`, or none
        Unreadable,  // the answer did not decode, decipher or parse to a JSON object
        Failed,      // transport failure (`error` says which)
        TimedOut,    // no end within timeLimitMs()
        NotSent,     // the body could not be enciphered
    };
    struct Result {
        Outcome outcome = Outcome::NotSent;
        QVariantMap answer;          // the parsed answer (Accepted, Refused)
        QByteArray plain;            // the deciphered answer bytes (Accepted, Refused)
        std::optional<Error> error;  // Failed
    };
    using Done = std::function<void(const Result& result)>;

    // What a request of a site needs from the library: the stored site options (when asked
    // for) and the site's cipher (SiteCipher::forSite; none when unusable).
    struct SiteRecords {
        QVariantMap siteInfo;
        std::optional<EncryptedPayload::Cipher> cipher;
    };
    using SiteRecordsRead = std::function<void(const SiteRecords& records)>;
    // Reads the records of `siteId` on a worker thread (they are enciphered files, too slow for
    // the GUI thread while video plays) and hands them to `then` on the GUI thread.
    static void readSiteRecords(const QString& siteId, bool withSiteInfo, SiteRecordsRead then);

    // The default total time limit of one request.
    static constexpr int DefaultTimeLimitMs = 60000;

    // POSTs `body` to `url` in the envelope of `cipher` and calls `done` once with the result.
    static void send(const QString& url, const QVariantMap& body,
                     const EncryptedPayload::Cipher& cipher, Done done);
    // The same in the send order place `turn` (PayloadTransport::reserve()), for a request
    // that takes its turn before its site records are read.
    static void send(PayloadTransport::Turn turn, const QString& url, const QVariantMap& body,
                     const EncryptedPayload::Cipher& cipher, Done done);

    // The total time a request may take before it counts as timed out. Thread: GUI thread.
    static int timeLimitMs();
    // Changes it (tests use a short one); values below 1 restore the default.
    static void setTimeLimitMs(int ms);

    // Copies `value` into `body` under `key` when it is present (valid and not null); otherwise
    // adds `key` to `missing`. A body with missing values is not sent.
    static void require(QVariantMap& body, const QString& key, const QVariant& value,
                        QStringList& missing);
    // require() for each of `keys`, the values taken from `source`.
    static void requireAll(QVariantMap& body, std::initializer_list<const char*> keys,
                           const QVariantMap& source, QStringList& missing);
};
