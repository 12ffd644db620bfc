#pragma once

// Pieces shared by the request and response serializers: reading archived settings back.
// Thread: any (no state).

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
