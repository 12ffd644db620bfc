#include "native/NativeGlobals.h"

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/NetException.h>

#include <cxxabi.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace native {

namespace {

constexpr const char* kDefaultCredential = "uzdztyLmmoox:Uy3gWe0CeQ3oGf8Q";
constexpr const char* kUserAgent = "PravikPlayer/2.0/mac";
constexpr const char* kCacheFailureText = "Failed to resolve IP address from global cache";

struct Globals {
    std::mutex mutex;
    std::string credential = kDefaultCredential;
    std::string userAgent = kUserAgent;
    std::map<std::string, Poco::Net::IPAddress> globalIpCache;  // exact byte comparison of the host
};

// Created on first use, destroyed at process exit.
Globals& globals() {
    static Globals instance;
    return instance;
}

// Load-time set-up, before main.
[[maybe_unused]] const bool staticInitDone = (netStaticInit(), true);

// The exception's class name ("Poco::Net::HostNotFoundException") names the error's domain.
QString demangledClassName(const Poco::Exception& e) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(e.className(), nullptr, nullptr, &status), &std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : e.className());
}

Error errorFromException(const Poco::Exception& e) {
    return Error(demangledClassName(e), e.code(),
                 {{Error::LocalizedDescriptionKey, QString::fromUtf8(e.displayText())}});
}

}  // namespace

void netStaticInit() {
    (void)globals();
}

std::string credentialString() {
    std::lock_guard lock(globals().mutex);
    return globals().credential;
}

void setCredentialString(const std::string& credential) {
    std::lock_guard lock(globals().mutex);
    globals().credential = credential;
}

std::string userAgentString() {
    std::lock_guard lock(globals().mutex);
    return globals().userAgent;
}

std::optional<Poco::Net::IPAddress> resolveHostThroughCache(const std::string& host,
                                                            std::optional<Error>* error) {
    Globals& g = globals();
    {
        std::lock_guard lock(g.mutex);
        if (auto it = g.globalIpCache.find(host); it != g.globalIpCache.end()) return it->second;
    }
    // Resolve without holding the lock; two threads racing on one host keep the first answer.
    try {
        Poco::Net::IPAddress address;
        if (!Poco::Net::IPAddress::tryParse(host, address)) {
            address = Poco::Net::DNS::resolveOne(host);
        }
        std::lock_guard lock(g.mutex);
        return g.globalIpCache.emplace(host, address).first->second;
    } catch (const Poco::Net::NetException& e) {
        if (error) *error = errorFromException(e);
        return std::nullopt;
    } catch (const Poco::Exception&) {
        // Other failures of the library end in the cache's own failure below.
    } catch (const std::exception&) {
    }
    if (error) {
        *error = Error(QStringLiteral("Poco::Net::DNSException"), 0,
                       {{Error::LocalizedDescriptionKey, QString::fromUtf8(kCacheFailureText)}});
    }
    return std::nullopt;
}

std::string formatString(const char* format, va_list args) {
    if (!format || !*format) return {};
    size_t size = 512;
    for (;;) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
        if (!buffer) return {};
        va_list copy;
        va_copy(copy, args);
        const int written = std::vsnprintf(buffer.get(), size, format, copy);
        va_end(copy);
        // vsnprintf reports the full length it needs; a negative result is an error (an
        // encoding failure, or more than INT_MAX characters) that no larger buffer can cure.
        if (written < 0) return {};
        if (static_cast<size_t>(written) < size) return std::string(buffer.get(), written);
        size = static_cast<size_t>(written) + 1;
    }
}

}  // namespace native
