#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Text encodings named by their IANA character-set names ("utf-8", "iso-8859-1", "euc-kr",
// "ks_c_5601-1987", "shift_jis", ...), converted through the C library's iconv.
//
// Names are matched without regard to case. The Korean names "euc-kr", "ks_c_5601-1987",
// "ksc5601", "ks_c_5601-1989" and "windows-949" all use code page 949 (the superset of EUC-KR
// that Korean servers actually send). Names that carry iconv options ("//IGNORE",
// "//TRANSLIT") or are empty are unknown: conversions never drop or replace characters.
//
// Thread: any; every call is independent and blocking. Nothing is cached across calls.
class TextEncoding {
public:
    // Decodes the bytes as text in the named encoding. Returns nullopt when the name is
    // unknown or the bytes are not valid in that encoding (also a truncated sequence at
    // the end). Empty data decodes to an empty (non-null) string.
    static std::optional<QString> decode(const QByteArray& data, const QString& ianaName);

    // Encodes the text in the named encoding. Returns nullopt when the name is unknown or
    // a character of the text has no representation in that encoding. An empty text gives
    // empty data.
    static std::optional<QByteArray> encode(const QString& text, const QString& ianaName);

    // Whether the name denotes an encoding that decode and encode can use.
    static bool isKnown(const QString& ianaName);

    // The name of the default encoding, "UTF-8".
    static QString utf8Name() { return QStringLiteral("UTF-8"); }
};
