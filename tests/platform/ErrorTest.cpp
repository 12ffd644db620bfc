#include "platform/Error.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(inner.underlyingError().has_value());
}
