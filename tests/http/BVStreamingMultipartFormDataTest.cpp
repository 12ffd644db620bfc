/*
 * Tests BVStreamingMultipartFormData, which turns appended parts into a streamed
 * multipart/form-data request body. Parts can be form fields, file data in memory, files on disk,
 * caller-given headers or caller input streams. A form is built from a request and a string
 * encoding, parts are appended, and requestByFinalizingMultipartFormData returns the request with
 * Content-Type, Content-Length and a body-stream factory set. Expected bytes are built from the
 * boundary read back off the form, compared after draining at several chunk sizes, and checked
 * again with an independent multipart parser. Further tests cover the boundary format, file-URL
 * checks, refusal of line breaks in headers, and throttling of the loaded body.
 */
#include "http/BVStreamingMultipartFormData.h"

#include "MultipartTestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using multipart_test::drainBody;
using multipart_test::parseWithEmailPackage;

namespace {

// Sizes run from one byte up to one larger than any body here. Reads then split headers,
// boundaries and content at many offsets, and every split must give the same bytes.
const QList<qint64> kChunkSizes = {1, 2, 5, 7, 64, 4096};

// Only the method and headers of this request matter: the tests build and drain it but never send
// it.
URLRequest postRequest() {
    URLRequest request(QUrl(QStringLiteral("http://127.0.0.1:1/upload")));
    request.setHTTPMethod(QStringLiteral("POST"));
    return request;
}

// An absent header becomes an empty QByteArray, so tests can use isEmpty instead of unwrapping an
// optional.
QByteArray headerOf(const URLRequest& request, const char* name) {
    return request.valueForHTTPHeaderField(QString::fromLatin1(name)).value_or(QString()).toUtf8();
}

}  // namespace

