#pragma once

#include "http/BVHTTPResponseSerializer.h"

// Validates like the base class (MIME types "application/json", "text/json",
// "text/javascript") and decodes the body as JSON: the text is decoded in the response's
// charset (else stringEncoding()), re-encoded as UTF-8 and parsed. The object is a
// QVariantMap / QVariantList / QString / qlonglong / double / bool / null
// (QVariant::fromValue(nullptr)).
//
// Errors: a body that does not decode in its charset or cannot be re-encoded as UTF-8 is a
// -1016 error in the response domain; a parse failure is "NSCocoaErrorDomain" 3840; each is
// chained over the validation error. A body of exactly one space is "no content": no
// object, no error. Thread and ownership as BVHTTPResponseSerializer.
class BVJSONResponseSerializer : public BVHTTPResponseSerializer {
public:
    // Reading options: bit 0 (1) mutable containers and bit 1 (2) mutable leaves change
    // nothing here (C++ values are always mutable copies); bit 2 (4) allows a top-level
    // value that is no object or array.
    enum : unsigned { MutableContainers = 1, MutableLeaves = 2, FragmentsAllowed = 4 };

    BVJSONResponseSerializer();
    static std::shared_ptr<BVJSONResponseSerializer> serializer();
    static std::shared_ptr<BVJSONResponseSerializer> serializerWithReadingOptions(unsigned options);

    unsigned readingOptions() const { return readingOptions_; }
    void setReadingOptions(unsigned options) { readingOptions_ = options; }
    // When set, keys whose value is null are removed from every dictionary of the object.
    bool removesKeysWithNullValues() const { return removesKeysWithNullValues_; }
    void setRemovesKeysWithNullValues(bool removes) { removesKeysWithNullValues_ = removes; }

    QVariant responseObjectForResponse(const std::optional<HTTPURLResponse>& response,
                                       const QByteArray& data,
                                       std::optional<Error>* error) const override;

    std::shared_ptr<BVHTTPResponseSerializer> copy() const override;
    QString className() const override;
    void encodeWithCoder(QVariantMap& coder) const override;

    // Parses UTF-8 JSON with the reading options; invalid QVariant and *error on failure.
    static QVariant JSONObjectWithData(const QByteArray& utf8, unsigned options,
                                       std::optional<Error>* error);
    // The object with every null-valued dictionary key removed, recursively through
    // dictionaries and arrays; null elements of arrays stay.
    static QVariant JSONObjectStrippingNulls(const QVariant& object, unsigned readingOptions);

protected:
    BVJSONResponseSerializer(const BVJSONResponseSerializer&) = default;
    void decodeWithCoder(const QVariantMap& coder) override;

private:
    unsigned readingOptions_ = 0;
    bool removesKeysWithNullValues_ = false;
};
