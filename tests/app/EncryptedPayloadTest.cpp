/*
 * Exercises EncryptedPayload's strict base64, cipher envelope, result-code, URL and record-bound
 * rules, and the asynchronous PayloadTransport::exchange against a local loopback HTTP server. The
 * table tests feed edge inputs straight to the static helpers and compare each result with its
 * expected value. The exchange test starts several requests at once, each with its own path and
 * cipher. It checks that every completion callback runs once, on the application thread, with the
 * outcome matching its case. It also checks that the answer work runs on a worker only for answers
 * that deciphered, and that its result reaches the callback.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTest>
#include <QThread>

#include <any>
#include <map>
#include <mutex>

#include "app/EncryptedPayload.h"
#include "app/PayloadTransport.h"
#include "crypto/QLCryptor.h"
#include "tests/support/LoopbackServer.h"

namespace {

TEST(EncryptedPayload, StrictBase64Table) {
    struct Case {
        QByteArray text;
        // nullopt means decodeBase64 must refuse the text; an empty array, as in the first row, is
        // a successful decode of empty text, so the two outcomes are kept apart.
        std::optional<QByteArray> expected;
    };
    const Case cases[] = {
        {"", QByteArray("")},
        {"YWJj", QByteArray("abc")},
        {"YWI=", QByteArray("ab")},
        {"YQ==", QByteArray("a")},
        {"+/+/", QByteArray::fromBase64("+/+/")},
        {"YWJj\n", std::nullopt},   // a line break
        {"YW Jj", std::nullopt},    // a space
        {"YWI", std::nullopt},      // padding missing
        {"YQ=a", std::nullopt},     // data after padding
        {"Y===", std::nullopt},     // too much padding
        {"=YWJ", std::nullopt},     // padding first
        {"YW-_", std::nullopt},     // the URL alphabet
        {"YWJj%3D", std::nullopt},  // still form-encoded
    };
    for (const Case& c : cases)
        EXPECT_EQ(EncryptedPayload::decodeBase64(c.text), c.expected) << c.text.constData();
}

TEST(EncryptedPayload, EnvelopeRoundTripsAndRefusals) {
    const QVariantMap body{{"type", "siteInfo"}, {"n", 3}, {"list", QVariantList{"a", "b"}}};
    // AES without a key, AES with a key and NONE must each turn the same map into text and back.
    for (const EncryptedPayload::Cipher& cipher :
         {EncryptedPayload::Cipher{"AES", std::nullopt}, EncryptedPayload::Cipher{"AES", "k1"},
          EncryptedPayload::Cipher{"NONE", std::nullopt}}) {
        const auto text = EncryptedPayload::encode(body, cipher);
        ASSERT_TRUE(text) << cipher.type.toStdString();
        // The encoded text carries no line break, which the strict decoder would refuse, so
        // encode's output can always go back through decode.
        EXPECT_FALSE(text->contains('\n'));
        const auto plain = EncryptedPayload::decode(text->toLatin1(), cipher);
        ASSERT_TRUE(plain);
        // The map is compared after parsing rather than as text, because the plain text is
        // pretty-printed and would not match a compact form.
        EXPECT_EQ(EncryptedPayload::parseObject(*plain), body);
        EXPECT_TRUE(plain->contains("\n    \""));  // pretty-printed
    }
    // "NONE" is base64 of the plain JSON.
    const auto none = EncryptedPayload::encode(body, {"NONE", std::nullopt});
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromBase64(none->toLatin1())).isObject());
    // Cipher type names are case-sensitive: "aes" is not a known type, so encode gives nothing.
    EXPECT_FALSE(EncryptedPayload::encode(body, {"aes", std::nullopt}));

    const auto keyed = EncryptedPayload::encode(body, {"AES", "k1"});
    // A container made with key k1 deciphers neither with k2 nor with no key at all.
    EXPECT_FALSE(EncryptedPayload::decode(keyed->toLatin1(), {"AES", "k2"}));
    EXPECT_FALSE(EncryptedPayload::decode(keyed->toLatin1(), {"AES", std::nullopt}));
    // Too short to be a container: no data, not empty data.
    EXPECT_FALSE(EncryptedPayload::decode("AAAA", {"AES", std::nullopt}));
    // Base64 that is well formed but whose bytes are not a container made with this key is refused
    // as well.
    EXPECT_FALSE(EncryptedPayload::decode(QByteArray(81, 'x').toBase64(), {"AES", "k1"}));
}

TEST(EncryptedPayload, ResultAndUrlRules) {
    // Only the string "101" counts as success; the integer 101, "101 " with a trailing space,
    // another code and a missing value all fail.
    EXPECT_TRUE(EncryptedPayload::isSuccess({{"resultCode", "101"}}));
    for (const QVariant& code : {QVariant(101), QVariant("101 "), QVariant("201"), QVariant()})
        EXPECT_FALSE(EncryptedPayload::isSuccess({{"resultCode", code}}))
            << code.toString().toStdString();

    struct Case {
        QVariant value;
        bool usable;
    };
    // webUrl keeps only http and https URLs with a host, with the scheme matched without regard to
    // case; other schemes, a hostless or relative URL, empty text and non-string values give
    // nullopt.
    const Case cases[] = {
        {"http://h/a", true},          {"https://h:8443/a?b", true}, {"HTTP://h/a", true},
        {"file:///etc/passwd", false}, {"ftp://h/a", false},         {"javascript:alert(1)", false},
        {"http:///nohost", false},     {"/relative", false},         {"", false},
        {QVariant(5), false},          {QVariant(), false}};
    for (const Case& c : cases)
        EXPECT_EQ(EncryptedPayload::webUrl(c.value).has_value(), c.usable)
            << c.value.toString().toStdString();
}

TEST(EncryptedPayload, ExchangesStartedTogetherEachEndOnceWithTheirOwnOutcome) {
    const EncryptedPayload::Cipher site{"AES", "site-key"};
    // The /ok answer is built the way a site answers: the JSON is enciphered with the site key,
    // then base64-encoded.
    const QByteArray answer = QLCryptor()
                                  .encryptToDataWithData(QByteArray(R"({"resultCode":"101"})"),
                                                         QStringLiteral("AES"), site.key)
                                  ->toBase64();
    // Routes: /ok returns the enciphered answer, /garbled returns text that is not base64, and
    // /refused returns status 500.
    support::LoopbackServer server([&](const support::HttpRequestRecord& request) {
        support::HttpReply reply;
        if (request.target == "/ok") reply.body = answer;
        if (request.target == "/garbled") reply.body = "not base64!";
        if (request.target == "/refused") reply.status = 500;
        return reply;
    });
    enum class Outcome { NotSent, TransportError, Undecodable, Answer };
    struct Case {
        QString path;
        EncryptedPayload::Cipher cipher;
        Outcome expected;
    };
    // The "aes" case never reaches the server, and the "another-key" case gets a real answer that
    // cannot be deciphered with its key.
    const Case cases[] = {
        {"/ok", site, Outcome::Answer},
        {"/ok", {"aes", std::nullopt}, Outcome::NotSent},  // unknown type: nothing goes out
        {"/refused", site, Outcome::TransportError},
        {"/garbled", site, Outcome::Undecodable},
        {"/ok", {"AES", "another-key"}, Outcome::Undecodable},
        {"/ok", site, Outcome::Answer},
    };
    // Outcomes are kept per case index in a vector, so a second call of any one callback would
    // show up as a second entry.
    std::map<int, std::vector<Outcome>> outcomes;
    std::vector<QThread*> threads;
    // The answer work runs on the worker that deciphered an answer, only for a deciphered one,
    // and its result travels with the outcome.
    std::mutex workMutex;
    // workThreads is guarded by workMutex because the work runs on worker threads that may
    // overlap; threads and outcomes need no lock, since the callbacks run on the application
    // thread.
    std::vector<QThread*> workThreads;
    const auto work = [&](const QByteArray& plain) -> std::any {
        std::lock_guard lock(workMutex);
        workThreads.push_back(QThread::currentThread());
        // The work returns the plain size inside a std::any, and the callback compares it with its
        // own plain text to show that the prepared value belongs to this answer.
        return plain.size();
    };
    for (int i = 0; i < int(std::size(cases)); ++i) {
        PayloadTransport::exchange(
            server.baseUrl() + cases[i].path, {{"n", i}}, cases[i].cipher,
            [&, i](const PayloadTransport::ExchangeResult& result) {
                threads.push_back(QThread::currentThread());
                // The result fields are checked in order: not sent, then transport error, then
                // nothing deciphered. Only a fully deciphered answer is parsed and must carry code
                // 101.
                Outcome outcome = Outcome::Answer;
                if (!result.sent)
                    outcome = Outcome::NotSent;
                else if (result.error)
                    outcome = Outcome::TransportError;
                else if (!result.plain)
                    outcome = Outcome::Undecodable;
                else
                    EXPECT_TRUE(
                        EncryptedPayload::isSuccess(*EncryptedPayload::parseObject(*result.plain)));
                if (outcome == Outcome::Answer) {
                    // The pointer form of any_cast yields nullptr instead of throwing when the
                    // stored type differs. qsizetype is used because that is what QByteArray::size
                    // returns.
                    const qsizetype* prepared = std::any_cast<qsizetype>(&result.prepared);
                    ASSERT_NE(prepared, nullptr);
                    EXPECT_EQ(*prepared, result.plain->size());
                } else {
                    EXPECT_FALSE(result.prepared.has_value());
                }
                outcomes[i].push_back(outcome);
            },
            work);
    }
    // The wait ends once every case has reported at least once, or after 20000 ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == std::size(cases); }, 20000));
    // A second call of any of them would be on its way by now, ahead of an exchange started
    // after all of them, which sends and answers after them.
    bool markerDone = false;
    PayloadTransport::exchange(server.baseUrl() + "/ok", {}, site,
                               [&](const PayloadTransport::ExchangeResult&) { markerDone = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return markerDone; }, 20000));
    for (int i = 0; i < int(std::size(cases)); ++i)
        EXPECT_EQ(outcomes[i], std::vector<Outcome>{cases[i].expected}) << i;
    for (QThread* thread : threads) EXPECT_EQ(thread, QCoreApplication::instance()->thread());
    // Six cases minus the one never sent, plus the marker, gives six requests at the server.
    EXPECT_EQ(server.requests().size(), std::size(cases) - 1 + 1);  // the marker's too
    std::lock_guard lock(workMutex);
    // Only the two /ok cases with the site key decipher, so the work must have run exactly twice,
    // and on no thread but a worker.
    EXPECT_EQ(workThreads.size(), 2u);
    for (QThread* thread : workThreads) EXPECT_NE(thread, QCoreApplication::instance()->thread());
}

// A site record is read into a tree only when its text and its number of values are within the
// bounds; beyond either it is refused before any tree is made.
TEST(EncryptedPayload, RecordsBeyondTheBoundsAreRefusedTable) {
    // object builds a record with resultCode and members minus one further members, each holding
    // value. For example, object(3, "0") gives {"resultCode":"101","k1":0,"k2":0}.
    const auto object = [](qsizetype members, const QByteArray& value) {
        QByteArray text = "{\"resultCode\":\"101\"";
        for (qsizetype i = 1; i < members; ++i)
            text.append(",\"k").append(QByteArray::number(i)).append("\":").append(value);
        return text + "}";
    };
    // The table's counts fit a rule where every value counts, the enclosing object and arrays
    // included. For example, object(values - 1, "0") holds values - 1 members, plus the object
    // itself.
    const qsizetype values = EncryptedPayload::MaxRecordValues;
    const qsizetype bytes = EncryptedPayload::MaxRecordBytes;
    // Built from pad, the byte cases come to an exact length. The first pad.size() - 2 bytes, then
    // bytes - pad.size() 'x', then two closing bytes, total exactly bytes. One more 'x' makes it
    // one byte over.
    const QByteArray pad = "{\"resultCode\":\"101\",\"p\":\"\"}";
    struct Case {
        const char* what;
        QByteArray text;
        bool objectRead;   // parseObject gives the record
        bool withinBound;  // isWithinRecordBound
    };
    // The bound is about size alone: a list, or text that is not JSON, may be within the bound yet
    // still not read as an object.
    const Case cases[] = {
        {"as many values as allowed", object(values - 1, "0"), true, true},
        {"one value more", object(values, "0"), false, false},
        {"values nested in arrays count",
         object(2, "[" + QByteArray("0,").repeated(values - 4) + "0]"), true, true},
        {"one nested value more", object(2, "[" + QByteArray("0,").repeated(values - 3) + "0]"),
         false, false},
        {"as long as allowed",
         pad.first(pad.size() - 2) + QByteArray(bytes - pad.size(), 'x') + "\"}", true, true},
        {"one byte longer",
         pad.first(pad.size() - 2) + QByteArray(bytes - pad.size() + 1, 'x') + "\"}", false, false},
        {"a list within the bounds is no object", "[1,2,3]", false, true},
        {"a list beyond them", "[" + QByteArray("0,").repeated(values) + "0]", false, false},
        {"not JSON", "{", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<QVariantMap> record = EncryptedPayload::parseObject(c.text);
        EXPECT_EQ(record.has_value(), c.objectRead);
        if (record) {
            EXPECT_EQ(record->value("resultCode"), "101");
        }
        EXPECT_EQ(EncryptedPayload::isWithinRecordBound(c.text, "test"), c.withinBound);
    }
}

}  // namespace