// Each case builds a body, then checks the exact bytes (in every chunk size), the announced
// Content-Length, and what an independent multipart parser finds in it.
TEST(BVStreamingMultipartFormDataTest, BodiesAreByteExactInEveryChunkSizeAndParse) {
    struct Expected {
        // An empty fileName or contentType means the parser found none for that part.
        QString name, fileName, contentType;
        QByteArray content;
    };
    struct Case {
        const char* label;
        std::function<void(BVStreamingMultipartFormData&)> build;
        // wire builds the exact expected body from the boundary. The boundary differs for each
        // form and is known only after the form exists.
        QByteArray (*wire)(const QByteArray& boundary);
        QList<Expected> parts;
    };
    // Binary content written in hex, used to show that file data passes through unchanged.
    const QByteArray binary = QByteArray::fromHex("00ff0d0a2d2d0a0d7f80");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString filePath = dir.filePath(QStringLiteral("notes.txt"));
    // The mixed line endings in the file must reach the body unchanged.
    ASSERT_TRUE(multipart_test::writeFile(filePath, "line one\r\nline two\n"));
    const QList<Case> cases = {
        {"one field",
         [](auto& form) { form.appendPartWithFormData("1", QStringLiteral("a")); },
         [](const QByteArray& b) {
             // Each part is --boundary, CRLF, its headers, a blank line, the content and CRLF. The
             // closing boundary ends with -- and CRLF.
             return "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b +
                    "--\r\n";
         },
         {{"a", "", "", "1"}}},
        {"two fields",
         [](auto& form) {
             form.appendPartWithFormData("1", QStringLiteral("a"));
             form.appendPartWithFormData("two", QStringLiteral("b"));
         },
         [](const QByteArray& b) {
             return "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b +
                    "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--" + b +
                    "--\r\n";
         },
         {{"a", "", "", "1"}, {"b", "", "", "two"}}},
        {"field, file data and empty field",
         [binary](auto& form) {
             form.appendPartWithFormData("v", QStringLiteral("f"));
             form.appendPartWithFileData(binary, QStringLiteral("up"), QStringLiteral("x.bin"),
                                         QStringLiteral("application/octet-stream"));
             // An empty field still gets its header and blank line, followed at once by the CRLF
             // before the next boundary.
             form.appendPartWithFormData(QByteArray(), QStringLiteral("e"));
         },
         [](const QByteArray& b) {
             return "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--" + b +
                    "\r\nContent-Disposition: form-data; name=\"up\"; filename=\"x.bin\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n" +
                    QByteArray::fromHex("00ff0d0a2d2d0a0d7f80") + "\r\n--" + b +
                    "\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--" + b + "--\r\n";
         },
         {{"f", "", "", "v"},
          {"up", "x.bin", "application/octet-stream", binary},
          {"e", "", "", ""}}},
        {"quote, CR and LF in names and type are escaped",
         [](auto& form) {
             // Quotes, CR and LF in the name, filename and content type are written as %22, %0D
             // and %0A. A value then cannot close its quoted string or begin a new header line,
             // while colons and spaces stay as they are.
             form.appendPartWithFileData("z", QStringLiteral("n\"a\r\nX-Evil: 1"),
                                         QStringLiteral("f\".txt"),
                                         QStringLiteral("text/plain\r\nX-Evil: 2"));
         },
         [](const QByteArray& b) {
             return "--" + b +
                    "\r\nContent-Disposition: form-data; name=\"n%22a%0D%0AX-Evil: 1\"; "
                    "filename=\"f%22.txt\"\r\nContent-Type: text/plain%0D%0AX-Evil: 2\r\n\r\n"
                    "z\r\n--" +
                    b + "--\r\n";
         },
         {{"n%22a%0D%0AX-Evil: 1", "f%22.txt", "text/plain%0D%0AX-Evil: 2", "z"}}},
        {"field and file part",
         [filePath](auto& form) {
             form.appendPartWithFormData("1", QStringLiteral("a"));
             // With a null error slot no Error is returned. The part's filename and its text/plain
             // type come from the file's path.
             ASSERT_TRUE(form.appendPartWithFileURL(QUrl::fromLocalFile(filePath),
                                                    QStringLiteral("doc"), nullptr));
         },
         [](const QByteArray& b) {
             return "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b +
                    "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"notes.txt\"\r\n"
                    "Content-Type: text/plain\r\n\r\nline one\r\nline two\n\r\n--" +
                    b + "--\r\n";
         },
         {{"a", "", "", "1"}, {"doc", "notes.txt", "text/plain", "line one\r\nline two\n"}}},
        {"caller headers and a caller stream",
         [](auto& form) {
             // Caller headers are written in the given order, and the content follows them
             // unchanged.
             ASSERT_TRUE(form.appendPartWithHeaders(
                 {{"Content-Disposition", "form-data; name=\"h\""}, {"Content-Type", "text/csv"}},
                 "1,2"));
             auto device = std::make_shared<QBuffer>();
             device->setData("streamed content");
             // 16 is the stream's declared length, equal to the number of bytes in the buffer.
             form.appendPartWithInputStream(device, QStringLiteral("s"), QStringLiteral("s.txt"),
                                            16, QStringLiteral("text/plain"));
         },
         [](const QByteArray& b) {
             return "--" + b +
                    "\r\nContent-Disposition: form-data; name=\"h\"\r\nContent-Type: text/csv"
                    "\r\n\r\n1,2\r\n--" +
                    b +
                    "\r\nContent-Disposition: form-data; name=\"s\"; filename=\"s.txt\"\r\n"
                    "Content-Type: text/plain\r\n\r\nstreamed content\r\n--" +
                    b + "--\r\n";
         },
         {{"h", "", "text/csv", "1,2"}, {"s", "s.txt", "text/plain", "streamed content"}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh form for each case, so each case gets its own boundary.
        BVStreamingMultipartFormData form(postRequest(), QStringLiteral("UTF-8"));
        c.build(form);
        const URLRequest request = form.requestByFinalizingMultipartFormData();
        const QByteArray boundary = form.boundary().toLatin1();
        const QByteArray expected = c.wire(boundary);

        EXPECT_EQ(headerOf(request, "Content-Type"), "multipart/form-data; boundary=" + boundary);
        // Content-Length must equal the size of the expected body. It is set when the request is
        // finished, before any byte is read.
        EXPECT_EQ(headerOf(request, "Content-Length"), QByteArray::number(expected.size()));
        // The same request is drained once for each size. The body stream is a factory, so each
        // drain starts from a new device.
        for (qint64 chunk : kChunkSizes) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(drainBody(request, chunk), expected);
        }

        // The parser is given the announced Content-Type, so a boundary that differed between
        // header and body would also fail here.
        const auto parsed = parseWithEmailPackage(headerOf(request, "Content-Type"), expected);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->size(), c.parts.size());
        for (qsizetype i = 0; i < parsed->size(); ++i) {
            const auto& got = parsed->at(i);
            const auto& want = c.parts.at(i);
            EXPECT_EQ(got.name, want.name);
            EXPECT_EQ(got.fileName, want.fileName);
            EXPECT_EQ(got.contentType, want.contentType);
            EXPECT_EQ(got.content, want.content);
        }
    }
}

