// Feeds arbitrary bodies to one response serializer, chosen at build time. The first byte
// picks the answer's status and charset so that validation, chaining and text decoding are
// exercised together with the decoder.

#if defined(FUZZ_JSON)
#include "http/BVJSONResponseSerializer.h"
using Serializer = BVJSONResponseSerializer;
// The Content-Type the answer announces, set by the same build flag that picks the serializer, so
// that each build pairs its serializer with the type it is built for.
static const char* const kType = "application/json";
#elif defined(FUZZ_PLIST)
#include "http/BVPropertyListResponseSerializer.h"
using Serializer = BVPropertyListResponseSerializer;
static const char* const kType = "application/x-plist";
#elif defined(FUZZ_XML_DOCUMENT)
#include "http/BVXMLDocumentResponseSerializer.h"
using Serializer = BVXMLDocumentResponseSerializer;
static const char* const kType = "text/xml";
#elif defined(FUZZ_IMAGE)
#include "http/BVImageResponseSerializer.h"
using Serializer = BVImageResponseSerializer;
static const char* const kType = "image/png";
#else
#error "choose a serializer"
#endif

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// The empty entry adds no charset parameter. There are six entries and selector & 0x7 gives 0..7,
// so 6 and 7 wrap to the first two: selector 0x0F gives 7 % 6 = 1, "utf-8".
const char* const kCharsets[] = {"", "utf-8", "iso-8859-1", "euc-kr", "ks_c_5601-1987", "utf-16le"};

}  // namespace

// One application object for the whole run, built once and kept alive by the static until exit, so
// that code needing a QCoreApplication works for every input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::unique_ptr<QCoreApplication> app(new QCoreApplication(*argc, *argv));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // The first byte is the selector, so an empty input has nothing to choose with.
    if (size == 0) return 0;
    const uint8_t selector = bytes[0];
    const QByteArray body(reinterpret_cast<const char*>(bytes + 1),
                          static_cast<qsizetype>(size - 1));

    QString type = QString::fromLatin1(kType);
    const char* charset = kCharsets[(selector & 0x7) % (sizeof kCharsets / sizeof *kCharsets)];
    if (*charset) type += QStringLiteral("; charset=") + QString::fromLatin1(charset);
    // Bit 3 of the selector picks a 500 answer, which takes the status validation path instead of
    // the decoder path.
    const int status = (selector & 0x8) ? 500 : 200;
    const HTTPURLResponse response(QUrl(QStringLiteral("http://fuzz.test/")), status,
                                   {{QStringLiteral("Content-Type"), type}});

    auto serializer = Serializer::serializer();
#if defined(FUZZ_JSON)
    // Bits 4 and 5 vary the JSON decoder's reading options and null-key removal, independent of
    // the charset and status bits.
    serializer->setReadingOptions((selector & 0x10) ? 4u : 0u);
    serializer->setRemovesKeysWithNullValues(selector & 0x20);
#endif
    std::optional<Error> error;
    // The same body is answered twice, with an error slot and then without one, so that both ways
    // of reporting a failure run. The results are dropped: only crashes and sanitizer findings
    // count.
    const QVariant object = serializer->responseObjectForResponse(response, body, &error);
    (void)object;
    (void)serializer->responseObjectForResponse(response, body, nullptr);
    return 0;
}
