/*
 * Builds the site's PNG images by hand. makePng lays out unfiltered 8-bit RGB scanlines, deflates
 * them with qCompress and wraps them in IHDR, IDAT and IEND chunks, each carrying its length and
 * CRC-32. icon and splash each build their image once, in a function-local static, and hand out a
 * reference that stays valid for the rest of the program.
 */
#include "tools/demosite/SiteImages.h"

#include <QtEndian>

#include <array>
#include <functional>

namespace demosite {

namespace {

// Table-driven CRC-32 as PNG chunks carry it; the table is filled on the first call and reused
// after.
quint32 crc32(const QByteArray& data) {
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (char byte : data) crc = table[(crc ^ quint8(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void appendBigEndian(QByteArray& out, quint32 value) {
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

// Chunk layout: big-endian data length (type and CRC not counted), then the type and data, then
// the CRC over type and data only.
void appendChunk(QByteArray& png, const char* type, const QByteArray& data) {
    appendBigEndian(png, quint32(data.size()));
    QByteArray typed(type, 4);
    typed += data;
    png += typed;
    appendBigEndian(png, crc32(typed));
}

// An 8-bit RGB PNG whose pixel (x, y) has the colour pixel(x, y) as 0xRRGGBB.
QByteArray makePng(int width, int height, const std::function<quint32(int, int)>& pixel) {
    // Each row is one filter byte followed by three bytes a pixel, so a 32x32 image gives 32 * (1
    // + 96) = 3104 raw bytes before compression.
    QByteArray raw;
    for (int y = 0; y < height; ++y) {
        raw += char(0);  // filter: none
        for (int x = 0; x < width; ++x) {
            const quint32 rgb = pixel(x, y);
            raw += char((rgb >> 16) & 0xFF);
            raw += char((rgb >> 8) & 0xFF);
            raw += char(rgb & 0xFF);
        }
    }
    QByteArray header;
    appendBigEndian(header, quint32(width));
    appendBigEndian(header, quint32(height));
    header += char(8);              // bit depth
    header += char(2);              // colour type: RGB
    header += QByteArray(3, '\0');  // compression, filter, interlace
    // qCompress gives a zlib stream behind a 4-byte length of its own.
    const QByteArray zlib = qCompress(raw, 9).mid(4);
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", zlib);
    appendChunk(png, "IEND", QByteArray());
    return png;
}

}  // namespace

const QByteArray& SiteImages::icon() {
    static const QByteArray png = makePng(32, 32, [](int x, int y) {
        // A two-pixel frame: x or y of 0, 1, 30 or 31 takes the frame colour; the 28x28 inside
        // takes the other.
        const bool border = x < 2 || y < 2 || x > 29 || y > 29;
        return border ? 0xFFFFFFu : 0x2A6FDBu;
    });
    return png;
}

const QByteArray& SiteImages::splash() {
    static const QByteArray png =
        makePng(160, 90, [](int, int y) { return (y >= 36 && y < 54) ? 0xFFFFFFu : 0xF08A24u; });
    return png;
}

}  // namespace demosite
