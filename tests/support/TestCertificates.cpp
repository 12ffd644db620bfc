/*
 * Builds throwaway X.509 certificates with fresh P-256 keys through OpenSSL, and points OpenSSL's
 * default trust store at a single root for as long as an object lives. Each public maker funnels
 * into `make`. `make` creates the key, fills in the certificate fields and extensions, signs with
 * either its own key or the issuer's, and exports PEM and DER forms. The leaf maker first parses
 * the issuer's PEM back into OpenSSL objects. Handles sit in unique_ptr aliases, so they are freed
 * on every path, including when `check` throws. TrustedRootOverride saves two environment
 * variables before changing them and restores them in its destructor.
 */
#include "tests/support/TestCertificates.h"

#include <QDir>
#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace support {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Turns a failed OpenSSL call into a runtime_error that carries the call's name, so a test stops
// there instead of carrying a null handle forward.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

PKey newKey() {
    PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

PKey readKey(const QByteArray& pem) {
    // The memory BIO reads straight from the QByteArray's buffer, so `pem` must outlive `bio`;
    // both end with this function.
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    check(key != nullptr, "PEM_read_bio_PrivateKey");
    return key;
}

Cert readCert(const QByteArray& pem) {
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    check(cert != nullptr, "PEM_read_bio_X509");
    return cert;
}

// Builds the extension from OpenSSL's text configuration syntax. The context names both issuer and
// subject, so "hash" and "keyid:always" can be computed from their public keys; the subject's key
// must therefore be set before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const QByteArray& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores its own copy, which is why `ext` is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Writes the PEM into a memory BIO and copies the bytes out before `bio` frees its buffer.
QByteArray toPem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(size));
}

QByteArray toPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(size));
}

TestCertificate make(const QString& commonName, bool isAuthority, const QStringList& dnsNames,
                     const QStringList& ipAddresses, X509* issuer, EVP_PKEY* issuerKey) {
    PKey key = newKey();
    Cert cert(X509_new(), X509_free);
    // Version value 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER integer positive; for example, a first byte of 0xC5
    // becomes 0x45.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Validity starts a day in the past, so small clock differences between machines cannot make
    // the certificate "not yet valid"; it ends 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
    // With no issuer, the certificate signs itself: the issuer name equals the subject name, and
    // key identifiers come from its own key.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Only issued certificates get an authority key identifier; "always" requires the issuer's key
    // id, which every certificate made here carries from the line above.
    if (issuer) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (isAuthority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage,
                     "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        QStringList names;
        for (const QString& dns : dnsNames) names << QStringLiteral("DNS:") + dns;
        for (const QString& ip : ipAddresses) names << QStringLiteral("IP:") + ip;
        if (!names.isEmpty())
            addExtension(cert.get(), signer, NID_subject_alt_name, names.join(',').toUtf8());
    }
    // Falls back to the certificate's own key when there is no issuer key, which is what makes the
    // CA and self-signed variants self-signed.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) > 0, "X509_sign");

    TestCertificate out;
    out.certificatePem = toPem(cert.get());
    out.keyPem = toPem(key.get());
    // i2d_X509 with a null output only returns the length. The second call writes the bytes and
    // advances `p`, which is why `p` is reset before the public key is encoded.
    out.certificateDer.resize(i2d_X509(cert.get(), nullptr));
    auto* p = reinterpret_cast<unsigned char*>(out.certificateDer.data());
    i2d_X509(cert.get(), &p);
    out.publicKeyDer.resize(i2d_PUBKEY(key.get(), nullptr));
    p = reinterpret_cast<unsigned char*>(out.publicKeyDer.data());
    i2d_PUBKEY(key.get(), &p);
    return out;
}

}  // namespace

TestCertificate makeCertificateAuthority(const QString& commonName) {
    return make(commonName, true, {}, {}, nullptr, nullptr);
}

TestCertificate makeLeafCertificate(const TestCertificate& issuer, const QString& commonName,
                                    const QStringList& dnsNames, const QStringList& ipAddresses) {
    // Both objects are owned here and stay alive until `make` has finished signing with them.
    Cert issuerCert = readCert(issuer.certificatePem);
    PKey issuerKey = readKey(issuer.keyPem);
    return make(commonName, false, dnsNames, ipAddresses, issuerCert.get(), issuerKey.get());
}

TestCertificate makeSelfSignedCertificate(const QString& commonName, const QStringList& dnsNames,
                                          const QStringList& ipAddresses) {
    return make(commonName, false, dnsNames, ipAddresses, nullptr, nullptr);
}

// Records whether each variable was set, separately from its value, so the destructor can tell an
// unset variable from an empty one.
TrustedRootOverride::TrustedRootOverride(const TestCertificate& root) {
    hadFile_ = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    hadDir_ = qEnvironmentVariableIsSet("SSL_CERT_DIR");
    formerFile_ = qgetenv("SSL_CERT_FILE");
    formerDir_ = qgetenv("SSL_CERT_DIR");
    QFile file(folder_.filePath(QStringLiteral("roots.pem")));
    // On any failure it returns with `valid_` still false and the environment untouched, so the
    // destructor then changes nothing.
    if (!folder_.isValid() || !file.open(QIODevice::WriteOnly) ||
        file.write(root.certificatePem) != root.certificatePem.size() ||
        !QDir(folder_.path()).mkdir(QStringLiteral("hashed")))
        return;
    file.close();
    qputenv("SSL_CERT_FILE", file.fileName().toLocal8Bit());
    qputenv("SSL_CERT_DIR", folder_.filePath(QStringLiteral("hashed")).toLocal8Bit());
    valid_ = true;
}

TrustedRootOverride::~TrustedRootOverride() {
    // Only an object that actually changed the environment restores it.
    if (!valid_) return;
    if (hadFile_)
        qputenv("SSL_CERT_FILE", formerFile_);
    else
        qunsetenv("SSL_CERT_FILE");
    if (hadDir_)
        qputenv("SSL_CERT_DIR", formerDir_);
    else
        qunsetenv("SSL_CERT_DIR");
}

}  // namespace support
