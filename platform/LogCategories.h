#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringView>

// The logging categories of the program, one a subsystem, so that Qt's logging rules
// (QT_LOGGING_RULES, qtlogging.ini) can quiet or raise each one.
//
// zuvo.app: the session, site and library services and the program. zuvo.player: playback.
// zuvo.platform: threads, queues and streams.
//
// Levels: a trace of normal work (what was asked, answered, stored, loaded) is a debug message,
// off unless a rule turns it on, for example QT_LOGGING_RULES="zuvo.app.debug=true" or
// "zuvo.*.debug=true"; what went wrong is a warning (or critical), always shown.
Q_DECLARE_LOGGING_CATEGORY(zuvoApp)
Q_DECLARE_LOGGING_CATEGORY(zuvoPlayer)
Q_DECLARE_LOGGING_CATEGORY(zuvoPlatform)

namespace LogCategories {

// `text` with every character of the Unicode categories Cc (controls), Cf (format characters:
// direction overrides and marks, zero-width characters, the byte-order mark), Zl and Zp (line
// and paragraph separators) written as an escape: "\n", "\r" and "\t", otherwise "\u" and four
// lowercase hexadecimal digits, or "\U" and eight beyond U+FFFF. A log line so never breaks
// or turns around, whatever text from outside it carries. Text holding none of them comes back
// as it is (shared, not copied). Any thread.
QString escapedForLog(const QString& text);

// Whether escapedForLog() would escape a character of `text`. Any thread.
bool holdsEscapedCharacters(const QString& text);

// Installs the program's message handler, before other threads start: each message is escaped
// (escapedForLog) and handed to the handler that was in place, Qt's own by default, which
// writes it as before ("zuvo.app: ..." under Qt's default message pattern). Call once, on
// the main thread.
void installEscapingMessageHandler();

}  // namespace LogCategories
