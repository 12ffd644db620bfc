#pragma once

#include "http/BVHTTPResponseSerializer.h"

// Validates like the base class (MIME type "application/x-plist") and decodes the body as
// an XML or binary property list through libplist: dict -> QVariantMap, array ->
// QVariantList, string -> QString, integer -> qlonglong, real -> double, true/false ->
// bool, data -> QByteArray, date -> QDateTime (UTC), UID -> qulonglong. An empty body gives
// no object and no error; a body libplist cannot read (or nested deeper than 512 levels)
// gives no object and a "NSCocoaErrorDomain" 3840 error chained over the validation error.
// Thread and ownership as BVHTTPResponseSerializer.
class BVPropertyListResponseSerializer : public BVHTTPResponseSerializer {
public:
    BVPropertyListResponseSerializer();
    // Format 100 (XML), options 0.
    static std::shared_ptr<BVPropertyListResponseSerializer> serializer();
    static std::shared_ptr<BVPropertyListResponseSerializer> serializerWithFormat(
        unsigned format, unsigned readOptions);

    // Kept, copied and archived; decoding reads whatever format the body has.
    unsigned format() const { return format_; }
    void setFormat(unsigned format) { format_ = format; }
    // Kept, copied and archived; the reader has no options (values are always copies).
    unsigned readOptions() const { return readOptions_; }
    void setReadOptions(unsigned options) { readOptions_ = options; }

    QVariant responseObjectForResponse(const std::optional<HTTPURLResponse>& response,
                                       const QByteArray& data,
                                       std::optional<Error>* error) const override;

    std::shared_ptr<BVHTTPResponseSerializer> copy() const override;
    QString className() const override;
    void encodeWithCoder(QVariantMap& coder) const override;

    // Reads a property list; invalid QVariant and *error on failure.
    static QVariant propertyListWithData(const QByteArray& data, std::optional<Error>* error);

protected:
    BVPropertyListResponseSerializer(const BVPropertyListResponseSerializer&) = default;
    void decodeWithCoder(const QVariantMap& coder) override;

private:
    unsigned format_ = 100;
    unsigned readOptions_ = 0;
};
