/*
 * Keeps the state of the current launch in one object for the whole process. parseUrl turns a
 * launch URL into launch parameters, starts the site set-up, and raises the launch generation.
 * Answers of later exchanges come back through the completion methods with the generation they
 * were started under, and any that no longer match are dropped. The stored lecture list remembers
 * the generation and parameters of the launch it was stored for, so it can keep playing after a
 * newer launch. The request objects are set from outside; without them the matching steps are
 * logged or skipped.
 */
#include "app/SiteManager.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

#include <utility>

#include "app/IdText.h"
#include "app/LaunchRequests.h"
#include "app/LectureList.h"
#include "app/LibraryPath.h"
#include "app/PlayLogRequests.h"
#include "app/SiteRecordCache.h"
#include "app/ViewControllerManager.h"
#include "platform/LogCategories.h"
#include "platform/WorkerPool.h"

// Decodes "%XX" escapes in the UTF-8 bytes, then reads the result as UTF-8. For example, "a%41"
// gives "aA" and "%C3%A9" gives "é". "50%", "%4" and "%zz" give none because a "%" lacks two hex
// digits, and "%FF" gives none at the UTF-8 step. "+" is left as it is.
std::optional<QString> SiteManager::removingPercentEncoding(const QString& text) {
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in.at(i) != '%') {
            out.append(in.at(i));
            continue;
        }
        // A "%" as the last character.
        if (i + 1 >= in.size()) return std::nullopt;
        const int high = hexValue(in.at(i + 1));
        // The second digit is read only if it exists; a "%" followed by one character gets -1 and
        // fails.
        const int low = i + 2 < in.size() ? hexValue(in.at(i + 2)) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out.append(static_cast<char>(high * 16 + low));
        // Skips the two hex digits just consumed.
        i += 2;
    }
    // Stateless, so an incomplete multi-byte sequence at the end counts as an error instead of
    // being held back.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString result = decoder.decode(out);
    if (decoder.hasError()) return std::nullopt;
    return result;
}

namespace {

QVariant parsedJson(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // Invalid JSON gives an invalid QVariant; callers' toMap() then yields an empty map.
    if (error.error != QJsonParseError::NoError) return {};
    return document.toVariant();
}

}  // namespace

SiteManager* SiteManager::instance() {
    // Never deleted, so the pointer handed out stays valid for the life of the process.
    static SiteManager* shared = new SiteManager();  // lives until the process ends
    return shared;
}

SiteManager::SiteManager() = default;

