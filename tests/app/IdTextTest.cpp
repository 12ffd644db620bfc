#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QVariantMap>

#include <limits>

#include "app/IdText.h"

namespace {

// Ids as the JSON reader hands them over: a string, or a number that may arrive as a double.
TEST(IdText, WholeNumbersAndStringsOnly) {
    const struct {
        const char* json;
        const char* expected;
    } cases[] = {
        {R"({"id":"4502"})", "4502"}, {R"({"id":"a,b"})", "a,b"},   {R"({"id":""})", ""},
        {R"({"id":4502})", "4502"},   {R"({"id":4502.0})", "4502"}, {R"({"id":-3})", "-3"},
        {R"({"id":1.5})", ""},        {R"({"id":1e300})", ""},      {R"({"id":true})", ""},
        {R"({"id":null})", ""},       {R"({"id":[1]})", ""},        {R"({})", ""},
    };
    for (const auto& c : cases) {
        const QVariantMap record = QJsonDocument::fromJson(c.json).toVariant().toMap();
        EXPECT_EQ(IdText::of(record.value("id")), QString(c.expected)) << c.json;
    }
    EXPECT_EQ(IdText::of(QVariant(qlonglong(9007199254740991))), "9007199254740991");
    EXPECT_EQ(IdText::of(QVariant(std::numeric_limits<double>::quiet_NaN())), "");
}

}  // namespace
