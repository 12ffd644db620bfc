/*
 * Builds errors from a domain, code and user-info map, deriving their texts from the map's
 * description entry.
 */
#include "platform/Error.h"

#include <cerrno>
#include <cstring>

Error::Error(QString domain, qint64 code, QVariantMap userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::posix(int code, const QString& description, QVariantMap userInfo) {
    // An empty description becomes the C library's text for the code, read in the local encoding.
    userInfo.insert(LocalizedDescriptionKey, description.isEmpty()
                                                 ? QString::fromLocal8Bit(std::strerror(code))
                                                 : description);
    return Error(POSIXDomain, code, std::move(userInfo));
}

Error Error::fromErrno(int fallback, const QString& description, QVariantMap userInfo) {
    // errno is read first, before another call can change it; a zero errno falls back to
    // `fallback`.
    const int code = errno;
    return posix(code ? code : fallback, description, std::move(userInfo));
}

QString Error::localizedDescription() const {
    const QVariant description = userInfo_.value(LocalizedDescriptionKey);
    // An absent or empty entry gives, for domain X and code 5, "The operation couldn't be
    // completed. (X error 5.)".
    if (description.isValid() && !description.toString().isEmpty()) return description.toString();
    return QStringLiteral("The operation couldn't be completed. (%1 error %2.)")
        .arg(domain_)
        .arg(code_);
}

std::optional<Error> Error::underlyingError() const {
    const QVariant underlying = userInfo_.value(UnderlyingErrorKey);
    // Only a value stored as an Error itself is returned; any other type gives nullopt.
    if (underlying.canConvert<Error>() && underlying.metaType() == QMetaType::fromType<Error>())
        return underlying.value<Error>();
    return std::nullopt;
}

QString Error::description() const {
    return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"")
        .arg(domain_)
        .arg(code_)
        .arg(localizedDescription());
}

bool Error::operator==(const Error& other) const {
    return domain_ == other.domain_ && code_ == other.code_ && userInfo_ == other.userInfo_;
}
