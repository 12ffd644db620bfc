/*
 * Applies an ICU compound transliterator to a QString. Both sides hold UTF-16, so code units are
 * handed across without re-encoding. A forward transliterator is built from the id, run in place,
 * and its buffer is copied back into a new QString.
 */
#include "platform/StringTransform.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>

std::optional<QString> StringTransform::apply(const QString& text, const QString& transformId) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString id(reinterpret_cast<const char16_t*>(transformId.utf16()),
                                int32_t(transformId.size()));
    std::unique_ptr<icu::Transliterator> transliterator(
        icu::Transliterator::createInstance(id, UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !transliterator) return std::nullopt;
    icu::UnicodeString value(reinterpret_cast<const char16_t*>(text.utf16()), int32_t(text.size()));
    // Edits value in place; the result may be longer or shorter than the input.
    transliterator->transliterate(value);
    return QString(reinterpret_cast<const QChar*>(value.getBuffer()), value.length());
}
