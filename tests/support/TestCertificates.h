#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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

}  // namespace support