// Checks the scheme, splits off the fragment and query by hand, and validates the remainder as a
// strict URL. It then decodes the query values, maps the eight short keys to parameter names, adds
// the host as `lmsDomain`, and checks the ids that become names. When a check fails, `reason`
// receives the text, if a pointer is given.
std::optional<QVariantMap> SiteManager::launchParametersFromUrl(const QString& url,
                                                                QString* reason) {
    auto refuse = [reason](const QString& why) -> std::optional<QVariantMap> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    // `colon <= 0` covers both a missing colon (-1) and an empty scheme (":x"); the comparison
    // ignores case.
    const qsizetype colon = url.indexOf(QLatin1Char(':'));
    if (colon <= 0 || url.left(colon).compare(QLatin1String("zuvoplayer"), Qt::CaseInsensitive))
        return refuse(QStringLiteral("the scheme is not zuvoplayer"));
    // Split by hand: the host keeps its case and the query its raw text.
    QString rest = url.mid(colon + 1);
    const qsizetype hash = rest.indexOf(QLatin1Char('#'));
    // The fragment is dropped before the query is split, so "?s=a#x" yields "a".
    if (hash >= 0) rest.truncate(hash);
    QString query;
    const qsizetype question = rest.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        query = rest.mid(question + 1);
        rest.truncate(question);
    }
    // Only the part before the query has to be a URL: after the first decoding the values may
    // hold any text (a space, "%", "{", "|"), and each value is checked for what it becomes.
    if (!QUrl(url.left(colon + 1) + rest, QUrl::StrictMode).isValid())
        return refuse(QStringLiteral("not a valid URL"));
    QString host;
    // The host comes only from a "//" authority. "//user@[::1]:80/x" gives "::1" and
    // "//Campus:8080/p" gives "Campus" with its case kept. Without "//" the host stays empty and
    // the URL is refused below.
    if (rest.startsWith(QLatin1String("//"))) {
        QString authority = rest.mid(2);
        const qsizetype slash = authority.indexOf(QLatin1Char('/'));
        if (slash >= 0) authority.truncate(slash);
        // The last "@" is used, so an "@" inside the user part leaves none of it in the host.
        const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
        if (at >= 0) authority = authority.mid(at + 1);
        if (authority.startsWith(QLatin1Char('['))) {
            const qsizetype close = authority.indexOf(QLatin1Char(']'));
            // A "[" without "]" gives an empty host.
            host = close > 0 ? authority.mid(1, close - 1) : QString();
        } else {
            const qsizetype portColon = authority.indexOf(QLatin1Char(':'));
            host = portColon >= 0 ? authority.left(portColon) : authority;
        }
    }

    // Values that are only passed on to the site: text that does not decode a second time is
    // kept as it is. The ids that become file names (site, course, lectures) must decode.
    static const QStringList freeTextKeys = {QStringLiteral("u"), QStringLiteral("p"),
                                             QStringLiteral("sid"), QStringLiteral("e")};
    QVariantMap values;
    // Each pair is split at "=". "+" becomes a space before decoding, so "a+b" gives "a b" while
    // "%2B" gives "+". A later duplicate overwrites an earlier one; a later undecodable value of a
    // key not in freeTextKeys removes the earlier value, which then fails the missing-value check.
    // For example, "e=100%" is kept as "100%", but "s=a%2" drops "s".
    for (const QString& part : query.split(QLatin1Char('&'))) {
        const QStringList pieces = part.split(QLatin1Char('='));
        if (pieces.size() < 2) continue;  // a part without "=" carries no value
        QString value = pieces.at(1);
        value.replace(QLatin1Char('+'), QLatin1Char(' '));
        const std::optional<QString> decoded = removingPercentEncoding(value);
        if (decoded)
            values.insert(pieces.at(0), *decoded);
        else if (freeTextKeys.contains(pieces.at(0)))
            values.insert(pieces.at(0), value);
        else
            values.remove(pieces.at(0));
    }

    // All eight are required; no key is optional.
    static const QList<QPair<QString, QString>> keys = {
        {QStringLiteral("s"), QStringLiteral("siteId")},
        {QStringLiteral("u"), QStringLiteral("userId")},
        {QStringLiteral("c"), QStringLiteral("courseId")},
        {QStringLiteral("p"), QStringLiteral("payId")},
        {QStringLiteral("t"), QStringLiteral("linkType")},
        {QStringLiteral("l"), QStringLiteral("lectureId")},
        {QStringLiteral("sid"), QStringLiteral("saleId")},
        {QStringLiteral("e"), QStringLiteral("extraId")},
    };
    QVariantMap parameters;
    for (const auto& [queryKey, name] : keys) {
        const QString value = values.value(queryKey).toString();
        // A key present but empty, such as "s=", is refused like a missing one; the first such key
        // in this list's order is the one reported.
        if (value.isEmpty())
            return refuse(QStringLiteral("missing value for \"%1\"").arg(queryKey));
        parameters.insert(name, value);
    }
    // Checked after the query, so a URL lacking both reports the query key.
    if (host.isEmpty()) return refuse(QStringLiteral("missing host"));
    parameters.insert(QStringLiteral("lmsDomain"), host);

    // Ids that are folder names, or that show in logs and alerts as names, hold no character
    // that is invisible or moves the text around it.
    const auto usable = [](const QString& id) {
        return LibraryPath::isSafeComponent(id) && !IdText::holdsControlOrFormatCharacters(id);
    };
    if (!usable(parameters.value(QStringLiteral("siteId")).toString()))
        return refuse(QStringLiteral("siteId is not a usable name"));
    if (!usable(parameters.value(QStringLiteral("courseId")).toString()))
        return refuse(QStringLiteral("courseId is not a usable name"));
    const QString lectureIds = parameters.value(QStringLiteral("lectureId")).toString();
    // N commas mean N+1 ids, so at most MaximumLectureIds ids pass.
    if (lectureIds.count(QLatin1Char(',')) >= MaximumLectureIds)
        return refuse(QStringLiteral("lectureId holds more than %1 ids").arg(MaximumLectureIds));
    // Empty pieces are kept: each is prepared as it is, and lecture ids never become file
    // names on the launch road.
    for (const QString& piece : lectureIds.split(QLatin1Char(','))) {
        // "a,,b" passes: only non-empty pieces are checked.
        if (!piece.isEmpty() && !usable(piece))
            return refuse(QStringLiteral("lectureId is not a usable name"));
    }
    return parameters;
}

