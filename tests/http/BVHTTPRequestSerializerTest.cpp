/*
 * Exercises BVHTTPRequestSerializer through its public calls. Most tests build a request with the
 * build helper, which fails the test if requestWithMethod returns nothing or fills the error slot,
 * then compare the URL, body and headers with literal strings. One test sends the built request
 * through QNetworkAccessManager to a LoopbackServer and checks the bytes the server recorded.
 * Others cover User-Agent transliteration, query flattening and escaping under several string
 * encodings, locale-independent numbers, URL and header validation, Accept-Language weighting,
 * property propagation, custom query blocks, and round trips through copies and archives.
 */
#include "http/BVHTTPRequestSerializer.h"

#include "SerializerTestSupport.h"
#include "http/BVQueryStringPair.h"
#include "tests/support/LoopbackServer.h"

#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Builds a QVariantMap from a brace list. A repeated key keeps its last value, because
// QMap::insert replaces the existing entry.
QVariantMap params(std::initializer_list<std::pair<QString, QVariant>> entries) {
    QVariantMap map;
    for (const auto& [key, value] : entries) map.insert(key, value);
    return map;
}

// Runs requestWithMethod with an error slot and records a failure if no request comes back or an
// error was set. It still returns a default URLRequest in that case, so the calling test goes on
// to report its other mismatches instead of crashing.
URLRequest build(const BVHTTPRequestSerializer& serializer, const QString& method,
                 const QString& url, const QVariant& parameters) {
    std::optional<Error> error;
    const auto request = serializer.requestWithMethod(method, url, parameters, &error);
    EXPECT_TRUE(request.has_value()) << (error ? error->description().toStdString() : "");
    EXPECT_FALSE(error.has_value());
    return request.value_or(URLRequest());
}

// Sends the request as it stands with QNetworkAccessManager and waits for the answer.
void send(const URLRequest& request) {
    QNetworkAccessManager manager;
    QNetworkRequest wire(request.url());
    for (const auto& [name, value] : request.allHTTPHeaderFields())
        wire.setRawHeader(name.toUtf8(), value.toUtf8());
    // sendCustomRequest passes the method string and the body as they are. The server therefore
    // sees the serializer's method rather than one picked by a typed QNetworkAccessManager call.
    QNetworkReply* reply =
        manager.sendCustomRequest(wire, request.HTTPMethod().toUtf8(), request.HTTPBody());
    // qWaitFor runs the event loop so the reply can progress, for at most 60000 ms. On timeout,
    // ASSERT returns from send before the delete, and the manager's destruction then cleans up its
    // child reply.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 60000));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    delete reply;
}

