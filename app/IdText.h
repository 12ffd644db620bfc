#pragma once

#include <QString>
#include <QVariant>

// The text of a record id (`lectureId`, `courseId`...) as the site sends it: a JSON string or
// a JSON number, which the JSON reader may hand over as an integer or a double.
//
// Stateless. Thread: any.
class IdText {
public:
    // A string as it is, a whole number by its decimal text; empty for anything else (a
    // fraction, a number too large to be exact, a boolean, a missing value).
    static QString of(const QVariant& id);

    // Whether `text` holds a character of the Unicode categories Cc (controls: NUL, tab, line
    // breaks, DEL, C1), Cf (format: direction marks and overrides, zero-width characters, the
    // byte order mark), Zl or Zp (the line and paragraph separators). Such a character is
    // invisible or moves the text around it, so an id holding one shows as another id, or
    // breaks the line it is printed in. Characters outside the Basic Multilingual Plane are
    // judged whole (U+E0001 LANGUAGE TAG is Cf).
    static bool holdsControlOrFormatCharacters(const QString& text);
};
