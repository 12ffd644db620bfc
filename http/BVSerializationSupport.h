#pragma once

// Pieces shared by the request and response serializers: reading archived settings back, the
// errors of the body formats, and dictionary values in one form. Thread: any (no state).

#include "platform/Error.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// Whether the value holds a number of any width, integer or floating (a bool is not one).
bool BVIsArchivedNumber(const QVariant& value);

// Archived values of a coder, only when the key is present with a value of the right kind (a
// number for the numeric readers, a bool for BVArchivedBool); nullopt otherwise.
std::optional<qulonglong> BVArchivedUnsigned(const QVariantMap& coder, const QString& key);
std::optional<double> BVArchivedDouble(const QVariantMap& coder, const QString& key);
std::optional<bool> BVArchivedBool(const QVariantMap& coder, const QString& key);

// A QVariantMap, or a QVariantHash turned into one (keys then in QString order); an empty map
// for any other value.
QVariantMap BVDictionaryFromVariant(const QVariant& value);

// "NSCocoaErrorDomain" 3851: a value the body format cannot hold; the reason is the failure
// reason.
Error BVFormatWriteError(const QString& reason);
// "NSCocoaErrorDomain" 3840: bytes that are not in the body format; the reason is the debug
// description.
Error BVFormatReadError(const QString& reason);
