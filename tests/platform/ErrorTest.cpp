/*
 * Tests the Error value type. With no localized text, its description falls back to the domain and
 * code. An underlying error round-trips through a QVariant in userInfo. The posix and fromErrno
 * helpers produce the NSPOSIXErrorDomain with the system code and the strerror text.
 */
#include "platform/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

TEST(ErrorTest, DescriptionFallsBackToDomainAndCode) {
    const Error bare(QStringLiteral("net.example"), -7);
    EXPECT_EQ(bare.localizedDescription(),
              QStringLiteral("The operation couldn't be completed. (net.example error -7.)"));

    const Error described(QStringLiteral("net.example"), 1,
                          {{Error::LocalizedDescriptionKey, QStringLiteral("HMAC Mismatch")}});
    EXPECT_EQ(described.localizedDescription(), QStringLiteral("HMAC Mismatch"));
    EXPECT_EQ(described.description(),
              QStringLiteral("Error Domain=net.example Code=1 \"HMAC Mismatch\""));
}

TEST(ErrorTest, UnderlyingErrorRoundTripsThroughUserInfo) {
    const Error inner(QStringLiteral("inner"), 3);
    const Error outer(QStringLiteral("outer"), 4,
                      {{Error::UnderlyingErrorKey, QVariant::fromValue(inner)}});
    ASSERT_TRUE(outer.underlyingError().has_value());
    EXPECT_EQ(*outer.underlyingError(), inner);
    // With no UnderlyingErrorKey in userInfo, the result is an empty optional.
    EXPECT_FALSE(inner.underlyingError().has_value());
}

TEST(ErrorTest, PosixErrorsCarryTheSystemNumberAndText) {
    const Error given =
        Error::posix(ENOENT, {}, {{Error::FailingURLErrorKey, QStringLiteral("f")}});
    EXPECT_EQ(given.domain(), QStringLiteral("NSPOSIXErrorDomain"));
    EXPECT_EQ(given.code(), ENOENT);
    EXPECT_EQ(given.localizedDescription(), QString::fromLocal8Bit(std::strerror(ENOENT)));
    EXPECT_EQ(given.userInfo().value(Error::FailingURLErrorKey), QStringLiteral("f"));
    // A description passed as the second argument replaces the strerror text.
    EXPECT_EQ(Error::posix(EIO, QStringLiteral("cut")).localizedDescription(), "cut");

    // errno as it stands, or the fallback when the failure set none.
    errno = EACCES;
    // fromErrno reads the current errno and uses its argument only when errno is 0.
    EXPECT_EQ(Error::fromErrno(EIO).code(), EACCES);
    errno = 0;
    EXPECT_EQ(Error::fromErrno(EIO).code(), EIO);
}
