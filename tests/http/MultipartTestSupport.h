#pragma once

// Helpers shared by the multipart body tests: draining a body in chunks and checking a body
// with an independent multipart parser (Python's standard email package).

#include "http/BVMultipartBodyStream.h"
#include "platform/URLRequest.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <memory>

namespace multipart_test {

// Writes the bytes into the file at path, replacing what it held; false when that fails.
inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Opens a fresh body device from the request and reads it to its end in chunks of chunkSize.
inline QByteArray drainBody(const URLRequest& request, qint64 chunkSize,
                            std::optional<Error>* error = nullptr) {
    std::unique_ptr<QIODevice> device = request.HTTPBodyStream()();
    if (!device || !device->open(QIODevice::ReadOnly)) return QByteArray("<no device>");
    QByteArray body;
    QByteArray chunk(chunkSize, '\0');
    for (;;) {
        const qint64 count = device->read(chunk.data(), chunkSize);
        if (count > 0) {
            body.append(chunk.constData(), count);
            continue;
        }
        if (count == 0 && !device->atEnd()) {
            device->waitForReadyRead(-1);
            continue;
        }
        break;
    }
    if (error) {
        if (auto* stream = qobject_cast<BVMultipartBodyStream*>(device.get())) {
            *error = stream->streamError();
        }
    }
    return body;
}

struct ParsedPart {
    QString name, fileName, contentType;
    QByteArray content;
};

// Parses a multipart/form-data body with Python's email package. Returns nullopt (and prints
// the parser's complaint) when the body is not a well-formed multipart message.
inline std::optional<QList<ParsedPart>> parseWithEmailPackage(const QByteArray& contentType,
                                                              const QByteArray& body) {
    static const char* script = R"PY(
import base64, email, email.policy, json, sys
raw = sys.stdin.buffer.read()
content_type, body = raw.split(b"\n", 1)
message = email.message_from_bytes(b"MIME-Version: 1.0\r\nContent-Type: " + content_type +
                                   b"\r\n\r\n" + body, policy=email.policy.HTTP)
if not message.is_multipart() or message.defects:
    print("not multipart or defective:", message.defects, file=sys.stderr)
    sys.exit(2)
parts = []
for part in message.iter_parts():
    if part.defects:
        print("defective part:", part.defects, file=sys.stderr)
        sys.exit(3)
    parts.append({
        "name": part.get_param("name", header="content-disposition") or "",
        "filename": part.get_filename() or "",
        "type": part.get("content-type") or "",
        "content": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
    })
print(json.dumps(parts))
)PY";
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(script)});
    if (!python.waitForStarted(10000)) return std::nullopt;
    python.write(contentType + "\n" + body);
    python.closeWriteChannel();
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        qWarning("%s", python.readAllStandardError().constData());
        return std::nullopt;
    }
    QList<ParsedPart> parts;
    const QJsonArray array = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    for (const auto& value : array) {
        const QJsonObject object = value.toObject();
        parts.append({object.value("name").toString(), object.value("filename").toString(),
                      object.value("type").toString(),
                      QByteArray::fromBase64(object.value("content").toString().toLatin1())});
    }
    return parts;
}

}  // namespace multipart_test
