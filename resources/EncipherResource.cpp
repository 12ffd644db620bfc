// Build-time tool: enciphers one bundle resource with the default built-in password, as the
// library files are ("AES").
//
//   zuvo-encipher <plaintext input> <enciphered output>
#include "crypto/QLCryptor.h"

#include <QFile>
#include <QSaveFile>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <input> <output>\n", argv[0]);
        return 2;
    }
    QFile input(QString::fromLocal8Bit(argv[1]));
    if (!input.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    QLCryptor::setBuiltinPassword(QLCryptor::QLCryptorBuiltinPassword);
    const std::optional<QByteArray> sealed =
        QLCryptor().encryptToDataWithData(input.readAll(), QStringLiteral("AES"));
    if (!sealed) {
        std::fprintf(stderr, "cannot encipher %s\n", argv[1]);
        return 1;
    }
    QSaveFile output(QString::fromLocal8Bit(argv[2]));
    if (!output.open(QIODevice::WriteOnly) || output.write(*sealed) != sealed->size() ||
        !output.commit()) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
