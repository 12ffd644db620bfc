#pragma once

#include "platform/Error.h"
#include "platform/HTTPURLResponse.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

// Error domain and user-information keys of HTTP answer errors.
inline const QString BVURLResponseSerializationErrorDomain =
    QStringLiteral("com.brivaloe.error.serialization.response");
inline const QString BVNetworkingOperationFailingURLResponseErrorKey =
    QStringLiteral("com.brivaloe.serialization.response.error.response");
inline const QString BVNetworkingOperationFailingURLResponseDataErrorKey =
    QStringLiteral("com.brivaloe.serialization.response.error.data");

// Error chaining: a missing error yields the underlying one and a missing underlying error
// yields the error; an error that already has an underlying error is returned unchanged;
// otherwise a copy of the error with the underlying one stored under
// Error::UnderlyingErrorKey. Thread: any.
std::optional<Error> BVErrorChainingUnderlying(const std::optional<Error>& error,
                                               const std::optional<Error>& underlying);

// True when the error, or any error down its chain of underlying errors, is the -1016
// "content not acceptable / undecodable" error of the response domain. Thread: any.
bool BVErrorChainHasUndecodableContent(const std::optional<Error>& error);

// Decides whether an HTTP answer is acceptable (status code and MIME type) and turns the
// body into the object a success callback receives. This plain serializer hands the body
// back unchanged as QVariant(QByteArray); its subclasses (JSON, XML parser, XML document,
// property list, image, compound) decode it.
//
// Threads: a serializer is configured first and then only read; one instance may serve
// calls from several threads at once as long as nobody changes its settings meanwhile.
// Serializers are shared with std::shared_ptr; copy() makes an independent one.
//
// Archives: encodeWithCoder() writes the serializer's class and every setting into a
// QVariantMap (keys named after the properties, plus "class"); initWithCoder() makes a
// serializer of the archived class with that class's defaults and then applies each key
// that is present and of the right type, so a missing key keeps the default. The map can
// be streamed with QDataStream.
class BVHTTPResponseSerializer {
public:
    // A new serializer with UTF-8, status codes 200 to 299 and no MIME check.
    BVHTTPResponseSerializer();
    virtual ~BVHTTPResponseSerializer();

    // A new plain serializer.
    static std::shared_ptr<BVHTTPResponseSerializer> serializer();

    // IANA name of the text encoding that the JSON serializer falls back to; "UTF-8".
    const QString& stringEncoding() const { return stringEncoding_; }
    void setStringEncoding(const QString& ianaName) { stringEncoding_ = ianaName; }

    // Acceptable status codes; nullopt turns the status check off. 200..299 by default.
    const std::optional<QSet<int>>& acceptableStatusCodes() const { return statusCodes_; }
    void setAcceptableStatusCodes(const std::optional<QSet<int>>& codes) { statusCodes_ = codes; }

    // Acceptable MIME types (exact, as HTTPURLResponse::MIMEType() gives them: lower case);
    // nullopt turns the MIME check off. Off for the plain serializer.
    const std::optional<QSet<QString>>& acceptableContentTypes() const { return contentTypes_; }
    void setAcceptableContentTypes(const std::optional<QSet<QString>>& types) {
        contentTypes_ = types;
    }

    // Acceptance check. A missing response is accepted. Otherwise the MIME type must be
    // acceptable (else invalid, with a -1016 error only when the body is non-empty and the
    // response has a URL) and the status code must be acceptable (else, when the response
    // has a URL, invalid with a -1011 error that carries the -1016 one as underlying error).
    // On failure the error (possibly none) is written to *error when error is non-null.
    // Errors carry the failing URL, the response (QVariant of HTTPURLResponse) and, when the
    // body is not null, the body.
    virtual bool validateResponse(const std::optional<HTTPURLResponse>& response,
                                  const QByteArray& data, std::optional<Error>* error) const;

    // The response object. The plain serializer runs the acceptance check (filling *error)
    // and returns the data itself, whatever the check found. Subclasses return their
    // decoded object, or an invalid QVariant for none.
    virtual QVariant responseObjectForResponse(const std::optional<HTTPURLResponse>& response,
                                               const QByteArray& data,
                                               std::optional<Error>* error) const;

    // An independent serializer of the same class with every setting of this one.
    virtual std::shared_ptr<BVHTTPResponseSerializer> copy() const;

    // The class name recorded in archives ("BVHTTPResponseSerializer", ...).
    virtual QString className() const;

    static bool supportsSecureCoding() { return true; }
    // Writes "class" and every setting into the coder.
    virtual void encodeWithCoder(QVariantMap& coder) const;
    // A serializer of the archived class, or nullptr when the class is unknown. A class
    // outside this library (the image serializer) is known once its library is linked in.
    static std::shared_ptr<BVHTTPResponseSerializer> initWithCoder(const QVariantMap& coder);

    // Makes archived classes known by name; called by each class's own file.
    using Factory = std::function<std::shared_ptr<BVHTTPResponseSerializer>()>;
    static void registerClass(const QString& className, Factory factory);

protected:
    BVHTTPResponseSerializer(const BVHTTPResponseSerializer&) = default;
    BVHTTPResponseSerializer& operator=(const BVHTTPResponseSerializer&) = default;

    // Applies the keys of the coder that this class archives (subclasses add theirs and
    // call the base); absent or mistyped keys leave the setting as it is.
    virtual void decodeWithCoder(const QVariantMap& coder);

    // The gate that every decoding subclass runs first: the acceptance check with the
    // caller's slot; true when decoding must stop (the check failed and either there is no
    // slot or the slot's error chain holds an undecodable-content error).
    bool failsValidationGate(const std::optional<HTTPURLResponse>& response, const QByteArray& data,
                             std::optional<Error>* error) const;

private:
    QString stringEncoding_;
    std::optional<QSet<int>> statusCodes_;
    std::optional<QSet<QString>> contentTypes_;
};
