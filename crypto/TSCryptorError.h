#pragma once

#include "platform/Error.h"

#include <QString>

// Errors of the container layer. Every failure of an encryptor or decryptor is an `Error` of
// the domain "net.tamsorel.TSCryptManager": one of the codes below, or a negative cipher
// status.
inline const QString TSCryptorErrorDomain = QStringLiteral("net.tamsorel.TSCryptManager");

enum TSCryptorErrorCode : qint64 {
    TSCryptorErrorHMACMismatch =
        1,  // "HMAC Mismatch": the stored HMAC differs from the computed one
    TSCryptorErrorUnknownHeader = 2,   // "Unknown header": unknown version, or a container of the
                                       // other key mode than the decryptor was made for
    TSCryptorErrorIncompleteData = 3,  // "Incomplete data": input ended before a whole header
};

// Negative cipher statuses used as error codes (no user information).
enum TSCryptorStatus : qint64 {
    TSCryptorStatusParamError = -4300,        // bad settings, key, IV, salt or derivation input
    TSCryptorStatusAlignmentError = -4303,    // input not a whole number of blocks
    TSCryptorStatusDecodeError = -4304,       // bad padding, or no ciphertext block at all
    TSCryptorStatusRNGFailure = -4307,        // the secure random source failed
    TSCryptorStatusUnspecifiedError = -4308,  // the crypto library failed otherwise
};

// The error for a code or status: the three named codes carry their description under
// Error::LocalizedDescriptionKey, statuses carry no user information.
Error TSCryptorMakeError(qint64 code);
