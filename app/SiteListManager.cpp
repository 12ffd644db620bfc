/*
 * Runs a site's two-step set-up. The set-up request first goes through the blocking client on a
 * worker; afterwards the same envelope goes through the asynchronous transport. That answer is
 * checked and stored, then echoed, amended, to its `managerUrl` as the site-option request. The
 * site-option answer sets launch values, starts the icon and splash downloads, is stored, and is
 * handed to SiteManager. One shared SetupExchange carries the ids, envelope, deadline and flags
 * through these callbacks. Each callback first checks that its launch generation is still current,
 * so work of a replaced launch stops quietly. Image downloads and site removal are separate
 * helpers used by this flow and by callers.
 */
#include "app/SiteListManager.h"

#include "app/AppSettings.h"
#include "app/CipherType.h"
#include "app/CourseListManager.h"
#include "app/EncryptedPayload.h"
#include "app/FileManager.h"
#include "app/LectureListManager.h"
#include "app/LibraryPath.h"
#include "app/LibraryWriter.h"
#include "app/PayloadTransport.h"
#include "app/SiteManager.h"
#include "app/SiteRecordCache.h"
#include "app/SiteRecords.h"
#include "app/SystemInfoManager.h"
#include "app/ViewControllerManager.h"
#include "crypto/QLCryptor.h"
#include "http/BVHTTPRequestOperation.h"
#include "native/ZuvoHTTPClient.h"
#include "platform/LogCategories.h"
#include "platform/OutputStream.h"
#include "platform/URLRequest.h"
#include "platform/WorkerPool.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QtDebug>

namespace {

// A missing key gives an invalid QVariant, whose text is empty, so absent launch values travel on
// as "".
QString str(const QVariantMap& map, const char* key) {
    return map.value(QString::fromLatin1(key)).toString();
}

// Everything one set-up exchange needs after getSite() has returned.
struct SetupExchange {
    // The launch number read when getSite() starts; every later step compares it with
    // SiteManager's current launch.
    quint64 generation = 0;
    QString siteId;
    QString osVersion;
    QString lmsDomain;
    QString extraId;
    QString setupUrl;
    // The enciphered set-up request made on the blocking worker; the asynchronous request resends
    // this same text instead of enciphering again.
    QString envelope;
    // Set only after the asynchronous answer's record has been written; the blocking answer's late
    // store reads it.
    bool answerStored = false;  // the asynchronous answer's record is stored
    QDeadlineTimer deadline;    // the end of the set-up's one time limit
    // Whichever of the timer and the answer comes first sets this; the other then does nothing, so
    // a launch never gets both a timeout alert and an answer.
    bool setupEnded = false;    // the set-up answer came, or the limit ran out first
    // The launch's requests, ended when a newer launch replaces it or the program quits.
    std::shared_ptr<PayloadTransport::Scope> scope;

    // Logs each drop, so a silent stop of the exchange can be traced to a newer launch.
    bool isCurrent() const {
        if (SiteManager::instance()->isCurrentLaunch(generation)) return true;
        qCDebug(zuvoApp).noquote()
            << QStringLiteral("site %1: answer of a superseded launch dropped").arg(siteId);
        return false;
    }
};

void fail(const QString& message) {
    ViewControllerManager::showOneButtonAlertWithMessage(message);
}

// Shows a refused answer's `errorMsg` (the fixed text when it carries none).
void refuse(const QVariantMap& answer, const QString& fallback) {
    // Only a string `errorMsg` is shown; a number, null or absent value falls back to the fixed
    // text.
    const QVariant message = answer.value(QStringLiteral("errorMsg"));
    fail(message.typeId() == QMetaType::QString ? message.toString() : fallback);
}

// A checked set-up answer: decoded, deciphered, an object whose cipher type is known and whose
// `managerUrl` is a web URL. `refused` is set when it parsed but `resultCode` is not "101".
struct SetupAnswer {
    QByteArray plain;
    QVariantMap record;
    bool refused = false;
};

// Order of checks: decode, parse, then refusal, then cipher type and URL. A refused answer, such
// as `resultCode` "102", therefore returns before the cipher and `managerUrl` checks, so its
// `errorMsg` can be shown even when it carries neither.
std::optional<SetupAnswer> checkSetupAnswer(const std::optional<QByteArray>& plain) {
    if (!plain) return std::nullopt;
    std::optional<QVariantMap> record = EncryptedPayload::parseObject(*plain);
    if (!record) return std::nullopt;
    SetupAnswer answer{*plain, *record, !EncryptedPayload::isSuccess(*record)};
    if (answer.refused) return answer;
    const QString method = str(*record, "encryptMethod");
    // The type must be a string and known, because it becomes the cipher of the site-option
    // exchange.
    if (record->value(QStringLiteral("encryptMethod")).typeId() != QMetaType::QString ||
        !CipherType::isKnown(method)) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("set-up answer names an unknown cipher type");
        return std::nullopt;
    }
    // Checked here so that siteSetupSuccess can dereference `webUrl` of `managerUrl` without a
    // further test.
    if (!EncryptedPayload::webUrl(record->value(QStringLiteral("managerUrl")))) {
        qCWarning(zuvoApp).noquote() << QStringLiteral("set-up answer has no usable managerUrl");
        return std::nullopt;
    }
    return answer;
}

