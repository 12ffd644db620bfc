/*
 * Checks that BVImageResponseSerializer turns image bytes into a QImage, and that it refuses
 * garbage, truncated or oversized data and unaccepted MIME types with an error in
 * BVURLResponseSerializationErrorDomain. A final test checks that an archive round trip restores
 * the same class. Test inputs are real images encoded in memory by encode().
 */
#include "http/BVImageResponseSerializer.h"

#include "SerializerTestSupport.h"

#include <QBuffer>
#include <QImage>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

using serializer_test::response;

// Saves the image in the named format into an in-memory QBuffer, so tests get genuine encoded
// bytes.
QByteArray encode(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A PNG whose header claims a huge size: the pixels must never be allocated.
QByteArray hugePngHeader() {
    QByteArray png = encode(QImage(1, 1, QImage::Format_RGB32), "PNG");
    // Under the PNG format, offsets 16 and 20 hold the IHDR width and height, after the 8-byte
    // signature and the chunk's length and type. Both are set to 60000, written big-endian as PNG
    // requires.
    qToBigEndian<quint32>(60000, png.data() + 16);
    qToBigEndian<quint32>(60000, png.data() + 20);
    return png;
}

TEST(BVImageResponseSerializerTest, DecodesImagesAndRefusesUndecodableData) {
    QImage pixel(1, 1, QImage::Format_ARGB32);
    pixel.fill(QColor(10, 20, 30));
    // The BMP-under-JPEG case shows that decoding follows the bytes, not the declared type. An
    // empty body yields neither an object nor an error.
    struct Case {
        const char* what;
        const char* type;
        QByteArray body;
        bool image;
        int code;
    } cases[] = {
        {"PNG", "image/png", encode(pixel, "PNG"), true, 0},
        {"BMP under a JPEG type", "image/jpeg", encode(pixel, "BMP"), true, 0},
        {"garbage", "image/png", "definitely not an image", false, -1016},
        {"truncated PNG", "image/png", encode(pixel, "PNG").left(30), false, -1016},
        {"oversized header", "image/png", hugePngHeader(), false, -1016},
        {"no content", "image/png", "", false, 0},
        {"refused MIME type", "text/html", encode(pixel, "PNG"), false, -1016},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Error> error;
        const QVariant object = BVImageResponseSerializer::serializer()->responseObjectForResponse(
            response(200, QString::fromLatin1(c.type)), c.body, &error);
        EXPECT_EQ(object.isValid(), c.image);
        // A code of 0 stands for no error at all.
        EXPECT_EQ(error ? error->code() : 0, c.code);
        if (error) {
            EXPECT_EQ(error->domain(), BVURLResponseSerializationErrorDomain);
        }
        if (c.image) {
            const QImage image = object.value<QImage>();
            EXPECT_EQ(image.size(), QSize(1, 1));
            // The pixel was filled with an opaque colour, so the ARGB value read back converts to
            // the same QColor.
            EXPECT_EQ(QColor(image.pixel(0, 0)), QColor(10, 20, 30));
        }
    }
}

TEST(BVImageResponseSerializerTest, ArchivesNameTheImageClass) {
    QVariantMap archive;
    BVImageResponseSerializer::serializer()->encodeWithCoder(archive);
    // The base class's initWithCoder must pick the image subclass from the archive.
    const auto restored = BVHTTPResponseSerializer::initWithCoder(archive);
    ASSERT_TRUE(std::dynamic_pointer_cast<BVImageResponseSerializer>(restored));
    // The restored object carries the image serializer's ten acceptable content types.
    EXPECT_EQ(restored->acceptableContentTypes()->size(), 10);
}

}  // namespace
