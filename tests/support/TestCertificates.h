#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace support {

// A certificate made for a test, with its P-256 key.
struct TestCertificate {
    QByteArray certificatePem, keyPem;
    QByteArray certificateDer;
    QByteArray publicKeyDer;  // SubjectPublicKeyInfo
};

// A CA certificate (basicConstraints CA:TRUE), valid from yesterday for a year.
TestCertificate makeCertificateAuthority(const QString& commonName);
// A server certificate signed by `issuer`, with the given DNS and IP subject alternative names.
TestCertificate makeLeafCertificate(const TestCertificate& issuer, const QString& commonName,
                                    const QStringList& dnsNames, const QStringList& ipAddresses);
// A self-signed server certificate with the given subject alternative names.
TestCertificate makeSelfSignedCertificate(const QString& commonName, const QStringList& dnsNames,
                                          const QStringList& ipAddresses);

// Makes `root` the only certificate of OpenSSL's default trust store (SSL_CERT_FILE names a
// file holding it, SSL_CERT_DIR an empty folder) for as long as the object lives; the former
// values come back on destruction. Not thread-safe: make it before the code under test runs.
class TrustedRootOverride {
public:
    explicit TrustedRootOverride(const TestCertificate& root);
    ~TrustedRootOverride();
    TrustedRootOverride(const TrustedRootOverride&) = delete;
    TrustedRootOverride& operator=(const TrustedRootOverride&) = delete;

    bool isValid() const { return valid_; }

private:
    QTemporaryDir folder_;
    QByteArray formerFile_, formerDir_;
    bool hadFile_ = false, hadDir_ = false, valid_ = false;
};

}  // namespace support