// Gives "{}" without a response, otherwise one line such as "{Content-Type: image/png;
// Content-Length: 512}".
QString headersForLog(const std::optional<HTTPURLResponse>& response) {
    if (!response) return QStringLiteral("{}");
    QStringList fields;
    for (const auto& [name, value] : response->allHeaderFields())
        fields << QStringLiteral("%1: %2").arg(name, value);
    return QStringLiteral("{%1}").arg(fields.join(QStringLiteral("; ")));
}

// Handles the site-option answer. On success it stores the launch URLs, starts the image
// downloads, stores the record and only then calls siteDownloadCompleted. Any failure ends the
// launch with the site-option alert.
void siteOptionSuccess(const std::shared_ptr<SetupExchange>& exchange,
                       const PayloadTransport::ExchangeResult& result) {
    // Checked before the error, so a failure of a replaced launch raises no alert.
    if (!exchange->isCurrent()) return;
    if (result.error) {
        PayloadTransport::logFailure(*result.error);
        fail(SiteListManager::SiteOptionFailedMessage);
        return;
    }
    const std::optional<QByteArray>& plain = result.plain;
    const std::optional<QVariantMap> info =
        plain ? EncryptedPayload::parseObject(*plain) : std::nullopt;
    // An answer not sent, or one that is not a JSON object, is treated like an undecodable one.
    if (!result.sent || !info) {
        qCWarning(zuvoApp).noquote() << QStringLiteral(
            "site-option answer does not decode, decipher or "
            "parse");
        fail(SiteListManager::SiteOptionFailedMessage);
        return;
    }
    qCDebug(zuvoApp).noquote()
        << QStringLiteral("result code : %1").arg(EncryptedPayload::resultCodeText(*info));
    if (!EncryptedPayload::isSuccess(*info)) {
        refuse(*info, SiteListManager::SiteOptionFailedMessage);
        return;
    }
    const std::optional<QString> lectureUrl =
        EncryptedPayload::webUrl(info->value(QStringLiteral("lectureUrl")));
    // `lectureUrl` is required, but `courseUrl` below is optional: without a usable one it is only
    // logged, and the launch goes on without it.
    if (!lectureUrl) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("site-option answer has no usable lectureUrl");
        fail(SiteListManager::SiteOptionFailedMessage);
        return;
    }
    SiteManager* session = SiteManager::instance();
    // Written with the exchange's generation, so SiteManager drops the value if a newer launch
    // started meanwhile.
    session->setQueryValue(QStringLiteral("lectureUrl"), *lectureUrl, exchange->generation);
    if (const auto courseUrl = EncryptedPayload::webUrl(info->value(QStringLiteral("courseUrl"))))
        session->setQueryValue(QStringLiteral("courseUrl"), *courseUrl, exchange->generation);
    else
        qCDebug(zuvoApp).noquote() << QStringLiteral("site-option answer has no usable courseUrl");

    const SiteListManager sites;
    const QString folder = FileManager::RootName + QLatin1Char('/') + exchange->siteId;
    const struct {
        const char* key;
        const char* file;
    } images[] = {{"siteIcon", "icon.png"}, {"siteSplash", "splash.png"}};
    // Both images are tried independently; a missing or non-web URL for one does not stop the
    // other or the launch.
    for (const auto& image : images) {
        // The download ends with the launch's other requests.
        const PayloadTransport::InScope in(exchange->scope);
        if (const auto url = EncryptedPayload::webUrl(info->value(QString::fromLatin1(image.key))))
            sites.downloadImageWithUrl(*url, folder + QLatin1Char('/') + QLatin1String(image.file));
        else
            qCDebug(zuvoApp).noquote()
                << QStringLiteral("no usable %1; not fetched").arg(image.key);
    }
    // The record is written before SiteManager is told, so the site's key and options are already
    // on disk when it starts the course and lecture requests.
    SiteRecords().storeSiteInfo(*plain, *info, exchange->siteId);
    session->siteDownloadCompleted(*plain, exchange->generation);
}

