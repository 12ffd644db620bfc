#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

// Where an authentication challenge comes from: host, port, protocol ("http"/"https"), realm
// and the authentication method; for a server-trust challenge also the peer's certificate
// chain (leaf first). Plain value.
struct URLProtectionSpace {
    static inline const QString AuthenticationMethodDefault =
        QStringLiteral("NSURLAuthenticationMethodDefault");
    static inline const QString AuthenticationMethodHTTPBasic =
        QStringLiteral("NSURLAuthenticationMethodHTTPBasic");
    static inline const QString AuthenticationMethodHTTPDigest =
        QStringLiteral("NSURLAuthenticationMethodHTTPDigest");
    static inline const QString AuthenticationMethodNTLM =
        QStringLiteral("NSURLAuthenticationMethodNTLM");
    static inline const QString AuthenticationMethodServerTrust =
        QStringLiteral("NSURLAuthenticationMethodServerTrust");

    QString host;
    int port = 0;
    QString protocol;
    QString realm;
    QString authenticationMethod = AuthenticationMethodDefault;
    QList<QSslCertificate> serverTrustChain;  // server-trust challenges only
};
