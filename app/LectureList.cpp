#include "app/LectureList.h"

#include "app/EncryptedPayload.h"
#include "app/IdText.h"
#include "app/JsonScanner.h"
#include "app/LectureRecord.h"
#include "platform/LogCategories.h"
#include "player/AuthManager.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QtDebug>

#include <vector>

namespace {

const QString kIdKey = QStringLiteral("lectureId");

// The id text of a record: read from its span for a LectureRecord, from its fields otherwise.
QString idOf(const QVariant& record) {
    if (record.metaType() == QMetaType::fromType<LectureRecord>())
        return static_cast<const LectureRecord*>(record.constData())->idText();
    return IdText::of(record.toMap().value(kIdKey));
}

// Whether the raw `lectureId` value `id` of a checked entry has the text `wanted` (whose UTF-8
// is `wantedUtf8`): a plain string is compared as bytes, anything else through IdText.
bool idMatches(QByteArrayView id, const QString& wanted, QByteArrayView wantedUtf8) {
    if (id.front() == '"') {
        const QByteArrayView inner = id.sliced(1, id.size() - 2);
        if (!inner.contains('\\')) return inner == wantedUtf8;
        return JsonScanner::stringValue(id) == wanted;
    }
    return IdText::of(JsonScanner::variantValue(id)) == wanted;
}

// A checked value as a QVariant: strings without a full parse.
QVariant valueOf(QByteArrayView value) {
    if (value.front() == '"') return JsonScanner::stringValue(value);
    return JsonScanner::variantValue(value);
}

// The value of member `key` of `record`: found in its span for a LectureRecord (the last member
// of the name counts, as in the parsed fields), read from its fields otherwise. Invalid when
// absent.
QVariant memberOf(const QVariant& record, QLatin1StringView key) {
    if (record.metaType() != QMetaType::fromType<LectureRecord>())
        return record.toMap().value(QString(key));
    QByteArrayView value;
    JsonScanner::forEachMember(static_cast<const LectureRecord*>(record.constData())->json(),
                               [&](QByteArrayView name, QByteArrayView member) {
                                   if (JsonScanner::keyIs(name, key)) value = member;
                               });
    return value.isEmpty() ? QVariant() : valueOf(value);
}

const QLatin1StringView kStreamUrlKey("streamUrl");
const QLatin1StringView kNameKey("lectureName");

// The `streamUrl` value `streamUrl` as the player takes it: text that can be a web URL, written
// as sites write them (raw spaces, "|", "{" and the like are encoded when the media URL is
// made); none otherwise.
std::optional<QString> playableUrl(const QVariant& streamUrl) {
    if (streamUrl.typeId() != QMetaType::QString) return std::nullopt;
    QString text = streamUrl.toString();
    if (!AuthManager::isStreamUrl(text)) return std::nullopt;
    return text;
}

// Whether a lecture with the `streamUrl` value `streamUrl` is left out of the play list: it
// names something, but not a web URL.
bool isNotPlayed(const QVariant& streamUrl) {
    return !playableUrl(streamUrl) && !streamUrl.toString().isEmpty();
}

}  // namespace

void LectureList::logNotPlayed(qsizetype notPlayed, qsizetype firstNotPlayed) {
    if (notPlayed > 0)
        qCWarning(zuvoApp).noquote() << notPlayed
                                     << "lecture(s) have no http(s) streamUrl and are not played; "
                                        "the first is lecture"
                                     << firstNotPlayed;
}

std::shared_ptr<LectureList> LectureList::build(QVariantList records, const QString& launchedId) {
    std::shared_ptr<LectureList> list(new LectureList());
    list->records_ = std::move(records);
    list->launchedId_ = launchedId;
    // Only a web URL from the answer reaches the player; any other keeps its place empty. The
    // lectures left out are logged once, however many the answer holds.
    qsizetype notPlayed = 0;
    qsizetype firstNotPlayed = -1;
    for (qsizetype i = 0; i < list->records_.size(); ++i) {
        if (isNotPlayed(memberOf(list->records_.at(i), kStreamUrlKey)) && notPlayed++ == 0)
            firstNotPlayed = i;
    }
    logNotPlayed(notPlayed, firstNotPlayed);
    list->selected_ = selectedIndex(list->records_, launchedId);
    return list;
}

qsizetype LectureList::recordLimit(qsizetype textBytes) {
    return std::min(MaxRecordLimit, std::max(MinRecordLimit, textBytes / MinRecordBytes));
}