// Function-local static shared by all set-ups: 60000 ms until setSetupTimeLimit changes it.
std::chrono::milliseconds& setupLimit() {
    static std::chrono::milliseconds limit{60000};
    return limit;
}

// The set-up's time limit ran out before its answer: the launch ends as a failed set-up would.
void setupTimedOut(const std::shared_ptr<SetupExchange>& exchange) {
    // The flag is set even for a replaced launch, so a late answer to it is dropped as well.
    if (exchange->setupEnded) return;
    exchange->setupEnded = true;
    if (!exchange->isCurrent()) return;
    qCWarning(zuvoApp).noquote() << QStringLiteral("Error: the site set-up took longer than %1 ms")
                                        .arg(setupLimit().count());
    fail(SiteListManager::SetupFailedMessage);
}

// Handles the asynchronous set-up answer. On success it stores the set-up record, copies
// `subtitleType` and `enableOffline` into the launch values, and sends the site-option request
// enciphered with the answer's own cipher type.
void siteSetupSuccess(const std::shared_ptr<SetupExchange>& exchange,
                      const PayloadTransport::ExchangeResult& result) {
    if (exchange->setupEnded) {
        qCDebug(zuvoApp).noquote() << QStringLiteral("set-up answer after the time limit dropped");
        return;
    }
    // Set before the generation check, so the pending timer stays silent whatever happens below.
    exchange->setupEnded = true;
    if (!exchange->isCurrent()) return;
    if (result.error) {
        PayloadTransport::logFailure(*result.error);
        fail(SiteListManager::SetupFailedMessage);
        return;
    }
    const std::optional<SetupAnswer> answer = checkSetupAnswer(result.plain);
    if (!answer) {
        qCWarning(zuvoApp).noquote() << QStringLiteral("set-up answer unusable");
        fail(SiteListManager::SetupFailedMessage);
        return;
    }
    qCDebug(zuvoApp).noquote()
        << QStringLiteral("result code : %1").arg(EncryptedPayload::resultCodeText(answer->record));
    if (answer->refused) {
        refuse(answer->record, SiteListManager::SetupFailedMessage);
        return;
    }
    // Stored before `answerStored` is set, so a blocking answer stored after this point sees the
    // flag and knows this record is already written.
    SiteRecords().storeSiteSecuInfo(answer->plain, answer->record, exchange->siteId);
    exchange->answerStored = true;

    // The whole set-up record is sent back with these fields added; `type` is overwritten to
    // "boolOpt" and the device fields replace any the answer carried.
    QVariantMap request = answer->record;
    request.insert(QStringLiteral("type"), QStringLiteral("boolOpt"));
    request.insert(QStringLiteral("osVersion"), exchange->osVersion);
    request.insert(QStringLiteral("osType"), SystemInfoManager::OsType);
    request.insert(QStringLiteral("lmsDomain"), exchange->lmsDomain);
    request.insert(QStringLiteral("extraId"), exchange->extraId);
    const QString method = str(answer->record, "encryptMethod");

    SiteManager* session = SiteManager::instance();
    // Kept as the site sent them (a string, a number or a boolean).
    for (const char* key : {"subtitleType", "enableOffline"}) {
        const QVariant value = answer->record.value(QString::fromLatin1(key));
        // Only keys present in the answer are copied; an absent one leaves the launch value as it
        // was.
        if (value.isValid())
            session->setQueryValue(QString::fromLatin1(key), value, exchange->generation);
    }
    // Safe to dereference because checkSetupAnswer refused any non-refused answer without a web
    // `managerUrl`, and refused ones returned above.
    const QString managerUrl = *EncryptedPayload::webUrl(answer->record.value("managerUrl"));
    const PayloadTransport::InScope in(exchange->scope);
    // The site-option request uses the answer's type ("AES" or "NONE") with no explicit key.
    PayloadTransport::exchange(managerUrl, request, {method, std::nullopt},
                               [exchange](const PayloadTransport::ExchangeResult& option) {
                                   siteOptionSuccess(exchange, option);
                               });
}

