/*
 * Converts between QString and named encodings through iconv, always with UTF-16LE on the QString
 * side. An IANA name is first normalised and screened by iconvName, then a converter is opened for
 * that single call and closed by its handle. convert() runs the whole input, grows the output
 * buffer as needed and flushes the shift state. Any invalid, truncated or unrepresentable input
 * yields nullopt instead of partial text.
 */
#include "platform/TextEncoding.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace {

// iconv knows most IANA names as they are; these are the ones it lacks or where the
// web's meaning differs from iconv's (Korean pages labelled EUC-KR use code page 949).
QByteArray iconvName(const QString& ianaName) {
    const QString name = ianaName.trimmed().toLower();
    // A "/" would let iconv option suffixes such as "//IGNORE" through to iconv_open; such names,
    // and empty ones, map to an empty result that callers treat as unknown.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char(',')))
        return {};
    // Only printable ASCII (0x21 to 0x7e) may pass, so an inner space or any non-ASCII character
    // makes the name unknown.
    for (const QChar c : name)
        if (c.unicode() < 0x21 || c.unicode() > 0x7e) return {};
    if (name == QLatin1String("euc-kr") || name == QLatin1String("euckr") ||
        name == QLatin1String("cseuckr") || name == QLatin1String("ks_c_5601-1987") ||
        name == QLatin1String("ks_c_5601-1989") || name == QLatin1String("ks_c_5601") ||
        name == QLatin1String("ksc5601") || name == QLatin1String("ksc_5601") ||
        name == QLatin1String("korean") || name == QLatin1String("csksc56011987") ||
        name == QLatin1String("iso-ir-149") || name == QLatin1String("windows-949") ||
        name == QLatin1String("x-windows-949") || name == QLatin1String("cp949") ||
        name == QLatin1String("uhc"))
        return QByteArrayLiteral("CP949");
    if (name == QLatin1String("x-mac-roman") || name == QLatin1String("macintosh") ||
        name == QLatin1String("mac"))
        return QByteArrayLiteral("MACINTOSH");
    if (name == QLatin1String("x-sjis")) return QByteArrayLiteral("SHIFT_JIS");
    return name.toLatin1();
}

struct IconvCloser {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

IconvHandle openConverter(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as (iconv_t)-1, not null; it is mapped to an empty handle so
    // callers can test it with !.
    if (cd == reinterpret_cast<iconv_t>(-1)) return IconvHandle(nullptr);
    return IconvHandle(cd);
}

// Runs the whole input through the converter, then flushes its shift state; nullopt on any
// invalid or incomplete sequence or on a character the target cannot hold.
std::optional<QByteArray> convert(iconv_t cd, const QByteArray& input) {
    // Starts at twice the input size, at least 64 bytes; for example, a 10-byte input gets a
    // 64-byte buffer.
    QByteArray output(qMax<qsizetype>(64, input.size() * 2), Qt::Uninitialized);
    char* in = const_cast<char*>(input.constData());
    size_t inLeft = static_cast<size_t>(input.size());
    qsizetype written = 0;
    bool flushed = false;
    while (!flushed) {
        // Recomputed on every pass because a resize below may move the buffer.
        char* out = output.data() + written;
        size_t outLeft = static_cast<size_t>(output.size() - written);
        // Once all input is consumed, a call with null input writes the bytes that return a
        // stateful encoding to its initial shift state.
        const bool flushing = inLeft == 0;
        const size_t result = flushing ? iconv(cd, nullptr, nullptr, &out, &outLeft)
                                       : iconv(cd, &in, &inLeft, &out, &outLeft);
        // Updated even on E2BIG, since iconv already advanced in, inLeft and out past what it
        // converted; the next pass resumes from there.
        written = out - output.data();
        if (result == static_cast<size_t>(-1)) {
            if (errno != E2BIG) return std::nullopt;  // EILSEQ or EINVAL (truncated input)
            output.resize(output.size() * 2);
            continue;
        }
        // glibc counts the characters it replaced instead of converting; refuse those.
        if (result > 0) return std::nullopt;
        // The loop ends only after the flush call has itself succeeded.
        flushed = flushing;
    }
    output.truncate(written);
    return output;
}

}  // namespace

std::optional<QString> TextEncoding::decode(const QByteArray& data, const QString& ianaName) {
    const QByteArray from = iconvName(ianaName);
    if (from.isEmpty()) return std::nullopt;
    // Explicit little-endian UTF-16 gives a fixed byte order with no byte-order mark, which the
    // loop below relies on.
    IconvHandle cd = openConverter("UTF-16LE", from.constData());
    if (!cd) return std::nullopt;
    // Checked only after the converter opened, so an unknown name still gives nullopt for empty
    // data.
    if (data.isEmpty()) return QString(QLatin1String(""));
    const auto utf16 = convert(cd.get(), data);
    if (!utf16 || utf16->size() % 2 != 0) return std::nullopt;
    QString text(static_cast<qsizetype>(utf16->size() / 2), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto lo = static_cast<uchar>(utf16->at(2 * i));
        const auto hi = static_cast<uchar>(utf16->at(2 * i + 1));
        // Rebuilds each code unit from its little-endian pair; bytes 0x41, 0x00 give 'A'.
        text[i] = QChar(static_cast<char16_t>(lo | (hi << 8)));
    }
    return text;
}

std::optional<QByteArray> TextEncoding::encode(const QString& text, const QString& ianaName) {
    const QByteArray to = iconvName(ianaName);
    if (to.isEmpty()) return std::nullopt;
    IconvHandle cd = openConverter(to.constData(), "UTF-16LE");
    if (!cd) return std::nullopt;
    if (text.isEmpty()) return QByteArray("");
    QByteArray utf16(text.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        // The reverse split: the low byte first, then the high byte.
        utf16[2 * i] = static_cast<char>(unit & 0xff);
        utf16[2 * i + 1] = static_cast<char>(unit >> 8);
    }
    // A character the target cannot hold makes convert() return nullopt rather than dropping or
    // replacing it.
    return convert(cd.get(), utf16);
}

bool TextEncoding::isKnown(const QString& ianaName) {
    const QByteArray name = iconvName(ianaName);
    if (name.isEmpty()) return false;
    // Tests only the decoding direction: a name counts as known once a converter from it to
    // UTF-16LE opens.
    return static_cast<bool>(openConverter("UTF-16LE", name.constData()));
}