TEST(BVHTTPRequestSerializerTest, FormPostReachesTheServerByteForByte) {
    // The handler answers every request with a default HttpReply. Only what the server recorded is
    // checked.
    support::LoopbackServer server(
        [](const support::HttpRequestRecord&) { return support::HttpReply{}; });
    const auto serializer = BVHTTPRequestSerializer::serializer();
    const URLRequest request =
        build(*serializer, QStringLiteral("POST"), server.baseUrl() + QStringLiteral("/setup"),
              params({{QStringLiteral("p"), QStringLiteral("Ab+/cd==")}}));
    send(request);

    // Waits until one request has been recorded, so front() is that request.
    ASSERT_TRUE(server.waitForRequests(1, 60000));
    const support::HttpRequestRecord record = server.requests().front();
    EXPECT_EQ(record.method, QByteArray("POST"));
    EXPECT_EQ(record.target, QByteArray("/setup"));
    // The +, / and = characters are percent-encoded, so the 8-character value becomes 16 bytes.
    // With "p=" the body is 18 bytes, which is the Content-Length checked below.
    EXPECT_EQ(record.body, QByteArray("p=Ab%2B%2Fcd%3D%3D"));
    EXPECT_EQ(record.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    EXPECT_EQ(record.header("Content-Length"), QByteArray("18"));
    EXPECT_EQ(record.header("User-Agent"), BVHTTPRequestSerializer::defaultUserAgent().toLatin1());
    EXPECT_FALSE(record.header("Accept-Language").isEmpty());
}

TEST(BVHTTPRequestSerializerTest, UserAgentIsTransliteratedToAscii) {
    // As the transform "Any-Latin; Latin-ASCII; [:^ASCII:] Remove" gives them: other scripts
    // become Latin, ligatures and sharp s are spelt out, marks dropped, the rest removed.
    struct Case {
        const char* text;
        const char* ascii;
    } cases[] = {
        {"Zuvo/1.0 (Mac OS X 12)", "Zuvo/1.0 (Mac OS X 12)"},
        {"Caf\u00e9/1.0", "Cafe/1.0"},
        {"\u041f\u043b\u0435\u0435\u0440/1.0", "Pleer/1.0"},
        {"Stra\u00dfe", "Strasse"},
        {"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac", "Ellenika"},
        {"\u0152uvre \u00c6 \u00f8", "OEuvre AE o"},
        {"\u64ad\u653e\u5668/1.0", "bo fang qi/1.0"},
        {"x\u2122\u20acy", "xy"},
    };
    // Each case calls the static transliteration directly and compares it with the expected ASCII
    // text.
    for (const Case& c : cases) {
        const QString ascii = BVHTTPRequestSerializer::userAgentAscii(QString::fromUtf8(c.text));
        EXPECT_EQ(ascii, QString::fromUtf8(c.ascii)) << c.text;
    }
    const QString agent = BVHTTPRequestSerializer::defaultUserAgent();
    // Every UTF-16 code unit of the default agent must be below 0x80, so the header is pure ASCII.
    for (const QChar ch : agent) EXPECT_LT(ch.unicode(), 0x80) << agent.toStdString();
}

TEST(BVHTTPRequestSerializerTest, ParametersGoIntoTheUrlOrTheBodyByMethod) {
    const auto serializer = BVHTTPRequestSerializer::serializer();
    const QVariantMap p = params({{QStringLiteral("p"), QStringLiteral("Ab+/cd==")}});
    struct Case {
        const char* method;
        const char* url;
        const char* expectedUrl;
        QByteArray body;
    } cases[] = {
        {"GET", "http://h.test/x", "http://h.test/x?p=Ab%2B%2Fcd%3D%3D", {}},
        {"GET", "http://h.test/x?a=1", "http://h.test/x?a=1&p=Ab%2B%2Fcd%3D%3D", {}},
        {"get", "http://h.test/x", "http://h.test/x?p=Ab%2B%2Fcd%3D%3D", {}},
        {"HEAD", "http://h.test/x", "http://h.test/x?p=Ab%2B%2Fcd%3D%3D", {}},
        {"DELETE", "https://h.test/x", "https://h.test/x?p=Ab%2B%2Fcd%3D%3D", {}},
        // The query goes before a fragment, never into it.
        {"GET", "http://h.test/x#part", "http://h.test/x?p=Ab%2B%2Fcd%3D%3D#part", {}},
        {"GET", "http://h.test/x?a=1#part", "http://h.test/x?a=1&p=Ab%2B%2Fcd%3D%3D#part", {}},
        {"post", "http://h.test/x", "http://h.test/x", "p=Ab%2B%2Fcd%3D%3D"},
        {"PUT", "http://h.test/x", "http://h.test/x", "p=Ab%2B%2Fcd%3D%3D"},
    };
    // Lower-case methods are accepted. GET, HEAD and DELETE append the parameters to the URL
    // query, joined to an existing query with "&" and placed before any fragment. POST and PUT put
    // them in the body and leave the URL untouched.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        const URLRequest request =
            build(*serializer, QString::fromLatin1(c.method), QString::fromLatin1(c.url), p);
        EXPECT_EQ(request.HTTPMethod(), QString::fromLatin1(c.method)) << "method kept as given";
        // FullyEncoded keeps the percent escapes, so the comparison sees the exact wire form.
        EXPECT_EQ(request.url().toString(QUrl::FullyEncoded), QString::fromLatin1(c.expectedUrl));
        EXPECT_EQ(request.HTTPBody(), c.body);
        // Content-Type is expected exactly when there is a body. The empty-dictionary POST below
        // is the one case where the header comes with an empty body.
        EXPECT_EQ(request.valueForHTTPHeaderField(QStringLiteral("Content-Type")).has_value(),
                  !c.body.isEmpty());
    }

    // An empty dictionary: "?" alone in the URL, an empty form body.
    EXPECT_EQ(
        build(*serializer, QStringLiteral("GET"), QStringLiteral("http://h.test/x"), QVariantMap())
            .url()
            .toString(QUrl::FullyEncoded),
        QStringLiteral("http://h.test/x?"));
    const URLRequest emptyPost = build(*serializer, QStringLiteral("POST"),
                                       QStringLiteral("http://h.test/x"), QVariantMap());
    // An empty but present map still counts as parameters. Content-Type is therefore set even
    // though the body is empty, unlike the null QVariant case below.
    EXPECT_TRUE(emptyPost.HTTPBody().isEmpty());
    EXPECT_EQ(emptyPost.valueForHTTPHeaderField(QStringLiteral("Content-Type")),
              QStringLiteral("application/x-www-form-urlencoded"));

    // No parameters: default headers only.
    const URLRequest bare =
        build(*serializer, QStringLiteral("POST"), QStringLiteral("http://h.test/x"), QVariant());
    // A null QVariant means no parameters at all, so neither the body nor Content-Type is set.
    // Default headers such as User-Agent still apply.
    EXPECT_TRUE(bare.HTTPBody().isEmpty());
    EXPECT_FALSE(bare.valueForHTTPHeaderField(QStringLiteral("Content-Type")).has_value());
    EXPECT_TRUE(bare.valueForHTTPHeaderField(QStringLiteral("User-Agent")).has_value());
}

