#include "platform/LogCategories.h"

#include <QByteArray>
#include <QChar>

#include <atomic>
#include <cstdio>
#include <utility>

// Trace messages (debug) are off unless a logging rule turns them on; information and above
// pass.
Q_LOGGING_CATEGORY(zuvoApp, "zuvo.app", QtInfoMsg)
Q_LOGGING_CATEGORY(zuvoPlayer, "zuvo.player", QtInfoMsg)
Q_LOGGING_CATEGORY(zuvoPlatform, "zuvo.platform", QtInfoMsg)

namespace LogCategories {

namespace {

bool isEscaped(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return false;
    }
}

// The code point at `i` and its length in UTF-16 units; a lone surrogate stands for itself.
std::pair<char32_t, qsizetype> codePointAt(const QString& text, qsizetype i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
        return {QChar::surrogateToUcs4(c, text.at(i + 1)), 2};
    return {c.unicode(), 1};
}

// Where the first character to escape in `text` stands; its size when there is none.
qsizetype firstEscaped(const QString& text) {
    qsizetype i = 0;
    while (i < text.size()) {
        const auto [c, length] = codePointAt(text, i);
        if (isEscaped(c)) break;
        i += length;
    }
    return i;
}

void appendEscape(QString& out, char32_t c) {
    switch (c) {
        case U'\n':
            out += QLatin1String("\\n");
            return;
        case U'\r':
            out += QLatin1String("\\r");
            return;
        case U'\t':
            out += QLatin1String("\\t");
            return;
        default:
            break;
    }
    const bool wide = c > 0xFFFF;
    out += QLatin1String(wide ? "\\U" : "\\u");
    out += QStringLiteral("%1").arg(uint(c), wide ? 8 : 4, 16, QLatin1Char('0'));
}

// Set once by installEscapingMessageHandler(), read by the handler on any thread.
std::atomic<QtMessageHandler>& previousHandler() {
    static std::atomic<QtMessageHandler> handler = nullptr;
    return handler;
}

void escapingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QString escaped = escapedForLog(message);
    if (const QtMessageHandler previous = previousHandler().load()) {
        previous(type, context, escaped);
        return;
    }
    const QByteArray line = qFormatLogMessage(type, context, escaped).toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

}  // namespace

bool holdsEscapedCharacters(const QString& text) {
    return firstEscaped(text) < text.size();
}

QString escapedForLog(const QString& text) {
    qsizetype i = firstEscaped(text);
    if (i == text.size()) return text;
    QString out = text.left(i);
    out.reserve(text.size() + 16);
    while (i < text.size()) {
        const auto [c, length] = codePointAt(text, i);
        if (isEscaped(c))
            appendEscape(out, c);
        else
            out += QStringView(text).mid(i, length);
        i += length;
    }
    return out;
}

void installEscapingMessageHandler() {
    // Qt hands back its own default handler when none was installed before; without one the
    // message is written to the standard error as Qt's would.
    const QtMessageHandler previous = qInstallMessageHandler(&escapingHandler);
    if (previous != &escapingHandler) previousHandler().store(previous);
}

}  // namespace LogCategories
