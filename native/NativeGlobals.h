#pragma once

#include "platform/Error.h"

#include <Poco/Net/IPAddress.h>

#include <cstdarg>
#include <optional>
#include <string>

// Process-wide values of the native module. They are set up once, before main, by
// netStaticInit(), and live until the process exits. Every call here is thread-safe.
namespace native {

// Sets the globals up: an empty host-address cache, the user-agent text and the default
// media credential. Runs at load time; calling it again does nothing.
void netStaticInit();

// The media credential ("user:password") that media URLs carry as user information.
// Returns a copy. It is a secret: never log it or show it.
std::string credentialString();

// Replaces the media credential (the application sets it at start-up from its settings).
void setCredentialString(const std::string& credential);

// The user-agent text, "PravikPlayer/2.0/mac". Returns a copy.
std::string userAgentString();

// Returns the address of `host`, resolving it once per run: an address literal is taken as
// it is, a name through the system's resolver (its first address). The answer is kept for
// the rest of the run and never refreshed; failed look-ups are not kept.
// Blocking (name resolution). On failure returns nullopt and, when `error` is given, writes an
// Error whose domain is the name of the network failure ("Poco::Net::HostNotFoundException"
// and the like) or, for any other failure, "Poco::Net::DNSException" with code 0 and the
// description "Failed to resolve IP address from global cache".
std::optional<Poco::Net::IPAddress> resolveHostThroughCache(const std::string& host,
                                                            std::optional<Error>* error = nullptr);

// printf-style formatting into a new text; `args` is left untouched (each pass formats from
// its own copy). A null or empty format gives the empty text, as does an output the C
// library cannot produce (an encoding error) or memory running out. The first pass formats
// into 512 bytes; a longer result is formatted once more into a buffer of its exact size.
std::string formatString(const char* format, va_list args);

}  // namespace native