TEST(BVHTTPRequestSerializerTest, QueryFlatteningAndEscaping) {
    // QSet has no defined order. The expected "s=p&s=q" therefore requires set members to be
    // sorted before output.
    QSet<QString> set{QStringLiteral("q"), QStringLiteral("p")};
    struct Case {
        const char* what;
        QVariant parameters;
        // Passed to setStringEncoding and decides which bytes get percent-encoded. For example,
        // U+D55C becomes %C7%D1 under euc-kr.
        const char* encoding;
        // Expected body. Keys sort by code point, so "B" (0x42) precedes "a" (0x61). Nested maps
        // give a[y], lists give a[x][], and a null value gives the bare key. ~, - and _ stay
        // literal, while * and % are escaped. Booleans become 1 and 0, and 2^40 is written out in
        // full.
        const char* query;
    } cases[] = {
        {"plain character order", params({{"b", 1}, {"B", 2}, {"a", 3}}), "utf-8", "B=2&a=3&b=1"},
        {"nesting",
         params({{"b", 1},
                 {"a", params({{"y", 2}, {"x", QVariantList{3, 4}}})},
                 {"s", QVariant::fromValue(set)}}),
         "utf-8", "a[x][]=3&a[x][]=4&a[y]=2&b=1&s=p&s=q"},
        {"null value gives the key alone", params({{"k", QVariant::fromValue(nullptr)}}), "utf-8",
         "k"},
        {"brackets and dots in keys and values", params({{"a[b].c", QStringLiteral("[x].y")}}),
         "utf-8", "a[b].c=%5Bx%5D.y"},
        {"reserved characters", params({{"v", QStringLiteral("a b+c/d=e&f%g~h-i_j*k")}}), "utf-8",
         "v=a%20b%2Bc%2Fd%3De%26f%25g~h-i_j%2Ak"},
        {"UTF-8 bytes", params({{"v", QStringLiteral("\u00e9")}}), "utf-8", "v=%C3%A9"},
        {"EUC-KR bytes", params({{"v", QStringLiteral("\ud55c")}}), "euc-kr", "v=%C7%D1"},
        {"numbers without locale",
         params({{"d", 0.9}, {"i", -7}, {"t", true}, {"f", false}, {"l", qlonglong(1) << 40}}),
         "utf-8", "d=0.9&f=0&i=-7&l=1099511627776&t=1"},
    };
    // Each case uses a fresh serializer, so the encoding set for one case cannot leak into the
    // next. POST puts the query into the body, which is compared byte for byte.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto serializer = BVHTTPRequestSerializer::serializer();
        serializer->setStringEncoding(QString::fromLatin1(c.encoding));
        const URLRequest request = build(*serializer, QStringLiteral("POST"),
                                         QStringLiteral("http://h.test/"), c.parameters);
        EXPECT_EQ(request.HTTPBody(), QByteArray(c.query));
    }
    // The nested example above, unescaped, is the documented key order.
    QStringList fields;
    for (const auto& pair :
         BVQueryPairsFromParameters(params({{"b", 1},
                                            {"a", params({{"y", 2}, {"x", QVariantList{3, 4}}})},
                                            {"s", QVariant::fromValue(set)}})))
        fields.append(*pair.field());
    // BVQueryPairsFromParameters yields unescaped pairs in the same order the body uses. The list
    // contributes one a[x][] field per element, and the set one s field per member.
    EXPECT_EQ(fields.join(QLatin1Char(' ')), QStringLiteral("a[x][] a[x][] a[y] b s s"));
}

