#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

// A credential for an authentication challenge: a user name and password, or the acceptance
// of a server's certificate chain (a trust credential). Plain value. Its description never
// shows the password.
class URLCredential {
public:
    enum class Persistence { None = 0, ForSession = 1, Permanent = 2, Synchronizable = 3 };

    URLCredential() = default;
    static URLCredential credentialWithUser(const QString& user, const QString& password,
                                            Persistence persistence);
    static URLCredential credentialForTrust(const QList<QSslCertificate>& chain);

    const QString& user() const { return user_; }
    const QString& password() const { return password_; }
    bool hasPassword() const { return !password_.isEmpty(); }
    Persistence persistence() const { return persistence_; }
    bool isTrustCredential() const { return trust_; }
    const QList<QSslCertificate>& trustChain() const { return chain_; }

    // "<URLCredential: user: <user>>" or "<URLCredential: trust>".
    QString description() const;

    bool operator==(const URLCredential& other) const = default;

private:
    QString user_;
    QString password_;
    Persistence persistence_ = Persistence::None;
    bool trust_ = false;
    QList<QSslCertificate> chain_;
};