bool SiteManager::parseUrl(const QString& url) {
    QString reason;
    std::optional<QVariantMap> parameters = launchParametersFromUrl(url, &reason);
    // A refused URL changes no state: the current launch, its generation and any open alert stay
    // as they were, apart from the refusal alert.
    if (!parameters) {
        qCWarning(zuvoApp).noquote() << "Launch URL refused:" << reason;
        ViewControllerManager::showOneButtonAlertWithMessage(RefusedLaunchMessage);
        return false;
    }
    // The new launch replaces the earlier one: what its alert would answer no longer applies.
    ViewControllerManager::closeAlert();
    queryDict_ = *parameters;
    // Raised after the parameters are replaced. Exchanges started earlier still carry the old
    // number and are dropped when they report back.
    ++launchGeneration_;
    // The site records are read from their files once per launch.
    SiteRecordCache::clear();
    // The last position prepared for the replaced launch belongs to its lecture, not to this one.
    playLogInfo_.clear();
    qCDebug(zuvoApp).noquote() << "Launch" << launchGeneration_ << "for site"
                               << queryDict_.value(QStringLiteral("siteId")).toString() << "course"
                               << queryDict_.value(QStringLiteral("courseId")).toString()
                               << "lecture"
                               << queryDict_.value(QStringLiteral("lectureId")).toString();
    // The launch is accepted and counted even when no set-up can be sent.
    if (launchRequests_)
        launchRequests_->getSite(queryDict_);
    else
        qCWarning(zuvoApp).noquote() << "No launch requests in place; the site set-up is not sent";
    return true;
}

std::optional<QByteArray> SiteManager::answerForLaunch(const std::optional<QByteArray>& plain,
                                                       quint64 generation, const QString& what,
                                                       const QString& kept) const {
    // The decoding check comes first, so an undecodable answer is logged as a warning even for a
    // replaced launch; otherwise the bytes are returned unchanged.
    if (!plain) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("%1 answer does not decode or decipher; kept the stored %2")
                   .arg(what, kept);
        return std::nullopt;
    }
    if (!isCurrentLaunch(generation)) {
        qCDebug(zuvoApp).noquote()
            << QStringLiteral("%1 answer of a superseded launch dropped").arg(what);
        return std::nullopt;
    }
    return plain;
}

void SiteManager::setQueryValue(const QString& key, const QVariant& value, quint64 generation) {
    // A replaced launch's values never reach `queryDict_`, so a slow answer cannot overwrite the
    // current launch's URLs or options.
    if (!isCurrentLaunch(generation)) {
        qCDebug(zuvoApp).noquote() << "Dropped" << key << "of superseded launch" << generation;
        return;
    }
    queryDict_.insert(key, value);
}

void SiteManager::siteDownloadCompleted(const QByteArray& data, quint64 generation) {
    if (!isCurrentLaunch(generation)) {
        qCDebug(zuvoApp).noquote() << "Dropped site options of superseded launch" << generation;
        return;
    }
    // Options that are not a JSON object leave an empty map.
    siteInfoDic_ = parsedJson(data).toMap();
    // Copied once, so the three requests below all get the same parameters even if `queryDict_`
    // changes between them.
    const QVariantMap parameters = queryDict_;
    if (launchRequests_) launchRequests_->getCourse(parameters);
    if (playLogRequests()) playLogRequests_->sendPrepareLog(parameters);
    if (launchRequests_) launchRequests_->getLecture(parameters);
}

void SiteManager::courseDownloadCompleted(const QByteArray& data, quint64 generation) {
    if (!isCurrentLaunch(generation)) {
        qCDebug(zuvoApp).noquote() << "Dropped course answer of superseded launch" << generation;
        return;
    }
    courseInfoDic_ = parsedJson(data);
}

void SiteManager::lectureInfoDownloadCompleted(const QByteArray& data, quint64 generation) {
    if (!isCurrentLaunch(generation)) {
        qCDebug(zuvoApp).noquote() << "Dropped lecture answer of superseded launch" << generation;
        return;
    }
    std::shared_ptr<const LectureList> list =
        LectureList::read(data, queryDict_.value(QStringLiteral("lectureId")).toString());
    // A non-array answer is still stored, as an empty list, so the view is told of the change.
    if (!list->isArray())
        qCWarning(zuvoApp).noquote() << "Lecture answer is not a list; taken as an empty list";
    storeLectureList(std::move(list));
}

void SiteManager::lectureListCompleted(std::shared_ptr<const LectureList> list,
                                       quint64 generation) {
    if (!isCurrentLaunch(generation)) {
        qCDebug(zuvoApp).noquote() << "Dropped lecture answer of superseded launch" << generation;
        // The list of a replaced launch is freed off the GUI thread like any replaced list.
        WorkerPool::dispose(std::move(list));
        return;
    }
    // A null list is replaced by an empty one, so `lectureList_` is never null after a completed
    // answer.
    if (!list) list = LectureList::fromRecords({}, {});
    storeLectureList(std::move(list));
}

