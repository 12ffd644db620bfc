#pragma once

#include "http/BVHTTPRequestSerializer.h"

// Writes the parameters of body methods as a JSON body ("Content-Type: application/json"
// unless the request has one); methods whose parameters go into the URL are served by the
// base class. Thread and ownership as BVHTTPRequestSerializer.
class BVJSONRequestSerializer : public BVHTTPRequestSerializer {
public:
    // Writing options: bit 0 (1) pretty-prints; bit 2 (4) allows a top-level value that is
    // no object or array. Other bits are kept but change nothing.
    enum : unsigned { PrettyPrinted = 1, FragmentsAllowed = 4 };

    BVJSONRequestSerializer() = default;
    static std::shared_ptr<BVJSONRequestSerializer> serializer();
    static std::shared_ptr<BVJSONRequestSerializer> serializerWithWritingOptions(unsigned options);

    unsigned writingOptions() const { return writingOptions_; }
    void setWritingOptions(unsigned options) { writingOptions_ = options; }

    // Parameters that JSON cannot hold (data, non-finite numbers, other types, or a top-level
    // value that is no object or array without FragmentsAllowed) give nullopt and a
    // "NSCocoaErrorDomain" 3851 error; no request is made.
    std::optional<URLRequest> requestBySerializingRequest(
        const URLRequest& request, const QVariant& parameters,
        std::optional<Error>* error) const override;

    std::shared_ptr<BVHTTPRequestSerializer> copy() const override;
    QString className() const override;
    void encodeWithCoder(QVariantMap& coder) const override;

    // The JSON bytes of a value, or nullopt and *error when it cannot be written.
    static std::optional<QByteArray> dataWithJSONObject(const QVariant& object, unsigned options,
                                                        std::optional<Error>* error);

protected:
    BVJSONRequestSerializer(const BVJSONRequestSerializer&) = default;
    void decodeWithCoder(const QVariantMap& coder) override;

private:
    unsigned writingOptions_ = 0;
};
