#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <optional>

// What a caller's body block may do with a multipart form under construction: each call
// appends one part at the end of the body. Names, file names and MIME types are written into
// the part headers with '"', CR and LF escaped as %22, %0D and %0A.
//
// Thread: the block runs on the thread that builds the request; the form is used only there.
class BVMultipartFormData {
public:
    virtual ~BVMultipartFormData() = default;

    // A file part named by name: file name = the URL's last path component, MIME type from the
    // last file-name extension ("application/octet-stream" when unknown). Same checks and
    // result as the five-argument form.
    virtual bool appendPartWithFileURL(const QUrl& fileURL, const QString& name,
                                       std::optional<Error>* error) = 0;
    // A file part with the given file name and MIME type. Fails (false, error in *error when
    // error is given, nothing appended) when the URL is not a file URL ("Expected URL to be a
    // file URL"), the file does not exist ("File URL not reachable."), its attributes cannot be
    // read (the system's error, domain Error::POSIXDomain) or it is not a regular file
    // ("File URL is not a regular file."). The file is opened only when the body is read; its
    // size now is the part's length.
    virtual bool appendPartWithFileURL(const QUrl& fileURL, const QString& name,
                                       const QString& fileName, const QString& mimeType,
                                       std::optional<Error>* error) = 0;
    // A file part whose content is read from the caller's device (shared, opened on the main
    // thread when the body is read); length is the number of bytes the part delivers. The
    // device must hand out its bytes when read: a read that gives nothing before length bytes
    // counts as content that ended early, which fails the body.
    virtual void appendPartWithInputStream(std::shared_ptr<QIODevice> inputStream,
                                           const QString& name, const QString& fileName,
                                           quint64 length, const QString& mimeType) = 0;
    // A file part holding the data.
    virtual void appendPartWithFileData(const QByteArray& data, const QString& name,
                                        const QString& fileName, const QString& mimeType) = 0;
    // A form field holding the data.
    virtual void appendPartWithFormData(const QByteArray& data, const QString& name) = 0;
    // A part with the caller's own headers (field name to text) and the data. Refused (false,
    // nothing appended) when a field name or value holds CR or LF.
    virtual bool appendPartWithHeaders(const QVariantMap& headers, const QByteArray& body) = 0;
    // Limits each read of the body to numberOfBytes and holds it delay seconds per part read.
    virtual void throttleBandwidthWithPacketSize(quint64 numberOfBytes, double delay) = 0;
};
