/*
 * Passes an XML body through the base class's validation gate and returns a fresh QXmlStreamReader
 * over it. It adds no error of its own: parse errors appear only as the caller pulls tokens.
 */
#include "http/BVXMLParserResponseSerializer.h"

BVXMLParserResponseSerializer::BVXMLParserResponseSerializer() {
    setAcceptableContentTypes(
        QSet<QString>{QStringLiteral("application/xml"), QStringLiteral("text/xml")});
}

std::shared_ptr<BVXMLParserResponseSerializer> BVXMLParserResponseSerializer::serializer() {
    return std::make_shared<BVXMLParserResponseSerializer>();
}

QVariant BVXMLParserResponseSerializer::responseObjectForResponse(
    const std::optional<HTTPURLResponse>& response, const QByteArray& data,
    std::optional<Error>* error) const {
    if (failsValidationGate(response, data, error)) return {};
    // Each call builds a new reader, so two callers never share a read position.
    return QVariant::fromValue(std::make_shared<QXmlStreamReader>(data));
}

std::shared_ptr<BVHTTPResponseSerializer> BVXMLParserResponseSerializer::copy() const {
    // The protected copy constructor keeps everything the base class copies.
    return std::shared_ptr<BVXMLParserResponseSerializer>(new BVXMLParserResponseSerializer(*this));
}

QString BVXMLParserResponseSerializer::className() const {
    return QStringLiteral("BVXMLParserResponseSerializer");
}