TEST(BVHTTPRequestSerializerTest, NumbersIgnoreTheLocale) {
    // Captures the current default so it can be restored. Under German defaults, any locale-aware
    // number formatting would write a decimal comma.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const auto serializer = BVHTTPRequestSerializer::serializer();
    const URLRequest request =
        build(*serializer, QStringLiteral("POST"), QStringLiteral("http://h.test/"),
              params({{"d", 1234.5}, {"q", 0.9}}));
    // Computed while German is still the default, so the Accept-Language weights are also checked
    // under that locale.
    const QString languages = BVHTTPRequestSerializer::acceptLanguageForLanguages({"de", "en"});
    // Restored before any check runs, so later tests in the process see the previous default.
    QLocale::setDefault(previous);
    EXPECT_EQ(request.HTTPBody(), QByteArray("d=1234.5&q=0.9"));
    EXPECT_EQ(languages, QStringLiteral("de;q=1, en;q=0.9"));
}

TEST(BVHTTPRequestSerializerTest, UnrepresentableParameterTextIsAnError) {
    auto serializer = BVHTTPRequestSerializer::serializer();
    // ISO-8859-1 cannot represent U+D55C. Encoding the value fails, and requestWithMethod returns
    // nullopt with an error in the request serialization domain.
    serializer->setStringEncoding(QStringLiteral("iso-8859-1"));
    std::optional<Error> error;
    EXPECT_FALSE(serializer->requestWithMethod(QStringLiteral("POST"),
                                               QStringLiteral("http://h.test/"),
                                               params({{"v", QStringLiteral("\ud55c")}}), &error));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), BVURLRequestSerializationErrorDomain);
}

TEST(BVHTTPRequestSerializerTest, BadUrlsAreErrorsNotRequests) {
    const auto serializer = BVHTTPRequestSerializer::serializer();
    // The four URLs are rejected before any request is built: empty, a space in the host, no
    // scheme, and an unclosed IPv6 bracket. Each error carries code -1000 and the original string
    // under FailingURLStringErrorKey.
    for (const char* url : {"", "http://exa mple.test/", "no-scheme/path", "http://[::1/"}) {
        SCOPED_TRACE(url);
        std::optional<Error> error;
        EXPECT_FALSE(serializer->requestWithMethod(QStringLiteral("GET"), QString::fromLatin1(url),
                                                   QVariant(), &error));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain(), QStringLiteral("com.brivaloe.error.serialization.request"));
        EXPECT_EQ(error->code(), -1000);
        EXPECT_EQ(error->userInfo().value(Error::FailingURLStringErrorKey).toString(),
                  QString::fromLatin1(url));
    }
    // Without an error slot the failure is still nullopt.
    EXPECT_FALSE(
        serializer->requestWithMethod(QStringLiteral("GET"), QString(), QVariant(), nullptr));
}