// Starts the asynchronous half once the blocking call has ended. If the blocking call already used
// up the shared limit, the set-up times out at once without sending.
void startAsynchronousSetup(const std::shared_ptr<SetupExchange>& exchange) {
    if (!exchange->isCurrent()) return;
    if (exchange->deadline.hasExpired()) {
        setupTimedOut(exchange);
        return;
    }
    // The remaining time is rounded up, for example 1234.4 ms to 1235 ms, so the timer never fires
    // before the deadline. The timer is never stopped: `setupEnded` makes it harmless once the
    // answer has come.
    QTimer::singleShot(
        std::chrono::ceil<std::chrono::milliseconds>(exchange->deadline.remainingTimeAsDuration()),
        QCoreApplication::instance(), [exchange] { setupTimedOut(exchange); });
    const PayloadTransport::InScope in(exchange->scope);
    // The set-up request is always enciphered with "AES", whatever the site later uses.
    PayloadTransport::sendEnvelope(exchange->setupUrl, exchange->envelope,
                                   {CipherType::AES, std::nullopt},
                                   [exchange](const PayloadTransport::ExchangeResult& result) {
                                       siteSetupSuccess(exchange, result);
                                   });
}

// What the worker of the blocking set-up call hands back: the envelope of the set-up request
// (none when it could not be enciphered) and the answer body of the blocking call (none when
// the call failed).
struct BlockingSetup {
    std::optional<QString> envelope;
    std::optional<QByteArray> body;
};

// Deciphers and checks the blocking call's answer on a worker while the asynchronous request is
// out, and stores it in `slot`, a place in the write order taken before the asynchronous answer
// could be stored: the record of the asynchronous answer is the one that stays.
void storeBlockingAnswer(const std::shared_ptr<SetupExchange>& exchange, const QByteArray& body,
                         LibraryWriter::Slot slot) {
    // Decoding and checking run on a worker. The store runs in the completion step, which also
    // re-checks the launch. Every path that does not store releases the reserved slot, so a later
    // write is never held behind it.
    const bool queued = WorkerPool::run<std::optional<SetupAnswer>>(
        [body]() -> std::optional<SetupAnswer> {
            // The answer is base64 text: the cipher switch's base64 retry reads it.
            std::optional<SetupAnswer> answer =
                checkSetupAnswer(QLCryptor().decryptToDataWithData(body, CipherType::AES));
            // A refused blocking answer is dropped silently; only the asynchronous answer's
            // refusal is shown to the user.
            if (answer && answer->refused) answer.reset();
            return answer;
        },
        [exchange, slot](std::optional<SetupAnswer> answer) {
            if (!answer || !exchange->isCurrent()) {
                qCDebug(zuvoApp).noquote()
                    << QStringLiteral("synchronous set-up answer not stored");
                LibraryWriter::release(slot);
                return;
            }
            // The flag tells the store whether the asynchronous answer's record has already been
            // written into a later slot.
            SiteRecords().storeSiteSecuInfo(slot, answer->plain, answer->record, exchange->siteId,
                                            !exchange->answerStored);
            qCDebug(zuvoApp).noquote() << QStringLiteral("site set-up record (keys: %1)")
                                              .arg(EncryptedPayload::keysForLog(answer->record));
        });
    // The pool refused the job, so nothing will ever fill or release the slot otherwise.
    if (!queued) LibraryWriter::release(slot);
}

}  // namespace