void LectureList::readRecords(const QByteArray& plain, qsizetype count) {
    LectureRecord::registerConversions();
    // The records share the answer's text; nothing else of it is copied.
    const auto text = std::make_shared<const QByteArray>(plain);
    const QByteArrayView all(*text);
    records_.reserve(count);
    const QByteArray wantedUtf8 = launchedId_.toUtf8();
    // The entries carrying the launched id, in order: the selection is among them.
    std::vector<qsizetype> carriers;
    qsizetype notPlayed = 0;
    qsizetype firstNotPlayed = -1;
    JsonScanner::forEachElement(all, [&](QByteArrayView entry) {
        records_.append(
            QVariant::fromValue(LectureRecord(text, entry.data() - all.data(), entry.size())));
        QByteArrayView id;
        QByteArrayView url;
        // The last member of a name counts, as in the parsed fields.
        JsonScanner::forEachMember(entry, [&](QByteArrayView key, QByteArrayView value) {
            if (JsonScanner::keyIs(key, QLatin1StringView("lectureId")))
                id = value;
            else if (JsonScanner::keyIs(key, kStreamUrlKey))
                url = value;
        });
        if (!url.isEmpty() && isNotPlayed(valueOf(url)) && notPlayed++ == 0)
            firstNotPlayed = records_.size() - 1;
        if (!launchedId_.isEmpty() && !id.isEmpty() && idMatches(id, launchedId_, wantedUtf8))
            carriers.push_back(records_.size() - 1);
    });
    logNotPlayed(notPlayed, firstNotPlayed);
    // The last record carrying the id, placed at the first record equal to it in content (which
    // carries the id too).
    if (carriers.empty()) return;
    const QVariant& chosen = records_.at(carriers.back());
    for (const qsizetype index : carriers) {
        if (records_.at(index) == chosen) {
            selected_ = index;
            return;
        }
    }
}

QString LectureList::url(qsizetype index) const {
    return playableUrl(memberOf(records_.at(index), kStreamUrlKey)).value_or(QString());
}

QString LectureList::name(qsizetype index) const {
    return memberOf(records_.at(index), kNameKey).toString();
}

QStringList LectureList::urls() const {
    QStringList all;
    all.reserve(size());
    for (qsizetype i = 0; i < size(); ++i) all.append(url(i));
    return all;
}

QStringList LectureList::names() const {
    QStringList all;
    all.reserve(size());
    for (qsizetype i = 0; i < size(); ++i) all.append(name(i));
    return all;
}

std::shared_ptr<const LectureList> LectureList::read(const QByteArray& plain,
                                                     const QString& launchedId) {
    QElapsedTimer clock;
    clock.start();
    std::shared_ptr<LectureList> list(new LectureList());
    list->launchedId_ = launchedId;
    // A record read into fields is a parsed tree: each may hold no more than a site record.
    // Its text is read again each time its URL or name is asked for: each is bounded in bytes
    // as a site record is too.
    const JsonScanner::Scan scan = JsonScanner::scan(
        plain, -1,
        {.values = EncryptedPayload::MaxRecordValues, .bytes = EncryptedPayload::MaxRecordBytes});
    list->isArray_ = scan.kind == JsonScanner::Kind::Array;
    if (list->isArray_ && scan.topCount > recordLimit(plain.size())) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral(
                   "lecture answer holds %1 records, more than the %2 an answer of %3 bytes may "
                   "hold; refused as unreadable")
                   .arg(scan.topCount)
                   .arg(recordLimit(plain.size()))
                   .arg(plain.size());
        list->isArray_ = false;
        list->overLimit_ = true;
    } else if (list->isArray_ && scan.firstOverValues >= 0) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral(
                   "lecture answer's record %1 holds more than %2 values; refused as unreadable")
                   .arg(scan.firstOverValues)
                   .arg(EncryptedPayload::MaxRecordValues);
        list->isArray_ = false;
        list->overLimit_ = true;
    } else if (list->isArray_ && scan.firstOverBytes >= 0) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral(
                   "lecture answer's record %1 is longer than %2 bytes; refused as unreadable")
                   .arg(scan.firstOverBytes)
                   .arg(EncryptedPayload::MaxRecordBytes);
        list->isArray_ = false;
        list->overLimit_ = true;
    }
    if (list->isArray_) list->readRecords(plain, scan.topCount);
    list->readMilliseconds_ = double(clock.nsecsElapsed()) / 1e6;
    return list;
}

std::shared_ptr<const LectureList> LectureList::fromRecords(QVariantList records,
                                                            const QString& launchedId) {
    QElapsedTimer clock;
    clock.start();
    std::shared_ptr<LectureList> list = build(std::move(records), launchedId);
    list->readMilliseconds_ = double(clock.nsecsElapsed()) / 1e6;
    return list;
}

qsizetype LectureList::selectedIndex(const QVariantList& records, const QString& lectureId) {
    if (lectureId.isEmpty()) return 0;
    // The last record carrying the id wins; it is then placed at the first record equal to it
    // in content, which carries the id too. Two linear passes, so a long list costs no more than
    // reading it.
    qsizetype last = -1;
    for (qsizetype i = records.size() - 1; i >= 0; --i) {
        if (idOf(records.at(i)) == lectureId) {
            last = i;
            break;
        }
    }
    if (last < 0) return 0;
    const QVariant& record = records.at(last);
    for (qsizetype i = 0; i < last; ++i)
        if (idOf(records.at(i)) == lectureId && records.at(i) == record) return i;
    return last;
}
