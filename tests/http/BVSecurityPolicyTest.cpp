#include "http/BVSecurityPolicy.h"

#include "SerializerTestSupport.h"
#include "tests/support/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QResource>
#include <QTemporaryDir>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace {

using support::TestCertificate;

// A second certificate for the leaf's own key (another serial, signed by the same CA): two
// pinned certificates that share one public key. With `expired`, its validity ended yesterday.
QByteArray reissue(const TestCertificate& certificate, const TestCertificate& issuer,
                   bool expired = false) {
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
    using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    // The leaf's PEM is parsed into a new X509 object and the issuer's private key is loaded from
    // its PEM. The unique_ptr deleters free both BIOs, the certificate and the key on every return
    // path, including the early empty returns.
    Bio certBio(BIO_new_mem_buf(certificate.certificatePem.constData(),
                                int(certificate.certificatePem.size())),
                BIO_free);
    Cert copy(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    Bio keyBio(BIO_new_mem_buf(issuer.keyPem.constData(), int(issuer.keyPem.size())), BIO_free);
    Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // If either PEM fails to parse, an empty QByteArray comes back instead of a certificate.
    if (!copy || !key) return {};
    // Only the serial changes here, plus the dates when expired is set. The subject and public key
    // stay those of the leaf, so a public-key pin matches both the leaf and this copy.
    ASN1_INTEGER_set(X509_get_serialNumber(copy.get()), expired ? 4343 : 4242);
    if (expired) {
        // Validity becomes three days ago to one day ago, at 86400 seconds a day. The certificate
        // is therefore past its notAfter, which the default policy rejects in
        // DefaultPolicyFollowsTheSystemVerdict.
        X509_gmtime_adj(X509_getm_notBefore(copy.get()), -3 * 86400);
        X509_gmtime_adj(X509_getm_notAfter(copy.get()), -86400);
    }
    // Re-signing after the edits keeps the signature valid under the CA. A chain built on this
    // copy can then fail only for expiry, or not at all.
    if (X509_sign(copy.get(), key.get(), EVP_sha256()) <= 0) return {};
    // The first i2d_X509 call has a null output, so it only measures the DER length. The second
    // call writes into the buffer and moves cursor past the written bytes.
    const int length = i2d_X509(copy.get(), nullptr);
    QByteArray der(length, Qt::Uninitialized);
    auto* cursor = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(copy.get(), &cursor);
    return der;
}

// The system store of these tests holds one CA (SSL_CERT_FILE; SSL_CERT_DIR is empty).
class BVSecurityPolicyTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, and every test shares the objects through the static pointers
    // below.
    static void SetUpTestSuite() {
        authority =
            new TestCertificate(support::makeCertificateAuthority(QStringLiteral("Policy Root")));
        leaf = new TestCertificate(support::makeLeafCertificate(
            *authority, QStringLiteral("example.test"), {QStringLiteral("example.test")},
            {QStringLiteral("127.0.0.1")}));
        self = new TestCertificate(support::makeSelfSignedCertificate(
            QStringLiteral("self.test"), {QStringLiteral("self.test")}, {}));
        // The twin needs both leaf and authority: it copies the first and signs with the second.
        leafTwin = new QByteArray(reissue(*leaf, *authority));
        roots = new support::TrustedRootOverride(*authority);
        // A failed override is reported here as a fatal failure of suite setup.
        ASSERT_TRUE(roots->isValid());
    }
    // Deletes the shared objects in the reverse order of their creation.
    static void TearDownTestSuite() {
        delete roots;
        delete leafTwin;
        delete self;
        delete leaf;
        delete authority;
    }

    // Leaf first, then its issuer, the order a server presents them in. A new ServerTrust is built
    // on each call, so no test sees state left by another.
    static ServerTrust chain() {
        return ServerTrust::fromCertificateData({leaf->certificateDer, authority->certificateDer});
    }

    // Null until SetUpTestSuite runs, and freed again in TearDownTestSuite.
    static inline support::TrustedRootOverride* roots = nullptr;
    static inline TestCertificate* authority = nullptr;
    static inline TestCertificate* leaf = nullptr;
    static inline TestCertificate* self = nullptr;
    static inline QByteArray* leafTwin = nullptr;
};

