#include "app/LectureList.h"

#include "app/EncryptedPayload.h"
#include "app/IdText.h"
#include "platform/LogCategories.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtDebug>

std::shared_ptr<LectureList> LectureList::build(QVariantList records, const QString& launchedId) {
    std::shared_ptr<LectureList> list(new LectureList());
    list->records_ = std::move(records);
    list->launchedId_ = launchedId;
    list->urls_.reserve(list->records_.size());
    list->names_.reserve(list->records_.size());
    static const QString streamUrlKey = QStringLiteral("streamUrl");
    static const QString nameKey = QStringLiteral("lectureName");
    // Only a web URL from the answer reaches the player; any other keeps its place empty. The
    // lectures left out are logged once, however many the answer holds.
    qsizetype notPlayed = 0;
    qsizetype firstNotPlayed = -1;
    for (const QVariant& record : std::as_const(list->records_)) {
        const QVariantMap fields = record.toMap();
        const QVariant streamUrl = fields.value(streamUrlKey);
        const std::optional<QString> webUrl = EncryptedPayload::webUrl(streamUrl);
        if (!webUrl && !streamUrl.toString().isEmpty()) {
            if (notPlayed++ == 0) firstNotPlayed = list->urls_.size();
        }
        list->urls_.append(webUrl.value_or(QString()));
        list->names_.append(fields.value(nameKey).toString());
    }
    if (notPlayed > 0)
        qCWarning(zuvoApp).noquote() << notPlayed
                                     << "lecture(s) have no http(s) streamUrl and are not played; "
                                        "the first is lecture"
                                     << firstNotPlayed;
    list->selected_ = selectedIndex(list->records_, launchedId);
    return list;
}

std::shared_ptr<const LectureList> LectureList::read(const QByteArray& plain,
                                                     const QString& launchedId) {
    QElapsedTimer clock;
    clock.start();
    QJsonParseError error{};
    QVariantList records;
    bool isArray = false;
    {
        const QJsonDocument document = QJsonDocument::fromJson(plain, &error);
        isArray = error.error == QJsonParseError::NoError && document.isArray();
        if (isArray) records = document.array().toVariantList();
    }
    std::shared_ptr<LectureList> list = build(std::move(records), launchedId);
    list->isArray_ = isArray;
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
    // in content. Two linear passes, so a long list costs no more than reading it.
    static const QString idKey = QStringLiteral("lectureId");
    qsizetype last = -1;
    for (qsizetype i = records.size() - 1; i >= 0; --i) {
        if (IdText::of(records.at(i).toMap().value(idKey)) == lectureId) {
            last = i;
            break;
        }
    }
    if (last < 0) return 0;
    const QVariant& record = records.at(last);
    for (qsizetype i = 0; i < last; ++i)
        if (records.at(i) == record) return i;
    return last;
}