// Starts the set-up for one launch. It captures the generation and scope first, checks the site id
// and the device id, fixes the deadline, and hands the blocking call to a worker. Nothing further
// happens on the calling thread.
void SiteListManager::getSite(const QVariantMap& queryDict,
                              std::shared_ptr<PayloadTransport::Scope> scope) const {
    auto exchange = std::make_shared<SetupExchange>();
    exchange->generation = SiteManager::instance()->launchGeneration();
    // A default-constructed scope is never cancelled by anyone, so the exchange then runs until it
    // finishes or times out.
    exchange->scope = scope ? std::move(scope) : std::make_shared<PayloadTransport::Scope>();
    exchange->siteId = str(queryDict, "siteId");
    exchange->lmsDomain = str(queryDict, "lmsDomain");
    exchange->extraId = str(queryDict, "extraId");
    // Checked before anything is created or sent, so an id that cannot be a folder name leaves no
    // trace on disk or on the wire.
    if (!SiteRecords::siteFolder(exchange->siteId)) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("site id unusable as a folder name; nothing sent");
        fail(SetupFailedMessage);
        return;
    }
    FileManager().createLibraryPath(FileManager::RootName);

    const SystemInfoManager system;
    const std::optional<QString> deviceId = system.getDeviceUniqueId();
    if (!deviceId) {
        qCWarning(zuvoApp).noquote() << QStringLiteral("no device id; set-up request not sent");
        fail(SetupFailedMessage);
        return;
    }
    exchange->osVersion = system.getOsVersion();
    exchange->setupUrl = AppSettings::setupUrl();
    // The deadline starts here, so time spent enciphering and in the blocking call counts against
    // the asynchronous answer's limit too.
    exchange->deadline = QDeadlineTimer(setupLimit());
    const QVariantMap request{
        {QStringLiteral("type"), QStringLiteral("siteInfo")},
        {QStringLiteral("siteId"), exchange->siteId},
        {QStringLiteral("deviceId"), *deviceId},
        {QStringLiteral("appVersion"), SystemInfoManager::appVersion()},
        {QStringLiteral("osVersion"), exchange->osVersion},
        {QStringLiteral("osType"), SystemInfoManager::OsType},
        {QStringLiteral("lmsDomain"), exchange->lmsDomain},
        {QStringLiteral("extraId"), exchange->extraId},
    };
    // The request is enciphered and sent through the blocking client on a worker thread; the
    // asynchronous request starts only after that call has ended. A launch replaced meanwhile
    // ends its blocking call at once (or never makes it), and nothing follows it.
    const QUrl url(exchange->setupUrl);
    const QDeadlineTimer deadline = exchange->deadline;
    // The token lets a cancelled launch skip the worker job entirely or end its blocking call
    // early.
    const std::stop_token stop = exchange->scope->stopToken();
    WorkerPool::run<BlockingSetup>(
        [url, request, deadline, stop]() -> BlockingSetup {
            BlockingSetup outcome;
            if (stop.stop_requested()) return outcome;
            outcome.envelope = EncryptedPayload::encode(request, {CipherType::AES, std::nullopt});
            if (!outcome.envelope) return outcome;
            std::optional<Error> error;
            std::optional<QByteArray> body =
                ZuvoHTTPClient::postToUrl(url, outcome.envelope->toUtf8(), &error,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline.remainingTimeAsDuration()),
                                          stop);
            // A body that came with an error is discarded, so only a clean answer is ever
            // deciphered and stored.
            if (!error) outcome.body = std::move(body);
            return outcome;
        },
        [exchange](BlockingSetup outcome) {
            // A cancelled or replaced launch ends here with no alert, since a newer launch owns
            // the screen.
            if (exchange->scope->isCancelled() || !exchange->isCurrent()) return;
            if (!outcome.envelope) {
                fail(SetupFailedMessage);
                return;
            }
            exchange->envelope = *outcome.envelope;
            // The slot is reserved before startAsynchronousSetup, so in the write order the
            // blocking answer always comes before the asynchronous one and cannot overwrite it.
            if (outcome.body)
                storeBlockingAnswer(exchange, *outcome.body, LibraryWriter::reserve());
            // Runs whether or not the blocking call produced a body; only the envelope is
            // required.
            startAsynchronousSetup(exchange);
        });
}

void SiteListManager::setSetupTimeLimit(std::chrono::milliseconds limit) {
    // Zero or a negative value, such as -5 ms, restores 60000 ms. Running set-ups keep the
    // deadline they started with.
    setupLimit() = limit.count() > 0 ? limit : std::chrono::milliseconds(60000);
}

std::chrono::milliseconds SiteListManager::setupTimeLimit() {
    return setupLimit();
}

