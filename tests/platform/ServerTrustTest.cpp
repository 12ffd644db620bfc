#include "platform/ServerTrust.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCertificates.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using support::TestCertificate;

// The system store of these tests holds one CA: SSL_CERT_FILE names it and SSL_CERT_DIR an
// empty folder, the standard OpenSSL variables the trust's default store honours.
class ServerTrustTest : public ::testing::Test {
protected:
    // The authority must exist first: the leaf is signed by it, and the root override installs it.
    static void SetUpTestSuite() {
        authority =
            new TestCertificate(support::makeCertificateAuthority(QStringLiteral("Test Root")));
        leaf = new TestCertificate(support::makeLeafCertificate(
            *authority, QStringLiteral("example.test"), {QStringLiteral("example.test")},
            {QStringLiteral("127.0.0.1")}));
        roots = new support::TrustedRootOverride(*authority);
        ASSERT_TRUE(roots->isValid());
    }
    // Deletes in reverse order of creation, so the root override is undone before the certificates
    // it refers to are freed.
    static void TearDownTestSuite() {
        delete roots;
        delete leaf;
        delete authority;
    }

    // DER chain with the leaf first and its issuer after it.
    static ServerTrust chainTrust() {
        return ServerTrust::fromCertificateData({leaf->certificateDer, authority->certificateDer});
    }

    // Raw pointers set in SetUpTestSuite and freed in TearDownTestSuite; they are valid only
    // between the two.
    static inline support::TrustedRootOverride* roots = nullptr;
    static inline TestCertificate* authority = nullptr;
    static inline TestCertificate* leaf = nullptr;
};

// Covers case-insensitive DNS matching, an IP SAN, a mismatched name and a mismatched address. An
// SSL policy with no host is expected to pass, and so is the basic policy.
TEST_F(ServerTrustTest, PoliciesJudgeHostNamesAndAddresses) {
    struct Case {
        const char* what;
        bool ssl;
        std::optional<QString> host;
        bool valid;
    } cases[] = {
        {"matching DNS name", true, QStringLiteral("example.test"), true},
        {"DNS name in other case", true, QStringLiteral("EXAMPLE.test"), true},
        {"IP SAN", true, QStringLiteral("127.0.0.1"), true},
        {"other host", true, QStringLiteral("other.test"), false},
        {"other address", true, QStringLiteral("127.0.0.2"), false},
        {"SSL without host", true, std::nullopt, true},
        {"basic ignores host", false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh trust for each case, so a policy set by one case cannot carry into the next.
        ServerTrust trust = chainTrust();
        if (c.ssl)
            trust.setSSLPolicy(c.host);
        else
            trust.setBasicX509Policy();
        EXPECT_EQ(trust.evaluate(), c.valid);
    }
}

TEST_F(ServerTrustTest, UnknownIssuersFailUnlessAnchored) {
    const TestCertificate self = support::makeSelfSignedCertificate(
        QStringLiteral("self.test"), {QStringLiteral("self.test")}, {});
    ServerTrust selfTrust = ServerTrust::fromCertificateData({self.certificateDer});
    selfTrust.setSSLPolicy(QStringLiteral("self.test"));
    EXPECT_FALSE(selfTrust.evaluate());

    // Anchors replace the system store; any anchor may end the chain.
    ServerTrust anchored = selfTrust;
    anchored.setAnchorCertificates({self.certificateDer});
    EXPECT_TRUE(anchored.evaluate());
    EXPECT_FALSE(selfTrust.evaluate()) << "a copy's anchors leave the original alone";

    ServerTrust pinnedLeaf = chainTrust();
    // Anchoring the leaf itself is enough for evaluation to pass.
    pinnedLeaf.setAnchorCertificates({leaf->certificateDer});
    EXPECT_TRUE(pinnedLeaf.evaluate());

    ServerTrust otherAnchor = chainTrust();
    otherAnchor.setAnchorCertificates({self.certificateDer});
    EXPECT_FALSE(otherAnchor.evaluate()) << "the system root is no anchor once anchors are set";

    ServerTrust noAnchor = chainTrust();
    // Bytes that are not a certificate give no usable anchor, and evaluation is expected to fail
    // rather than fall back to the system store.
    noAnchor.setAnchorCertificates({QByteArray("not a certificate")});
    EXPECT_FALSE(noAnchor.evaluate());
}

TEST_F(ServerTrustTest, ChainsAndKeysFromData) {
    // Of the four entries, "junk" and the leaf with trailing bytes are expected to be dropped; the
    // order of the rest is kept, so the authority sits at index 1.
    const ServerTrust trust = ServerTrust::fromCertificateData(
        {leaf->certificateDer, QByteArray("junk"), authority->certificateDer,
         leaf->certificateDer + QByteArray("trailing")});
    ASSERT_EQ(trust.certificateCount(), 2);
    EXPECT_EQ(trust.certificateChainData()[1], authority->certificateDer);

    EXPECT_EQ(ServerTrust::publicKeyForCertificate(leaf->certificateDer), leaf->publicKeyDer);
    EXPECT_FALSE(ServerTrust::publicKeyForCertificate(QByteArray("junk")));
    // A default-constructed trust has no certificates and is expected never to evaluate as valid.
    EXPECT_FALSE(ServerTrust().evaluate());
}

TEST_F(ServerTrustTest, ChainFromARealHandshake) {
    support::LoopbackServer server(
        [](const support::HttpRequestRecord&) { return support::HttpReply{}; },
        support::TlsIdentity{leaf->certificatePem + authority->certificatePem, leaf->keyPem});

    QSslSocket socket;
    QSslConfiguration configuration = socket.sslConfiguration();
    // VerifyNone lets the handshake finish whatever the client thinks of the chain, so the test
    // judges the chain only through ServerTrust.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.isEncrypted(); }, 10000));

    ServerTrust trust = ServerTrust::fromChain(socket.peerCertificateChain());
    ASSERT_EQ(trust.certificateCount(), 2);
    EXPECT_EQ(trust.certificateChainData().first(), leaf->certificateDer);
    trust.setSSLPolicy(QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(trust.evaluate());
    // A second setSSLPolicy call replaces the first; "localhost" is not among the leaf's names, so
    // evaluation fails.
    trust.setSSLPolicy(QStringLiteral("localhost"));
    EXPECT_FALSE(trust.evaluate());
}

}  // namespace
