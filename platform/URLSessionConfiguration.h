#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// The settings a URLSession is made with, in the manner of NSURLSessionConfiguration: a plain
// value (copies are independent; a session keeps its own copy).
//
// Three kinds: the default one, the ephemeral one (cookies are neither sent from nor stored
// in the shared jar), and one carrying an identifier. Linux has no background transfer
// service, so the identifier kind behaves like the default one; it only keeps and reports
// its identifier().
//
// Thread: any; one thread at a time per object.
class URLSessionConfiguration {
public:
    enum class Kind { Default = 0, Ephemeral = 1, Identified = 2 };

    // The version written by archive(); fromArchive() reads this version only.
    static constexpr quint32 ArchiveVersion = 1;

    // The default configuration (also what a default-constructed object is).
    URLSessionConfiguration() = default;
    static URLSessionConfiguration defaultSessionConfiguration();
    static URLSessionConfiguration ephemeralSessionConfiguration();
    // A configuration with `identifier` (the platform's background kind).
    static URLSessionConfiguration backgroundSessionConfigurationWithIdentifier(
        const QString& identifier);

    Kind kind() const { return kind_; }
    // Set for the identified kind only.
    const std::optional<QString>& identifier() const { return identifier_; }

    // Header fields added to every request of the session that does not set the field itself.
    const QList<QPair<QString, QString>>& HTTPAdditionalHeaders() const { return headers_; }
    void setHTTPAdditionalHeaders(const QList<QPair<QString, QString>>& headers) {
        headers_ = headers;
    }

    // The longest quiet time of a request that keeps the default time-out (60 s), in seconds.
    // A request whose own timeoutInterval differs from the default keeps its own. <= 0: 60 s.
    double timeoutIntervalForRequest() const { return timeoutForRequest_; }
    void setTimeoutIntervalForRequest(double seconds) { timeoutForRequest_ = seconds; }
    // The longest time of one task from resume to its last byte, in seconds; the program's
    // whole-request time limit (URLConnection::timeLimit()) still applies when it is shorter.
    // <= 0: only that limit.
    double timeoutIntervalForResource() const { return timeoutForResource_; }
    void setTimeoutIntervalForResource(double seconds) { timeoutForResource_ = seconds; }

    bool HTTPShouldSetCookies() const { return setCookies_; }
    void setHTTPShouldSetCookies(bool set) { setCookies_ = set; }
    bool HTTPShouldUsePipelining() const { return pipelining_; }
    void setHTTPShouldUsePipelining(bool pipelining) { pipelining_ = pipelining; }
    bool allowsCellularAccess() const { return allowsCellular_; }
    void setAllowsCellularAccess(bool allows) { allowsCellular_ = allows; }

    // A small versioned byte form of every setting, and back. fromArchive() returns nullopt
    // for anything that is not a whole archive of ArchiveVersion (never a partly read value).
    QByteArray archive() const;
    static std::optional<URLSessionConfiguration> fromArchive(const QByteArray& bytes);

    bool operator==(const URLSessionConfiguration& other) const = default;

private:
    Kind kind_ = Kind::Default;
    std::optional<QString> identifier_;
    QList<QPair<QString, QString>> headers_;
    double timeoutForRequest_ = 60.0;
    double timeoutForResource_ = 7 * 24 * 3600.0;
    bool setCookies_ = true;
    bool pipelining_ = false;
    bool allowsCellular_ = true;
};
