/*
 * Decodes HTTP bodies as property lists into Qt values. A body starting with "bplist00" is first
 * sized by BinaryPlistBudget from its object table, then parsed by libplist and rewritten as XML
 * text; any other body goes straight to the XML step. Both paths end in XmlPlistReader, which
 * walks the XML with QXmlStreamReader, builds maps, lists and scalars, and keeps the first failure
 * reason. responseObjectForResponse runs the base-class gate first and chains any read error over
 * what the gate left. The other methods create, copy and archive the format and read-option
 * values, which decoding never consults.
 */
#include "http/BVPropertyListResponseSerializer.h"

#include "http/BVSerializationSupport.h"

#include <QDateTime>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace {

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

// Nesting limit for XmlPlistReader::readValue. The top-level value is depth 0, so a value may sit
// inside at most 512 containers before the read fails.
constexpr int kMaximumDepth = 512;

// The size of the tree a binary property list expands to, worked out from its object table
// before anything is expanded. The reader copies a shared object at every reference to it, so a
// few hundred bytes of references to references can expand to gigabytes; each use is counted.
class BinaryPlistBudget {
public:
    // Caps on the expanded tree: a million nodes, and 32 MiB of estimated bytes, where each node
    // costs its payload plus kNodeOverhead.
    static constexpr quint64 kMaximumObjects = 1'000'000;
    static constexpr quint64 kMaximumBytes = 32 * 1024 * 1024;

    // Within lets libplist parse the data. Over means the expansion passes a cap. Malformed means
    // the trailer, offsets or object headers are inconsistent, so libplist is never given the
    // data.
    enum class Verdict { Within, Over, Malformed };

    // Each call builds a throwaway budget and does one walk, so no state is kept between bodies.
    static Verdict check(const QByteArray& data) {
        BinaryPlistBudget budget(data);
        return budget.run();
    }

private:
    explicit BinaryPlistBudget(const QByteArray& data)
        : bytes_(reinterpret_cast<const uchar*>(data.constData())), size_(quint64(data.size())) {}

    // Reads a big-endian unsigned number `width` bytes wide, e.g. bytes 01 02 with width 2 give
    // 258. It does no bounds check of its own; the callers check first.
    quint64 readNumber(quint64 at, unsigned width) const {
        quint64 value = 0;
        for (unsigned i = 0; i < width; ++i) value = (value << 8) | bytes_[at + i];
        return value;
    }

    // The element count of the object at `at` and where its contents start.
    bool countOf(quint64 at, quint64& count, quint64& contents) const {
        // A low nibble below 15 is the count itself. 0x0F means the count follows as an integer
        // object (marker 0x1n, 2^n bytes wide), e.g. 0x5F 0x10 0x20 gives count 32 with contents
        // at at+3.
        const unsigned info = bytes_[at] & 0x0F;
        contents = at + 1;
        if (info != 0x0F) {
            count = info;
            return true;
        }
        if (contents >= end_ || (bytes_[contents] & 0xF0) != 0x10) return false;
        const unsigned width = 1u << (bytes_[contents] & 0x0F);
        // n above 3 gives a width over 8, which is rejected so readNumber never shifts past 64
        // bits.
        if (width > 8 || contents + 1 + width > end_) return false;
        count = readNumber(contents + 1, width);
        contents += 1 + width;
        return true;
    }

