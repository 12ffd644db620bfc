// The multipart operations of BVHTTPRequestSerializer: building a streamed multipart/form-data
// request, and writing such a body into a file.

#include "http/BVHTTPRequestSerializer.h"
#include "http/BVMultipartBodyStream.h"
#include "http/BVQueryStringPair.h"
#include "http/BVStreamingMultipartFormData.h"
#include "platform/TextEncoding.h"

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>

#include <cerrno>

namespace {

bool isNullValue(const QVariant& value) {
    return !value.isValid() || value.typeId() == QMetaType::Nullptr;
}

// The content of a form field: data as it is, null as empty data, anything else as its
// description text in the given encoding; nullopt when the encoding cannot represent it.
std::optional<QByteArray> fieldContent(const QVariant& value, const QString& encoding) {
    if (value.typeId() == QMetaType::QByteArray) return value.toByteArray();
    if (isNullValue(value)) return QByteArray();
    return TextEncoding::encode(BVQueryDescription(value), encoding);
}

std::optional<Error> deviceError(QIODevice& device) {
    if (auto* stream = qobject_cast<BVMultipartBodyStream*>(&device)) {
        if (auto error = stream->streamError()) return error;
    }
    return Error(BVURLRequestSerializationErrorDomain, -1000,
                 {{Error::LocalizedDescriptionKey, device.errorString()}});
}

// The error of the body file: the system error `code` (errno, read at once after the failing
// call, before anything else can change it), or `fallback` when that is 0.
Error outputError(int code, int fallback, const QFile& output, const QUrl& fileURL) {
    return Error::posix(code ? code : fallback, output.errorString(),
                        {{Error::FailingURLErrorKey, fileURL}});
}

// Copies the body into the file, 1024 bytes a step. Runs on a background thread.
std::optional<Error> copyBody(const URLRequest::BodyStreamFactory& factory, const QUrl& fileURL) {
    QFile output(fileURL.toLocalFile());
    // Not a local file: nothing was opened, so errno says nothing about it.
    if (!fileURL.isLocalFile()) return outputError(0, ENOENT, output, fileURL);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const int code = errno;
        return outputError(code, ENOENT, output, fileURL);
    }
    std::unique_ptr<QIODevice> input = factory ? factory() : nullptr;
    std::optional<Error> error;
    if (input && input->open(QIODevice::ReadOnly)) {
        char buffer[1024];
        for (;;) {
            const qint64 read = input->read(buffer, sizeof buffer);
            if (read < 0) {
                error = deviceError(*input);
                break;
            }
            if (read == 0) {
                // A throttled body holds for a while; the end of the body ends the copy.
                if (!input->atEnd() && input->waitForReadyRead(-1)) continue;
                break;
            }
            qint64 written = 0;
            while (written < read) {
                const qint64 count = output.write(buffer + written, read - written);
                if (count <= 0) break;
                written += count;
            }
            if (written < read) {
                const int code = errno;
                error = outputError(code, EIO, output, fileURL);
                break;
            }
        }
    }
    if (!output.flush() && !error) {
        const int code = errno;
        error = outputError(code, EIO, output, fileURL);
    }
    output.close();
    if (input) input->close();
    return error;
}

}  // namespace

std::optional<URLRequest> BVHTTPRequestSerializer::multipartFormRequestWithMethod(
    const QString& method, const QString& URLString, const QVariant& parameters,
    const std::function<void(BVMultipartFormData& formData)>& block,
    std::optional<Error>* error) const {
    const std::optional<URLRequest> request =
        requestWithMethod(method, URLString, QVariant(), error);
    if (!request) return std::nullopt;

    BVStreamingMultipartFormData formData(*request, TextEncoding::utf8Name());
    if (parameters.isValid()) {
        for (const BVQueryStringPair& pair : BVQueryPairsFromKeyedValue(std::nullopt, parameters)) {
            const std::optional<QByteArray> content = fieldContent(pair.value(), stringEncoding());
            if (!content) continue;
            formData.appendPartWithFormData(*content, pair.field().value_or(QString()));
        }
    }
    if (block) block(formData);
    return formData.requestByFinalizingMultipartFormData();
}

std::optional<URLRequest> BVHTTPRequestSerializer::multipartFormRequestWithMethod(
    const QString& method, const QString& URLString, const QVariant& parameters,
    const std::function<void(BVMultipartFormData& formData)>& block) const {
    return multipartFormRequestWithMethod(method, URLString, parameters, block, nullptr);
}

URLRequest BVHTTPRequestSerializer::requestWithMultipartFormRequest(
    const URLRequest& request, const QUrl& fileURL,
    std::function<void(const std::optional<Error>& error)> completionHandler) const {
    URLRequest::BodyStreamFactory factory = request.HTTPBodyStream();
    QThreadPool::globalInstance()->start([factory, fileURL, completionHandler] {
        const std::optional<Error> error = copyBody(factory, fileURL);
        auto* app = QCoreApplication::instance();
        if (!completionHandler || !app) return;
        QMetaObject::invokeMethod(
            app, [completionHandler, error] { completionHandler(error); }, Qt::QueuedConnection);
    });
    URLRequest copy = request;
    copy.setHTTPBodyStream({});
    return copy;
}
