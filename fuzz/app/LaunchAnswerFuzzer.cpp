// Reads launch answers as the program does: base64 text deciphered with a site key, parsed
// as the set-up or site-option record and read as the lecture list (LectureList::read: the
// records, the play list's URLs and titles, and the launched lecture chosen). Checks that an
// enciphered answer reads back unchanged, that the play list is as long as the list, holds
// only web URLs, and that the chosen index lies inside the list.
//
// Input layout: one mode byte, then the answer. Mode bit 0 clear: the bytes are the answer
// text as received. Set: the bytes are the plain answer, enciphered with the fixed key first
// (so the parsers behind the cipher are reached). Bits 1-3 pick the launched lecture id.

#include "app/EncryptedPayload.h"
#include "app/LectureList.h"
#include "crypto/QLCryptor.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

namespace {

const QString kKey = QStringLiteral("fuzz-site-key");

void check(bool condition) {
    if (!condition) std::abort();
}

void readPlain(const QByteArray& plain, const QString& launched) {
    if (const std::optional<QVariantMap> record = EncryptedPayload::parseObject(plain)) {
        EncryptedPayload::isSuccess(*record);
        EncryptedPayload::resultCodeText(*record);
        for (const char* key : {"managerUrl", "courseUrl", "lectureUrl", "fileDeleteUrl"})
            EncryptedPayload::webUrl(record->value(QString::fromLatin1(key)));
    }
    const std::shared_ptr<const LectureList> list = LectureList::read(plain, launched);
    const qsizetype count = list->records().size();
    check(list->isArray() || count == 0);
    check(list->urls().size() == count && list->names().size() == count);
    check(list->selected() == 0 || (list->selected() > 0 && list->selected() < count));
    for (const QString& url : list->urls())
        check(url.isEmpty() || EncryptedPayload::webUrl(url) == url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The list reader logs each lecture it will not play; quiet here.
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("zuvo.*=false"));
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const QString launched = QString::number((mode >> 1) & 7);
    const EncryptedPayload::Cipher cipher{QStringLiteral("AES"), kKey};
    if ((mode & 1) == 0) {
        for (const EncryptedPayload::Cipher& each :
             {cipher, EncryptedPayload::Cipher{QStringLiteral("NONE"), {}}})
            if (const auto plain = EncryptedPayload::decode(bytes, each))
                readPlain(*plain, launched);
        return 0;
    }
    const std::optional<QByteArray> sealed =
        QLCryptor().encryptToDataWithData(bytes, QStringLiteral("AES"), kKey);
    check(sealed.has_value());
    const std::optional<QByteArray> plain = EncryptedPayload::decode(sealed->toBase64(), cipher);
    check(plain.has_value() && *plain == bytes);
    readPlain(*plain, launched);
    return 0;
}
