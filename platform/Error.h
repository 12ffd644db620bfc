#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

// A failure as a value: a domain, a numeric code and a dictionary of user information.
// Plain value type; safe to copy between threads.
class Error {
public:
    // The domain of errors whose code is a system error number (errno).
    static inline const QString POSIXDomain = QStringLiteral("NSPOSIXErrorDomain");

    // Well-known user-information keys.
    static inline const QString LocalizedDescriptionKey = QStringLiteral("NSLocalizedDescription");
    static inline const QString LocalizedFailureReasonKey =
        QStringLiteral("NSLocalizedFailureReason");
    static inline const QString UnderlyingErrorKey = QStringLiteral("NSUnderlyingError");
    static inline const QString FailingURLErrorKey = QStringLiteral("NSErrorFailingURLKey");
    static inline const QString FailingURLStringErrorKey =
        QStringLiteral("NSErrorFailingURLStringKey");

    // An empty error (no domain, code 0); exists for containers and QVariant only.
    Error() = default;
    Error(QString domain, qint64 code, QVariantMap userInfo = {});

    // An error of POSIXDomain with the system error number `code`: `description` (the
    // system's text for `code` when empty) under LocalizedDescriptionKey, beside `userInfo`.
    static Error posix(int code, const QString& description = {}, QVariantMap userInfo = {});
    // posix() for the current errno, or for `fallback` when errno is 0 (a failure that did
    // not set it). Read errno before anything that may change it runs: pass plain values.
    static Error fromErrno(int fallback, const QString& description = {},
                           QVariantMap userInfo = {});

    const QString& domain() const { return domain_; }
    qint64 code() const { return code_; }
    const QVariantMap& userInfo() const { return userInfo_; }

    // The description in the user information, or "The operation couldn't be completed.
    // (<domain> error <code>.)" when there is none.
    QString localizedDescription() const;

    // The error stored under UnderlyingErrorKey, if any.
    std::optional<Error> underlyingError() const;

    // "Error Domain=<domain> Code=<code> \"<description>\"": for logs.
    QString description() const;

    bool operator==(const Error& other) const;

private:
    QString domain_;
    qint64 code_ = 0;
    QVariantMap userInfo_;
};

Q_DECLARE_METATYPE(Error)
