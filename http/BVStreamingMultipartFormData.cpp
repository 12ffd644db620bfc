/*
 * Builds a multipart/form-data upload that streams from its parts instead of holding one body in
 * memory. Each append call composes the part's Content-Disposition and Content-Type headers with
 * escaped text, then hands headers, body source and exact length to appendPart(). appendPart()
 * queues a body part on the shared BVMultipartBodyStream with the builder's boundary and encoding.
 * requestByFinalizingMultipartFormData() must come after the last append: it marks the first and
 * last boundaries, installs a factory that copies the stream for each load, and sets the length
 * headers.
 */
#include "http/BVStreamingMultipartFormData.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRandomGenerator>

#include <sys/stat.h>

#include <cerrno>

namespace {

// Domain of the errors the file-URL append returns; each carries code -1000.
const QString kRequestErrorDomain = QStringLiteral("com.brivaloe.error.serialization.request");

// Escapes text placed inside a part header the way browsers do, so that a name, file name or
// MIME type can neither end its quoted string nor start a new header line.
QString escapedHeaderText(QString text) {
    // Example: the name a"b becomes a%22b, so it cannot close name="..." early.
    text.replace(QLatin1Char('"'), QLatin1String("%22"));
    text.replace(QLatin1Char('\r'), QLatin1String("%0D"));
    text.replace(QLatin1Char('\n'), QLatin1String("%0A"));
    return text;
}

QVariantMap fileHeaders(const QString& name, const QString& fileName, const QString& mimeType) {
    return {{QStringLiteral("Content-Disposition"),
             QStringLiteral("form-data; name=\"%1\"; filename=\"%2\"")
                 .arg(escapedHeaderText(name), escapedHeaderText(fileName))},
            {QStringLiteral("Content-Type"), escapedHeaderText(mimeType)}};
}

// The key is the untranslated text, looked up in the "BVNetworking" translation context.
Error requestError(const char* key) {
    return Error(
        kRequestErrorDomain, -1000,
        {{Error::LocalizedFailureReasonKey, QCoreApplication::translate("BVNetworking", key)}});
}

void store(std::optional<Error>* slot, Error error) {
    // A null slot lets callers ignore the error; the return value still reports the failure.
    if (slot) *slot = std::move(error);
}

bool holdsLineBreak(const QString& text) {
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

}  // namespace

BVStreamingMultipartFormData::BVStreamingMultipartFormData(const URLRequest& request,
                                                           const QString& stringEncoding)
    : request_(request),
      stringEncoding_(stringEncoding),
      bodyStream_(BVMultipartBodyStream::initWithStringEncoding(stringEncoding)) {
    // Boundaries come from the operating system's random source, so they cannot be predicted from
    // earlier ones.
    auto* random = QRandomGenerator::system();
    const quint32 first = random->generate();
    const quint32 second = random->generate();
    // Example: 0x1a2b and 0xff give "Boundary+00001A2B000000FF"; each number is padded to eight
    // digits before the whole is upper-cased.
    boundary_ = QStringLiteral("Boundary+") + QStringLiteral("%1%2")
                                                  .arg(first, 8, 16, QLatin1Char('0'))
                                                  .arg(second, 8, 16, QLatin1Char('0'))
                                                  .toUpper();
}

std::shared_ptr<BVStreamingMultipartFormData> BVStreamingMultipartFormData::initWithURLRequest(
    const URLRequest& request, const QString& stringEncoding) {
    return std::make_shared<BVStreamingMultipartFormData>(request, stringEncoding);
}

QString BVStreamingMultipartFormData::MIMETypeForPathExtension(const QString& fileName) {
    // suffix() is the last extension, so "photo.tar.gz" gives "gz"; a name without a dot gives an
    // empty suffix and goes straight to the fallback.
    const QString extension = QFileInfo(fileName).suffix();
    if (!extension.isEmpty()) {
        static const QMimeDatabase database;
        // Only the extension is matched, on a made-up name, so no file content is ever read.
        const QMimeType type = database.mimeTypeForFile(QStringLiteral("file.") + extension,
                                                        QMimeDatabase::MatchExtension);
        // isDefault() marks the database's own generic type, which is replaced here by
        // application/octet-stream.
        if (type.isValid() && !type.isDefault()) return type.name();
    }
    return QStringLiteral("application/octet-stream");
}

bool BVStreamingMultipartFormData::appendPartWithFileURL(const QUrl& fileURL, const QString& name,
                                                         std::optional<Error>* error) {
    // The file name is the URL's last path segment, and the MIME type comes from its extension.
    const QString fileName = fileURL.fileName();
    return appendPartWithFileURL(fileURL, name, fileName, MIMETypeForPathExtension(fileName),
                                 error);
}

bool BVStreamingMultipartFormData::appendPartWithFileURL(const QUrl& fileURL, const QString& name,
                                                         const QString& fileName,
                                                         const QString& mimeType,
                                                         std::optional<Error>* error) {
    // Checks run in order: file URL, existence, stat(), regular file. The first failure fills
    // error and appends nothing.
    if (!fileURL.isLocalFile()) {
        store(error, requestError("Expected URL to be a file URL"));
        return false;
    }
    const QString path = fileURL.toLocalFile();
    if (!QFileInfo::exists(path)) {
        store(error, requestError("File URL not reachable."));
        return false;
    }
    struct stat attributes {};
    // stat() gets the path in the local 8-bit file-name encoding; a failure is reported as EIO,
    // not as the errno stat() set.
    if (::stat(QFile::encodeName(path).constData(), &attributes) != 0) {
        store(error, Error::fromErrno(EIO));
        return false;
    }
    // A directory, pipe or device has no size to announce; reading it would break the body.
    if (!S_ISREG(attributes.st_mode)) {
        store(error, requestError("File URL is not a regular file."));
        return false;
    }
    // The size is taken now, and the part announces this length even if the file changes before
    // the upload.
    appendPart(fileHeaders(name, fileName, mimeType), fileURL, quint64(attributes.st_size));
    return true;
}

void BVStreamingMultipartFormData::appendPartWithInputStream(std::shared_ptr<QIODevice> inputStream,
                                                             const QString& name,
                                                             const QString& fileName,
                                                             quint64 length,
                                                             const QString& mimeType) {
    // The caller's length becomes the part's content length; the device is not measured.
    appendPart(fileHeaders(name, fileName, mimeType), std::move(inputStream), length);
}

void BVStreamingMultipartFormData::appendPartWithFileData(const QByteArray& data,
                                                          const QString& name,
                                                          const QString& fileName,
                                                          const QString& mimeType) {
    appendPart(fileHeaders(name, fileName, mimeType), data, quint64(data.size()));
}

void BVStreamingMultipartFormData::appendPartWithFormData(const QByteArray& data,
                                                          const QString& name) {
    // A plain form field has no Content-Type header and no filename.
    appendPart({{QStringLiteral("Content-Disposition"),
                 QStringLiteral("form-data; name=\"%1\"").arg(escapedHeaderText(name))}},
               data, quint64(data.size()));
}

bool BVStreamingMultipartFormData::appendPartWithHeaders(const QVariantMap& headers,
                                                         const QByteArray& body) {
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // Example: the header value "x\r\nEvil: 1" would start a new header line, so the whole
        // part is refused and false is returned.
        if (holdsLineBreak(it.key()) || holdsLineBreak(it.value().toString())) return false;
    }
    appendPart(headers, body, quint64(body.size()));
    return true;
}

