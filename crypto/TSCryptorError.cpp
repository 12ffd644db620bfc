/*
 * Builds the Error for a container code or cipher status, attaching a readable description only to
 * the three named container codes.
 */
#include "crypto/TSCryptorError.h"

Error TSCryptorMakeError(qint64 code) {
    QString description;
    switch (code) {
        case TSCryptorErrorHMACMismatch:
            description = QStringLiteral("HMAC Mismatch");
            break;
        case TSCryptorErrorUnknownHeader:
            description = QStringLiteral("Unknown header");
            break;
        case TSCryptorErrorIncompleteData:
            description = QStringLiteral("Incomplete data");
            break;
        // Negative statuses and any unrecognised code get a bare error with no user information.
        default:
            return Error(TSCryptorErrorDomain, code);
    }
    return Error(TSCryptorErrorDomain, code, {{Error::LocalizedDescriptionKey, description}});
}