// Validates the URL and path, writes the body through a size-capped temporary stream, and commits
// or discards it on a worker. Nothing is returned; every outcome is only logged.
void SiteListManager::downloadImageWithUrl(const QString& url, const QString& path) const {
    const FileManager files;
    const QStringList parts = path.split(QLatin1Char('/'));
    // For "root/site/icon.png", "icon.png" is checked as a name and "root/site" is created and
    // then checked. A path without "/" has fewer than two parts and is refused.
    if (!EncryptedPayload::webUrl(url) || parts.size() < 2 ||
        !LibraryPath::isSafeComponent(parts.last()) ||
        !files.createLibraryPath(parts.mid(0, parts.size() - 1).join(QLatin1Char('/'))) ||
        !files.checkLibraryPath(parts.mid(0, parts.size() - 1).join(QLatin1Char('/')))) {
        qCWarning(zuvoApp).noquote() << QStringLiteral("ERR: %1").arg(
            QStringLiteral("image not fetched: unusable URL or path"));
        return;
    }
    const QString target = files.libararyDataPath() + QLatin1Char('/') + path;
    std::shared_ptr<OutputStream> stream =
        OutputStream::outputStreamReplacingFileAtPath(target, MaximumImageSize);
    auto operation = BVHTTPRequestOperation::initWithRequest(URLRequest(QUrl(url)));
    operation->setOutputStream(stream);
    operation->setDownloadProgressBlock(
        [](quint64 bytesRead, qint64 totalBytesRead, qint64 totalBytesExpectedToRead) {
            qCDebug(zuvoApp).noquote()
                << QStringLiteral("bytesRead: %1, totalBytesRead: %2, totalBytesExpectedToRead: %3")
                       .arg(bytesRead)
                       .arg(totalBytesRead)
                       .arg(totalBytesExpectedToRead);
        });
    operation->setCompletionBlockWithSuccess(
        [stream](const std::shared_ptr<BVHTTPRequestOperation>& op, const QVariant&) {
            qCDebug(zuvoApp).noquote()
                << QStringLiteral("RES: %1").arg(headersForLog(op->response()));
            // The file goes to the disk and into place on a worker thread.
            WorkerPool::run([stream] {
                // Commit moves the finished file into place; when it fails, the stream's own error
                // is logged if it has one.
                if (!stream->commit()) {
                    const std::optional<Error> error = stream->streamError();
                    qCWarning(zuvoApp).noquote() << QStringLiteral("ERR: %1").arg(
                        error ? error->localizedDescription()
                              : QStringLiteral("image not written"));
                    return;
                }
                // Logs the stream's final offset, that is, the number of bytes written.
                qCDebug(zuvoApp).noquote() << QString::number(
                    stream->propertyForKey(OutputStream::FileCurrentOffsetKey).toLongLong());
            });
        },
        [stream](const std::shared_ptr<BVHTTPRequestOperation>&, const Error& error) {
            // Reported once the partial file is gone.
            const auto report = [stream, error] {
                // The partial file is removed before the error is logged; when the pool refuses
                // the job, this runs on the calling thread instead.
                stream->discard();
                qCWarning(zuvoApp).noquote()
                    << QStringLiteral("ERR: %1").arg(error.localizedDescription());
            };
            if (!WorkerPool::run(report)) report();
        });
    // A download started for a launch ends with the launch's other requests.
    if (const std::shared_ptr<PayloadTransport::Scope> scope = PayloadTransport::InScope::current())
        scope->adopt(operation);
    operation->start();
}

// Removes each stored course that really belongs to this site, then deletes the site folder a
// second later.
void SiteListManager::deleteSiteWithSiteInfo(const QVariantMap& siteInfo) const {
    const QString siteId = str(siteInfo, "siteId");
    const std::optional<QString> folder = SiteRecords::siteFolder(siteId);
    if (!folder) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("site id unusable as a folder name; not removed");
        return;
    }
    const CourseListManager courses;
    const FileManager files;
    // Each folder entry is taken as a course id and read from its own "<courseId>.json",
    // deciphered with "AES".
    for (const QString& courseId : files.lsWithPath(*folder)) {
        // Only the folder's own stored record counts: no bundled stand-in, no other course.
        const std::optional<QString> courseFolder =
            LectureListManager::courseFolder(siteId, courseId);
        const QVariant stored =
            courseFolder
                ? files.getJsonDictFromLibrary(*courseFolder, courseId + ".json", CipherType::AES)
                : QVariant();
        const std::optional<QVariantMap> course = stored.typeId() == QMetaType::QVariantMap
                                                      ? std::optional(stored.toMap())
                                                      : std::nullopt;
        // Both ids must match. For example, folder "c1" whose record names course "c2", or another
        // site, is skipped and left for the folder delete.
        if (!course || str(*course, "siteId") != siteId || str(*course, "courseId") != courseId) {
            qCDebug(zuvoApp).noquote()
                << QStringLiteral("course folder %1 skipped: no record of this site").arg(courseId);
            continue;
        }
        courses.deleteCourseUsingCourseInfo(*course);
    }
    const QString path = *folder;
    // The path is copied into the timer, so the delete does not depend on this object; the cache
    // entry is forgotten by its full Library path.
    QTimer::singleShot(1000, QCoreApplication::instance(), [path] {
        FileManager().deleteFolderAtPath(path);
        SiteRecordCache::forgetFolder(FileManager().libararyDataPath() + QLatin1Char('/') + path);
    });
}