TEST(BVHTTPRequestSerializerTest, DefaultHeadersAndTheRequestsOwn) {
    auto serializer = BVHTTPRequestSerializer::serializer();
    // The default agent is a run of printable non-space ASCII, then "/1.0.0", then a parenthesised
    // Mac OS X part made of printable ASCII.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[!-~]+/1\\.0\\.0 \\(Mac OS X [ -~]*\\)$"))
                    .match(*serializer->valueForHTTPHeaderField(QStringLiteral("User-Agent")))
                    .hasMatch())
        << serializer->valueForHTTPHeaderField(QStringLiteral("User-Agent"))->toStdString();

    URLRequest own(QUrl(QStringLiteral("http://h.test/")));
    own.setHTTPMethod(QStringLiteral("POST"));
    // The header name is given in lower case, yet the lookup by "User-Agent" below finds it. Names
    // compare case-insensitively, and the request's own value beats the serializer's default.
    own.setValue(QStringLiteral("mine/1"), QStringLiteral("user-agent"));
    own.setValue(QStringLiteral("text/plain"), QStringLiteral("Content-Type"));
    // Serializing works on a copy of own. Headers already set there are kept and defaults only
    // fill gaps, so text/plain survives the form body. Accept-Language added to the copy never
    // appears on own.
    const auto request = serializer->requestBySerializingRequest(own, params({{"a", 1}}), nullptr);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->valueForHTTPHeaderField(QStringLiteral("User-Agent")),
              QStringLiteral("mine/1"));
    EXPECT_EQ(request->valueForHTTPHeaderField(QStringLiteral("Content-Type")),
              QStringLiteral("text/plain"));
    EXPECT_FALSE(own.valueForHTTPHeaderField(QStringLiteral("Accept-Language")))
        << "the given request is not changed";

    // Basic credentials are encoded per HTTP Basic: username:password in Base64, with the
    // non-ASCII password character taken as UTF-8 bytes.
    serializer->setAuthorizationHeaderFieldWithUsername(QStringLiteral("user"),
                                                        QStringLiteral("p\u00e4ss"));
    EXPECT_EQ(serializer->valueForHTTPHeaderField(QStringLiteral("Authorization")),
              QStringLiteral("Basic dXNlcjpww6Rzcw=="));
    // A token value replaces the Basic value, because both use the single Authorization header.
    serializer->setAuthorizationHeaderFieldWithToken(QStringLiteral("abc"));
    EXPECT_EQ(
        build(*serializer, QStringLiteral("GET"), QStringLiteral("http://h.test/"), QVariant())
            .valueForHTTPHeaderField(QStringLiteral("Authorization")),
        QStringLiteral("Token token=\"abc\""));
    serializer->clearAuthorizationHeader();
    // After clearing, the serializer reports no Authorization value at all, not an empty one.
    EXPECT_FALSE(serializer->valueForHTTPHeaderField(QStringLiteral("Authorization")));
}

