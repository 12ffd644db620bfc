/*
 * Implements the span-backed lecture entry. json() exposes the entry's bytes within the shared
 * answer text, fields() parses only that span into a map, and idText() scans the top-level members
 * for lectureId without building a tree. Equality tries byte equality first, then the ids, then a
 * full comparison of the fields.
 */
#include "app/LectureRecord.h"

#include "app/IdText.h"
#include "app/JsonScanner.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

LectureRecord::LectureRecord(std::shared_ptr<const QByteArray> text, qsizetype offset,
                             qsizetype length)
    : text_(std::move(text)), offset_(quint32(offset)), length_(quint32(length)) {}

void LectureRecord::registerConversions() {
    // call_once runs the registration once per process, however many threads make records.
    static std::once_flag once;
    std::call_once(once, [] {
        QMetaType::registerConverter<LectureRecord, QVariantMap>(&LectureRecord::fields);
    });
}

QByteArrayView LectureRecord::json() const {
    if (!text_) return {};
    return QByteArrayView(*text_).sliced(offset_, length_);
}

QVariantMap LectureRecord::fields() const {
    const QByteArrayView text = json();
    // A span that is not an object, such as a bare number, gives an empty map rather than being
    // parsed.
    if (text.isEmpty() || text.front() != '{') return {};
    return QJsonDocument::fromJson(text.toByteArray()).object().toVariantMap();
}

QString LectureRecord::idText() const {
    const QByteArrayView text = json();
    QByteArrayView id;
    // The last member of the name counts, as in the parsed fields.
    JsonScanner::forEachMember(text, [&id](QByteArrayView key, QByteArrayView value) {
        if (JsonScanner::keyIs(key, QLatin1StringView("lectureId"))) id = value;
    });
    if (id.isEmpty()) return {};
    // A quoted value is unescaped as a string. Any other scalar, such as 12, goes through the
    // variant so that it reads as IdText renders it.
    if (id.front() == '"') return JsonScanner::stringValue(id);
    return IdText::of(JsonScanner::variantValue(id));
}

bool operator==(const LectureRecord& a, const LectureRecord& b) {
    const QByteArrayView left = a.json();
    const QByteArrayView right = b.json();
    if (left == right) return true;
    // Equal fields have equal ids: a cheap test first, then the whole entries.
    if (a.idText() != b.idText()) return false;
    // Any non-object span would parse to an empty map, so two different non-object spans would
    // otherwise compare equal.
    if (left.isEmpty() || right.isEmpty() || left.front() != '{' || right.front() != '{')
        return false;
    return a.fields() == b.fields();
}
