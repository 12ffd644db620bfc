#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <memory>

// One entry of a lecture answer, held as the span of its JSON text inside the answer's text,
// which all entries of the answer share: a long list costs three words an entry, not a parsed
// tree. It travels in a QVariant (stored inside the variant, no allocation), where toMap()
// parses it into the entry's fields (a registered conversion; an entry that is not a JSON
// object gives an empty map) and == compares the fields (so two entries equal in content are
// equal whatever their spacing or key order).
//
// Immutable; copies share the text. Thread: any.
class LectureRecord {
public:
    LectureRecord() = default;
    // The entry at `offset`, `length` bytes long, of `text` (a JSON text the caller checked).
    LectureRecord(std::shared_ptr<const QByteArray> text, qsizetype offset, qsizetype length);

    // Makes toMap() of a QVariant holding a record work; called by whoever makes records.
    static void registerConversions();

    QByteArrayView json() const;
    // The entry's fields (empty when it is not a JSON object). Parses the span each call.
    QVariantMap fields() const;
    // The text of the entry's `lectureId` (IdText), found without parsing the whole entry.
    QString idText() const;

    friend bool operator==(const LectureRecord& a, const LectureRecord& b);
    friend bool operator!=(const LectureRecord& a, const LectureRecord& b) { return !(a == b); }

private:
    std::shared_ptr<const QByteArray> text_;
    quint32 offset_ = 0;
    quint32 length_ = 0;
};

// Held inside a QVariant: the shared text pointer moves like plain bytes.
Q_DECLARE_TYPEINFO(LectureRecord, Q_RELOCATABLE_TYPE);
Q_DECLARE_METATYPE(LectureRecord)