TEST_F(BVSecurityPolicyTest, DefaultPolicyFollowsTheSystemVerdict) {
    const auto policy = BVSecurityPolicy::defaultPolicy();
    EXPECT_TRUE(policy->evaluateServerTrust(chain(), QStringLiteral("example.test")));
    EXPECT_TRUE(policy->evaluateServerTrust(chain(), QStringLiteral("127.0.0.1")));
    EXPECT_FALSE(policy->evaluateServerTrust(chain(), QStringLiteral("other.test")));

    const ServerTrust selfSigned = ServerTrust::fromCertificateData({self->certificateDer});
    // The self-signed certificate leads to no root in the overridden store. The system verdict
    // therefore fails even though the host matches.
    EXPECT_FALSE(policy->evaluateServerTrust(selfSigned, QStringLiteral("self.test")));
    const ServerTrust expired = ServerTrust::fromCertificateData(
        {reissue(*leaf, *authority, true), authority->certificateDer});
    // Confirms the expired copy became a chain entry, so the rejection below comes from its dates
    // and not from a shorter chain.
    ASSERT_EQ(expired.certificateCount(), 2);
    EXPECT_FALSE(policy->evaluateServerTrust(expired, QStringLiteral("example.test")));

    auto lax = BVSecurityPolicy::defaultPolicy();
    // With allowInvalidCertificates on, the default mode accepts both an untrusted chain and an
    // expired one.
    lax->setAllowInvalidCertificates(true);
    EXPECT_TRUE(lax->evaluateServerTrust(selfSigned, QStringLiteral("self.test")));
    EXPECT_TRUE(lax->evaluateServerTrust(expired, QStringLiteral("example.test")));

    auto anyHost = BVSecurityPolicy::defaultPolicy();
    // With domain validation off, a host missing from the certificate passes, and so does no host
    // at all, as long as the chain is trusted.
    anyHost->setValidatesDomainName(false);
    EXPECT_TRUE(anyHost->evaluateServerTrust(chain(), QStringLiteral("other.test")));
    EXPECT_TRUE(anyHost->evaluateServerTrust(chain()));
}

// Without a domain, domain checking still judges the chain under the SSL policy, only with no
// host name to match; no mode refuses the call for the missing domain alone.
TEST_F(BVSecurityPolicyTest, NoDomainEvaluatesWithoutAHostName) {
    const ServerTrust selfSigned = ServerTrust::fromCertificateData({self->certificateDer});
    struct Case {
        unsigned mode;
        bool allowInvalid;
        ServerTrust trust;
        bool accepted;
    };
    // Each row gives the pinning mode, allowInvalid, the chain, and whether a call with no domain
    // accepts it. Every row pins both the leaf and the root.
    const Case cases[] = {
        {BVSSLPinningModeNone, false, chain(), true},
        {BVSSLPinningModeNone, false, selfSigned, false},
        {BVSSLPinningModeNone, true, selfSigned, true},
        {BVSSLPinningModeCertificate, false, chain(), true},
        {BVSSLPinningModePublicKey, false, chain(), true},
        {BVSSLPinningModeCertificate, false, selfSigned, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " allowInvalid " << c.allowInvalid
                                        << " certificates " << c.trust.certificateCount());
        auto policy = BVSecurityPolicy::defaultPolicy();
        policy->setSSLPinningMode(c.mode);
        policy->setPinnedCertificates({leaf->certificateDer, authority->certificateDer});
        policy->setAllowInvalidCertificates(c.allowInvalid);
        // Domain validation stays on in every row, so an accepted row shows that the missing
        // domain alone never causes a refusal.
        ASSERT_TRUE(policy->validatesDomainName());
        // The one-argument call and an explicit null QString must give the same verdict.
        EXPECT_EQ(policy->evaluateServerTrust(c.trust), c.accepted);
        EXPECT_EQ(policy->evaluateServerTrust(c.trust, QString()), c.accepted);
    }
    // A domain given is still matched.
    EXPECT_FALSE(BVSecurityPolicy::defaultPolicy()->evaluateServerTrust(
        chain(), QStringLiteral("other.test")));
}