void SiteManager::bookMarkDownloadCompleted(const QByteArray& data, quint64 generation) {
    if (!isCurrentLaunch(generation)) return;
    bookMarkInfo_ = parsedJson(data).toMap();
}

void SiteManager::preparePlayLogCompleted(const QVariantList& records, quint64 generation) {
    if (!isCurrentLaunch(generation)) {
        qCDebug(zuvoApp).noquote()
            << "Dropped play-log preparation of superseded launch" << generation;
        return;
    }
    // Only the first record is kept; an empty answer clears the earlier one.
    playLogInfo_ = records.isEmpty() ? QVariantMap() : records.first().toMap();
    // The bookmark delete is sent before the signal, at position 0.
    if (playLogRequests()) playLogRequests_->bookMark(0.0f, QStringLiteral("delete"));
    emit playLogPrepared(generation, playLogInfo_);
}

void SiteManager::reloadPlayLoginfo(qint64 index) {
    const QVariantList& records = lectureList_ ? lectureList_->records() : QVariantList();
    // An index outside the stored list, including with no list at all, changes nothing.
    if (index < 0 || index >= records.size()) {
        qCWarning(zuvoApp).noquote()
            << "reloadPlayLoginfo: index" << index << "outside the lecture list";
        return;
    }
    const QString text = IdText::of(records.at(index).toMap().value(QStringLiteral("lectureId")));
    if (text.isEmpty()) {
        qCWarning(zuvoApp).noquote() << "reloadPlayLoginfo: lecture" << index << "has no lectureId";
        return;
    }
    // Compared with the list's own generation, not the launch that is current now.
    if (!isCurrentLaunch(lectureListGeneration_)) {
        // The list of a replaced launch plays on: its next lecture is prepared with that
        // launch's parameters, and its report never becomes the current launch's record.
        qCDebug(zuvoApp).noquote() << "reloadPlayLoginfo: lecture" << index
                                   << "of the list of replaced launch" << lectureListGeneration_;
        // Only the list's parameters change; the current launch's `queryDict_` stays untouched.
        lectureListParameters_.insert(QStringLiteral("lectureId"), text);
        if (playLogRequests())
            playLogRequests_->sendPrepareLogForLaunch(lectureListParameters_,
                                                      lectureListGeneration_);
        return;
    }
    queryDict_.insert(QStringLiteral("lectureId"), text);
    // Kept in step with `queryDict_`, so if a newer launch replaces this one, the list's next
    // lecture is prepared from this lecture onward.
    lectureListParameters_.insert(QStringLiteral("lectureId"), text);
    if (playLogRequests()) playLogRequests_->sendPrepareLog(queryDict_);
}

void SiteManager::saveBookMark(float time) {
    if (playLogRequests()) playLogRequests_->bookMark(time, QStringLiteral("save"));
}

void SiteManager::deleteBookMark(float time) {
    if (playLogRequests()) playLogRequests_->bookMark(time, QStringLiteral("delete"));
}

QVariantList SiteManager::lectureListArray() const {
    return lectureList_ ? lectureList_->records() : QVariantList();
}

void SiteManager::setLectureListArray(const QVariantList& value) {
    storeLectureList(
        LectureList::fromRecords(value, queryDict_.value(QStringLiteral("lectureId")).toString()));
}

void SiteManager::storeLectureList(std::shared_ptr<const LectureList> list) {
    // The replaced list may be long: it is freed off the GUI thread.
    WorkerPool::dispose(std::exchange(lectureList_, std::move(list)));
    // The list belongs to the launch that is current when it is stored, along with a copy of that
    // launch's parameters.
    lectureListGeneration_ = launchGeneration_;
    lectureListParameters_ = queryDict_;
    emit lectureListArrayChanged();
}

void SiteManager::setPlayLogRequests(std::shared_ptr<PlayLogRequests> requests) {
    playLogRequests_ = std::move(requests);
}

void SiteManager::setLaunchRequests(std::shared_ptr<LaunchRequests> requests) {
    launchRequests_ = std::move(requests);
}

// The launch generation and the request objects are left as they are, so a reset alone does not
// make pending answers superseded.
void SiteManager::reset() {
    queryDict_.clear();
    siteInfoDic_.clear();
    courseInfoDic_ = QVariant();
    userInfo_.clear();
    bookMarkInfo_.clear();
    playLogInfo_.clear();
    WorkerPool::dispose(std::exchange(lectureList_, nullptr));
    lectureListParameters_.clear();
    SiteRecordCache::clear();
}
