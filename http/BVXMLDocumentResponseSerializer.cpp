/*
 * Turns an XML HTTP body into a parsed libxml2 document. responseObjectForResponse first runs the
 * base class's validation gate, then documentWithData parses with a fixed option set and wraps the
 * tree in a shared pointer whose deleter frees it. Before each parse, initialiseLibxml ensures
 * that libxml2 was initialised once for the process, with an external-entity loader that returns
 * nothing. A failed parse becomes an error carrying libxml2's code and message. The options_ bits
 * survive copy() and the coder archive, and XMLDataForDocument writes a document back out as UTF-8
 * text.
 */
#include "http/BVXMLDocumentResponseSerializer.h"

#include "http/BVSerializationSupport.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <limits>

namespace {

using ParserContextPtr = std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)>;

// Refuses every external resource, whatever a document or a caller's option asks for.
xmlParserInputPtr refuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) {
    // A null input tells libxml2 the load failed, so no DTD or entity text is read from outside
    // the body.
    return nullptr;
}

void initialiseLibxml() {
    // A function-local static initialiser runs exactly once, even when threads race on the first
    // call, so the loader is in place before any thread's first parse.
    static const bool done = [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuseExternalEntity);
        return true;
    }();
    (void)done;
}

}  // namespace

BVXMLDocumentResponseSerializer::BVXMLDocumentResponseSerializer() {
    // Only these two MIME types pass the base class's content-type check.
    setAcceptableContentTypes(
        QSet<QString>{QStringLiteral("application/xml"), QStringLiteral("text/xml")});
}

std::shared_ptr<BVXMLDocumentResponseSerializer> BVXMLDocumentResponseSerializer::serializer() {
    // Options 0 leaves PreserveWhitespace off, so whitespace-only text nodes are dropped.
    return serializerWithXMLDocumentOptions(0);
}

std::shared_ptr<BVXMLDocumentResponseSerializer>
BVXMLDocumentResponseSerializer::serializerWithXMLDocumentOptions(unsigned options) {
    auto serializer = std::make_shared<BVXMLDocumentResponseSerializer>();
    serializer->setOptions(options);
    return serializer;
}

BVXMLDocumentPtr BVXMLDocumentResponseSerializer::documentWithData(const QByteArray& data,
                                                                   unsigned options,
                                                                   std::optional<Error>* error) {
    initialiseLibxml();
    // Fills *error only when the caller passed a pointer, and always yields a null document, so
    // each failure path is a single return.
    const auto fail = [&](int code, const QString& message) {
        if (error)
            *error = Error(QStringLiteral("NSXMLParserErrorDomain"), code,
                           {{Error::LocalizedDescriptionKey, message}});
        return BVXMLDocumentPtr();
    };
    // The length is handed to libxml2 as an int, and a larger body would be cut by the cast below,
    // so it is refused here under the out-of-memory code.
    if (data.size() > std::numeric_limits<int>::max())
        return fail(XML_ERR_NO_MEMORY, QStringLiteral("Document too large"));
    // The unique_ptr frees the context on every return, both after a parse failure and after the
    // document has been taken.
    ParserContextPtr context(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!context) return fail(XML_ERR_NO_MEMORY, QStringLiteral("Out of memory"));
    // No XML_PARSE_NOENT (entity substitution), XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR,
    // XML_PARSE_DTDVALID, XML_PARSE_XINCLUDE or XML_PARSE_HUGE.
    int parseOptions =
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOXINCNODE;
    // Only PreserveWhitespace is read from the caller's bits. With options 0, NOBLANKS is added,
    // and with 1u << 25 it is not. All other bits never reach libxml2.
    if (!(options & PreserveWhitespace)) parseOptions |= XML_PARSE_NOBLANKS;
    xmlDocPtr document =
        xmlCtxtReadMemory(context.get(), data.constData(), static_cast<int>(data.size()), nullptr,
                          nullptr, parseOptions);
    if (!document) {
        // The error is read from this parse's own context, so parses running on other threads do
        // not mix their errors in.
        const xmlError* last = xmlCtxtGetLastError(context.get());
        // If libxml2 recorded no error, or code 0, the failure is reported as an empty document.
        const int code = last && last->code ? last->code : XML_ERR_DOCUMENT_EMPTY;
        QString message = last && last->message ? QString::fromUtf8(last->message).trimmed()
                                                : QStringLiteral("Document is empty");
        if (last && last->line > 0) message += QStringLiteral(" (line %1)").arg(last->line);
        return fail(code, message);
    }
    // The deleter runs xmlFreeDoc when the last BVXMLDocumentPtr holding this tree lets go.
    return BVXMLDocumentPtr(document, [](_xmlDoc* doc) { xmlFreeDoc(doc); });
}

QByteArray BVXMLDocumentResponseSerializer::XMLDataForDocument(const BVXMLDocumentPtr& document) {
    if (!document) return {};
    xmlChar* text = nullptr;
    int length = 0;
    // libxml2 allocates the text and sets length to its byte count. The buffer is copied out and
    // then released with xmlFree.
    xmlDocDumpMemoryEnc(document.get(), &text, &length, "UTF-8");
    // A failed dump gives the same empty result as a null document.
    if (!text) return {};
    QByteArray data(reinterpret_cast<const char*>(text), length);
    xmlFree(text);
    return data;
}

QVariant BVXMLDocumentResponseSerializer::responseObjectForResponse(
    const std::optional<HTTPURLResponse>& response, const QByteArray& data,
    std::optional<Error>* error) const {
    if (failsValidationGate(response, data, error)) return {};
    std::optional<Error> readerError;
    BVXMLDocumentPtr document = documentWithData(data, options_, &readerError);
    // Whatever the gate left in *error becomes the underlying error of the parse error.
    if (error) *error = BVErrorChainingUnderlying(readerError, *error);
    if (!document) return {};
    return QVariant::fromValue(document);
}

std::shared_ptr<BVHTTPResponseSerializer> BVXMLDocumentResponseSerializer::copy() const {
    // Uses the protected copy constructor, which make_shared cannot reach, so options_ carries
    // over into the copy.
    return std::shared_ptr<BVXMLDocumentResponseSerializer>(
        new BVXMLDocumentResponseSerializer(*this));
}

QString BVXMLDocumentResponseSerializer::className() const {
    return QStringLiteral("BVXMLDocumentResponseSerializer");
}

void BVXMLDocumentResponseSerializer::encodeWithCoder(QVariantMap& coder) const {
    BVHTTPResponseSerializer::encodeWithCoder(coder);
    // Stored widened under "options", the key that decodeWithCoder reads back.
    coder.insert(QStringLiteral("options"), qulonglong(options_));
}

void BVXMLDocumentResponseSerializer::decodeWithCoder(const QVariantMap& coder) {
    BVHTTPResponseSerializer::decodeWithCoder(coder);
    // If the key is missing or unreadable, options_ keeps its current value.
    if (const auto options = BVArchivedUnsigned(coder, QStringLiteral("options")))
        options_ = static_cast<unsigned>(*options);
}
