#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

// The resume data of a download task: what a later download needs to continue a partial
// file. Its byte form is versioned (Version) and every field is checked when it is read, so
// bytes from anywhere can be handed to decode().
//
// The partial file is named by a plain base name only (letters, digits, ".", "_", "-"; no
// "..", not hidden), which the session looks up in its own download folder; a name can never
// reach another folder.
//
// Plain value; thread: any.
struct URLSessionResumeData {
    static constexpr int Version = 1;
    static constexpr qsizetype MaximumSize = 1024 * 1024;

    QString file;  // base name of the partial file in URLSession::downloadDirectory()
    QUrl url;      // http or https, with a host
    qint64 offset = 0;
    QString entityTag;                       // the answer's ETag, if it had one
    QString lastModified;                    // the answer's Last-Modified, if it had one
    QList<QPair<QString, QString>> headers;  // the request's header fields

    QByteArray encode() const;
    // nullopt for anything that is not resume data of Version with valid fields (a file name
    // that is not a plain base name, a URL that is not http(s), an offset that is not a whole
    // number from 0, fields of the wrong type, more than MaximumSize bytes).
    static std::optional<URLSessionResumeData> decode(const QByteArray& bytes);
    static bool isPlainBaseName(const QString& name);
};
