/*
 * Tests process-wide helpers: the built-in user agent and credential, a printf-style formatter fed
 * a va_list, and a host-resolution cache. The credential test sets the value through one accessor
 * and reads it through the other, then writes the default back, because the credential is shared
 * with every later test in the process. The cache tests check that literal addresses and localhost
 * come back as addresses, and that a failed lookup leaves no cached answer.
 */
#include "native/NativeGlobals.h"
#include "native/ZuvoPlayerUtil.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

// Packs the variadic arguments into a va_list so native::formatString can be called like printf;
// va_end runs only after the result has been built and copied out.
std::string format(const char* text, ...) {
    va_list args;
    va_start(args, text);
    std::string result = native::formatString(text, args);
    va_end(args);
    return result;
}

}  // namespace

// The defaults are checked before any test changes them, so this test needs the process to start
// with the built-in values.
TEST(NativeGlobalsTest, CredentialAndUserAgent) {
    EXPECT_EQ(ZuvoPlayerUtil::getUserAgent(), "PravikPlayer/2.0/mac");
    EXPECT_EQ(ZuvoPlayerUtil::getCredential(), "uzdztyLmmoox:Uy3gWe0CeQ3oGf8Q");

    // Set through the Qt-string accessor, read back through both accessors, then restored through
    // the native one: both accessors share one stored value.
    ZuvoPlayerUtil::setCredential(QStringLiteral("site:Zm9v=bar"));
    EXPECT_EQ(ZuvoPlayerUtil::getCredential(), "site:Zm9v=bar");
    EXPECT_EQ(native::credentialString(), "site:Zm9v=bar");
    native::setCredentialString("uzdztyLmmoox:Uy3gWe0CeQ3oGf8Q");
    EXPECT_EQ(ZuvoPlayerUtil::getCredential(), "uzdztyLmmoox:Uy3gWe0CeQ3oGf8Q");
}

TEST(NativeGlobalsTest, FormatStringAroundItsFirstBuffer) {
    // Lengths on either side of 512 and one far larger must each come back whole; the result is
    // the payload plus two brackets, so 510 'a's give 512 characters.
    for (int length : {0, 1, 510, 511, 512, 513, 1024, 100000}) {
        // Built by appending: GCC 12 warns falsely (-Wrestrict) about "literal" + string.
        std::string expected(1, '<');
        expected.append(size_t(length), 'a').append(1, '>');
        EXPECT_EQ(format("<%s>", std::string(length, 'a').c_str()), expected) << length;
    }
    // Width, precision, zero fill, hex, char and a literal percent pass through: 3.14159 under
    // %05.1f rounds to 3.1 and pads to five characters, 003.1.
    EXPECT_EQ(format("%d-%05.1f-%x-%c%%", 42, 3.14159, 255u, 'z'), "42-003.1-ff-z%");
    EXPECT_EQ(format(""), "");
    EXPECT_EQ(format(nullptr), "");
    // An argument the C library cannot convert gives the empty text rather than an ever
    // larger buffer.
    EXPECT_EQ(format("%ls", L"\xD800"), "");
}

// Literal IPv4 and IPv6 addresses come back as themselves, and localhost gives a loopback address
// whose text is the same on a second call; success leaves the error slot empty.
TEST(NativeGlobalsTest, HostCacheKeepsTheFirstAnswer) {
    std::optional<Error> error;
    const auto literal = native::resolveHostThroughCache("192.0.2.77", &error);
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->toString(), "192.0.2.77");
    EXPECT_EQ(native::resolveHostThroughCache("::1")->toString(), "::1");

    const auto local = native::resolveHostThroughCache("localhost", &error);
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(local->isLoopback());
    EXPECT_EQ(native::resolveHostThroughCache("localhost")->toString(), local->toString());
    EXPECT_FALSE(error.has_value());
}

// The .invalid top-level name is reserved never to resolve, so the lookup must fail with an error
// from the Poco networking layer; an empty host with a null error slot must fail without writing
// anywhere.
TEST(NativeGlobalsTest, HostCacheFailures) {
    std::optional<Error> error;
    EXPECT_FALSE(native::resolveHostThroughCache("nonexistent.invalid", &error).has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->domain().startsWith("Poco::Net::")) << error->domain().toStdString();
    // Failures are not kept: the same host fails again (by resolving again), never with a
    // cached address.
    error.reset();
    EXPECT_FALSE(native::resolveHostThroughCache("nonexistent.invalid", &error).has_value());
    EXPECT_TRUE(error.has_value());
    EXPECT_FALSE(native::resolveHostThroughCache("", nullptr).has_value());
}
