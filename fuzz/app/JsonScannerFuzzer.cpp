// Holds the scanner that reads site answers against Qt's JSON reader, which the rest of the
// program uses: both take or refuse the same documents, they agree on the kind and the size of
// the top value, and the elements the scanner walks read back as the reader's.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cstdint>
#include <cstdlib>

#include "app/JsonScanner.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    const bool taken = error.error == QJsonParseError::NoError;
    const JsonScanner::Scan scan = JsonScanner::scan(text);
    check(taken == (scan.kind != JsonScanner::Kind::Invalid));
    if (!taken) return 0;
    check(document.isArray() == (scan.kind == JsonScanner::Kind::Array));
    if (document.isObject()) {
        // The reader keeps one member of a repeated key; the scanner counts every member.
        check(scan.topCount >= document.object().size());
        return 0;
    }
    const QJsonArray array = document.array();
    check(scan.topCount == array.size());
    // The first element over a small value bound is the one a scan of each element finds, and
    // the first over a byte bound the first longer span.
    constexpr qsizetype topValues = 3;
    constexpr qsizetype topBytes = 8;
    const JsonScanner::Scan bounded =
        JsonScanner::scan(text, -1, {.values = topValues, .bytes = topBytes});
    qsizetype firstOverValues = -1;
    qsizetype firstOverBytes = -1;
    qsizetype index = 0;
    JsonScanner::forEachElement(text, [&](QByteArrayView element) {
        check(index < array.size());
        check(JsonScanner::variantValue(element) == array.at(index).toVariant());
        if (firstOverValues < 0 && JsonScanner::scan(element, topValues).overLimit)
            firstOverValues = index;
        if (firstOverBytes < 0 && element.size() > topBytes) firstOverBytes = index;
        ++index;
    });
    check(index == array.size());
    check(bounded.firstOverValues == firstOverValues);
    check(bounded.firstOverBytes == firstOverBytes);
    return 0;
}
