#pragma once

#include <QByteArrayView>
#include <QString>
#include <QVariant>

// A JSON reader that builds nothing: it checks a document in one pass and counts its values,
// and walks the elements of an array or the members of an object of a document it checked,
// handing out the byte spans of their texts. The program reads site answers with it before any
// tree is built, so that the size of what parsing makes stays bounded by what it counted, and
// reads long lecture lists straight into compact records.
//
// The grammar is JSON's (RFC 8259) as the program's JSON reader takes it: one object or array
// with optional white space around it (a leading UTF-8 byte order mark allowed), strings of valid
// UTF-8 (raw control characters and any escaped character taken, as that reader takes them),
// at most MaxDepth levels of nesting.
//
// Stateless; its memory use does not grow with the text (the nesting is held in a fixed array).
// Thread: any.
class JsonScanner {
public:
    static constexpr int MaxDepth = 1024;

    enum class Kind { Invalid, Object, Array };

    struct Scan {
        // Invalid when the text is not one JSON object or array (or nests deeper than MaxDepth,
        // or holds more values than the limit: then `overLimit`).
        Kind kind = Kind::Invalid;
        bool overLimit = false;
        // Values at every level, the document itself included (counted up to the limit).
        qsizetype values = 0;
        // Elements of the top array, or members of the top object.
        qsizetype topCount = 0;
        // The index of the first top element (or member's value) holding more values, itself
        // and all its levels counted, than TopLimits::values; -1 when none does (or no limit).
        // Meant for a text of kind Array or Object.
        qsizetype firstOverValues = -1;
        // The same for a top element whose text is longer than TopLimits::bytes.
        qsizetype firstOverBytes = -1;
    };

    // Bounds on each element of the top array (or value of the top object); -1: none.
    struct TopLimits {
        qsizetype values = -1;
        qsizetype bytes = -1;  // of the element's text, as forEachElement() hands it out
    };

    // Checks `text` and counts its values; stops as soon as more than `valueLimit` are seen.
    static Scan scan(QByteArrayView text, qsizetype valueLimit = -1);
    // The same, and reports the first top element beyond `topLimits` (without stopping).
    static Scan scan(QByteArrayView text, qsizetype valueLimit, TopLimits topLimits);

    // For a text that scan() accepted as an array (white space around it allowed): calls
    // `visit(element)` with the span of each element's text, in order.
    template <typename Visit>
    static void forEachElement(QByteArrayView array, Visit&& visit) {
        qsizetype pos = skipSpace(array, array.startsWith("\xef\xbb\xbf") ? 3 : 0);
        if (pos >= array.size() || array[pos] != '[') return;
        pos = skipSpace(array, pos + 1);
        if (pos < array.size() && array[pos] == ']') return;
        while (pos < array.size()) {
            const qsizetype end = skipValue(array, pos);
            visit(array.sliced(pos, end - pos));
            pos = skipSpace(array, end);
            if (pos >= array.size() || array[pos] != ',') return;
            pos = skipSpace(array, pos + 1);
        }
    }

    // For the text of an object in a checked document: calls `visit(key, value)` for each
    // member, in order, with the key's raw text (quotes included) and the value's span.
    template <typename Visit>
    static void forEachMember(QByteArrayView object, Visit&& visit) {
        qsizetype pos = skipSpace(object, 0);
        if (pos >= object.size() || object[pos] != '{') return;
        pos = skipSpace(object, pos + 1);
        while (pos < object.size() && object[pos] == '"') {
            const qsizetype keyEnd = skipValue(object, pos);
            const QByteArrayView key = object.sliced(pos, keyEnd - pos);
            pos = skipSpace(object, keyEnd);
            pos = skipSpace(object, pos + 1);  // the colon
            const qsizetype valueEnd = skipValue(object, pos);
            visit(key, object.sliced(pos, valueEnd - pos));
            pos = skipSpace(object, valueEnd);
            if (pos >= object.size() || object[pos] != ',') return;
            pos = skipSpace(object, pos + 1);
        }
    }

    // Whether the raw key text (quotes included) of a checked document names `name` (ASCII).
    static bool keyIs(QByteArrayView rawKey, QLatin1StringView name);
    // The text of a checked string value (quotes included), its escapes resolved.
    static QString stringValue(QByteArrayView rawString);
    // A checked value as the program's JSON reader gives it (QJsonValue::toVariant). Costs a
    // parse of the span: meant for the odd small value, not for long texts.
    static QVariant variantValue(QByteArrayView value);

    // The position of the first byte at or after `pos` that is not white space.
    static qsizetype skipSpace(QByteArrayView text, qsizetype pos);
    // The end of the value that starts at `pos` of a checked document.
    static qsizetype skipValue(QByteArrayView text, qsizetype pos);
};
