#pragma once

// Helpers shared by the serializer and security policy tests: answers to decode, and the
// objects a copy or a stored archive gives back.

#include "platform/HTTPURLResponse.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <vector>

namespace serializer_test {

// An answer with the status and, when contentType is not empty, that Content-Type.
inline HTTPURLResponse response(int status, const QString& contentType = {},
                                const QUrl& url = QUrl(QStringLiteral("http://h.test/a"))) {
    QList<QPair<QString, QString>> headers;
    if (!contentType.isEmpty()) headers.append({QStringLiteral("Content-Type"), contentType});
    return HTTPURLResponse(url, status, headers);
}

// The object's archive after a trip through QDataStream, as a stored archive is read back.
template <class Object>
QVariantMap storedArchive(const Object& object) {
    QVariantMap archive;
    object.encodeWithCoder(archive);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << archive;
    }
    QVariantMap read;
    QDataStream in(bytes);
    in >> read;
    return read;
}

// What copying and archiving the object give back: object.copy() and the object that the
// initWithCoder() of its family makes from its stored archive, each as a T (null when it
// failed or is of another class).
template <class T, class Object>
std::vector<std::shared_ptr<T>> restoredCopies(const Object& object) {
    using Family = typename decltype(object.copy())::element_type;
    return {std::dynamic_pointer_cast<T>(object.copy()),
            std::dynamic_pointer_cast<T>(Family::initWithCoder(storedArchive(object)))};
}

}  // namespace serializer_test
