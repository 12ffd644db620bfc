/*
 * Builds the three preset configurations and turns a configuration into a binary archive with
 * QDataStream and back. fromArchive reads the fields in exactly the order archive writes them and
 * returns nullopt on any read failure, bad value or leftover byte.
 */
#include "platform/URLSessionConfiguration.h"

#include <QDataStream>
#include <QIODevice>

namespace {
// "ZUSC": the first bytes of an archive.
constexpr quint32 kMagic = 0x5a555343;
}  // namespace

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
    return {};
}

URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() {
    URLSessionConfiguration configuration;
    configuration.kind_ = Kind::Ephemeral;
    return configuration;
}

URLSessionConfiguration URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
    const QString& identifier) {
    URLSessionConfiguration configuration;
    configuration.kind_ = Kind::Identified;
    configuration.identifier_ = identifier;
    return configuration;
}

QByteArray URLSessionConfiguration::archive() const {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The stream version is pinned on both sides so the archive's encoding does not depend on the
    // Qt build's default.
    out.setVersion(QDataStream::Qt_6_0);
    // The identifier is written as a presence flag followed by a string, an empty one when absent,
    // so the reader can tell a missing identifier from an empty one.
    out << kMagic << ArchiveVersion << qint32(kind_) << bool(identifier_)
        << identifier_.value_or(QString()) << qint32(headers_.size());
    for (const auto& [name, value] : headers_) out << name << value;
    out << timeoutForRequest_ << timeoutForResource_ << setCookies_ << pipelining_
        << allowsCellular_;
    return bytes;
}

std::optional<URLSessionConfiguration> URLSessionConfiguration::fromArchive(
    const QByteArray& bytes) {
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0, version = 0;
    qint32 kind = -1, headerCount = -1;
    bool hasIdentifier = false;
    QString identifier;
    in >> magic >> version;
    if (in.status() != QDataStream::Ok || magic != kMagic || version != ArchiveVersion)
        return std::nullopt;
    in >> kind >> hasIdentifier >> identifier >> headerCount;
    // Each header is two strings of at least a four-byte length prefix each, so a count above
    // bytes.size()/8 cannot fit: a 100-byte archive allows at most 12 headers. The presence flag
    // must also agree with the Identified kind.
    if (in.status() != QDataStream::Ok || kind < 0 || kind > int(Kind::Identified) ||
        hasIdentifier != (kind == int(Kind::Identified)) || headerCount < 0 ||
        headerCount > bytes.size() / 8)
        return std::nullopt;
    URLSessionConfiguration configuration;
    configuration.kind_ = Kind(kind);
    if (hasIdentifier) configuration.identifier_ = identifier;
    for (qint32 i = 0; i < headerCount; ++i) {
        QString name, value;
        in >> name >> value;
        if (in.status() != QDataStream::Ok) return std::nullopt;
        configuration.headers_.append({name, value});
    }
    in >> configuration.timeoutForRequest_ >> configuration.timeoutForResource_ >>
        configuration.setCookies_ >> configuration.pipelining_ >> configuration.allowsCellular_;
    // Rejects a truncated stream and also trailing bytes after the last field.
    if (in.status() != QDataStream::Ok || !in.atEnd()) return std::nullopt;
    return configuration;
}