    // The payload size of object `index` and its references (none for a leaf).
    bool describe(quint64 index, quint64& payload, quint64& firstRef, quint64& refs) const {
        // Finds the object through the offset table. An offset inside the 8-byte header, or at or
        // past the trailer, is malformed.
        const quint64 at = readNumber(offsetTable_ + index * offsetSize_, offsetSize_);
        if (at < 8 || at >= end_) return false;
        // The type nibbles follow the binary property-list markers: 0 singletons, 1 integer, 2
        // real, 3 date, 4 data, 5 ASCII string, 6 UTF-16 string, 8 UID, A array, C set, D
        // dictionary.
        const unsigned type = bytes_[at] >> 4;
        const unsigned info = bytes_[at] & 0x0F;
        refs = 0;
        quint64 count = 0, contents = 0;
        switch (type) {
            case 0x0:
                payload = 0;
                return true;
            case 0x1:
            case 0x2:
                // Integers and reals store 2^(info & 7) bytes, e.g. marker 0x13 gives 8.
                payload = 1u << (info & 7);
                return true;
            case 0x3:
                payload = 8;
                return true;
            case 0x8:
                payload = info + 1;
                return true;
            case 0x4:
            case 0x5:
            case 0x6:
                if (!countOf(at, count, contents)) return false;
                // UTF-16 strings count two-byte units, so a count of 3 is 6 payload bytes. count
                // <= end_ is tested first, so a product that wrapped cannot pass the second test.
                payload = type == 0x6 ? count * 2 : count;
                return count <= end_ && contents + payload <= end_;
            case 0xA:
            case 0xC:
            case 0xD:
                if (!countOf(at, count, contents)) return false;
                // A dictionary holds count key references followed by count value references, so
                // it has twice as many references. The whole reference list must end before the
                // trailer.
                refs = type == 0xD ? count * 2 : count;
                payload = 0;
                firstRef = contents;
                return count <= end_ && contents + refs * refSize_ <= end_;
            // Any other marker is treated as malformed.
            default:
                return false;
        }
    }

    Verdict run() {
        // Needs at least the 8-byte header and the 32-byte trailer.
        if (size_ < 8 + 32) return Verdict::Malformed;
        // Trailer layout: byte 6 is the offset width and byte 7 the reference width, followed by
        // the object count, the top object and the offset-table position, each 8 bytes.
        const quint64 trailer = size_ - 32;
        offsetSize_ = bytes_[trailer + 6];
        refSize_ = bytes_[trailer + 7];
        const quint64 objects = readNumber(trailer + 8, 8);
        const quint64 top = readNumber(trailer + 16, 8);
        offsetTable_ = readNumber(trailer + 24, 8);
        end_ = trailer;
        // The offset table must lie between header and trailer and hold an entry for each object.
        // objects <= size_ bounds the per-object vectors below by the data size.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || objects == 0 ||
            objects > size_ || top >= objects || offsetTable_ < 8 || offsetTable_ > trailer ||
            (trailer - offsetTable_) / offsetSize_ < objects)
            return Verdict::Malformed;

        // Post-order walk with memoised totals; a reference back into the walk is a cycle.
        enum : quint8 { Unseen, Open, Done };
        // Per-object visit state and memoised subtree totals: nodes counts tree nodes and weight
        // counts estimated bytes.
        std::vector<quint8> state(objects, Unseen);
        std::vector<quint64> nodes(objects, 0), weight(objects, 0);
        // One open object: its index, where its references start, how many it has, and which one
        // to visit next.
        struct Frame {
            quint64 index, firstRef, refs, next;
        };
        std::vector<Frame> stack;
        // Opening an object starts its totals with itself, 1 node and payload + 16 bytes, and
        // pushes it on the stack.
        const auto open = [&](quint64 index) {
            quint64 payload = 0, firstRef = 0, refs = 0;
            if (!describe(index, payload, firstRef, refs)) return false;
            state[index] = Open;
            nodes[index] = 1;
            weight[index] = payload + kNodeOverhead;
            stack.push_back({index, firstRef, refs, 0});
            return true;
        };
        if (!open(top)) return Verdict::Malformed;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            // All children are done, so the object closes and adds its totals to its parent. Sums
            // are clamped at cap + 1, so they cannot overflow and the cap test still trips.
            if (frame.next == frame.refs) {
                state[frame.index] = Done;
                const quint64 index = frame.index;
                stack.pop_back();
                if (!stack.empty()) {
                    const quint64 parent = stack.back().index;
                    nodes[parent] = std::min(nodes[parent] + nodes[index], kMaximumObjects + 1);
                    weight[parent] = std::min(weight[parent] + weight[index], kMaximumBytes + 1);
                    if (nodes[parent] > kMaximumObjects || weight[parent] > kMaximumBytes)
                        return Verdict::Over;
                }
                continue;
            }
            // Reads the next child reference, refSize_ bytes wide.
            const quint64 child = readNumber(frame.firstRef + frame.next * refSize_, refSize_);
            ++frame.next;
            if (child >= objects) return Verdict::Malformed;
            // An Open child is on the current path, so the reference closes a cycle.
            if (state[child] == Open) return Verdict::Malformed;
            // A Done child is shared, and its whole total is added again because the reader copies
            // it at each reference. E.g. an array whose 2 references both name one finished
            // 1000-node array gains 2000 nodes.
            if (state[child] == Done) {
                Frame& parent = stack.back();
                nodes[parent.index] =
                    std::min(nodes[parent.index] + nodes[child], kMaximumObjects + 1);
                weight[parent.index] =
                    std::min(weight[parent.index] + weight[child], kMaximumBytes + 1);
                if (nodes[parent.index] > kMaximumObjects || weight[parent.index] > kMaximumBytes)
                    return Verdict::Over;
                continue;
            }
            // An unseen child is opened now; its totals reach the parent when it closes.
            if (!open(child)) return Verdict::Malformed;
        }
        // A top object with no references never passes through the parent branch, so its own
        // weight is checked here, e.g. a 40 MiB data object is Over.
        return nodes[top] > kMaximumObjects || weight[top] > kMaximumBytes ? Verdict::Over
                                                                           : Verdict::Within;
    }

    // The estimated cost per node, added to each object's payload.
    static constexpr quint64 kNodeOverhead = 16;

    const uchar* bytes_;
    quint64 size_;
    // The start of the trailer, which is the limit for every object read.
    quint64 end_ = 0;
    quint64 offsetTable_ = 0;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
};

