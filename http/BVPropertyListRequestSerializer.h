#pragma once

#include "http/BVHTTPRequestSerializer.h"

#include <QDateTime>

// Writes the parameters of body methods as a property-list body ("Content-Type:
// application/x-plist" unless the request has one), through libplist; methods whose
// parameters go into the URL are served by the base class. Thread and ownership as
// BVHTTPRequestSerializer.
class BVPropertyListRequestSerializer : public BVHTTPRequestSerializer {
public:
    // Property-list formats: XML (the default) and binary. OpenStep cannot be written.
    enum Format : unsigned { OpenStepFormat = 1, XMLFormat_v1_0 = 100, BinaryFormat_v1_0 = 200 };

    BVPropertyListRequestSerializer() = default;
    // XML format, options 0.
    static std::shared_ptr<BVPropertyListRequestSerializer> serializer();
    static std::shared_ptr<BVPropertyListRequestSerializer> serializerWithFormat(
        unsigned format, unsigned writeOptions);

    unsigned format() const { return format_; }
    void setFormat(unsigned format) { format_ = format; }
    // Kept, copied and archived; the writer has no options.
    unsigned writeOptions() const { return writeOptions_; }
    void setWriteOptions(unsigned options) { writeOptions_ = options; }

    // Parameters a property list cannot hold (null, an invalid value, other types) or a
    // format other than XML and binary give nullopt and a "NSCocoaErrorDomain" 3851 error.
    // Values map as: QVariantMap -> dict, list -> array, QString -> string, bool -> true/false,
    // integers -> integer, double -> real, QByteArray -> data, QDateTime -> date.
    std::optional<URLRequest> requestBySerializingRequest(
        const URLRequest& request, const QVariant& parameters,
        std::optional<Error>* error) const override;

    std::shared_ptr<BVHTTPRequestSerializer> copy() const override;
    QString className() const override;
    void encodeWithCoder(QVariantMap& coder) const override;

    // The property-list bytes of a value in the given format, or nullopt and *error.
    static std::optional<QByteArray> dataWithPropertyList(const QVariant& plist, unsigned format,
                                                          std::optional<Error>* error);

protected:
    BVPropertyListRequestSerializer(const BVPropertyListRequestSerializer&) = default;
    void decodeWithCoder(const QVariantMap& coder) override;

private:
    unsigned format_ = XMLFormat_v1_0;
    unsigned writeOptions_ = 0;
};
