#pragma once

#include <QString>

#include <optional>

// Text transforms by ICU's transliterator, which names them by the same identifiers as the
// platform transforms the program's texts were specified with (for example
// "Any-Latin; Latin-ASCII; [:^ASCII:] Remove"). Thread: any.
class StringTransform {
public:
    // `text` passed through the compound transform `transformId`; nullopt when ICU does not
    // know the transform or fails.
    static std::optional<QString> apply(const QString& text, const QString& transformId);
};