TEST(BVHTTPRequestSerializerTest, HeaderInjectionIsRefused) {
    auto serializer = BVHTTPRequestSerializer::serializer();
    // CR or LF in a value or a name, and an embedded NUL, each make setValue return false and
    // store nothing.
    EXPECT_FALSE(serializer->setValue(QStringLiteral("a\r\nX-Evil: 1"), QStringLiteral("X-Test")));
    EXPECT_FALSE(serializer->setValue(QStringLiteral("a"), QStringLiteral("X-\nTest")));
    EXPECT_FALSE(serializer->setValue(QStringLiteral("a") + QChar(0), QStringLiteral("X-Test")));
    // The token setter returns nothing. Its refusal shows only as the missing Authorization header
    // checked below.
    serializer->setAuthorizationHeaderFieldWithToken(QStringLiteral("t\r\nX-Evil: 1"));
    EXPECT_FALSE(serializer->valueForHTTPHeaderField(QStringLiteral("X-Test")));
    EXPECT_FALSE(serializer->valueForHTTPHeaderField(QStringLiteral("Authorization")));

    URLRequest tainted(QUrl(QStringLiteral("http://h.test/")));
    tainted.setValue(QStringLiteral("v\nX-Evil: 1"), QStringLiteral("X-Test"));
    std::optional<Error> error;
    // Headers already on a given request are checked as well. A newline in a value fails the whole
    // serialization with an error rather than being passed on.
    EXPECT_FALSE(serializer->requestBySerializingRequest(tainted, QVariant(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), BVURLRequestSerializationErrorDomain);
}

TEST(BVHTTPRequestSerializerTest, AcceptLanguageHasAtMostSixWeightedEntries) {
    EXPECT_EQ(BVHTTPRequestSerializer::acceptLanguageForLanguages({}), QString());
    EXPECT_EQ(BVHTTPRequestSerializer::acceptLanguageForLanguages(
                  {QStringLiteral("ko"), QStringLiteral("en")}),
              QStringLiteral("ko;q=1, en;q=0.9"));
    // Weights start at 1 and fall by 0.1 per position. The list stops after six languages, so g
    // and h are dropped. An empty list gives a null QString.
    EXPECT_EQ(BVHTTPRequestSerializer::acceptLanguageForLanguages(
                  {"a", "b", "c", "d", "e", "f", "g", "h"}),
              QStringLiteral("a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5"));
}

TEST(BVHTTPRequestSerializerTest, ChangedPropertiesReachEveryLaterRequest) {
    auto serializer = BVHTTPRequestSerializer::serializer();
    const URLRequest before =
        build(*serializer, QStringLiteral("GET"), QStringLiteral("http://h.test/"), QVariant());
    // 60 seconds is the URLRequest default. It stays because timeoutInterval was never set on the
    // serializer.
    EXPECT_EQ(before.timeoutInterval(), 60.0);
    EXPECT_TRUE(before.allowsCellularAccess()) << "unset properties keep the request's defaults";

    serializer->setTimeoutInterval(5);
    serializer->setAllowsCellularAccess(false);
    // Setting a property marks its key path even when the value equals the request default. Marked
    // properties are then applied to each later request.
    serializer->setHTTPShouldHandleCookies(true);  // the request's default, still marked
    EXPECT_EQ(
        serializer->mutableObservedChangedKeyPaths(),
        (QSet<QString>{"timeoutInterval", "allowsCellularAccess", "HTTPShouldHandleCookies"}));
    // Building twice shows the settings are applied to every request, not consumed by the first.
    for (int i = 0; i < 2; ++i) {
        const URLRequest after =
            build(*serializer, QStringLiteral("GET"), QStringLiteral("http://h.test/"), QVariant());
        EXPECT_EQ(after.timeoutInterval(), 5.0);
        EXPECT_FALSE(after.allowsCellularAccess());
        EXPECT_TRUE(after.HTTPShouldHandleCookies());
    }
}

TEST(BVHTTPRequestSerializerTest, QueryBlockAndStyles) {
    auto serializer = BVHTTPRequestSerializer::serializer();
    // The block replaces the built-in query encoding, and its string becomes the POST body.
    // Returning nullopt with an error set fails requestWithMethod, and the caller receives the
    // block's own error code.
    serializer->setQueryStringSerializationWithBlock(
        [](const URLRequest&, const QVariant& parameters,
           std::optional<Error>* error) -> std::optional<QString> {
            if (parameters.toMap().contains(QStringLiteral("bad"))) {
                *error = Error(QStringLiteral("test"), 7);
                return std::nullopt;
            }
            return QStringLiteral("custom");
        });
    EXPECT_EQ(build(*serializer, QStringLiteral("POST"), QStringLiteral("http://h.test/"),
                    params({{"a", 1}}))
                  .HTTPBody(),
              QByteArray("custom"));
    std::optional<Error> error;
    EXPECT_FALSE(serializer->requestWithMethod(
        QStringLiteral("POST"), QStringLiteral("http://h.test/"), params({{"bad", 1}}), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 7);

    // A style without encoder places nothing.
    serializer->setQueryStringSerializationWithStyle(1);
    // Setting a style clears the block, and style 1 has no built-in encoder. The parameters are
    // then dropped: the GET URL comes out with no query, not even the "?" an empty dictionary
    // produces.
    EXPECT_FALSE(serializer->queryStringSerialization());
    const URLRequest unplaced = build(*serializer, QStringLiteral("GET"),
                                      QStringLiteral("http://h.test/x"), params({{"a", 1}}));
    EXPECT_EQ(unplaced.url().toString(), QStringLiteral("http://h.test/x"));
}

TEST(BVHTTPRequestSerializerTest, CopiesAndArchivesKeepEverySetting) {
    auto serializer = BVHTTPRequestSerializer::serializer();
    serializer->setValue(QStringLiteral("1"), QStringLiteral("X-One"));
    serializer->setStringEncoding(QStringLiteral("euc-kr"));
    // With only GET encoding into the URI, DELETE parameters go to the body. This lets the
    // restored euc-kr encoding be checked byte for byte.
    serializer->setHTTPMethodsEncodingParametersInURI({QStringLiteral("GET")});
    serializer->setTimeoutInterval(7.5);
    serializer->setCachePolicy(URLRequest::CachePolicy::ReloadIgnoringLocalCacheData);

    // restoredCopies yields the serializer rebuilt by each copy and archive route in the support
    // header. Every result must keep the headers, encoding, method set and marked request
    // properties.
    for (const auto& restored :
         serializer_test::restoredCopies<BVHTTPRequestSerializer>(*serializer)) {
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->HTTPRequestHeaders(), serializer->HTTPRequestHeaders());
        EXPECT_EQ(restored->stringEncoding(), QStringLiteral("euc-kr"));
        EXPECT_EQ(restored->HTTPMethodsEncodingParametersInURI(),
                  QSet<QString>{QStringLiteral("GET")});
        const URLRequest request =
            build(*restored, QStringLiteral("DELETE"), QStringLiteral("http://h.test/"),
                  params({{"v", QStringLiteral("\ud55c")}}));
        EXPECT_EQ(request.HTTPBody(), QByteArray("v=%C7%D1"));
        EXPECT_EQ(request.timeoutInterval(), 7.5);
        EXPECT_EQ(request.cachePolicy(), URLRequest::CachePolicy::ReloadIgnoringLocalCacheData);
        EXPECT_TRUE(request.allowsCellularAccess()) << "unmarked stays unmarked";
    }

    // A missing key keeps the class default; an unknown class gives nothing.
    const auto sparse = BVHTTPRequestSerializer::initWithCoder(
        {{QStringLiteral("class"), QStringLiteral("BVHTTPRequestSerializer")}});
    // The defaults match a fresh serializer: UTF-8, a User-Agent, and three URI-encoding methods.
    // The count of three fits GET, HEAD and DELETE placing parameters in the URL in the earlier
    // table.
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->stringEncoding(), QStringLiteral("UTF-8"));
    EXPECT_TRUE(sparse->valueForHTTPHeaderField(QStringLiteral("User-Agent")));
    EXPECT_EQ(sparse->HTTPMethodsEncodingParametersInURI().size(), 3);
    EXPECT_FALSE(BVHTTPRequestSerializer::initWithCoder(
        {{QStringLiteral("class"), QStringLiteral("Nope")}}));
}

}  // namespace