void BVStreamingMultipartFormData::throttleBandwidthWithPacketSize(quint64 numberOfBytes,
                                                                   double delay) {
    // Both values are stored on the stream; the body factory copies them onto each stream it
    // creates.
    bodyStream_->setNumberOfBytesInPacket(numberOfBytes);
    bodyStream_->setDelay(delay);
}

void BVStreamingMultipartFormData::appendPart(const QVariantMap& headers, BVHTTPBodyPart::Body body,
                                              quint64 length) {
    auto part = std::make_shared<BVHTTPBodyPart>();
    // Every part carries the builder's boundary and encoding, so both must exist before the first
    // append; the constructor sets them.
    part->setStringEncoding(stringEncoding_);
    part->setHeaders(headers);
    part->setBoundary(boundary_);
    part->setBody(std::move(body));
    part->setBodyContentLength(length);
    bodyStream_->appendHTTPBodyPart(std::move(part));
}

URLRequest BVStreamingMultipartFormData::requestByFinalizingMultipartFormData() {
    // Without parts, neither Content-Type nor Content-Length is set and the request's body stream
    // stays as it was.
    if (bodyStream_->isEmpty()) return request_;
    // This runs before contentLength() is read below and before the factory copies the stream.
    bodyStream_->setInitialAndFinalBoundaries();
    std::shared_ptr<BVMultipartBodyStream> stream = bodyStream_;
    // The factory keeps the stream alive, and each call yields a new open copy, so a load that
    // needs the body again starts from the beginning.
    request_.setHTTPBodyStream([stream]() -> std::unique_ptr<QIODevice> {
        auto load = stream->copy();
        load->setNumberOfBytesInPacket(stream->numberOfBytesInPacket());
        load->setDelay(stream->delay());
        // Uploaders (QNetworkAccessManager) expect a device that is already open.
        load->open(QIODevice::ReadOnly);
        return load;
    });
    request_.setValue(QStringLiteral("multipart/form-data; boundary=%1").arg(boundary_),
                      QStringLiteral("Content-Type"));
    // The header is taken from the stream after its boundaries were marked, the same stream every
    // copy is made from.
    request_.setValue(QString::number(bodyStream_->contentLength()),
                      QStringLiteral("Content-Length"));
    return request_;
}
