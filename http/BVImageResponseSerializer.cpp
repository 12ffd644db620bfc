/*
 * Turns HTTP response bodies into QImage values after the base class validation:
 * responseObjectForResponse runs the validation gate, then imageWithData, which refuses an
 * oversized image from its header before decoding and again after. A static initializer registers
 * the class name with a factory, so archives that name this class can be decoded.
 */
#include "http/BVImageResponseSerializer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>

namespace {

// Every decoding failure shares this -1016 response-domain error; only the failure reason differs.
Error undecodableImage(const QString& reason) {
    return Error(BVURLResponseSerializationErrorDomain, -1016,
                 {{Error::LocalizedDescriptionKey,
                   QCoreApplication::translate("BVNetworking", "Data failed decoding as an image")},
                  {Error::LocalizedFailureReasonKey, reason}});
}

// Archives name the class; decoding one needs this library to have registered it.
const bool registered = [] {
    BVHTTPResponseSerializer::registerClass(QStringLiteral("BVImageResponseSerializer"),
                                            [] { return BVImageResponseSerializer::serializer(); });
    return true;
}();

}  // namespace

BVImageResponseSerializer::BVImageResponseSerializer() {
    (void)registered;
    setAcceptableContentTypes(QSet<QString>{
        QStringLiteral("image/tiff"), QStringLiteral("image/jpeg"), QStringLiteral("image/gif"),
        QStringLiteral("image/png"), QStringLiteral("image/ico"), QStringLiteral("image/x-icon"),
        QStringLiteral("image/bmp"), QStringLiteral("image/x-bmp"),
        QStringLiteral("image/x-xbitmap"), QStringLiteral("image/x-win-bitmap")});
}

std::shared_ptr<BVImageResponseSerializer> BVImageResponseSerializer::serializer() {
    return std::make_shared<BVImageResponseSerializer>();
}

QImage BVImageResponseSerializer::imageWithData(const QByteArray& data,
                                                std::optional<Error>* error) {
    // Each failure path sets *error only when a slot was given and returns a null QImage, which
    // callers test with isNull.
    const auto fail = [&](const QString& reason) {
        if (error) *error = undecodableImage(reason);
        return QImage();
    };
    if (data.isEmpty()) return fail(QStringLiteral("No image data"));
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) return fail(QStringLiteral("Cannot read the data"));
    QImageReader reader(&buffer);
    // The format is judged from the bytes themselves, since the buffer has no file name and the
    // content type is not consulted here.
    reader.setDecideFormatFromContent(true);
    // Qt's own cap (QImageReader::allocationLimit, process-wide) also applies; this one is
    // checked from the header before any pixel memory is taken.
    const QSize size = reader.size();
    // An invalid size means the header gave none; decoding then goes on and only the check after
    // reading applies.
    if (size.isValid()) {
        // The product is taken in qint64 so large dimensions cannot overflow int: 8192x4096 gives
        // exactly 134217728 bytes and passes, while 8193x4096 is refused.
        const qint64 bytes = qint64(size.width()) * qint64(size.height()) * 4;
        if (size.width() <= 0 || size.height() <= 0 || bytes > maximumImageBytes())
            return fail(QStringLiteral("Image of %1x%2 pixels exceeds the size limit")
                            .arg(size.width())
                            .arg(size.height()));
    }
    QImage image;
    if (!reader.read(&image) || image.isNull()) return fail(reader.errorString());
    // Checked again on the decoded image, whose real byte count depends on the pixel format it was
    // decoded to.
    if (image.sizeInBytes() > maximumImageBytes())
        return fail(QStringLiteral("Image exceeds the size limit"));
    return image;
}

QVariant BVImageResponseSerializer::responseObjectForResponse(
    const std::optional<HTTPURLResponse>& response, const QByteArray& data,
    std::optional<Error>* error) const {
    if (failsValidationGate(response, data, error)) return {};
    if (data.isEmpty()) return {};  // no content is not undecodable content
    std::optional<Error> decodingError;
    QImage image = imageWithData(data, &decodingError);
    // The decoding error, if any, is chained over whatever validation left in *error.
    if (error) *error = BVErrorChainingUnderlying(decodingError, *error);
    if (image.isNull()) return {};
    return QVariant(image);
}

std::shared_ptr<BVHTTPResponseSerializer> BVImageResponseSerializer::copy() const {
    // The copy constructor is protected, so make_shared cannot reach it.
    return std::shared_ptr<BVImageResponseSerializer>(new BVImageResponseSerializer(*this));
}

QString BVImageResponseSerializer::className() const {
    return QStringLiteral("BVImageResponseSerializer");
}