TEST_F(BVSecurityPolicyTest, PinningTable) {
    const QByteArray leafDer = leaf->certificateDer;
    const QByteArray rootDer = authority->certificateDer;
    struct Case {
        const char* what;
        unsigned mode;
        bool validatesChain;
        QList<QByteArray> pinned;
        // Mode 2 is certificate pinning, as CopiesAndArchivesKeepEverySetting confirms. Mode 1 is
        // public-key pinning, as the labels say. validatesChain asks that the whole chain match
        // the pins rather than one certificate.
        bool accepted;
    } cases[] = {
        {"certificate: leaf only, whole chain required", 2, true, {leafDer}, false},
        {"certificate: leaf only, one match enough", 2, false, {leafDer}, true},
        {"certificate: root only as anchor", 2, false, {rootDer}, true},
        {"certificate: root only, whole chain required", 2, true, {rootDer}, false},
        {"certificate: whole chain pinned", 2, true, {rootDer, leafDer}, true},
        {"certificate: unrelated pin", 2, false, {self->certificateDer}, false},
        {"certificate: nothing pinned", 2, false, {}, false},
        {"public key: leaf key, leaf compared", 1, false, {leafDer}, true},
        {"public key: only the issuer's key, leaf compared", 1, false, {rootDer}, false},
        {"public key: whole chain pinned", 1, true, {leafDer, rootDer}, true},
        {"public key: leaf only, whole chain required", 1, true, {leafDer}, false},
        // Two pinned certificates with the leaf's key must not stand in for the root.
        {"public key: double count", 1, true, {leafDer, *leafTwin}, false},
        {"public key: same key under another certificate", 1, false, {*leafTwin}, true},
        {"public key: nothing pinned", 1, false, {}, false},
        {"unknown mode", 3, false, {leafDer, rootDer}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto policy = BVSecurityPolicy::defaultPolicy();
        policy->setSSLPinningMode(c.mode);
        policy->setValidatesCertificateChain(c.validatesChain);
        policy->setPinnedCertificates(c.pinned);
        // Pinning is reached only after the default system check, which passes for example.test.
        // That makes accepted depend on the pins alone.
        EXPECT_EQ(policy->evaluateServerTrust(chain(), QStringLiteral("example.test")), c.accepted);
        // A wrong host fails every mode at the system check.
        EXPECT_FALSE(policy->evaluateServerTrust(chain(), QStringLiteral("other.test")));
    }
}

TEST_F(BVSecurityPolicyTest, PinningAnUntrustedCertificateNeedsAllowInvalid) {
    const ServerTrust selfSigned = ServerTrust::fromCertificateData({self->certificateDer});
    for (unsigned mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        auto policy = BVSecurityPolicy::defaultPolicy();
        policy->setSSLPinningMode(mode);
        policy->setPinnedCertificates({self->certificateDer});
        // A pin does not lift the system check: the pinned self-signed certificate still fails
        // until invalid certificates are allowed.
        EXPECT_FALSE(policy->evaluateServerTrust(selfSigned, QStringLiteral("self.test")));
        policy->setAllowInvalidCertificates(true);
        EXPECT_TRUE(policy->evaluateServerTrust(selfSigned, QStringLiteral("self.test")));
        EXPECT_FALSE(policy->evaluateServerTrust(chain(), QStringLiteral("example.test")))
            << "another server's chain does not match the pin";
    }
}

TEST_F(BVSecurityPolicyTest, PinnedCertificatesAreDeduplicatedWithTheirKeys) {
    BVSecurityPolicy policy;
    // Four entries come back as three certificates but only two public keys. The unparsable bytes
    // give no key, and each key is listed once, in the order first seen.
    policy.setPinnedCertificates({leaf->certificateDer, QByteArray("junk"), leaf->certificateDer,
                                  authority->certificateDer});
    ASSERT_EQ(policy.pinnedCertificates().size(), 3);
    EXPECT_EQ(policy.pinnedCertificates()[0], leaf->certificateDer);
    EXPECT_EQ(policy.pinnedPublicKeys(),
              (QList<QByteArray>{leaf->publicKeyDer, authority->publicKeyDer}));
}

TEST_F(BVSecurityPolicyTest, DefaultPinsComeOnlyFromCompiledInResources) {
    // A resource bundle as the build would compile in: one certificate under
    // ":/certificates", beside a file of another type.
    QTemporaryDir bundle;
    // Each write asserts that its file opened. ASSERT inside a lambda leaves only the lambda, so
    // the test goes on after a failed write.
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(bundle.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write(QStringLiteral("pinned.cer"), authority->certificateDer);
    write(QStringLiteral("readme.txt"), "not a certificate");
    // The qrc puts both files under the /certificates prefix. The bundle therefore offers one
    // certificate and one non-certificate file there.
    write(QStringLiteral("pins.qrc"),
          "<RCC><qresource prefix=\"/certificates\"><file>pinned.cer</file>"
          "<file>readme.txt</file></qresource></RCC>");
    // rcc is taken from the Qt installation's executables path. Without it, the test is skipped
    // rather than failed.
    const QString rcc =
        QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/rcc");
    if (!QFileInfo(rcc).isExecutable()) GTEST_SKIP() << "no rcc at " << rcc.toStdString();
    const QString compiled = bundle.filePath(QStringLiteral("pins.rcc"));
    // -binary writes a separate .rcc file, which registerResource can load at run time in the
    // place of resources linked into the build.
    ASSERT_EQ(QProcess::execute(
                  rcc, {QStringLiteral("-binary"), bundle.filePath(QStringLiteral("pins.qrc")),
                        QStringLiteral("-o"), compiled}),
              0);
    ASSERT_TRUE(QResource::registerResource(compiled));

    // A stray certificate in the working directory is never picked up.
    QTemporaryDir cwd;
    QFile stray(cwd.filePath(QStringLiteral("stray.cer")));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write(leaf->certificateDer);
    stray.close();
    // The working directory is switched only around policyWithPinningMode. A lookup relative to it
    // would find the stray leaf, and the old directory is restored before any assertion can return
    // early.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    const auto policy = BVSecurityPolicy::policyWithPinningMode(BVSSLPinningModeCertificate);
    QDir::setCurrent(previous);

    // Only the certificate from the resource bundle appears. Neither readme.txt nor the stray file
    // from the working directory is picked up.
    EXPECT_EQ(BVSecurityPolicy::defaultPinnedCertificates(),
              QList<QByteArray>{authority->certificateDer});
    EXPECT_EQ(policy->pinnedCertificates(), QList<QByteArray>{authority->certificateDer});
    // The pinned key list follows from the pinned certificates, here only the CA's key.
    EXPECT_EQ(policy->pinnedPublicKeys(), QList<QByteArray>{authority->publicKeyDer});
    // With chain validation off, one pinned certificate found anywhere in the chain is enough.
    // Here that certificate is the root.
    policy->setValidatesCertificateChain(false);
    EXPECT_TRUE(policy->evaluateServerTrust(chain(), QStringLiteral("example.test")));
}

TEST_F(BVSecurityPolicyTest, CopiesAndArchivesKeepEverySetting) {
    auto policy = BVSecurityPolicy::defaultPolicy();
    // Every setting is moved away from its default, so a restored object that fell back to a
    // default would be caught.
    policy->setSSLPinningMode(BVSSLPinningModeCertificate);
    policy->setValidatesCertificateChain(false);
    policy->setAllowInvalidCertificates(true);
    policy->setValidatesDomainName(false);
    policy->setPinnedCertificates({leaf->certificateDer});

    // Each restored object from the helper must carry all five settings and the public key derived
    // from the pin.
    for (const auto& restored : serializer_test::restoredCopies<BVSecurityPolicy>(*policy)) {
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->SSLPinningMode(), 2u);
        EXPECT_FALSE(restored->validatesCertificateChain());
        EXPECT_TRUE(restored->allowInvalidCertificates());
        EXPECT_FALSE(restored->validatesDomainName());
        EXPECT_EQ(restored->pinnedCertificates(), QList<QByteArray>{leaf->certificateDer});
        EXPECT_EQ(restored->pinnedPublicKeys(), QList<QByteArray>{leaf->publicKeyDer});
    }

    // Missing or mistyped keys keep the defaults.
    const auto sparse = BVSecurityPolicy::initWithCoder(
        {{QStringLiteral("allowInvalidCertificates"), true},
         {QStringLiteral("validatesDomainName"), QStringLiteral("no")}});
    // The archive holds allowInvalidCertificates as a bool, which is read. validatesDomainName is
    // a string, which is ignored, so it keeps its default of true. The absent keys leave chain
    // validation on and the mode at 0.
    EXPECT_TRUE(sparse->allowInvalidCertificates());
    EXPECT_TRUE(sparse->validatesDomainName());
    EXPECT_TRUE(sparse->validatesCertificateChain());
    EXPECT_EQ(sparse->SSLPinningMode(), 0u);
}

}  // namespace