// Reads an XML property list with QXmlStreamReader. libplist's own tree getters assert on
// strings and keys whose stored length differs from their C length (a NUL inside, some
// UTF-16 text of binary lists), which would abort the process on a hostile body; so the
// tree is never read through them.
class XmlPlistReader {
public:
    explicit XmlPlistReader(const QByteArray& data) : reader_(data) {}

    // Skips to the first start element. One optional <plist> wrapper is passed over, and the next
    // element is read as the value, so "<plist><true/></plist>" and a bare "<integer>5</integer>"
    // both succeed.
    QVariant read(QString* failure) {
        QVariant result;
        bool seenPlist = false;
        while (!reader_.atEnd()) {
            const auto token = reader_.readNext();
            if (token != QXmlStreamReader::StartElement) continue;
            if (!seenPlist && reader_.name() == QLatin1String("plist")) {
                seenPlist = true;
                continue;
            }
            if (!readValue(0, &result)) break;
            // Whatever follows the one value must be the end of the document.
            while (!reader_.atEnd()) {
                const auto next = reader_.readNext();
                if (next == QXmlStreamReader::StartElement) {
                    fail(QStringLiteral("More than one top-level value"));
                    break;
                }
                if (next == QXmlStreamReader::Characters && !reader_.isWhitespace()) {
                    fail(QStringLiteral("Unexpected text after the value"));
                    break;
                }
            }
            break;
        }
        // A reason recorded by fail takes precedence over the reader's own error. A document with
        // no value element ends as "No value".
        if (failure_.isEmpty() && reader_.hasError()) failure_ = reader_.errorString();
        if (failure_.isEmpty() && !result.isValid()) failure_ = QStringLiteral("No value");
        if (!failure_.isEmpty()) {
            *failure = failure_;
            return {};
        }
        return result;
    }

private:
    // Keeps only the first reason, so the innermost failure reaches the caller. It returns false
    // so callers can return it directly.
    bool fail(const QString& why) {
        if (failure_.isEmpty()) failure_ = why;
        return false;
    }

    // The next token that is neither white space nor a comment (or the last one read when
    // the document ends or fails).
    QXmlStreamReader::TokenType nextSignificant() {
        QXmlStreamReader::TokenType token;
        do {
            token = reader_.readNext();
        } while (!reader_.atEnd() &&
                 ((token == QXmlStreamReader::Characters && reader_.isWhitespace()) ||
                  token == QXmlStreamReader::Comment));
        return token;
    }

    // The text of the current simple element, up to its end tag.
    bool text(QString* out) {
        *out = reader_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        return !reader_.hasError() || fail(reader_.errorString());
    }