TEST(BVStreamingMultipartFormDataTest, FinishingSetsHeadersOnlyWhenThereAreParts) {
    URLRequest original = postRequest();
    // A preset Content-Type shows whether finishing a form with no parts leaves the request
    // untouched.
    original.setValue(QStringLiteral("text/plain"), QStringLiteral("Content-Type"));

    BVStreamingMultipartFormData empty(original, QStringLiteral("UTF-8"));
    const URLRequest unchanged = empty.requestByFinalizingMultipartFormData();
    // With no parts there is no body stream, the old Content-Type stays and there is no
    // Content-Length.
    EXPECT_FALSE(unchanged.HTTPBodyStream());
    EXPECT_EQ(headerOf(unchanged, "Content-Type"), "text/plain");
    EXPECT_TRUE(headerOf(unchanged, "Content-Length").isEmpty());

    BVStreamingMultipartFormData form(original, QStringLiteral("UTF-8"));
    form.appendPartWithFormData("1", QStringLiteral("a"));
    const URLRequest finished = form.requestByFinalizingMultipartFormData();
    // A single part is enough to replace the Content-Type with the multipart one.
    EXPECT_TRUE(finished.HTTPBodyStream());
    EXPECT_EQ(headerOf(finished, "Content-Type"),
              "multipart/form-data; boundary=" + form.boundary().toLatin1());
}

TEST(BVStreamingMultipartFormDataTest, BoundaryIsFreshAndWellFormed) {
    // The literal prefix Boundary+ followed by 16 uppercase hex digits.
    const QRegularExpression shape(QStringLiteral("^Boundary\\+[0-9A-F]{16}$"));
    BVStreamingMultipartFormData first(postRequest(), QStringLiteral("UTF-8"));
    BVStreamingMultipartFormData second(postRequest(), QStringLiteral("UTF-8"));
    EXPECT_TRUE(shape.match(first.boundary()).hasMatch()) << first.boundary().toStdString();
    EXPECT_TRUE(shape.match(second.boundary()).hasMatch());
    // Two forms made one after the other must get different boundaries.
    EXPECT_NE(first.boundary(), second.boundary());
}

TEST(BVStreamingMultipartFormDataTest, FilePartsAreCheckedWhenAppended) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    // A named pipe exists on disk but is not a regular file, like the directory case.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        const char* label;
        QUrl url;
        const char* reason;
    };
    // Each bad URL gives its own failure reason but the same error domain and code -1000.
    const QList<Case> cases = {
        {"web URL", QUrl(QStringLiteral("http://example.com/a.txt")),
         "Expected URL to be a file URL"},
        {"missing file", QUrl::fromLocalFile(dir.filePath(QStringLiteral("none.txt"))),
         "File URL not reachable."},
        {"directory", QUrl::fromLocalFile(dir.path()), "File URL is not a regular file."},
        {"named pipe", QUrl::fromLocalFile(fifo), "File URL is not a regular file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BVStreamingMultipartFormData form(postRequest(), QStringLiteral("UTF-8"));
        std::optional<Error> error;
        EXPECT_FALSE(form.appendPartWithFileURL(c.url, QStringLiteral("f"), &error));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain(), QStringLiteral("com.brivaloe.error.serialization.request"));
        EXPECT_EQ(error->code(), -1000);
        EXPECT_EQ(error->userInfo().value(Error::LocalizedFailureReasonKey).toString(),
                  QString::fromLatin1(c.reason));
        // A refused file adds nothing to the body stream.
        EXPECT_TRUE(form.bodyStream()->isEmpty());
        // Without an error slot the call fails the same way.
        EXPECT_FALSE(form.appendPartWithFileURL(c.url, QStringLiteral("f"), nullptr));
    }
}

