/*
 * Tests the multipart side of BVHTTPRequestSerializer. multipartFormRequestWithMethod turns
 * parameters into form fields and adds the block's parts after them; the resulting body stream is
 * read back with drainBody and checked by parseWithEmailPackage, an independent parser.
 * requestWithMultipartFormRequest writes such a body into a file and reports on the main thread,
 * either a request with no body stream and a matching Content-Length, or an error from the output
 * or the body.
 */
#include "http/BVHTTPRequestSerializer.h"
#include "http/BVStreamingMultipartFormData.h"

#include "MultipartTestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>

using multipart_test::drainBody;
using multipart_test::parseWithEmailPackage;

namespace {

// A missing header yields an empty array.
QByteArray headerOf(const URLRequest& request, const char* name) {
    return request.valueForHTTPHeaderField(QString::fromLatin1(name)).value_or(QString()).toUtf8();
}

// The text after "boundary=" in Content-Type, or empty when there is none.
QString boundaryOf(const URLRequest& request) {
    return QString::fromLatin1(headerOf(request, "Content-Type"))
        .section(QStringLiteral("boundary="), 1);
}

// Never contacted: these tests only build requests and read their bodies.
const QString kURL = QStringLiteral("http://127.0.0.1:1/upload");

}  // namespace

TEST(BVHTTPRequestSerializerMultipartTest, ParametersBecomeFormFieldsBeforeTheBlocksParts) {
    auto serializer = BVHTTPRequestSerializer::serializer();
    int blockCalls = 0;
    // One value of each kind, to see how each is flattened. A null gives an empty field, a nested
    // map gives "a[b]", a list gives one "l[]" per element, true gives "1", and the Hangul text
    // gives its UTF-8 bytes.
    const QVariantMap parameters{
        {QStringLiteral("k"), QVariant::fromValue(nullptr)},
        {QStringLiteral("a"), QVariantMap{{QStringLiteral("b"), QStringLiteral("x")}}},
        {QStringLiteral("d"), QByteArray("\x00\x01", 2)},
        {QStringLiteral("l"), QVariantList{1, 2.5}},
        {QStringLiteral("t"), true},
        {QStringLiteral("u"), QStringLiteral("한글")}};
    std::optional<Error> error;
    const auto request = serializer->multipartFormRequestWithMethod(
        QStringLiteral("POST"), kURL, parameters,
        [&](BVMultipartFormData& form) {
            // The block must run exactly once.
            ++blockCalls;
            form.appendPartWithFileData("file", QStringLiteral("f"), QStringLiteral("f.txt"),
                                        QStringLiteral("text/plain"));
        },
        &error);
    ASSERT_TRUE(request.has_value());
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(blockCalls, 1);
    EXPECT_EQ(request->HTTPMethod(), QStringLiteral("POST"));
    EXPECT_FALSE(headerOf(*request, "User-Agent").isEmpty());

    const QByteArray body = drainBody(*request, 7);
    // Content-Length has to match the number of bytes the stream actually yields.
    EXPECT_EQ(headerOf(*request, "Content-Length"), QByteArray::number(body.size()));
    const QByteArray b = boundaryOf(*request).toLatin1();
    // The first field, byte for byte: the flattened keys come in character order.
    EXPECT_TRUE(body.startsWith("--" + b +
                                "\r\nContent-Disposition: form-data; name=\"a[b]\"\r\n\r\nx\r\n--" +
                                b + "\r\n"));

    const auto parts = parseWithEmailPackage(headerOf(*request, "Content-Type"), body);
    ASSERT_TRUE(parts.has_value());
    struct Field {
        QString name;
        QByteArray content;
    };
    // Keys come in sorted order (a, d, k, l, t, u), and the block's file part comes after all
    // fields.
    const QList<Field> expected = {{"a[b]", "x"},  {"d", QByteArray("\x00\x01", 2)},
                                   {"k", ""},      {"l[]", "1"},
                                   {"l[]", "2.5"}, {"t", "1"},
                                   {"u", "한글"},  {"f", "file"}};
    ASSERT_EQ(parts->size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parts->at(i).name, expected.at(i).name);
        EXPECT_EQ(parts->at(i).content, expected.at(i).content);
    }
    EXPECT_EQ(parts->last().fileName, QStringLiteral("f.txt"));
}

// Checks that no parts and no parameters yield a request with no body stream and none of the
// multipart headers. A URL that cannot be parsed fails before the block is ever called.
TEST(BVHTTPRequestSerializerMultipartTest, NoPartsMeansNoBodyAndBadURLsFail) {
    auto serializer = BVHTTPRequestSerializer::serializer();
    const auto empty = serializer->multipartFormRequestWithMethod(QStringLiteral("POST"), kURL,
                                                                  QVariant(), nullptr);
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->HTTPBodyStream());
    EXPECT_TRUE(headerOf(*empty, "Content-Type").isEmpty());
    EXPECT_TRUE(headerOf(*empty, "Content-Length").isEmpty());

    std::optional<Error> error;
    bool blockCalled = false;
    EXPECT_FALSE(serializer
                     ->multipartFormRequestWithMethod(
                         QStringLiteral("POST"), QStringLiteral("http://[::1"), QVariant(),
                         [&](BVMultipartFormData&) { blockCalled = true; }, &error)
                     .has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), BVURLRequestSerializationErrorDomain);
    EXPECT_EQ(error->code(), -1000);
    EXPECT_FALSE(blockCalled);
}

