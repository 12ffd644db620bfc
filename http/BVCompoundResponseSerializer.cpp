/*
 * Builds a response serializer that delegates to an ordered list of member serializers. Answering
 * walks the members and returns the first valid object, else falls back to the base class's
 * handling of the body with this serializer's own settings. Copies share the member objects with
 * the original. Archiving writes each member's own archive into a list under
 * "responseSerializers", and decoding rebuilds the list through initWithCoder, dropping entries
 * that are not maps or that initWithCoder gives nothing for.
 */
#include "http/BVCompoundResponseSerializer.h"

std::shared_ptr<BVCompoundResponseSerializer> BVCompoundResponseSerializer::serializer() {
    return std::make_shared<BVCompoundResponseSerializer>();
}

std::shared_ptr<BVCompoundResponseSerializer>
BVCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
    const QList<std::shared_ptr<BVHTTPResponseSerializer>>& serializers) {
    // The list is stored as given: null entries are kept and only skipped when answering or
    // archiving.
    auto compound = std::make_shared<BVCompoundResponseSerializer>();
    compound->setResponseSerializers(serializers);
    return compound;
}

QVariant BVCompoundResponseSerializer::responseObjectForResponse(
    const std::optional<HTTPURLResponse>& response, const QByteArray& data,
    std::optional<Error>* error) const {
    for (const auto& member : serializers_) {
        if (!member) continue;
        // Each member gets a fresh slot, so the error of a member that made no object is discarded
        // and never reaches the caller.
        std::optional<Error> memberError;
        QVariant object = member->responseObjectForResponse(response, data, &memberError);
        if (object.isValid()) {
            // With no caller slot the winning member's error is dropped; otherwise it is combined
            // with what the slot held before.
            if (error) *error = BVErrorChainingUnderlying(memberError, *error);
            return object;
        }
    }
    // Reached with an empty list, only null members, or no member making a valid object; the error
    // then goes straight into the caller's slot.
    return BVHTTPResponseSerializer::responseObjectForResponse(response, data, error);
}

std::shared_ptr<BVHTTPResponseSerializer> BVCompoundResponseSerializer::copy() const {
    // The copy constructor is protected, which make_shared cannot reach. It copies the list of
    // shared pointers, so copy and original share the same members.
    return std::shared_ptr<BVCompoundResponseSerializer>(new BVCompoundResponseSerializer(*this));
}

QString BVCompoundResponseSerializer::className() const {
    return QStringLiteral("BVCompoundResponseSerializer");
}

void BVCompoundResponseSerializer::encodeWithCoder(QVariantMap& coder) const {
    BVHTTPResponseSerializer::encodeWithCoder(coder);
    QVariantList members;
    for (const auto& member : serializers_) {
        // Null members are not archived, so a decoded list never has nulls and may be shorter than
        // the original.
        if (!member) continue;
        QVariantMap archive;
        member->encodeWithCoder(archive);
        members.append(archive);
    }
    coder.insert(QStringLiteral("responseSerializers"), members);
}

void BVCompoundResponseSerializer::decodeWithCoder(const QVariantMap& coder) {
    BVHTTPResponseSerializer::decodeWithCoder(coder);
    const QVariant members = coder.value(QStringLiteral("responseSerializers"));
    // A missing or non-list value leaves the current members in place after the base settings were
    // decoded.
    if (members.metaType().id() != QMetaType::QVariantList) return;
    QList<std::shared_ptr<BVHTTPResponseSerializer>> serializers;
    for (const QVariant& member : members.toList()) {
        if (member.metaType().id() != QMetaType::QVariantMap) continue;
        // A member of a class this program does not know is left out.
        if (auto serializer = initWithCoder(member.toMap())) serializers.append(serializer);
    }
    // The old list is replaced only once the new one is complete.
    serializers_ = serializers;
}