TEST(BVStreamingMultipartFormDataTest, FilePartsTakeNameTypeAndSizeFromTheFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* fileName;
        const char* mimeType;
    };
    // The file name is the last component of the path, and the MIME type comes from it. Unknown or
    // missing extensions give application/octet-stream, an upper-case extension still gives
    // image/png, and the double suffix gives application/gzip.
    const QList<Case> cases = {{"x.zz9", "application/octet-stream"},
                               {"notes.txt", "text/plain"},
                               {"clip.tar.gz", "application/gzip"},
                               {"picture.PNG", "image/png"},
                               {"README", "application/octet-stream"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        const QString path = dir.filePath(QString::fromLatin1(c.fileName));
        ASSERT_TRUE(multipart_test::writeFile(path, "0123456789"));

        BVStreamingMultipartFormData form(postRequest(), QStringLiteral("UTF-8"));
        std::optional<Error> error;
        ASSERT_TRUE(
            form.appendPartWithFileURL(QUrl::fromLocalFile(path), QStringLiteral("f"), &error));
        EXPECT_FALSE(error.has_value());
        const URLRequest request = form.requestByFinalizingMultipartFormData();
        const auto parsed =
            parseWithEmailPackage(headerOf(request, "Content-Type"), drainBody(request, 4096));
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->size(), 1);
        EXPECT_EQ(parsed->at(0).fileName, QString::fromLatin1(c.fileName));
        EXPECT_EQ(parsed->at(0).contentType, QString::fromLatin1(c.mimeType));
        EXPECT_EQ(parsed->at(0).content, "0123456789");
    }
}

TEST(BVStreamingMultipartFormDataTest, CallerHeadersWithLineBreaksAreRefused) {
    BVStreamingMultipartFormData form(postRequest(), QStringLiteral("UTF-8"));
    // A CR LF in a value, a bare LF in a value and a bare CR in a name are each refused.
    EXPECT_FALSE(form.appendPartWithHeaders({{"X-A", "v\r\nX-Injected: 1"}}, "x"));
    EXPECT_FALSE(form.appendPartWithHeaders({{"X-A", "v\nw"}}, "x"));
    EXPECT_FALSE(form.appendPartWithHeaders({{"X-A\rB", "v"}}, "x"));
    // The refused calls left nothing behind, and one header without line breaks does add a part.
    EXPECT_TRUE(form.bodyStream()->isEmpty());
    EXPECT_TRUE(form.appendPartWithHeaders({{"X-A", "v"}}, "x"));
    EXPECT_FALSE(form.bodyStream()->isEmpty());
}

// The loaded body carries the throttling set on the form, also when set after finishing.
TEST(BVStreamingMultipartFormDataTest, ThrottleReachesTheLoadedBody) {
    BVStreamingMultipartFormData form(postRequest(), QStringLiteral("UTF-8"));
    form.appendPartWithFormData("1", QStringLiteral("a"));
    const URLRequest request = form.requestByFinalizingMultipartFormData();
    // The throttle is set after finishing, yet the device made afterwards carries it. The settings
    // reach the device when the factory is called, not when the request was built.
    form.throttleBandwidthWithPacketSize(16, 0.05);
    std::unique_ptr<QIODevice> device = request.HTTPBodyStream()();
    // The factory's device must be a BVMultipartBodyStream; otherwise the cast yields null and the
    // assertion stops the test.
    auto* stream = qobject_cast<BVMultipartBodyStream*>(device.get());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->numberOfBytesInPacket(), 16u);
    EXPECT_DOUBLE_EQ(stream->delay(), 0.05);
}
