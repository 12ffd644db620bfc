// Feeds arbitrary bytes to the readers of the URL session's outside input and checks what
// they let through:
// - resume data: anything accepted names a plain base name (no "/", no "..", not hidden), an
//   http(s) URL with a host and an offset from 0, and reads back the same after a round trip;
// - configuration archives: anything accepted archives to the same bytes again;
// - Content-Length values: -1 or the value of decimal digits only;
// - suggested file names: never a path, ".", ".." or empty, at most 255 bytes of UTF-8.
//
// Input layout: one mode byte, then the input.

#include "platform/HTTPURLResponse.h"
#include "platform/URLSessionConfiguration.h"
#include "platform/URLSessionResumeData.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void resumeData(const QByteArray& bytes) {
    const auto data = URLSessionResumeData::decode(bytes);
    if (!data) return;
    check(!data->file.isEmpty() && !data->file.contains(QLatin1Char('/')) &&
          !data->file.contains(QLatin1Char('\\')) && !data->file.contains(QLatin1String("..")) &&
          !data->file.startsWith(QLatin1Char('.')));
    const QString scheme = data->url.scheme().toLower();
    check(scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    check(!data->url.host().isEmpty() && data->offset >= 0);
    const auto again = URLSessionResumeData::decode(data->encode());
    check(again && again->file == data->file && again->url == data->url &&
          again->offset == data->offset && again->entityTag == data->entityTag &&
          again->lastModified == data->lastModified && again->headers == data->headers);
}

void configuration(const QByteArray& bytes) {
    const auto configuration = URLSessionConfiguration::fromArchive(bytes);
    if (!configuration) return;
    check(configuration->identifier().has_value() ==
          (configuration->kind() == URLSessionConfiguration::Kind::Identified));
    const auto again = URLSessionConfiguration::fromArchive(configuration->archive());
    check(again && again->archive() == configuration->archive());
}

void contentLength(const QByteArray& bytes) {
    const QString text = QString::fromUtf8(bytes);
    const qint64 length = HTTPURLResponse::parseContentLength(text);
    if (length < 0) {
        check(length == -1);
        return;
    }
    const QString digits = text.trimmed();
    for (const QChar c : digits) check(c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    check(digits.toLongLong() == length);
}

void fileName(const QByteArray& bytes) {
    const QString name = HTTPURLResponse::safeFileName(QString::fromUtf8(bytes));
    check(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."));
    check(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')));
    check(name.toUtf8().size() <= 255);
    for (const QChar c : name) check(c.unicode() >= 0x20 && c.unicode() != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] % 4) {
        case 0:
            resumeData(input);
            break;
        case 1:
            configuration(input);
            break;
        case 2:
            contentLength(input);
            break;
        default:
            fileName(input);
            break;
    }
    return 0;
}
