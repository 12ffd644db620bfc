/*
 * Judges a server's presented certificate chain against configurable rules and keeps those rules
 * in archivable form. The factories build policies, and policyWithPinningMode() reads the
 * compiled-in certificates once per process. setPinnedCertificates() derives the pinned public
 * keys up front, so each evaluation only compares. evaluateServerTrust() sets the system policy on
 * a copy of the trust, asks for the system verdict, then applies the pinning mode.
 * encodeWithCoder() and initWithCoder() move every setting through a QVariantMap, and decoding
 * rebuilds the keys through setPinnedCertificates().
 */
#include "http/BVSecurityPolicy.h"

#include <QDir>
#include <QFile>

BVSecurityPolicy::BVSecurityPolicy() = default;

std::shared_ptr<BVSecurityPolicy> BVSecurityPolicy::defaultPolicy() {
    auto policy = std::make_shared<BVSecurityPolicy>();
    // The mode is None and the pins stay empty, unlike policyWithPinningMode(), which loads the
    // compiled-in certificates.
    policy->setSSLPinningMode(BVSSLPinningModeNone);
    return policy;
}

std::shared_ptr<BVSecurityPolicy> BVSecurityPolicy::policyWithPinningMode(unsigned pinningMode) {
    auto policy = std::make_shared<BVSecurityPolicy>();
    policy->setSSLPinningMode(pinningMode);
    // Any mode value is stored as given, including unknown ones; an unknown mode makes
    // evaluateServerTrust() return false after the system check.
    policy->setPinnedCertificates(defaultPinnedCertificates());
    return policy;
}

const QList<QByteArray>& BVSecurityPolicy::defaultPinnedCertificates() {
    // The lambda runs once per process, and C++ static initialisation makes concurrent first calls
    // wait for it.
    static const QList<QByteArray> certificates = [] {
        QList<QByteArray> list;
        // Only the compiled-in resources: a relative path here would read the working
        // directory.
        const QDir folder(QStringLiteral(":/certificates"));
        const QStringList names =
            folder.entryList({QStringLiteral("*.cer")}, QDir::Files, QDir::Name);
        for (const QString& name : names) {
            QFile file(folder.filePath(name));
            // An unreadable resource is skipped rather than failing the whole list.
            if (!file.open(QIODevice::ReadOnly)) continue;
            list.append(file.readAll());
        }
        return list;
    }();
    return certificates;
}

void BVSecurityPolicy::setPinnedCertificates(const QList<QByteArray>& certificates) {
    // Linear de-duplication that keeps the first occurrence: [A, B, A] becomes [A, B].
    QList<QByteArray> unique;
    for (const QByteArray& certificate : certificates)
        if (!unique.contains(certificate)) unique.append(certificate);
    pinnedCertificates_ = unique;
    QList<QByteArray> keys;
    for (const QByteArray& certificate : pinnedCertificates_)
        if (const auto key = ServerTrust::publicKeyForCertificate(certificate)) keys.append(*key);
    pinnedPublicKeys_ = keys;
}

