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
};
