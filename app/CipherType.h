#pragma once

#include <QString>

// The cipher type names of the container cipher as the site and the library use them.
//
// Stateless. Thread: any.
struct CipherType {
    // AES-256 with an HMAC, keyed by a password or the built-in one.
    static inline const QString AES = QStringLiteral("AES");
    // No cipher: the bytes as they are.
    static inline const QString NONE = QStringLiteral("NONE");

    // Whether `type` is one of the two names (case matters).
    static bool isKnown(const QString& type) { return type == AES || type == NONE; }
};
