#pragma once

#include "platform/HTTPURLResponse.h"
#include "platform/URLCredential.h"
#include "platform/URLProtectionSpace.h"

#include <optional>

// An authentication challenge handed to a connection's delegate, to be answered before the
// delegate call returns (the loader reads the answer right after the call). A challenge left
// unanswered is cancelled.
//
// Threads: the network thread, inside the delegate call.
class URLAuthenticationChallenge {
public:
    enum class Disposition {
        Unanswered,
        UseCredential,
        ContinueWithoutCredential,
        PerformDefaultHandling,
        Cancel,
    };

    URLAuthenticationChallenge(URLProtectionSpace protectionSpace, qint64 previousFailureCount,
                               std::optional<HTTPURLResponse> failureResponse = std::nullopt)
        : protectionSpace_(std::move(protectionSpace)),
          previousFailureCount_(previousFailureCount),
          failureResponse_(std::move(failureResponse)) {}

    const URLProtectionSpace& protectionSpace() const { return protectionSpace_; }
    qint64 previousFailureCount() const { return previousFailureCount_; }
    const std::optional<HTTPURLResponse>& failureResponse() const { return failureResponse_; }

    // The answers (the sender's calls). The last one given counts.
    void useCredential(const URLCredential& credential) {
        disposition_ = Disposition::UseCredential;
        credential_ = credential;
    }
    void continueWithoutCredential() { disposition_ = Disposition::ContinueWithoutCredential; }
    // Server trust: the platform's own chain validation for the host; other methods: as
    // continuing without a credential (there is no credential storage).
    void performDefaultHandling() { disposition_ = Disposition::PerformDefaultHandling; }
    void cancel() { disposition_ = Disposition::Cancel; }

    Disposition disposition() const { return disposition_; }
    const std::optional<URLCredential>& credential() const { return credential_; }

private:
    URLProtectionSpace protectionSpace_;
    qint64 previousFailureCount_ = 0;
    std::optional<HTTPURLResponse> failureResponse_;
    Disposition disposition_ = Disposition::Unanswered;
    std::optional<URLCredential> credential_;
};