namespace {

struct WriteResult {
    bool called = false;
    bool onMain = false;
    std::optional<Error> error;
};

// The callback keeps the result alive through its shared_ptr, so a late call cannot touch freed
// memory. The returned request is assigned at once, while the outcome is awaited for up to 20 s.
std::shared_ptr<WriteResult> writeBody(const URLRequest& request, const QUrl& file,
                                       URLRequest* returned) {
    auto result = std::make_shared<WriteResult>();
    *returned = BVHTTPRequestSerializer::serializer()->requestWithMultipartFormRequest(
        request, file, [result](const std::optional<Error>& error) {
            result->called = true;
            result->onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            result->error = error;
        });
    EXPECT_TRUE(QTest::qWaitFor([result] { return result->called; }, 20000));
    return result;
}

QByteArray fileContent(const QString& path) {
    QFile file(path);
    // The placeholder makes any comparison with expected content fail visibly instead of matching
    // empty data.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

}  // namespace

TEST(BVHTTPRequestSerializerMultipartTest, WritesTheBodyIntoAFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("source.bin"));
    QByteArray data;
    // 5000 bytes of i*7 truncated to char, so the values wrap around and cover many byte values.
    for (int i = 0; i < 5000; ++i) data.append(char(i * 7));
    ASSERT_TRUE(multipart_test::writeFile(source, data));
    for (bool throttled : {false, true}) {
        SCOPED_TRACE(throttled);
        auto serializer = BVHTTPRequestSerializer::serializer();
        const auto request = serializer->multipartFormRequestWithMethod(
            QStringLiteral("POST"), kURL, QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}},
            [&](BVMultipartFormData& form) {
                ASSERT_TRUE(form.appendPartWithFileURL(QUrl::fromLocalFile(source),
                                                       QStringLiteral("f"), nullptr));
                // The body must come out the same whether or not the stream is throttled.
                if (throttled) form.throttleBandwidthWithPacketSize(1500, 0.01);
            });
        ASSERT_TRUE(request.has_value());
        // The reference bytes come from reading the request's own body stream.
        const QByteArray expected = drainBody(*request, 4096);

        const QString output = dir.filePath(QStringLiteral("body.out"));
        QFile stale(output);  // an existing longer file is replaced, not appended to
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write(QByteArray(20000, 'z'));
        stale.close();

        URLRequest returned;
        const auto result = writeBody(*request, QUrl::fromLocalFile(output), &returned);
        EXPECT_TRUE(result->onMain);
        EXPECT_FALSE(result->error.has_value());
        EXPECT_EQ(fileContent(output), expected);
        // Once the body is in a file, the returned request no longer streams it. It keeps
        // Content-Type, and its Content-Length gives the file's size.
        EXPECT_FALSE(returned.HTTPBodyStream());
        EXPECT_EQ(headerOf(returned, "Content-Length"), QByteArray::number(expected.size()));
        EXPECT_EQ(headerOf(returned, "Content-Type"), headerOf(*request, "Content-Type"));
    }
}

TEST(BVHTTPRequestSerializerMultipartTest, FileWriteReportsOutputAndBodyErrors) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto serializer = BVHTTPRequestSerializer::serializer();
    const auto fields = serializer->multipartFormRequestWithMethod(
        QStringLiteral("POST"), kURL, QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}},
        nullptr);
    ASSERT_TRUE(fields.has_value());

    URLRequest returned;
    // A path under directories that do not exist, and a path that is a directory: both must fail,
    // and the report still comes on the main thread.
    for (const QString& bad : {dir.filePath(QStringLiteral("missing/dir/out")), dir.path()}) {
        SCOPED_TRACE(bad.toStdString());
        const auto result = writeBody(*fields, QUrl::fromLocalFile(bad), &returned);
        ASSERT_TRUE(result->error.has_value());
        EXPECT_TRUE(result->onMain);
    }
    // A URL that is not a local file opens nothing: "no such file".
    const auto remote = writeBody(*fields, QUrl(QStringLiteral("http://127.0.0.1/out")), &returned);
    ASSERT_TRUE(remote->error.has_value());
    EXPECT_EQ(remote->error->domain(), Error::POSIXDomain);
    EXPECT_EQ(remote->error->code(), ENOENT);

    // A file part whose file shrank after it was appended fails the body part way through.
    const QString source = dir.filePath(QStringLiteral("shrinks.txt"));
    ASSERT_TRUE(multipart_test::writeFile(source, QByteArray(3000, 'a')));
    const auto request = serializer->multipartFormRequestWithMethod(
        QStringLiteral("POST"), kURL, QVariant(), [&](BVMultipartFormData& form) {
            ASSERT_TRUE(form.appendPartWithFileURL(QUrl::fromLocalFile(source), QStringLiteral("f"),
                                                   nullptr));
        });
    ASSERT_TRUE(request.has_value());
    // Cut to 100 bytes after the part was added for 3000, so the body stream fails part way
    // through.
    ASSERT_TRUE(QFile::resize(source, 100));
    const QString output = dir.filePath(QStringLiteral("partial.out"));
    const auto result = writeBody(*request, QUrl::fromLocalFile(output), &returned);
    ASSERT_TRUE(result->error.has_value());
    // A body failure is reported in the serialization domain, unlike the POSIX error for an
    // unopenable output.
    EXPECT_EQ(result->error->domain(), BVURLRequestSerializationErrorDomain);
    // What was written before the failure stays.
    EXPECT_TRUE(fileContent(output).startsWith("--" + boundaryOf(*request).toLatin1()));
}
