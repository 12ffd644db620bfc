#pragma once

#include "http/BVMultipartBodyStream.h"
#include "http/BVMultipartFormData.h"
#include "platform/URLRequest.h"

#include <memory>

// Builds a streamed multipart/form-data body for a request: the parts appended through the
// BVMultipartFormData calls go into a BVMultipartBodyStream, and
// requestByFinalizingMultipartFormData() puts that stream on a copy of the request with
// "Content-Type: multipart/form-data; boundary=..." and the exact "Content-Length".
//
// Thread: built and finished on one thread. The finished request's body-stream factory makes,
// on the thread that loads the request, a fresh copy of the body (BVMultipartBodyStream::copy)
// carrying the packet size and delay set here, already open for reading.
class BVStreamingMultipartFormData : public BVMultipartFormData {
public:
    // A builder for a copy of request whose boundary and header text use stringEncoding (an
    // IANA name; the serializer passes "UTF-8"). The boundary is "Boundary+" and 16 upper-case
    // hexadecimal digits from two fresh random 32-bit numbers.
    BVStreamingMultipartFormData(const URLRequest& request, const QString& stringEncoding);
    static std::shared_ptr<BVStreamingMultipartFormData> initWithURLRequest(
        const URLRequest& request, const QString& stringEncoding);

    const URLRequest& request() const { return request_; }
    const QString& stringEncoding() const { return stringEncoding_; }
    const QString& boundary() const { return boundary_; }
    const std::shared_ptr<BVMultipartBodyStream>& bodyStream() const { return bodyStream_; }

    bool appendPartWithFileURL(const QUrl& fileURL, const QString& name,
                               std::optional<Error>* error) override;
    bool appendPartWithFileURL(const QUrl& fileURL, const QString& name, const QString& fileName,
                               const QString& mimeType, std::optional<Error>* error) override;
    void appendPartWithInputStream(std::shared_ptr<QIODevice> inputStream, const QString& name,
                                   const QString& fileName, quint64 length,
                                   const QString& mimeType) override;
    void appendPartWithFileData(const QByteArray& data, const QString& name,
                                const QString& fileName, const QString& mimeType) override;
    void appendPartWithFormData(const QByteArray& data, const QString& name) override;
    bool appendPartWithHeaders(const QVariantMap& headers, const QByteArray& body) override;
    void throttleBandwidthWithPacketSize(quint64 numberOfBytes, double delay) override;

    // The request: unchanged without parts; otherwise with the body stream, "Content-Type"
    // (replacing any value) and "Content-Length" set.
    URLRequest requestByFinalizingMultipartFormData();

    // The MIME type for a file name by its last extension, "application/octet-stream" when the
    // type database knows none.
    static QString MIMETypeForPathExtension(const QString& fileName);

private:
    void appendPart(const QVariantMap& headers, BVHTTPBodyPart::Body body, quint64 length);

    URLRequest request_;
    QString stringEncoding_;
    QString boundary_;
    std::shared_ptr<BVMultipartBodyStream> bodyStream_;
};
