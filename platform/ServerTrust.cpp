/*
 * Judges a server's DER certificate chain with OpenSSL. The first entry is parsed as the leaf and
 * the rest become an untrusted stack of intermediates. Verification then runs against either a
 * fresh store built from the set anchors or a shared, cached copy of the system store. The
 * factories and the anchor setter keep only data that parses as exactly one certificate. The
 * policy decides whether the TLS-server purpose and a host name or IP address are checked.
 */
#include "platform/ServerTrust.h"

#include <QHostAddress>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

X509Ptr parseCertificate(const QByteArray& der) {
    if (der.isEmpty()) return X509Ptr(nullptr, X509_free);
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    // d2i_X509 moves the cursor past the bytes it consumed, so its final position tells whether
    // the whole buffer was one certificate.
    const unsigned char* cursor = bytes;
    X509Ptr certificate(d2i_X509(nullptr, &cursor, der.size()), X509_free);
    // Trailing bytes mean the data is not exactly one certificate.
    if (certificate && cursor != bytes + der.size()) certificate.reset();
    return certificate;
}

// The system store is costly to load; it is kept per pair of SSL_CERT_FILE/SSL_CERT_DIR
// values so that a changed environment (as tests set it) takes effect.
StorePtr systemStore() {
    // Shared by every call and guarded by the mutex; the environment is read before locking, so
    // the comparison below uses this call's values.
    static std::mutex mutex;
    static QByteArray cachedFile, cachedDir;
    static X509_STORE* cached = nullptr;
    const QByteArray file = qgetenv(X509_get_default_cert_file_env());
    const QByteArray dir = qgetenv(X509_get_default_cert_dir_env());
    std::lock_guard lock(mutex);
    if (!cached || file != cachedFile || dir != cachedDir) {
        StorePtr store(X509_STORE_new(), X509_STORE_free);
        // On failure the previously cached store, if any, is left in place, and the caller gets
        // null, so evaluate() returns false.
        if (!store || X509_STORE_set_default_paths(store.get()) != 1)
            return StorePtr(nullptr, X509_STORE_free);
        // Only the cache's own reference is dropped here; callers that received the old store keep
        // their references until their StorePtr frees them.
        if (cached) X509_STORE_free(cached);
        cached = store.release();
        cachedFile = file;
        cachedDir = dir;
    }
    // Each caller gets its own reference, so its StorePtr's X509_STORE_free releases just that one
    // and the cached store stays alive.
    if (X509_STORE_up_ref(cached) != 1) return StorePtr(nullptr, X509_STORE_free);
    return StorePtr(cached, X509_STORE_free);
}

// A fresh store on every evaluation. Data that does not parse is skipped, and a failed add returns
// null. An empty list yields a store with no certificate, so no chain can reach an anchor.
StorePtr anchorStore(const QList<QByteArray>& anchors) {
    StorePtr store(X509_STORE_new(), X509_STORE_free);
    if (!store) return store;
    for (const QByteArray& der : anchors) {
        X509Ptr certificate = parseCertificate(der);
        if (certificate && X509_STORE_add_cert(store.get(), certificate.get()) != 1)
            return StorePtr(nullptr, X509_STORE_free);
    }
    return store;
}

}  // namespace

ServerTrust ServerTrust::fromChain(const QList<QSslCertificate>& chain) {
    QList<QByteArray> der;
    for (const QSslCertificate& certificate : chain)
        if (!certificate.isNull()) der.append(certificate.toDer());
    return fromCertificateData(der);
}

ServerTrust ServerTrust::fromCertificateData(const QList<QByteArray>& derChain) {
    ServerTrust trust;
    for (const QByteArray& der : derChain)
        if (isCertificate(der)) trust.chain_.append(der);
    return trust;
}

void ServerTrust::setSSLPolicy(const std::optional<QString>& hostName) {
    policy_ = Policy::SSL;
    // Replaces any earlier host name, including with nullopt, which drops the host check.
    hostName_ = hostName;
}

void ServerTrust::setBasicX509Policy() {
    policy_ = Policy::BasicX509;
    hostName_.reset();
}

void ServerTrust::setAnchorCertificates(const QList<QByteArray>& derCertificates) {
    QList<QByteArray> anchors;
    for (const QByteArray& der : derCertificates)
        if (isCertificate(der)) anchors.append(der);
    // The optional becomes engaged even for an empty list, which is how "no anchor" differs from
    // "never set" (system store).
    anchors_ = anchors;
}

bool ServerTrust::evaluate() const {
    if (chain_.isEmpty()) return false;
    X509Ptr leaf = parseCertificate(chain_.first());
    if (!leaf) return false;
    X509StackPtr untrusted(sk_X509_new_null());
    if (!untrusted) return false;
    // Entries after the first are intermediates; an entry that fails to parse or to be pushed
    // fails the whole evaluation.
    for (qsizetype i = 1; i < chain_.size(); ++i) {
        X509Ptr certificate = parseCertificate(chain_[i]);
        if (!certificate) return false;
        if (sk_X509_push(untrusted.get(), certificate.get()) <= 0) return false;
        certificate.release();  // owned by the stack now
    }

    StorePtr store = anchors_ ? anchorStore(*anchors_) : systemStore();
    if (!store) return false;
    StoreContextPtr context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!context ||
        X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return false;

    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // With anchors set, the chain may stop at any certificate in the store even if it is not
    // self-signed, for example a pinned intermediate or leaf.
    if (anchors_) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // BasicX509 skips both the purpose check and the host check; only signatures and validity are
    // checked.
    if (policy_ == Policy::SSL) {
        if (X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1) return false;
        if (hostName_ && !hostName_->isEmpty()) {
            QString host = *hostName_;
            // A bracketed literal such as "[::1]" becomes "::1", so that QHostAddress can parse it
            // below.
            if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
                host = host.mid(1, host.size() - 2);
            const QByteArray hostBytes = host.toUtf8();
            QHostAddress address;
            if (address.setAddress(host)) {
                if (X509_VERIFY_PARAM_set1_ip_asc(param, hostBytes.constData()) != 1) return false;
            } else {
                // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com"
                // cannot.
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                if (X509_VERIFY_PARAM_set1_host(param, hostBytes.constData(),
                                                static_cast<size_t>(hostBytes.size())) != 1)
                    return false;
            }
        }
    }
    // Checked at the current time; X509_verify_cert returns 1 only on success, and 0 or a negative
    // value counts as failure.
    return X509_verify_cert(context.get()) == 1;
}

std::optional<QByteArray> ServerTrust::publicKeyForCertificate(const QByteArray& derCertificate) {
    X509Ptr certificate = parseCertificate(derCertificate);
    if (!certificate) return std::nullopt;
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());  // owned by the certificate
    if (!key) return std::nullopt;
    // First pass with a null output only measures the encoding; the second writes it and advances
    // the cursor.
    const int length = i2d_PUBKEY(key, nullptr);
    if (length <= 0) return std::nullopt;
    QByteArray bytes(length, Qt::Uninitialized);
    auto* cursor = reinterpret_cast<unsigned char*>(bytes.data());
    if (i2d_PUBKEY(key, &cursor) != length) return std::nullopt;
    return bytes;
}

bool ServerTrust::isCertificate(const QByteArray& derCertificate) {
    return static_cast<bool>(parseCertificate(derCertificate));
}
