#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>

class QByteArray;

// A lecture answer read into the forms the program uses: the records in answer order (the
// session record's `lectureListArray`), each lecture's media URL and title for the play list
// (read from its record when asked, by index), and the position of the launched lecture.
// Reading a long list costs time in proportion to its length, so the program reads it on a
// worker thread and hands the finished object to the GUI thread, where taking it over costs
// nothing more (the object is shared, not copied; the play list holds it too).
//
// A read answer is never made into a parsed tree: each record is a LectureRecord, the span of
// its text in the answer (which the list keeps, shared), read into fields only when asked
// (QVariant::toMap()). A record then costs about 32 bytes whatever its text (its place in the
// record list), so the number of records an answer may hold is bounded (recordLimit()): an
// answer beyond it is refused as unreadable, and so is one with a record of more values or
// bytes than a site record may hold (EncryptedPayload::MaxRecordValues, MaxRecordBytes), since
// toMap() makes a tree of it and url() and name() read its text on each call.
//
// Immutable once made: any thread may read it. Freeing a long one also takes time in proportion
// to its length; drop the last reference off the GUI thread (WorkerPool::dispose).
class LectureList {
public:
    // `plain` (a deciphered lecture answer) read as above, choosing the lecture `launchedId`.
    // An answer that is not a JSON array reads as an empty list, with isArray() false; so does
    // one with more records than recordLimit() allows, or a record of more values than
    // EncryptedPayload::MaxRecordValues or a text longer than EncryptedPayload::MaxRecordBytes,
    // with isOverLimit() true as well (logged).
    // Any thread; takes time in proportion to the answer.
    static std::shared_ptr<const LectureList> read(const QByteArray& plain,
                                                   const QString& launchedId);
    // The same from records already parsed. Any thread.
    static std::shared_ptr<const LectureList> fromRecords(QVariantList records,
                                                          const QString& launchedId);

    // The most records an answer of `textBytes` bytes may hold: up to MinRecordLimit whatever
    // its size; beyond that one record for every MinRecordBytes bytes of text, and never more
    // than MaxRecordLimit. So the list's memory stays within a few times the answer's text.
    static qsizetype recordLimit(qsizetype textBytes);
    static constexpr qsizetype MinRecordLimit = 16'384;
    static constexpr qsizetype MaxRecordLimit = qsizetype(1) << 20;
    static constexpr qsizetype MinRecordBytes = 9;

    // The index to select in `records` for the launched `lectureId`: the position of the first
    // record equal in content to the last one carrying that id; 0 when none does (or the id is
    // empty). Linear in the list. Pure: any thread.
    static qsizetype selectedIndex(const QVariantList& records, const QString& lectureId);

    // The records in answer order.
    const QVariantList& records() const { return records_; }
    // The number of records.
    qsizetype size() const { return records_.size(); }
    // Record `index`'s `streamUrl` as written, when it is an http or https URL with a host
    // (AuthManager::isStreamUrl: characters a strict URL parser refuses, such as raw spaces or
    // "|", are encoded later, when the media URL is made), else "" (the lecture keeps its place
    // but is not played). Read from the record each call, in time
    // linear in the record's text (at most EncryptedPayload::MaxRecordBytes). `index` must lie
    // inside the list.
    QString url(qsizetype index) const;
    // Record `index`'s `lectureName` as text ("" when absent); read as url() is.
    QString name(qsizetype index) const;
    // url() and name() of every record, in order: made on each call, in time and memory
    // linear in the list (the program reads single lectures by index instead).
    QStringList urls() const;
    QStringList names() const;
    // The lecture id the selection was made for, and the selected position (see
    // selectedIndex).
    const QString& launchedId() const { return launchedId_; }
    qsizetype selected() const { return selected_; }
    // Whether the answer was a JSON array that could be read (always true for fromRecords).
    bool isArray() const { return isArray_; }
    // Whether the answer was refused for its number of records or a record's size.
    bool isOverLimit() const { return overLimit_; }
    // How long reading took, in milliseconds (parsing and the selection): a measurement
    // of the read itself, for whoever times it.
    double readMilliseconds() const { return readMilliseconds_; }

private:
    LectureList() = default;
    // A list of `records` with its selection filled (the lectures not played logged).
    static std::shared_ptr<LectureList> build(QVariantList records, const QString& launchedId);
    // Reads the checked array `plain` of `count` elements into records and the selection.
    void readRecords(const QByteArray& plain, qsizetype count);
    // Logs the lectures left out of the play list (no web URL), once for the whole list.
    static void logNotPlayed(qsizetype notPlayed, qsizetype firstNotPlayed);

    QVariantList records_;
    QString launchedId_;
    qsizetype selected_ = 0;
    bool isArray_ = true;
    bool overLimit_ = false;
    double readMilliseconds_ = 0;
};
