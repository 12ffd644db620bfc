#pragma once

#include "http/BVHTTPResponseSerializer.h"

#include <QList>

// Tries its member serializers in order and returns the first object one of them makes
// (with that member's error chained over the caller's slot); when none makes one, behaves
// as the plain serializer with its own settings (status 200..299, no MIME check) and
// returns the body. Members are shared, not copied. Thread and ownership as
// BVHTTPResponseSerializer.
class BVCompoundResponseSerializer : public BVHTTPResponseSerializer {
public:
    BVCompoundResponseSerializer() = default;
    static std::shared_ptr<BVCompoundResponseSerializer> serializer();
    static std::shared_ptr<BVCompoundResponseSerializer> compoundSerializerWithResponseSerializers(
        const QList<std::shared_ptr<BVHTTPResponseSerializer>>& serializers);

    const QList<std::shared_ptr<BVHTTPResponseSerializer>>& responseSerializers() const {
        return serializers_;
    }
    // Null members are skipped when answering.
    void setResponseSerializers(
        const QList<std::shared_ptr<BVHTTPResponseSerializer>>& serializers) {
        serializers_ = serializers;
    }

    QVariant responseObjectForResponse(const std::optional<HTTPURLResponse>& response,
                                       const QByteArray& data,
                                       std::optional<Error>* error) const override;

    std::shared_ptr<BVHTTPResponseSerializer> copy() const override;
    QString className() const override;
    // Members are archived as a list of their own archives.
    void encodeWithCoder(QVariantMap& coder) const override;

protected:
    BVCompoundResponseSerializer(const BVCompoundResponseSerializer&) = default;
    void decodeWithCoder(const QVariantMap& coder) override;

private:
    QList<std::shared_ptr<BVHTTPResponseSerializer>> serializers_;
};
