/*
 * Builds credential values: a user and password with the caller's persistence, or a trust
 * credential holding a certificate chain, always for the session.
 */
#include "platform/URLCredential.h"

URLCredential URLCredential::credentialWithUser(const QString& user, const QString& password,
                                                Persistence persistence) {
    URLCredential credential;
    credential.user_ = user;
    credential.password_ = password;
    credential.persistence_ = persistence;
    return credential;
}

URLCredential URLCredential::credentialForTrust(const QList<QSslCertificate>& chain) {
    URLCredential credential;
    credential.trust_ = true;
    credential.chain_ = chain;
    credential.persistence_ = Persistence::ForSession;
    return credential;
}

QString URLCredential::description() const {
    // Trust is tested first, so a trust credential's description never shows a user name.
    if (trust_) return QStringLiteral("<URLCredential: trust>");
    return QStringLiteral("<URLCredential: user: %1>").arg(user_);
}
