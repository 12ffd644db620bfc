#pragma once

#include <QString>

#include <ostream>

// Lets GoogleTest print Qt strings as text in failure messages (also inside containers and
// optionals) instead of as bytes.
inline void PrintTo(const QString& value, std::ostream* out) {
    *out << '"' << value.toStdString() << '"';
}
