#pragma once

#include "http/BVHTTPResponseSerializer.h"

#include <QImage>

// Validates like the base class (MIME types "image/tiff", "image/jpeg", "image/gif",
// "image/png", "image/ico", "image/x-icon", "image/bmp", "image/x-bmp", "image/x-xbitmap",
// "image/x-win-bitmap") and decodes the body into a QImage (QVariant holding QImage).
//
// Decoding never allocates more than maximumImageBytes() for the pixels: larger images
// are refused before decoding. Data that does not decode as an image (or is too large) is
// a -1016 error in the response domain, chained over the validation error, and no object.
// Lives in the "http_image" library (Qt Gui). Thread: any (QImage decoding is thread-safe);
// otherwise as BVHTTPResponseSerializer.
class BVImageResponseSerializer : public BVHTTPResponseSerializer {
public:
    BVImageResponseSerializer();
    static std::shared_ptr<BVImageResponseSerializer> serializer();

    // The largest decoded image, in bytes of 32-bit pixels (width * height * 4): 128 MiB.
    static constexpr qint64 maximumImageBytes() { return qint64(128) * 1024 * 1024; }

    QVariant responseObjectForResponse(const std::optional<HTTPURLResponse>& response,
                                       const QByteArray& data,
                                       std::optional<Error>* error) const override;

    std::shared_ptr<BVHTTPResponseSerializer> copy() const override;
    QString className() const override;

    // Decodes image data within the limit; a null QImage and *error on failure.
    static QImage imageWithData(const QByteArray& data, std::optional<Error>* error);

protected:
    BVImageResponseSerializer(const BVImageResponseSerializer&) = default;
};