    // Reads the value whose start tag is current, through its end tag.
    bool readValue(int depth, QVariant* out) {
        if (depth > kMaximumDepth) return fail(QStringLiteral("Nested too deeply"));
        const QString name = reader_.name().toString();
        QString content;
        if (name == QLatin1String("dict")) {
            QVariantMap map;
            while (true) {
                // Children are read through their own end tags, so the next EndElement found here
                // is the dictionary's own.
                const auto token = nextSignificant();
                if (token == QXmlStreamReader::EndElement) break;
                if (token == QXmlStreamReader::Invalid || reader_.atEnd())
                    return fail(reader_.errorString());
                if (token != QXmlStreamReader::StartElement ||
                    reader_.name() != QLatin1String("key"))
                    return fail(QStringLiteral("Expected a key in a dictionary"));
                QString key;
                if (!text(&key)) return false;
                // The element after a key must start its value.
                if (nextSignificant() != QXmlStreamReader::StartElement)
                    return fail(QStringLiteral("A key without a value"));
                QVariant value;
                if (!readValue(depth + 1, &value)) return false;
                // With a duplicate key, the later value replaces the earlier one.
                map.insert(key, value);
            }
            *out = map;
            return true;
        }
        if (name == QLatin1String("array")) {
            QVariantList list;
            while (true) {
                const auto token = nextSignificant();
                if (token == QXmlStreamReader::EndElement) break;
                if (token == QXmlStreamReader::Invalid || reader_.atEnd())
                    return fail(reader_.errorString());
                if (token != QXmlStreamReader::StartElement)
                    return fail(QStringLiteral("Unexpected content in an array"));
                QVariant value;
                if (!readValue(depth + 1, &value)) return false;
                list.append(value);
            }
            *out = list;
            return true;
        }
        if (name == QLatin1String("true") || name == QLatin1String("false")) {
            // The text is read only to consume the end tag; its content is ignored.
            if (!text(&content)) return false;
            *out = QVariant(name == QLatin1String("true"));
            return true;
        }
        // Every remaining element has its text read once, including unknown names, which then fail
        // below.
        if (!text(&content)) return false;
        // A <key> outside a dictionary reads as a plain string.
        if (name == QLatin1String("string") || name == QLatin1String("key")) {
            *out = content;
            return true;
        }
        if (name == QLatin1String("integer")) {
            const QString number = content.trimmed();
            bool ok = false;
            // Signed 64-bit is tried first and unsigned second, so "-1" gives qlonglong -1,
            // 18446744073709551615 gives qulonglong, and anything larger fails.
            const qlonglong value = number.toLongLong(&ok, 10);
            if (ok) {
                *out = QVariant(value);
                return true;
            }
            const qulonglong large = number.toULongLong(&ok, 10);
            if (ok) {
                *out = QVariant(large);
                return true;
            }
            return fail(QStringLiteral("Invalid integer"));
        }
        if (name == QLatin1String("real")) {
            bool ok = false;
            const double value = content.trimmed().toDouble(&ok);
            if (!ok) return fail(QStringLiteral("Invalid real"));
            *out = QVariant(value);
            return true;
        }
        if (name == QLatin1String("data")) {
            QByteArray base64 = content.toLatin1();
            // White space is stripped before strict base64 decoding, so wrapped lines are
            // accepted.
            base64.replace(' ', "").replace('\n', "").replace('\t', "").replace('\r', "");
            const auto decoded =
                QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) return fail(QStringLiteral("Invalid data"));
            *out = QVariant(decoded.decoded.isNull() ? QByteArray("") : decoded.decoded);
            return true;
        }
        if (name == QLatin1String("date")) {
            // ISO 8601 text carrying an offset is shifted to UTC, so every date comes back in UTC.
            const QDateTime date = QDateTime::fromString(content.trimmed(), Qt::ISODate);
            if (!date.isValid()) return fail(QStringLiteral("Invalid date"));
            *out = QVariant(date.toUTC());
            return true;
        }
        return fail(QStringLiteral("Unknown element <%1>").arg(name));
    }

    QXmlStreamReader reader_;
    QString failure_;
};

}  // namespace

BVPropertyListResponseSerializer::BVPropertyListResponseSerializer() {
    // Only application/x-plist passes the base-class content-type check.
    setAcceptableContentTypes(QSet<QString>{QStringLiteral("application/x-plist")});
}

