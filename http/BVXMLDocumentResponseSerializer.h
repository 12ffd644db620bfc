#pragma once

#include "http/BVHTTPResponseSerializer.h"

#include <memory>

struct _xmlDoc;  // libxml2's document (xmlDoc)

// A parsed libxml2 document, freed with xmlFreeDoc when the last holder lets go: the
// response object of BVXMLDocumentResponseSerializer. Readers include <libxml/tree.h>.
using BVXMLDocumentPtr = std::shared_ptr<_xmlDoc>;
Q_DECLARE_METATYPE(BVXMLDocumentPtr)

// Validates like the base class (MIME types "application/xml", "text/xml") and parses the
// body into a libxml2 document (QVariant holding BVXMLDocumentPtr). Parsing never touches
// the network (XML_PARSE_NONET), never loads external entities or DTDs, does not
// substitute entities and does not process XInclude. A body that is not well-formed gives
// no object and an "NSXMLParserErrorDomain" error (libxml2's code and message), chained
// over the validation error. Thread and ownership as BVHTTPResponseSerializer.
//
// The first use installs, for the whole process, a libxml2 external-entity loader that
// refuses every resource, so that no other libxml2 option can reach a file or the network.
class BVXMLDocumentResponseSerializer : public BVHTTPResponseSerializer {
public:
    // Option bits of our own; no option turns on entity or network loading.
    enum : unsigned {
        // Keep whitespace-only text nodes (otherwise ignorable blanks are dropped).
        PreserveWhitespace = 1u << 25,
    };

    BVXMLDocumentResponseSerializer();
    static std::shared_ptr<BVXMLDocumentResponseSerializer> serializer();
    static std::shared_ptr<BVXMLDocumentResponseSerializer> serializerWithXMLDocumentOptions(
        unsigned options);

    unsigned options() const { return options_; }
    void setOptions(unsigned options) { options_ = options; }

    QVariant responseObjectForResponse(const std::optional<HTTPURLResponse>& response,
                                       const QByteArray& data,
                                       std::optional<Error>* error) const override;

    std::shared_ptr<BVHTTPResponseSerializer> copy() const override;
    QString className() const override;
    void encodeWithCoder(QVariantMap& coder) const override;

    // Parses a document with the safe options above; nullptr and *error on failure.
    static BVXMLDocumentPtr documentWithData(const QByteArray& data, unsigned options,
                                             std::optional<Error>* error);

    // The document written back as UTF-8 XML text (empty for a null document), for readers
    // that do not use libxml2 themselves.
    static QByteArray XMLDataForDocument(const BVXMLDocumentPtr& document);

protected:
    BVXMLDocumentResponseSerializer(const BVXMLDocumentResponseSerializer&) = default;
    void decodeWithCoder(const QVariantMap& coder) override;

private:
    unsigned options_ = 0;
};