bool BVSecurityPolicy::evaluateServerTrust(const ServerTrust& serverTrust,
                                           const std::optional<QString>& domain) const {
    // The policy and anchors are changed on this copy only; the caller's trust is left as it was.
    ServerTrust trust = serverTrust;
    // Without a domain the SSL policy has no host name to check: the chain and the server
    // purpose are still judged.
    if (validatesDomainName_)
        trust.setSSLPolicy(domain && !domain->isEmpty() ? domain : std::nullopt);
    else
        trust.setBasicX509Policy();

    if (pinningMode_ == BVSSLPinningModeNone) return allowInvalidCertificates_ || trust.evaluate();
    // With pinning, an allowed invalid trust skips this verdict, but the pin checks below still
    // run.
    if (!allowInvalidCertificates_ && !trust.evaluate()) return false;

    const QList<QByteArray>& chain = trust.certificateChainData();
    const qsizetype count = chain.size();

    if (pinningMode_ == BVSSLPinningModeCertificate) {
        // allowInvalidCertificates does not skip this second evaluation: the chain must reach one
        // of the pinned certificates as its anchor.
        trust.setAnchorCertificates(pinnedCertificates_);
        if (!trust.evaluate()) return false;
        if (!validatesCertificateChain_) return true;
        qsizetype pinned = 0;
        for (const QByteArray& certificate : chain)
            if (pinnedCertificates_.contains(certificate)) ++pinned;
        // Example: a chain of three with the leaf and intermediate pinned counts 2, and 2 != 3
        // gives false.
        return pinned == count;
    }

    if (pinningMode_ == BVSSLPinningModePublicKey) {
        if (count == 0) return false;
        // Without chain validation only the leaf's own key is compared.
        const QList<QByteArray> certificates =
            validatesCertificateChain_ ? chain : QList<QByteArray>{chain.first()};
        // Each chain certificate counts once, however many pinned keys equal its key.
        qsizetype matched = 0;
        for (const QByteArray& certificate : certificates) {
            const auto key = ServerTrust::publicKeyForCertificate(certificate);
            if (key && pinnedPublicKeys_.contains(*key)) ++matched;
        }
        if (matched == 0) return false;
        // Example: a chain of three with the leaf and intermediate keys pinned. With chain
        // validation, matched 2 != 3 gives false. Without it only the leaf is checked, so matched
        // is 1 and the result is true.
        return validatesCertificateChain_ ? matched == count : true;
    }

    // Reached only for a mode value outside the three known ones.
    return false;
}

std::shared_ptr<BVSecurityPolicy> BVSecurityPolicy::copy() const {
    // The copy constructor copies every field, and the QList members are values, so later changes
    // to either policy do not reach the other.
    return std::make_shared<BVSecurityPolicy>(*this);
}

void BVSecurityPolicy::encodeWithCoder(QVariantMap& coder) const {
    // The mode is archived as qulonglong, one of the integer types initWithCoder() accepts.
    coder.insert(QStringLiteral("SSLPinningMode"), qulonglong(pinningMode_));
    coder.insert(QStringLiteral("validatesCertificateChain"), validatesCertificateChain_);
    coder.insert(QStringLiteral("allowInvalidCertificates"), allowInvalidCertificates_);
    coder.insert(QStringLiteral("validatesDomainName"), validatesDomainName_);
    QVariantList certificates;
    for (const QByteArray& certificate : pinnedCertificates_) certificates.append(certificate);
    coder.insert(QStringLiteral("pinnedCertificates"), certificates);
}

std::shared_ptr<BVSecurityPolicy> BVSecurityPolicy::initWithCoder(const QVariantMap& coder) {
    auto policy = std::make_shared<BVSecurityPolicy>();
    const auto boolean = [&](const QString& key, bool* target) {
        const QVariant value = coder.value(key);
        // A key present with another type, such as the text "true", is ignored and the default
        // stays.
        if (value.metaType().id() == QMetaType::Bool) *target = value.toBool();
    };
    const QVariant mode = coder.value(QStringLiteral("SSLPinningMode"));
    switch (mode.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            // Any of the four integer types is taken and truncated to unsigned; a double or text
            // mode is ignored.
            policy->pinningMode_ = static_cast<unsigned>(mode.toULongLong());
            break;
        default:
            break;
    }
    boolean(QStringLiteral("validatesCertificateChain"), &policy->validatesCertificateChain_);
    boolean(QStringLiteral("allowInvalidCertificates"), &policy->allowInvalidCertificates_);
    boolean(QStringLiteral("validatesDomainName"), &policy->validatesDomainName_);
    const QVariant certificates = coder.value(QStringLiteral("pinnedCertificates"));
    // Without this key the decoded policy has no pins at all, not the compiled-in defaults.
    if (certificates.metaType().id() == QMetaType::QVariantList) {
        QList<QByteArray> list;
        for (const QVariant& certificate : certificates.toList())
            if (certificate.metaType().id() == QMetaType::QByteArray)
                list.append(certificate.toByteArray());
        // Non-data list items are dropped; going through the setter rebuilds pinnedPublicKeys(),
        // which is not archived.
        policy->setPinnedCertificates(list);
    }
    return policy;
}
