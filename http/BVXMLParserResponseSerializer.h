#pragma once

#include "http/BVHTTPResponseSerializer.h"

#include <QXmlStreamReader>

#include <memory>

// A pull parser over the body, not yet started: the response object of
// BVXMLParserResponseSerializer, held in the QVariant as BVXMLParserPtr. QXmlStreamReader
// keeps its own copy of the data and never loads external entities or DTDs.
using BVXMLParserPtr = std::shared_ptr<QXmlStreamReader>;
Q_DECLARE_METATYPE(BVXMLParserPtr)

// Validates like the base class (MIME types "application/xml", "text/xml") and returns a
// new QXmlStreamReader over the body (QVariant holding BVXMLParserPtr); it reports no
// error of its own (parse errors surface while the caller reads). Thread and ownership as
// BVHTTPResponseSerializer; the returned reader belongs to the caller and to one thread.
class BVXMLParserResponseSerializer : public BVHTTPResponseSerializer {
public:
    BVXMLParserResponseSerializer();
    static std::shared_ptr<BVXMLParserResponseSerializer> serializer();

    QVariant responseObjectForResponse(const std::optional<HTTPURLResponse>& response,
                                       const QByteArray& data,
                                       std::optional<Error>* error) const override;

    std::shared_ptr<BVHTTPResponseSerializer> copy() const override;
    QString className() const override;

protected:
    BVXMLParserResponseSerializer(const BVXMLParserResponseSerializer&) = default;
};