std::shared_ptr<BVPropertyListResponseSerializer> BVPropertyListResponseSerializer::serializer() {
    // 100 is the same code as XMLFormat_v1_0 in the request serializer.
    return serializerWithFormat(100, 0);
}

std::shared_ptr<BVPropertyListResponseSerializer>
BVPropertyListResponseSerializer::serializerWithFormat(unsigned format, unsigned readOptions) {
    auto serializer = std::make_shared<BVPropertyListResponseSerializer>();
    serializer->setFormat(format);
    serializer->setReadOptions(readOptions);
    return serializer;
}

QVariant BVPropertyListResponseSerializer::propertyListWithData(const QByteArray& data,
                                                                std::optional<Error>* error) {
    // Sets *error only when the caller passed a pointer, and always returns an invalid QVariant.
    const auto fail = [&](const QString& reason) {
        if (error) *error = BVFormatReadError(reason);
        return QVariant();
    };
    QByteArray xml = data;
    if (data.startsWith("bplist00")) {
        // Binary lists are read by libplist and handed on in its XML form.
        if (data.size() > std::numeric_limits<int32_t>::max())
            return fail(QStringLiteral("Property list too large"));
        // The budget runs before libplist, so an oversized expansion is never built.
        switch (BinaryPlistBudget::check(data)) {
            case BinaryPlistBudget::Verdict::Within:
                break;
            case BinaryPlistBudget::Verdict::Over:
                return fail(QStringLiteral("The property list expands beyond the accepted size"));
            case BinaryPlistBudget::Verdict::Malformed:
                return fail(QStringLiteral("The data is no binary property list"));
        }
        plist_t root = nullptr;
        plist_from_bin(data.constData(), static_cast<uint32_t>(data.size()), &root);
        // The holder frees the tree on every return path below.
        PlistPtr holder(root, plist_free);
        if (!root) return fail(QStringLiteral("The data is no binary property list"));
        char* text = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &text, &length);
        if (!text) return fail(QStringLiteral("The binary property list cannot be read"));
        // The XML text is copied before plist_to_xml_free releases libplist's buffer.
        xml = QByteArray(text, static_cast<qsizetype>(length));
        plist_to_xml_free(text);
    }
    QString failure;
    // Both the binary and the XML path end in this one reader.
    const QVariant object = XmlPlistReader(xml).read(&failure);
    if (!object.isValid()) return fail(failure);
    return object;
}

QVariant BVPropertyListResponseSerializer::responseObjectForResponse(
    const std::optional<HTTPURLResponse>& response, const QByteArray& data,
    std::optional<Error>* error) const {
    // When the base-class gate reports failure, nothing is decoded.
    if (failsValidationGate(response, data, error)) return {};
    // An empty body returns no object without writing *error.
    if (data.isEmpty()) return {};
    std::optional<Error> readerError;
    QVariant object = propertyListWithData(data, &readerError);
    // The reader's error is chained over whatever the gate left in *error.
    if (error) *error = BVErrorChainingUnderlying(readerError, *error);
    return object;
}

// make_shared cannot reach the protected copy constructor, so the copy is built with new.
std::shared_ptr<BVHTTPResponseSerializer> BVPropertyListResponseSerializer::copy() const {
    return std::shared_ptr<BVPropertyListResponseSerializer>(
        new BVPropertyListResponseSerializer(*this));
}

QString BVPropertyListResponseSerializer::className() const {
    return QStringLiteral("BVPropertyListResponseSerializer");
}

void BVPropertyListResponseSerializer::encodeWithCoder(QVariantMap& coder) const {
    BVHTTPResponseSerializer::encodeWithCoder(coder);
    coder.insert(QStringLiteral("format"), qulonglong(format_));
    coder.insert(QStringLiteral("readOptions"), qulonglong(readOptions_));
}

// When BVArchivedUnsigned gives no value for a key, that field keeps its current value.
void BVPropertyListResponseSerializer::decodeWithCoder(const QVariantMap& coder) {
    BVHTTPResponseSerializer::decodeWithCoder(coder);
    if (const auto format = BVArchivedUnsigned(coder, QStringLiteral("format")))
        format_ = static_cast<unsigned>(*format);
    if (const auto options = BVArchivedUnsigned(coder, QStringLiteral("readOptions")))
        readOptions_ = static_cast<unsigned>(*options);
}
