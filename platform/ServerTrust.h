#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <optional>

// The certificates a TLS server presented, with the policy and anchors they are judged by:
// our stand-in for a server-trust object, evaluated with OpenSSL's X509 verification.
//
// Plain value: copies are independent (changing the policy or anchors of a copy leaves the
// original as it was). Thread: any; evaluate() only reads, so one trust may be evaluated on
// several threads at once as long as nobody changes it meanwhile.
//
// Evaluation trusts, by default, the system's certificate store (OpenSSL's default paths,
// which honour the SSL_CERT_FILE and SSL_CERT_DIR environment variables); with anchor
// certificates set, those anchors alone are trusted, and any one of them may end the chain
// (a pinned intermediate or leaf counts as a trust anchor).
class ServerTrust {
public:
    // How the leaf is judged: SSL checks the TLS-server purpose and, when a host name is
    // given, that the certificate names that host (a DNS name, or an IP address matched
    // against the IP SANs); BasicX509 checks only the chain's signatures and validity.
    enum class Policy { SSL, BasicX509 };

    // An empty trust: no certificates; it never evaluates as valid.
    ServerTrust() = default;

    // The chain as the server sent it, leaf first (QSslSocket's peerCertificateChain()).
    // Null certificates are left out. The policy is SSL without a host name.
    static ServerTrust fromChain(const QList<QSslCertificate>& chain);

    // The same from DER data, leaf first; data that is no certificate is left out.
    static ServerTrust fromCertificateData(const QList<QByteArray>& derChain);

    // Number of certificates in the chain and their DER data, leaf first.
    int certificateCount() const { return static_cast<int>(chain_.size()); }
    const QList<QByteArray>& certificateChainData() const { return chain_; }

    // Replaces the trust's policy (the platform's "set policies": the previous one is gone).
    void setSSLPolicy(const std::optional<QString>& hostName);
    void setBasicX509Policy();
    Policy policy() const { return policy_; }
    const std::optional<QString>& policyHostName() const { return hostName_; }

    // Makes the given certificates (DER) the only anchors of the trust; data that is no
    // certificate is left out. An empty list means "no anchor at all" (never valid), unlike
    // a trust whose anchors were never set, which uses the system store.
    void setAnchorCertificates(const QList<QByteArray>& derCertificates);
    bool hasAnchorCertificates() const { return anchors_.has_value(); }

    // Verifies the chain under the current policy and anchors at the current time.
    // Returns true only when verification succeeds; any failure (no certificates, bad
    // signature, expired, unknown issuer, wrong host, OpenSSL error) is false.
    bool evaluate() const;

    // The SubjectPublicKeyInfo (DER, i2d_PUBKEY) of a DER certificate, or nullopt when the
    // data is no certificate or its key cannot be read. Equal keys give equal bytes.
    static std::optional<QByteArray> publicKeyForCertificate(const QByteArray& derCertificate);

    // Whether the DER data parses as one X.509 certificate.
    static bool isCertificate(const QByteArray& derCertificate);

private:
    QList<QByteArray> chain_;
    Policy policy_ = Policy::SSL;
    std::optional<QString> hostName_;
    std::optional<QList<QByteArray>> anchors_;
};
