#pragma once

#include "platform/ServerTrust.h"

#include <QByteArray>
#include <QList>
#include <QVariantMap>

#include <memory>
#include <optional>

// Pinning modes. Any other value makes every pinned evaluation fail.
enum BVSSLPinningMode : unsigned {
    BVSSLPinningModeNone = 0,
    BVSSLPinningModePublicKey = 1,
    BVSSLPinningModeCertificate = 2,
};

// Decides whether the certificates a TLS server presented may be accepted: the system's
// validation (with the host name, or as plain X.509), optionally pinned to certificates or
// public keys.
//
// Thread: configure before handing the policy to an operation or manager; evaluations only
// read it and may run on any thread at once. Policies are shared with std::shared_ptr.
class BVSecurityPolicy {
public:
    // validatesCertificateChain and validatesDomainName on, everything else off or empty.
    BVSecurityPolicy();

    // A new policy without pinning.
    static std::shared_ptr<BVSecurityPolicy> defaultPolicy();
    // A new policy with the mode set and pinnedCertificates() = defaultPinnedCertificates().
    static std::shared_ptr<BVSecurityPolicy> policyWithPinningMode(unsigned pinningMode);

    // The DER data of every compiled-in resource ":/certificates/*.cer", in name order, read
    // once per process on first use (thread-safe); unreadable resources are left out. Never
    // reads the file system.
    static const QList<QByteArray>& defaultPinnedCertificates();

    // With pinning: every certificate of the server's chain must match (true) or one match
    // is enough (false; for public keys only the leaf's key is compared).
    bool validatesCertificateChain() const { return validatesCertificateChain_; }
    void setValidatesCertificateChain(bool validates) { validatesCertificateChain_ = validates; }
    // Whether a trust the system does not accept may still pass.
    bool allowInvalidCertificates() const { return allowInvalidCertificates_; }
    void setAllowInvalidCertificates(bool allow) { allowInvalidCertificates_ = allow; }
    // Whether the leaf must name the host (SSL policy) or only be valid X.509.
    bool validatesDomainName() const { return validatesDomainName_; }
    void setValidatesDomainName(bool validates) { validatesDomainName_ = validates; }
    unsigned SSLPinningMode() const { return pinningMode_; }
    void setSSLPinningMode(unsigned mode) { pinningMode_ = mode; }

    // Pinned certificates (DER), duplicates removed keeping the first; setting them also
    // sets pinnedPublicKeys() (SubjectPublicKeyInfo DER of each certificate that parses).
    const QList<QByteArray>& pinnedCertificates() const { return pinnedCertificates_; }
    void setPinnedCertificates(const QList<QByteArray>& certificates);
    const QList<QByteArray>& pinnedPublicKeys() const { return pinnedPublicKeys_; }

    // YES to accept the trust for the domain (the host the client connected to). The trust
    // is not changed (evaluation works on a copy). With validatesDomainName() on and no (or
    // an empty) domain, the SSL policy is applied without a host name: the chain and the
    // server purpose are judged, no name is matched. Without pinning: allowInvalidCertificates(),
    // or the system's verdict. With pinning: the system's verdict must hold unless invalid
    // certificates are allowed; then, for certificates, the chain must verify with the
    // pinned certificates as the only anchors and (with chain validation) every chain
    // certificate must be pinned; for public keys, with chain validation every chain
    // certificate's key must be pinned, without it the leaf's key must be.
    bool evaluateServerTrust(const ServerTrust& trust, const std::optional<QString>& domain) const;
    bool evaluateServerTrust(const ServerTrust& trust) const {
        return evaluateServerTrust(trust, std::nullopt);
    }

    // An independent policy with every setting of this one.
    std::shared_ptr<BVSecurityPolicy> copy() const;

    // Archives: every setting under its property name ("SSLPinningMode",
    // "validatesCertificateChain", "allowInvalidCertificates", "validatesDomainName",
    // "pinnedCertificates"); initWithCoder() starts from the defaults and applies the keys
    // present with the right type (a missing key keeps the default).
    static bool supportsSecureCoding() { return true; }
    void encodeWithCoder(QVariantMap& coder) const;
    static std::shared_ptr<BVSecurityPolicy> initWithCoder(const QVariantMap& coder);

private:
    bool validatesCertificateChain_ = true;
    bool allowInvalidCertificates_ = false;
    bool validatesDomainName_ = true;
    unsigned pinningMode_ = BVSSLPinningModeNone;
    QList<QByteArray> pinnedCertificates_;
    QList<QByteArray> pinnedPublicKeys_;
};
